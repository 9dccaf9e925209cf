// Websites: what they ask, answered here; the sites that are connected; the switch for all of them.
// Every word here may come from a website: it goes in as text only.
import { post } from "./api.js";
import { el, replace, section, button, notice } from "./dom.js";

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

function requestItem(app, r) {
  const decide = (yes) => async () => {
    await post("api/bridge/decide", { id: r.id, yes });
    notice(yes ? "Answered: " + r.yes : "Refused.");
    await app.refresh();
  };
  const titleId = "req-" + r.id;
  return el("li", { class: "request card", "aria-labelledby": titleId, "data-id": r.id },
    el("h3", { id: titleId, class: "request-title" }, r.title),
    el("p", { class: "mono small origin" }, r.origin),
    el("ul", { class: "request-lines" }, r.lines.map((t) => el("li", {}, t))),
    el("div", { class: "actions" },
      button(r.yes, decide(true), { class: "primary" }),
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
  const sitesKey = JSON.stringify(b.sites);
  if (sitesKey !== shownSites) {
    shownSites = sitesKey;
    replace(parts.sites, b.sites.length ? b.sites.map((site) => el("li", { class: "site" },
      el("div", {}, el("p", { class: "mono" }, site.origin),
        el("p", { class: "hint" }, "Connected " + new Date(site.connected_unix * 1000).toLocaleString())),
      button("Remove", async () => {
        await post("api/bridge/sites/remove", { origin: site.origin });
        notice("Removed.");
        await app.refresh();
      }, { class: "quiet", "aria-label": "Remove " + site.origin })))
      : el("li", { class: "muted" }, "No website is connected."));
  }
}
