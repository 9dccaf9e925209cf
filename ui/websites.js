// Websites: what they ask, answered here; the sites that are connected; the switch for all of them.
// Every word here may come from a website: it goes in as text only.
import { get, post, ownWords } from "./api.js";
import { el, replace, section, button, notice, copyButton, fullAddress, age } from "./dom.js";
import { recipientNote, orvOfWei, coverLines, slowWords } from "./send.js";

const parts = {};
let shownPending = "";
let shownLine = "";
let shownSites = "";
let shownOutcomes = "";
// The website payments being sent when the page last looked, to say what became of each once known.
let sendingSeen = new Set();
// The sites whose payment card was just approved, and when: a card of theirs that comes back asked
// again says why in a notice.
const approvedAt = new Map();
const againTold = new Set();


export function websitesView(app) {
  parts.switch = el("input", { type: "checkbox", id: "bridge-on", role: "switch" });
  parts.switch.addEventListener("change", async () => {
    try {
      await post("api/bridge/on", { on: parts.switch.checked });
      await app.refresh();
    } catch (e) {
      notice(e.message, true);
    }
  });
  parts.pending = el("ul", { class: "requests", "aria-label": "Waiting requests" });
  parts.line = el("div", { class: "connect-line" });
  // Above the cards, where it is seen before the first of many of them.
  parts.many = el("div", { class: "many-asking" });
  parts.sites = el("ul", { class: "sites", "aria-label": "Connected websites" });
  parts.outcomes = el("ul", { class: "requests outcomes", "aria-label": "Website payments" });
  parts.outcomesSection = section("Website payments", parts.outcomes);
  parts.outcomesSection.hidden = true;
  shownPending = shownLine = shownSites = shownOutcomes = null;
  return el("div", { class: "stack" },
    section("Waiting for you", parts.many, parts.pending, parts.line),
    parts.outcomesSection,
    section("Connected websites", parts.sites),
    section("Websites",
      el("div", { class: "toggle" }, parts.switch,
        el("label", { for: "bridge-on" }, "Let websites ask this wallet for things")),
      el("p", { class: "hint", id: "bridge-port" })));
}

// What a request lets the site do without asking again: an unlimited approval, a whole collection,
// or a Permit signature. Said in plain words, and the button says "Approve".
function grants(r) {
  const ask = r.ask || {};
  const lines = [...(r.lines || []), ...(ask.sentences || []), ...(ask.lines || [])];
  const text = lines.join("\n");
  if (/UNLIMITED|EVERY item/.test(text) || (ask.kind === "sign_typed_data" && /\bPermit/.test(text))) {
    return "This lets the spender move your tokens without asking you again, until you withdraw the permission. " +
      "Approve only if you trust this site and the spender.";
  }
  return null;
}

// A sign-in message names the site it signs into; a message for another site than the one asking
// is how a look-alike site borrows a real site's sign-in.
function signInMismatch(r) {
  const ask = r.ask || {};
  if (ask.kind !== "sign_message" || typeof ask.text !== "string") return null;
  const m = /^(?:[a-z][a-z0-9+.-]*:\/\/)?([^\s/]+) wants you to sign in with your Ethereum account:/.exec(ask.text);
  if (!m || m[1].toLowerCase() === String(r.host || "").toLowerCase()) return null;
  return "This sign-in message is for " + m[1] + ", but " + r.host + " is asking. Sign only if you meant to sign in to " +
    m[1] + " from here.";
}

// The engine's review line of a message, without its "Message: ": every character the signature
// covers, hidden ones escaped as "<U+...>", its line breaks kept. None when the message is not text.
function reviewedMessage(r) {
  const ask = r.ask || {};
  const first = (r.lines || [])[0];
  if (ask.kind !== "sign_message" || typeof ask.text !== "string" || typeof first !== "string") return null;
  return first.startsWith("Message: ") ? first.slice("Message: ".length) : null;
}

