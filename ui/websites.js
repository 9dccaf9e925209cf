// Websites: what they ask, answered here; the sites that are connected; the switch for all of them.
// Every word here may come from a website: it goes in as text only.
import { post } from "./api.js";
import { el, replace, section, button, notice, copyButton, fullAddress, age } from "./dom.js";

const parts = {};
let shownPending = "";
let shownSites = "";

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
  parts.sites = el("ul", { class: "sites", "aria-label": "Connected websites" });
  shownPending = shownSites = null;
  return el("div", { class: "stack" },
    section("Waiting for you", parts.pending),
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

function requestBody(r) {
  const ask = r.ask || {};
  // A message is shown as it was written, line breaks included, and nothing else is read into it.
  const message = ask.kind === "sign_message" && typeof ask.text === "string"
    ? el("pre", { class: "message", "aria-label": "The message" }, ask.text) : null;
  const lines = message ? r.lines.filter((t) => !t.startsWith("Message: ")) : r.lines;
  return [
    el("ul", { class: "request-lines" }, lines.map((t) => el("li", {}, t))),
    message,
    ask.kind === "watch_asset" && ask.address ? el("p", {}, "Contract ", fullAddress(ask.address, "Copy the contract's address")) : null,
    // The lines shorten addresses; the engine gives each one the request involves in full.
    Array.isArray(ask.addresses) && ask.addresses.length ? el("dl", { class: "facts request-addresses" },
      ask.addresses.flatMap((a) => [el("dt", {}, a.role),
        el("dd", {}, fullAddress(a.address, "Copy the " + String(a.role).toLowerCase() + "'s address"))])) : null,
  ];
}

function requestItem(app, r) {
  const decide = (yes) => async () => {
    await post("api/bridge/decide", { id: r.id, yes });
    notice(yes ? "Answered: " + label : "Refused.");
    await app.refresh();
  };
  const grant = grants(r);
  const mismatch = signInMismatch(r);
  const label = grant && r.yes === "Send" ? "Approve" : grant && r.yes === "Sign" ? "Sign the approval" : r.yes;
  const titleId = "req-" + r.id;
  return el("li", { class: "request card", "aria-labelledby": titleId, "data-id": r.id },
    el("h3", { id: titleId, class: "request-title" }, r.title),
    el("p", { class: "origin-line" }, el("span", { class: "mono small origin" }, r.origin), " ",
      copyButton(r.origin, "Copy the site's address", "The site's address"), " ",
      el("span", { class: "hint age", "data-created": r.created_unix }, age(Math.floor(Date.now() / 1000) - r.created_unix))),
    mismatch ? el("p", { class: "danger-note", role: "note" }, mismatch) : null,
    grant ? el("p", { class: "danger-note", role: "note" }, grant) : null,
    requestBody(r),
    el("p", { class: "hint" }, "Unanswered, the site is turned away three minutes after it asked."),
    el("div", { class: "actions" },
      button(label, decide(true), { class: grant || mismatch ? "danger" : "primary" }),
      button("Refuse", decide(false), { class: "quiet" })));
}

export function refreshWebsites(app) {
  const b = app.state.bridge;
  parts.switch.checked = b.on;
  document.getElementById("bridge-port").textContent = !b.on ? "Websites are turned away."
    : b.listening ? "Websites reach the wallet through this machine's port " + b.port + "."
    : "Websites cannot reach the wallet: this machine's port " + b.port +
      " is taken by another program. Close it and restart the wallet.";
  // Redrawn only when the list changes, so a button being pressed stays put.
  const pendingKey = JSON.stringify(b.pending.map((r) => r.id));
  if (pendingKey !== shownPending) {
    shownPending = pendingKey;
    replace(parts.pending, b.pending.length ? b.pending.map((r) => requestItem(app, r))
      : el("li", { class: "muted" }, "No website is asking for anything."));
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
      button("Remove", async () => {
        await post("api/bridge/sites/remove", { origin: site.origin });
        notice("Removed.");
        await app.refresh();
      }, { class: "quiet", "aria-label": "Remove " + site.origin })))
      : el("li", { class: "muted" }, "No website is connected."));
  }
}
