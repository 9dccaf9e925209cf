// Settings: the node, the idle lock and the theme; the update; Windows Hello; showing the secret;
// removing the wallet.
import { post, nodeTrouble, nodeUnreached } from "./api.js";
import { el, replace, field, form, section, button, notice, details } from "./dom.js";
import { helloCard, refreshHello, canRevealWithHello, revealWithHello } from "./hello.js";

const parts = {};
let shownUpdate = "";
let checkAsked = false;

export function settingsView(app) {
  const s = app.state.settings;
  const [rpcWrap, rpc] = field("Node URL", { type: "url", value: s.rpc_named ? s.rpc : "", placeholder: s.rpc, spellcheck: "false" },
    "Empty, the wallet uses its default node, Orvane devnet5's public node on the internet, as soon as you save.");
  // The node actually read, which the environment or a local node may decide over the setting.
  parts.nodeInUse = el("p", { class: "hint", "aria-live": "polite" });
  rpcWrap.append(parts.nodeInUse, nodeDecidedNote(app.state.node.decided_by));
  const savedRpc = rpc.value.trim();
  const [idleWrap, idle] = field("Lock after (minutes without use)", { type: "number", min: 0, step: 1, value: s.idle_lock_min },
    "0 never locks by itself.");
  const theme = el("select", { id: "theme" },
    [["system", "As the system"], ["light", "Light"], ["dark", "Dark"]].map(([v, label]) =>
      el("option", { value: v, selected: (s.theme || "system") === v }, label)));
  parts.update = el("div", { "aria-live": "polite" });
  shownUpdate = null;
  const blocks = [
    section("Settings", form({ "aria-label": "Settings" }, [rpcWrap, idleWrap,
      el("div", { class: "field" }, el("label", { for: "theme" }, "Theme"), theme)], "Save", async () => {
      const minutes = Number(idle.value);
      if (!Number.isInteger(minutes) || minutes < 0) throw new Error("the minutes are a whole number, 0 or more");
      await post("api/settings", { rpc: rpc.value, idle_lock_min: minutes, theme: theme.value });
      notice(rpc.value.trim() !== savedRpc && app.state.node.decided_by === "environment"
        ? "Saved. The Node URL takes effect at the next start without ORVANE_WALLET_RPC." : "Saved.");
      await app.refresh();
    })),
    section("Connected websites", websitesSwitch(app),
      el("p", {}, app.state.bridge.sites.length === 1 ? "1 website is connected." : app.state.bridge.sites.length + " websites are connected."),
      el("div", { class: "actions" },
        el("button", { type: "button", onclick: () => app.go("websites") }, "See and disconnect them"))),
    section("Update", parts.update),
    helloCard(app),
  ];
  if (!app.state.watch_only) blocks.push(revealCard(app));
  blocks.push(removeCard(app));
  return el("div", { class: "stack" }, blocks);
}

// The same switch as the Websites view's: a site turned away is told to look here.
function websitesSwitch(app) {
  const on = el("input", { type: "checkbox", id: "settings-bridge-on", role: "switch", checked: app.state.bridge.on });
  on.addEventListener("change", async () => {
    try {
      await post("api/bridge/on", { on: on.checked });
      await app.refresh();
    } catch (e) {
      on.checked = !on.checked;
      notice(e.message, true);
    }
  });
  return el("div", { class: "toggle" }, on, el("label", { for: "settings-bridge-on" }, "Let websites ask this wallet for things"));
}

// Where the setting is not what decides the node, next to the field.
function nodeDecidedNote(by) {
  if (by === "environment") return el("p", { class: "warn", role: "note" },
    "ORVANE_WALLET_RPC names the node for as long as it is set, so the wallet does not use this setting now. " +
    "A Node URL saved here takes effect at the next start without it.");
  if (by === "option") return el("p", { class: "hint", role: "note" },
    "The command that started the wallet named its node (--rpc; the run command names its development node): " +
    "a Node URL saved here is used now, and the next such start names its own again.");
  return null;
}

function revealCard(app) {
  const out = el("div");
  const show = (secret) => {
    const words = Array.isArray(secret.words) ? secret.words : secret.words ? String(secret.words).split(" ") : [];
    replace(out,
      el("p", { class: "warn" }, "Anyone who sees these can take the coins."),
      words.length ? el("ol", { class: "words" }, words.map((x) => el("li", {}, x))) : null,
      el("p", {}, "Private key"), el("p", { class: "mono small secret" }, secret.key || ""),
      el("div", { class: "actions" },
        app.state.backed_up ? null : button("I have written them down", async () => {
          await post("api/backed-up");
          await app.refresh();
          notice("Marked as backed up.");
        }, { class: "primary" }),
        el("button", { type: "button", class: "quiet", onclick: () => replace(out) }, "Hide")));
  };
  const [w, password] = field("Password", { type: "password", autocomplete: "current-password" });
  const f = form({ "aria-label": "Show the recovery words" }, [w], "Show", async () => {
    const secret = await post("api/reveal", { password: password.value });
    password.value = "";
    show(secret);
  }, "Checking the password: this takes a few seconds…");
  const what = app.state.biometric_what;
  const hello = canRevealWithHello(app) ? helloReveal(what, show) : null;
  return section("Recovery words and key",
    el("p", {}, "Shown after your password" + (hello ? " or " + what : "") + "; nothing is kept on the screen once hidden."),
    hello, f, out);
}

