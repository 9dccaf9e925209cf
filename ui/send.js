// Sending: the recipient and amount, the engine's quote shown for review, then the send and its
// tracking to a verdict. The review and the tracking serve any quote the engine makes, so other
// screens (the registry actions) hand theirs here with a place to show them and a way back. A watch-only wallet exports the unsigned envelope and brings the signed
// one back instead. When Windows Hello is on, the app window confirms the payment before it goes.
import { get, post } from "./api.js";
import { el, replace, field, form, section, button, notice, details, fullAddress, copyButton, progressLine } from "./dom.js";
import { inHost, ask, verify } from "./host.js";
import { methodAtStart } from "./hello.js";
import { paymentOutcome } from "./wallet.js";

let area;

export function sendView(app) {
  area = el("div", { class: "stack" });
  showForm(app);
  return area;
}

// `filled`: the recipient and amount to start from, when the review sends the person back with the
// most that can be sent.
function showForm(app, filled) {
  const sym = app.state.network.symbol || "ORV";
  const [toWrap, to] = field("To", { type: "text", autocomplete: "off", spellcheck: "false", placeholder: "0x…" },
    "The recipient's address");
  const [amountWrap, amount] = field("Amount (" + sym + ")", { type: "text", inputmode: "decimal", autocomplete: "off" });
  if (filled) {
    to.value = filled.to || "";
    amount.value = filled.amount || "";
  }
  // Most reviews the most that can be sent to the recipient; the form's own submit does the asking,
  // so its failures show where the Review's do.
  let mostAsked = false;
  const most = el("button", { type: "button", class: "quiet", title: "Review the most that can be sent now" }, "Most");
  const amountRow = el("div", { class: "field-row" });
  amount.replaceWith(amountRow);
  amountRow.append(amount, most);
  const sendForm = form({ "aria-label": "Send" }, [toWrap, amountWrap], "Review", async () => {
    const askedMost = mostAsked;
    mostAsked = false;
    // An empty To is a question for the person, not an address for the engine to measure.
    if (!to.value.trim()) {
      to.focus();
      throw new Error("Enter the recipient's address first.");
    }
    // A minus sign would read to the engine as no number at all.
    if (!askedMost && amount.value.trim().startsWith("-")) {
      amount.focus();
      throw new Error("The amount is negative: enter how much to send, without the minus sign.");
    }
    most.disabled = true;
    try {
      const quote = askedMost ? await mostQuote(to.value.trim())
        : await withHint(post("api/send/quote", { to: to.value.trim(), amount: amount.value.trim() }), to.value.trim(), amount.value.trim());
      showReview(app, quote, here(app));
    } finally {
      most.disabled = false;
    }
  });
  most.addEventListener("click", () => {
    mostAsked = true;
    sendForm.requestSubmit();
  });
  replace(area, section("Send", sendForm), envelopeImport(app));
}

// The most that can be sent to `to` now, as the engine counts it for a review ("You can send at
// most"): the figure of a quote of nothing, then the quote of that figure.
async function mostQuote(to) {
  const probe = await withHint(post("api/send/quote", { to, amount: "0" }), to, "0");
  if (!probe.most_orv) {
    throw new Error(probe.covered === false ? nothingToSend : "The balance is not known yet.");
  }
  return post("api/send/quote", { to, amount: probe.most_orv });
}

// What the page adds after the engine's words when what was typed shows the likely slip: a decimal
// comma, or a name where the address goes.
const typingHints = [
  [(said, to, amount) => said.startsWith("not a decimal number: ") && /^\d*,\d+$/.test(amount),
    (to, amount) => " \u2014 use a point: " + amount.replace(",", ".")],
  [(said, to) => said.startsWith("an address has 40 hex digits") && !/^0x/i.test(to) && /^[^\s.]+(\.[^\s.]+)+$/.test(to),
    () => " \u2014 names are not looked up here: paste the 0x address"],
];

async function withHint(asked, to, amount) {
  try {
    return await asked;
  } catch (e) {
    const hint = typingHints.find(([fits]) => fits(e.message, to, amount));
    if (hint) e.message += hint[1](to, amount);
    throw e;
  }
}