// The full address of each one the request involves, by its role; the lines shorten them.
// A transaction's first one is where it goes, noted as a payment's review notes its recipient.
function addressFacts(app, addresses, sending, firstSend) {
  return addresses.flatMap((a, i) => [el("dt", {}, a.role),
    el("dd", {}, fullAddress(a.address, "Copy the " + String(a.role).toLowerCase() + "'s address"),
      i === 0 && sending ? recipientNote(app, a.address, firstSend) : null)]);
}

// A website's transaction shows what a payment's review shows: the amount and the highest total
// (the highest fee is the sentences' own line), and below them where it goes, in full.
function sendFacts(app, ask) {
  const sym = app.state.network.symbol || "ORV";
  // Every figure to the wei, so that the amount and the fee add up to the total to the digit.
  const wei = (exact, shown) => typeof exact === "string" ? orvOfWei(exact) : shown;
  return el("dl", { class: "facts send-facts" },
    el("dt", {}, "Amount"), el("dd", { class: "amount" }, wei(ask.value_wei, ask.value_orv) + " " + sym),
    el("dt", {}, "Fee at most"), el("dd", { class: "fee" }, wei(ask.fee_max_wei, ask.fee_max_orv) + " " + sym),
    el("dt", {}, "Total at most"), el("dd", {}, el("strong", {}, wei(ask.total_max_wei, ask.total_max_orv) + " " + sym)));
}

// A payment the balance cannot pay, fee included, beside the account's payments on their way: the
// card says so as the payment's own review does, and shows no line of the node's try, which
// leaves the fee out.
function uncovered(r) {
  const ask = r.ask || {};
  return ask.kind === "send_transaction" && coverLines(ask).length > 0;
}

// A payment card no yes is taken for: its gas limit one the node must refuse, or coins it would
// leave where nobody could move them.
function neverSent(ask) {
  return !!(ask.gas_short || ask.coins_lost);
}

// The request's lines as items. The node's try of a transaction (the card's `expected` lines, in
// one run among them) is in the error colour when it says the transaction would fail, and, for a
// card the node must refuse, headed as what would happen only if it were sent.
function lineItems(lines, ask) {
  const tried = Array.isArray(ask.expected) ? ask.expected : [];
  const at = tried.length ? lines.findIndex((_, i) => tried.every((t, j) => lines[i + j] === t)) : -1;
  if (at < 0) return lines.map((t) => el("li", {}, t));
  const triedItems = tried.map((t) => el("li", ask.expected_fails ? { class: "error tried" } : { class: "tried" }, t));
  const middle = ask.gas_short
    ? [el("li", { class: "if-sent" }, "If it were sent:", el("ul", {}, triedItems))]
    : triedItems;
  return [...lines.slice(0, at).map((t) => el("li", {}, t)), ...middle,
    ...lines.slice(at + tried.length).map((t) => el("li", {}, t))];
}

function requestBody(app, r) {
  const ask = r.ask || {};
  // A message is shown as the engine reviewed it: each line of it as a line, and every character
  // that would show nothing or turn the text around escaped, so that what is read is what is signed.
  const reviewed = reviewedMessage(r);
  const message = reviewed !== null ? el("pre", { class: "message", "aria-label": "The message", dir: "ltr" }, reviewed) : null;
  const tried = uncovered(r) && Array.isArray(ask.expected) ? ask.expected : [];
  const lines = (message ? r.lines.slice(1) : r.lines).filter((t) => !tried.includes(t));
  const sending = ask.kind === "send_transaction" && typeof ask.value_orv === "string";
  return [
    typeof ask.again === "string" ? el("p", { class: "error asked-again", role: "note" }, ask.again) : null,
    message,
    el("ul", { class: "request-lines" }, lineItems(lines, ask)),
    ask.kind === "watch_asset" && ask.address ? el("p", {}, "Contract ", fullAddress(ask.address, "Copy the contract's address")) : null,
    sending ? sendFacts(app, ask) : null,
    uncovered(r) ? coverLines(ask).map((t) => el("p", { class: "error cover" }, t)) : null,
    ask.coins_lost ? el("p", { class: "error coins-lost" }, ask.coins_lost) : null,
    typeof ask.count_unread === "string" ? el("p", { class: "hint count-unread" }, ask.count_unread) : null,
    ask.gas_short ? el("p", { class: "error gas-short" }, ask.gas_short) : null,
    // The lines shorten addresses; the engine gives each one the request involves in full.
    Array.isArray(ask.addresses) && ask.addresses.length
      ? el("dl", { class: "facts request-addresses" }, addressFacts(app, ask.addresses, sending, ask.first_send === true)) : null,
  ];
}