function helloReveal(what, show) {
  const error = el("p", { class: "error", role: "alert" });
  return el("div", {}, el("div", { class: "actions" }, button("Show with " + what, async () => {
    error.textContent = "";
    try {
      show(await revealWithHello());
    } catch (e) {
      error.textContent = e.message;
    }
  })), error);
}

function removeCard(app) {
  const watch = app.state.watch_only;
  const [w, password] = field("Password", { type: "password", autocomplete: "current-password" });
  const sure = el("input", { type: "checkbox", id: "remove-sure" });
  const f = form({ "aria-label": "Remove the wallet" }, [watch ? null : w,
      el("div", { class: "toggle" }, sure, el("label", { for: "remove-sure" }, "I understand"))], "Remove", async () => {
      if (!sure.checked) throw new Error("tick \u201cI understand\u201d first");
      await post("api/remove", watch ? {} : { password: password.value });
      notice("The wallet is removed.");
      app.view = "wallet";
      await app.refresh();
    });
  f.querySelector("button[type=submit]").className = "danger";
  return section("Remove the wallet",
    el("p", {}, watch ? "The watched address is forgotten on this machine."
      : app.state.kind === "key"
        ? "The wallet leaves this machine; its payment records stay. Only its private key brings it back."
        : "The wallet leaves this machine; its payment records stay. Only your recovery words bring it back."),
    parts.unconfirmed = el("div"),
    f);
}

const updateWords = {
  current: "This is the newest version.",
  available: "A new version is available.",
  downloading: "Downloading the new version…",
  ready: "The new version is downloaded and checked.",
};

function checkedAt(u) {
  return new Date(u.checked_unix * 1000).toLocaleString();
}

// One line for the version and what the last check found; a failure is that one line, with when it
// was tried and the server's own words behind "Details".
function statusLine(app, u) {
  const version = "Version " + app.state.version + ". ";
  // A build that can check no update says why, whatever a check found.
  const why = app.state.update_unavailable;
  if (why) return el("p", {}, version, why.charAt(0).toUpperCase() + why.slice(1) + ".");
  // The engine starts out "current" before anything was asked.
  if (u.status === "current" && !u.checked_unix) return el("p", {}, version, "Not checked yet.");
  // A check the person did not ask for (the automatic one, on a machine whose update server is
  // not reachable) is no alarm; one they asked for that failed is.
  if (u.status === "error") return el("p", { class: checkAsked ? "error" : "hint" }, version,
    details((u.checked_unix ? "Checked " + checkedAt(u) : "Checked") + ": no update could be checked.", u.error));
  return el("p", {}, version, updateWords[u.status] || (u.status ? "Update: " + u.status : "Not checked yet."));
}

// The node read now and what the engine last found there, so that a saved URL nobody serves is
// said where it was saved; and whether that is trouble.
function nodeInUseLine(n) {
  if (!n.endpoint) return ["", false];
  const inUse = "In use now: " + n.endpoint + ".";
  if (n.state === "ok") return [inUse, false];
  if (!n.error) return [inUse + " It has not answered yet.", false];
  if (nodeUnreached(n.error)) return [inUse + " The wallet cannot reach the node at this URL: check the URL, and that the node runs.", true];
  return [inUse + " " + nodeTrouble(n.error), true];
}

// Words never written down are no way back: removing such a wallet loses its coins for good.
function refreshUnconfirmed(app) {
  const grave = !app.state.watch_only && !app.state.backed_up;
  if (!parts.unconfirmed || grave === !!parts.unconfirmed.firstChild) return;
  replace(parts.unconfirmed, grave ? el("p", { class: "danger-note", role: "note" },
    "Your recovery words were never confirmed. If you remove the wallet before you write them down, " +
    "nothing can bring it or its coins back: show them above first.") : null);
}

export function refreshSettings(app) {
  refreshHello(app);
  refreshUnconfirmed(app);
  if (parts.nodeInUse) {
    const [text, trouble] = nodeInUseLine(app.state.node);
    parts.nodeInUse.textContent = text;
    parts.nodeInUse.className = trouble ? "warn" : "hint";
  }
  const u = app.state.update;
  const checkable = !app.state.update_unavailable;
  const key = JSON.stringify([u, app.state.update_unavailable]);
  if (key === shownUpdate) return;
  shownUpdate = key;
  replace(parts.update,
    statusLine(app, u),
    u.version ? el("p", {}, "New version: " + u.version) : null,
    u.notes ? el("p", { class: "hint" }, u.notes) : null,
    u.status === "downloading" && u.size ? el("progress", { max: u.size, value: u.progress, "aria-label": "Download" }) : null,
    // A failed check says when in its own line.
    checkable && u.checked_unix && u.status !== "error" ? el("p", { class: "hint" }, "Checked " + checkedAt(u)) : null,
    el("div", { class: "actions" },
      checkable ? button("Check now", async () => { checkAsked = true; await post("api/update/check"); notice("Checking for an update."); }) : null,
      u.status === "available" ? button("Download", async () => { await post("api/update/download"); }, { class: "primary" }) : null,
      u.file ? button("Show the download", async () => { await post("api/update/open"); }) : null));
}