function rule(app, quote) {
  // A chain whose blocks carry no work never settles by the policy's minutes: the engine says what
  // the payment will show instead.
  if (quote.no_work) return quote.no_work;
  // The band of the settlement policy that this amount falls in.
  const bands = app.state.policy.bands || [];
  const wei = BigInt(quote.value_wei);
  const band = bands.find((b) => b.up_to === null || wei <= BigInt(b.up_to));
  if (!band) return null;
  const minutes = Math.round(band.work_minutes * 10) / 10;
  return "For this amount the wallet calls the payment settled after " + band.blocks + " blocks on top of it (about " +
    minutes + " minutes of the network's work)" + (band.note ? ". " + band.note : ".");
}

// Where the review shows and what its way back does: the Send screen's own. Once it is sent the
// heading names what became of it: on its way until the chain has it in a block, not sent only
// once the chain made its drop final.
function here(app) {
  return { area, back: () => showForm(app), title: "Review the payment",
    most: (quote) => showForm(app, { to: quote.to, amount: quote.most_orv }),
    // A new review of the same payment, when another payment used the nonce this one was reviewed with.
    requote: (quote) => post("api/send/quote", { to: quote.to, amount: quote.value_orv }),
    sent: { submitted: "Payment on its way", turn_used: "Another payment used this turn", included: "Payment sent", reverted: "Payment failed", dropped: "Payment not sent" },
    again: "Send another" };
}

// `where`: {area, back, title, sent: the tracking's heading by state, again, and optionally
// requote: a new quote of the same payment}; the review replaces what `area` holds. `why`: the
// engine's words for why this is a new review, shown above it.
export function showReview(app, quote, where, why) {
  const sym = app.state.network.symbol || "ORV";
  const sim = quote.simulation || {};
  const ruleText = rule(app, quote);
  const short = coverLines(quote);
  const actions = el("div", { class: "actions" });
  const result = el("div", { "aria-live": "polite" });
  // The unsigned envelope can be signed on another machine and brought back below; for a
  // watch-only wallet it is the only way.
  const exportButton = button("Export the unsigned envelope", async () => {
    const envelope = await post("api/envelope/export", { quote_id: quote.quote_id });
    await saveFile("orvane-unsigned-" + quote.nonce + ".json", JSON.stringify(envelope, null, 2));
  }, { class: quote.watch_only ? "primary" : "quiet" });
  const failure = el("p", { class: "error", role: "alert" });
  const again = el("p", { class: "hint review-again", hidden: true }, reviewAgainWords);
  const sendingLine = el("p", { class: "status-line sending", role: "status" });
  // Without the app window nobody can confirm, and the engine would refuse the send.
  const confirmable = !quote.confirm_needed || inHost;
  if (!quote.watch_only) {
    // A refused send spends the review: Send stays off until a new review says what sending does
    // now. A confirmation that did not go through refuses nothing: it may be asked again.
    const send = el("button", { type: "button", class: "primary",
      disabled: !quote.sendable || short.length > 0 || quote.gas_short || !confirmable }, "Send " + quote.value_orv + " " + sym);
    send.addEventListener("click", async () => {
      send.disabled = true;
      replace(failure);
      const stopWords = sendingWords(sendingLine, Date.now());
      try {
        const sent = await sendQuote(quote);
        // Another payment from this account used its nonce: nothing went, and a new review is asked for.
        if (sent.review_again) await reviewAgain(app, quote, where, sent.again);
        else showTracking(app, sent, quote, where);
      } catch (e) {
        replace(failure, details(e.message, e.details));
        if (e.unconfirmed || pressAgain.test(e.message)) send.disabled = false;
        else again.hidden = false;
      } finally {
        stopWords();
      }
    });
    actions.append(send);
  }
  // The most that can be sent now, filled in for a new review.
  if (short.length && quote.most_orv && where.most) {
    actions.append(button("Fill in " + quote.most_orv + " " + sym, () => where.most(quote), { class: "quiet" }));
  }
  actions.append(exportButton);
  actions.append(el("button", { type: "button", class: "quiet", onclick: where.back }, "Back"));
  // The node's try leaves the fee out: beside a balance that cannot pay the fee too, its verdict
  // would read as a promise. The review then says only what the balance does not cover.
  replace(where.area, section(where.title,
    why ? el("p", { class: "warn again", role: "alert" }, why) : null,
    el("ul", { class: "sentences", "aria-label": "What this does" }, quote.sentences.map((t) => el("li", {}, t))),
    reviewExtras(quote),
    !short.length ? el("div", { class: sim.ok ? "sim ok" : "sim bad" },
      el("p", {}, el("strong", {}, "Tried on the node: "), sim.text || ""),
      sim.lines && sim.lines.length ? el("ul", {}, sim.lines.map((t) => el("li", {}, t))) : null) : null,
    el("dl", { class: "facts" },
      el("dt", {}, "Amount"), el("dd", {}, orvOfWei(quote.value_wei) + " " + sym),
      el("dt", {}, "To"), el("dd", { class: "to" }, quote.to ? fullAddress(quote.to, "Copy the recipient's address") : quote.display_to,
        recipientNote(app, quote.to, quote.first_send)),
      // Every figure to the wei, so that the amount and the fee add up to the total to the digit.
      el("dt", {}, "Fee at most"), el("dd", { class: "fee" }, orvOfWei(quote.fee_max_wei) + " " + sym),
      el("dt", {}, "Total at most"), el("dd", {}, el("strong", {}, orvOfWei(quote.total_max_wei) + " " + sym))),
    ruleText ? el("p", { class: "hint" }, ruleText) : null,
    short.map((t) => el("p", { class: "error cover" }, t)),
    quote.gas_short ? el("p", { class: "error gas-short" }, quote.gas_short) : null,
    quote.sendable ? null : el("p", { class: "error" }, "The chain would refuse this payment."),
    confirmHint(app, quote),
    el("p", { class: "hint" }, "This review is good for three minutes."),
    actions, sendingLine, failure, again, result));
}