// The approving button's words: a transaction that carries coins names them.
function yesLabel(app, r, grant) {
  const ask = r.ask || {};
  const coins = ask.kind === "send_transaction" && typeof ask.value_orv === "string" && ask.value_orv !== "0"
    ? ask.value_orv + " " + (app.state.network.symbol || "ORV") : null;
  if (grant && r.yes === "Send") return coins ? "Approve and send " + coins : "Approve";
  if (grant && r.yes === "Sign") return "Sign the approval";
  return coins ? "Send " + coins : r.yes;
}

// What became of the user's answer, as the engine tells it: "Answered" only when the site gets it.
// A payment's yes is answered by its card, which reads "Sending…" until the payment's own outcome.
// A request still waiting after an answer not taken reads otherwise than the page showed it.
function decidedWords(decided, yes, label, r, waits) {
  if (decided.answered) return yes ? (r.ask && r.ask.kind === "send_transaction" ? null : "Answered: " + label) : "Refused.";
  if (decided.locked) return "The wallet is locked. Unlock it to answer " + r.host + "; the request waits.";
  if (decided.site_left) return r.host + " had left before your answer: nothing was signed or sent.";
  if (decided.again) return decided.again + " Nothing was signed or sent.";
  if (waits) return "This request changed since you read it: read it again before you answer. Nothing was signed or sent.";
  return "This request no longer waits (its time ran out, or it was answered or withdrawn): nothing was signed or sent.";
}

function requestItem(app, r) {
  const decide = (yes) => async () => {
    try {
      // The digest of what this card shows: a yes to a request that reads otherwise now is not taken.
      const decided = await post("api/bridge/decide", { id: r.id, yes, digest: r.digest });
      const waits = !decided.answered && !decided.locked && !decided.site_left &&
        (await get("api/bridge/pending")).some((p) => p.id === r.id);
      const words = decidedWords(decided, yes, label, r, waits);
      if (words) notice(words, !decided.answered);
      if (decided.answered && yes && r.ask && r.ask.kind === "send_transaction") approvedAt.set(r.origin, Date.now());
    } catch (e) {
      notice(e.message, true);
    }
    await app.refresh();
  };
  const grant = grants(r);
  const mismatch = signInMismatch(r);
  const label = yesLabel(app, r, grant);
  const titleId = "req-" + r.id;
  return el("li", { class: "request card", "aria-labelledby": titleId, "data-id": r.id },
    el("h3", { id: titleId, class: "request-title" }, r.title),
    el("p", { class: "origin-line" }, el("span", { class: "mono small origin" }, r.origin), " ",
      copyButton(r.origin, "Copy the site's address", "The site's address"), " ",
      el("span", { class: "hint age", "data-created": r.created_unix }, age(Math.floor(Date.now() / 1000) - r.created_unix))),
    mismatch ? el("p", { class: "danger-note", role: "note" }, mismatch) : null,
    grant ? el("p", { class: "danger-note", role: "note" }, grant) : null,
    requestBody(app, r),
    el("p", { class: "hint" }, "Unanswered, the site is turned away three minutes after it was shown here."),
    el("div", { class: "actions" },
      button(label, decide(true), { class: grant || mismatch ? "danger" : "primary", disabled: uncovered(r) || neverSent(r.ask || {}) }),
      button("Refuse", decide(false), { class: "quiet" })));
}