const reviewAgainWords = "To send it, review it again: Back, then Review.";
// The engine's words for a confirmation that did not go through, which ask for the same press again.
const pressAgain = /(?:try|confirm) again(?: in a moment)?$|^confirm with /;

// The engine gives a send this long from Send, the signer and every node call included, and then
// says what became of it.
const sendLimitMs = 30000;
const slowAfterMs = 5000;

// What the page says while a send waits for the node: "Sending…" at once, and after a while that
// the node is slow and until when the wallet waits.
export function slowWords(startedMs) {
  const until = new Date(startedMs + sendLimitMs).toLocaleTimeString();
  return "The node is slow to answer; the payment may still go. The wallet waits until " + until + ".";
}

// Shows the words in `line` from `startedMs` on; the function returned clears them.
export function sendingWords(line, startedMs) {
  line.textContent = "Sending\u2026";
  const timer = setTimeout(() => { line.textContent = slowWords(startedMs); },
    Math.max(0, startedMs + slowAfterMs - Date.now()));
  return () => {
    clearTimeout(timer);
    line.textContent = "";
  };
}

// Wei as ORV: all eighteen decimals, trailing zeros dropped.
export function orvOfWei(wei) {
  const n = BigInt(wei);
  const whole = n / 10n ** 18n;
  const part = (n % 10n ** 18n).toString().padStart(18, "0").replace(/0+$/, "");
  return part ? whole + "." + part : String(whole);
}

const nothingToSend = "Nothing can be sent now: the balance does not cover the fee.";

// What the balance does not cover of a quote or a card, as the engine counts it (the balance, less
// the account's payments on their way), and the most that can be sent now; empty when covered.
export function coverLines(money) {
  if (money.enough !== false && money.covered !== false) return [];
  const first = money.open_orv && money.open_orv !== "0"
    ? "The balance, less your payments on their way (" + money.open_orv + " ORV), does not cover the total."
    : "The balance does not cover the total.";
  return [first, money.most_orv ? "You can send at most " + money.most_orv + " ORV now."
    : nothingToSend];
}

// Under the recipient: the zero address says that what goes there is gone; the wallet's own address
// says what a payment to it costs; an address this wallet never paid asks for a check against the
// one given.
export function recipientNote(app, address, firstSend) {
  if (address && /^0x0{40}$/i.test(address)) {
    return el("p", { class: "warn burn-address", role: "note" },
      "This is the zero address, a burn address: nobody holds its key, so whatever is sent to it is gone for good.");
  }
  if (address && address === app.state.address) {
    return el("p", { class: "own-address", role: "note" }, "This is this wallet's own address: only the fee leaves it.");
  }
  return firstSend ? el("p", { class: "first-send", role: "note" },
    "You have not paid this address from this wallet before. Check every group against the address you were given.")
    : null;
}

// Room for further blocks on the review: what it means for a payment the node refused, one that
// reached the network after all (this would pay a second time) or whose turn this one takes; and
// that the figures may be low when the account's count could not be read with the balance.
function reviewExtras(quote) {
  return [quote.turn ? el("p", { class: "warn turn", role: "note" }, quote.turn) : null,
    quote.count_unread ? el("p", { class: "hint count-unread" }, quote.count_unread) : null];
}

// Send answered that another payment from this account used the nonce this one was reviewed with:
// nothing went. The payment is reviewed again, with the engine's words above the new review; a
// screen that cannot quote it again goes back to where it was made, saying so.
async function reviewAgain(app, quote, where, why) {
  if (!where.requote) {
    where.back();
    notice(why);
    return;
  }
  showReview(app, await where.requote(quote), where, why);
}

// In the app window the host asks where and writes the file, and says so only once it is written;
// in a browser the browser saves the download where it saves them.
async function saveFile(name, content) {
  if (!inHost) {
    const blob = new Blob([content], { type: "application/json" });
    const a = el("a", { href: URL.createObjectURL(blob), download: name });
    document.body.append(a);
    a.click();
    a.remove();
    notice("Your browser is saving " + name + ". Sign it where the key is, then bring it back under Send.");
    return;
  }
  const reply = await ask("save", { name, content });
  if (reply.ok === true) {
    notice("The unsigned envelope is saved in " + reply.message + ". Sign it where the key is, then bring it back under Send.");
  } else if (reply.code !== "cancelled") {
    throw new Error(reply.message || "the envelope was not saved");
  }
}

function confirmHint(app, quote) {
  if (!quote.confirm_needed) return null;
  const what = methodAtStart(app);
  return el("p", { class: "hint" }, inHost ? what + " confirms this payment: " + quote.confirm_reason
    : what + " confirms every payment of this wallet, and only the Orvane Wallet window can ask for it: send it from there.");
}

// The host confirms the quote's challenge first when the engine wants it; the send then spends it.
async function sendQuote(quote) {
  const body = { quote_id: quote.quote_id };
  if (quote.confirm_needed) {
    await verify("confirm", { nonce: quote.confirm_nonce }).catch((e) => {
      e.unconfirmed = true;
      throw e;
    });
    body.nonce = quote.confirm_nonce;
  }
  return post("api/send", body);
}

// A send the node did not confirm taking may still be mined: it is followed like any other, and
// paying it again could pay twice.
const unconfirmedLine = "The node did not confirm taking this payment. The wallet keeps watching for it and sends " +
  "it again while the node does not show it: do not pay again unless it is dropped.";

function asSentence(text) { return text.charAt(0).toUpperCase() + text.slice(1) + "."; }

// The row of the engine's own payment of this hash in a state document; until the document has
// it, one that is being sent.
function ownRow(state, hash) {
  const rows = (state && state.history) || [];
  return rows.find((r) => r.hash === hash && !r.from_scan) || { hash, state: "sending" };
}