// A payment being sent since the user's yes: after a while without the node's answer, the words
// say so and until when the wallet waits, as the page's own send does.
function sendingText(o, line) {
  if (o.state !== "sending" || !o.answered_unix) return line;
  const started = o.answered_unix * 1000;
  const wait = started + 5000 - Date.now();
  if (wait <= 0) line.textContent = slowWords(started);
  else setTimeout(() => { if (line.isConnected) line.textContent = slowWords(started); }, wait);
  return line;
}

// Where a payment the user approved did not go, or failed: its words in the error colour.
function outcomeBad(o) {
  return o.state === "refused" || o.state === "not_sent" || o.state === "reverted" || o.state === "dropped";
}

// A payment the user approved: its card as approved, and what became of it, in the engine's words
// (once it has a record, those of its History row).
function outcomeItem(o) {
  const titleId = "outcome-" + o.id;
  const bad = outcomeBad(o);
  // The title is the site's ask as it stood; above it, what became of it.
  const answered = { open: "Sent", included: "Sent", reverted: "Sent", passed: "Sent", refused: "Refused",
    not_sent: "Not sent", dropped: "Not sent" }[o.state];
  return el("li", { class: "request card outcome", "aria-labelledby": titleId, "data-id": o.id, "data-state": o.state },
    answered ? el("p", { class: "answered" + (bad ? " error" : "") }, answered) : null,
    el("h3", { id: titleId, class: "request-title" }, o.title),
    el("p", { class: "origin-line" }, el("span", { class: "mono small origin" }, o.origin), " ",
      el("span", { class: "hint" }, new Date(o.answered_unix * 1000).toLocaleString())),
    el("ul", { class: "request-lines" }, (o.lines || []).map((t) => el("li", {}, t))),
    sendingText(o, el("p", { class: "status-line outcome-text" + (bad ? " error" : ""), role: "status" }, ownWords(o.text))),
    // The hash of a payment not sent is the one the wallet may yet find under it.
    o.hash ? el("p", { class: "hash" }, bad ? el("span", { class: "mono small" }, o.hash) : null, " ",
      copyButton(o.hash, "Copy the payment's hash", "The hash")) : null);
}

// The kept outcomes, newest first, asked of the engine whenever those the state carries change; a
// payment that was being sent when the page last looked says what became of it.
async function refreshOutcomes(app, recent) {
  const key = JSON.stringify(recent.map((o) => [o.id, o.state]));
  if (key === shownOutcomes) return;
  shownOutcomes = key;
  for (const o of recent) {
    if (o.state !== "sending" && sendingSeen.has(o.id)) notice(o.text, outcomeBad(o));
  }
  sendingSeen = new Set(recent.filter((o) => o.state === "sending").map((o) => o.id));
  let all = recent;
  try {
    all = await get("api/bridge/outcomes");
  } catch {
    // The ones the state carries are shown until the next change.
  }
  const done = all.filter((o) => o.state !== "sending");
  parts.outcomesSection.hidden = done.length === 0;
  replace(parts.outcomes, done.map(outcomeItem));
}

// So many sites asking to connect at once is most likely one page making up names.
const MANY_ASKING = 16;

// When many sites ask to connect at once: what that may be, and a button that refuses every one of
// them, on the page and in line.
function manyAsking(app, asking) {
  if (asking < MANY_ASKING) return null;
  return [
    el("p", { class: "danger-note", role: "status" }, asking + " sites ask to connect. A page can make up a new name for each ask: " +
      "close tabs you do not know."),
    button("Refuse all waiting", async () => {
      const decided = await post("api/bridge/decide", { all_connects: true });
      notice(decided.answered ? "Refused " + decided.refused + (decided.refused === 1 ? " site." : " sites.")
        : "No site waits to connect.", !decided.answered);
      await app.refresh();
    }, { class: "danger" }),
  ];
}