function showTracking(app, sent, quote, where) {
  const area = where.area;
  const hash = sent.hash;
  // The node said another payment used this one's turn: not told as on its way.
  const turnUsed = sent.turn_used || "";
  const status = el("p", { class: "status-line" }, turnUsed || "On its way. Waiting for a block…");
  const waiting = progressLine("The network has not put it in a block yet.");
  waiting.hidden = Boolean(turnUsed);
  const why = el("p", { class: "hint" });
  const unconfirmed = sent.confirmed === false && !turnUsed ? el("p", { class: "warn unconfirmed", role: "note" }, unconfirmedLine) : null;
  const card = section(turnUsed ? where.sent.turn_used || where.sent.submitted : where.sent.submitted,
    el("ul", { class: "sentences" }, quote.sentences.map((t) => el("li", {}, t))),
    el("p", { class: "hash" }, el("span", { class: "mono small" }, hash), " ", copyButton(hash, "Copy the transaction hash", "The hash")),
    unconfirmed,
    el("div", { role: "status", "aria-live": "polite" }, status, waiting, why),
    el("div", { class: "actions" },
      el("button", { type: "button", class: "quiet", onclick: () => { stop = true; app.go("wallet"); } }, "Back to the wallet"),
      el("button", { type: "button", class: "quiet", onclick: () => { stop = true; where.back(); } }, where.again)));
  const heading = card.querySelector("h2");
  replace(area, card);
  let stop = false;
  const poll = async () => {
    if (stop || !area.isConnected) return;
    let done = false;
    let slow = false;
    try {
      const t = await get("api/tx/" + hash);
      // The payment's state is its row's in api/state, as History reads it, with the node's answer
      // beside it: the two views never disagree. Until the row is there it is on its way.
      const row = ownRow(app.state, hash);
      const seen = paymentOutcome(row, t);
      const st = seen.state;
      const nodeSays = t.elsewhere ? "elsewhere" : t.state.state;
      const word = t.view && t.view.word ? t.view.word : "";
      status.textContent = st === "elsewhere" ? t.elsewhere
        : st === "included" ? "Included in block " + seen.block + (word && word !== "included" && nodeSays === st ? ": " + word : "")
        : st === "reverted" ? "Failed in block " + seen.block
        : st === "dropped" ? t.replaced_by || t.turn_taken || (row.state === "dropped"
          ? "It was not sent: the chain went on without it." : asSentence(seen.text))
        : t.turn_used || t.seen_waiting || t.replaced_by || t.turn_passed || t.not_taken
        || (t.unseen ? "The node does not show this payment yet; the wallet is sending it again." : "")
        || t.waits_for || "On its way. Waiting for a block…";
      status.dataset.state = st;
      heading.textContent = (st === "submitted" && t.turn_used && where.sent.turn_used) || where.sent[st] || where.sent.submitted;
      // A payment replaced or whose turn another took needs no guess at why, only the replacing
      // payment's whole hash to copy; a chain without work says why settled does not come. The
      // verdict speaks only of the state the row has reached.
      if (t.replaced_by_hash) {
        if (why.dataset.hash !== t.replaced_by_hash) {
          why.dataset.hash = t.replaced_by_hash;
          replace(why, el("span", { class: "mono small" }, t.replaced_by_hash), " ",
            copyButton(t.replaced_by_hash, "Copy the hash of the payment that replaced it", "The hash"));
        }
      } else {
        delete why.dataset.hash;
        replace(why, t.turn_taken || t.turn_passed || t.not_taken || nodeSays !== st ? "" : verdictWords(t.view, t.no_work));
      }
      // Once in a block or dropped, the doubt about its sending is over: the status says what it became.
      if (unconfirmed && st !== "submitted") unconfirmed.remove();
      // A dropped payment is still asked about, more slowly: the node may yet show it.
      done = st === "reverted" || (st === "included" && nodeSays === st && t.view && t.view.met === true);
      slow = st === "dropped";
      waiting.hidden = st !== "submitted" || Boolean(t.turn_used);
    } catch (e) {
      why.textContent = e.message;
    }
    if (!done) setTimeout(poll, slow ? 10000 : 1500);
  };
  poll();
}

// How far a payment in a block is from settled, in the page's words: its blocks beside those its
// amount needs (a payment deeper than needed still waits for the network's work, which the
// verdict's own text, behind Details, tells with the rest).
function verdictWords(view, noWork) {
  if (!view || !view.why) return noWork || "";
  if (view.word !== "included" || typeof view.depth !== "number" || typeof view.band_blocks !== "number")
    return [view.why, noWork].filter(Boolean).join(". ");
  const own = view.depth + (view.depth === 1 ? " block" : " blocks") + " on top (" + view.band_blocks + " needed)";
  return details([own, noWork].filter(Boolean).join(". "), view.why);
}

function envelopeImport(app) {
  const [w, signed] = field("Signed envelope", { tag: "textarea", rows: 4, spellcheck: "false" },
    "The signed envelope's JSON, for a payment reviewed here and signed elsewhere");
  return section("Bring a signed envelope",
    form({ "aria-label": "Bring a signed envelope" }, [w], "Broadcast it", async () => {
      const sent = await post("api/envelope/import", { signed: signed.value });
      signed.value = "";
      notice("Broadcast: " + sent.hash + (sent.confirmed === false ? ". " + unconfirmedLine : ""));
      app.go("wallet");
    }));
}