// The sites whose request to connect waits for a place above, first to be shown first: how many,
// and each one refused at once, with every request of it to connect.
function lineView(app, line) {
  if (!line.length) return null;
  return [
    el("p", { class: "hint line-count" }, line.length === 1 ? "1 more site waits to connect; it is shown here in turn."
      : line.length + " more sites wait to connect; each is shown here in turn."),
    el("ul", { class: "sites", "aria-label": "Sites waiting to connect" }, line.map((origin) => el("li", { class: "site" },
      el("p", { class: "mono" }, origin),
      button("Refuse", async () => {
        const decided = await post("api/bridge/decide", { origin, yes: false });
        notice(decided.answered ? "Refused." : "This site no longer waits to connect.", !decided.answered);
        await app.refresh();
      }, { class: "quiet", "aria-label": "Refuse every request of " + origin + " to connect" })))),
  ];
}

export function refreshWebsites(app) {
  const b = app.state.bridge;
  parts.switch.checked = b.on;
  document.getElementById("bridge-port").textContent = !b.on ? "Websites are turned away."
    : b.listening ? "Websites reach the wallet through this machine's port " + b.port + "."
    : "Websites cannot reach the wallet: this machine's port " + b.port +
      " is taken by another program. Close it and restart the wallet.";
  // Redrawn only when the list changes or a request reads otherwise, so a button being pressed
  // stays put. A payment approved stays here, reading "Sending…", until its outcome is known.
  const outcomes = b.outcomes || [];
  const sending = outcomes.filter((o) => o.state === "sending").reverse();
  const pendingKey = JSON.stringify([b.pending.map((r) => [r.id, r.digest]), sending.map((o) => o.id)]);
  if (pendingKey !== shownPending) {
    shownPending = pendingKey;
    replace(parts.pending, b.pending.length || sending.length
      ? [...sending.map(outcomeItem), ...b.pending.map((r) => requestItem(app, r))]
      : el("li", { class: "muted" }, "No website is asking for anything."));
  }
  refreshOutcomes(app, outcomes);
  for (const r of b.pending) {
    const at = approvedAt.get(r.origin);
    if (!r.ask || typeof r.ask.again !== "string" || againTold.has(r.id) || at === undefined) continue;
    approvedAt.delete(r.origin);
    againTold.add(r.id);
    if (Date.now() - at < 60000) notice(r.ask.again, true);
  }
  const line = b.connect_line || [];
  const asking = line.length + b.pending.filter((r) => r.ask && r.ask.kind === "connect").length;
  const lineKey = JSON.stringify([line, asking]);
  if (lineKey !== shownLine) {
    shownLine = lineKey;
    replace(parts.line, lineView(app, line));
    replace(parts.many, manyAsking(app, asking));
  }
  // After an unlock from a lock screen that listed it, the request is brought into view.
  if (app.openRequest !== undefined && app.openRequest !== null) {
    const card = parts.pending.querySelector(`li.request[data-id="${Number(app.openRequest)}"]`);
    app.openRequest = null;
    if (card) {
      const title = card.querySelector(".request-title");
      title.tabIndex = -1;
      title.focus({ preventScroll: true });
      card.scrollIntoView({ block: "start" });
    }
  }
  // The ages move on without a redraw.
  const now = Math.floor(Date.now() / 1000);
  for (const a of parts.pending.querySelectorAll(".age")) {
    const text = age(now - Number(a.dataset.created));
    if (a.textContent !== text) a.textContent = text;
  }
  // Keyed on what is shown: a connected site's provider asks every few seconds, which moves its
  // last-seen time, and a redraw then would pull the button from under a click.
  const sitesKey = JSON.stringify(b.sites.map((site) => [site.origin, site.connected_unix]));
  if (sitesKey !== shownSites) {
    shownSites = sitesKey;
    replace(parts.sites, b.sites.length ? b.sites.map((site) => el("li", { class: "site" },
      el("div", {}, el("p", { class: "mono" }, site.origin, " ", copyButton(site.origin, "Copy " + site.origin, "The site's address")),
        el("p", { class: "hint" }, "Connected " + new Date(site.connected_unix * 1000).toLocaleString())),
      button("Disconnect", async () => {
        await post("api/bridge/sites/remove", { origin: site.origin });
        notice("Disconnected.");
        await app.refresh();
      }, { class: "quiet", "aria-label": "Disconnect " + site.origin })))
      : el("li", { class: "muted" }, "No website is connected."));
  }
}
