// Windows Hello (the engine names the method in `biometric_what`): turning it on and off in
// Settings, unlocking with it, and showing the recovery words once it confirmed. The window host
// does the verifying; a plain browser shows only what the engine's state says.
import { post } from "./api.js";
import { el, replace, field, form, section, button, notice } from "./dom.js";
import { inHost, ask, verify, hostStatus } from "./host.js";

const parts = {};
let shown = null;
let shownPending = null;
let busy = false;   // while turning on, the card is not redrawn under the person's feet

export function helloCard(app) {
  const s = app.state;
  parts.body = null;
  if (s.watch_only || (!inHost && !s.biometric.enrolled)) return null;
  parts.body = el("div", { "aria-live": "polite" });
  parts.pending = el("div");
  shown = null;
  shownPending = null;
  return section(s.biometric_what, parts.body, parts.pending);
}

export async function refreshHello(app) {
  if (!parts.body || busy) return;
  const body = parts.body;
  const status = await hostStatus();
  if (body !== parts.body || busy) return;
  const s = app.state;
  const key = JSON.stringify([s.biometric.enrolled, s.biometric.message, s.biometric_what, status]);
  if (key !== shown) {
    shown = key;
    replace(body, inHost ? hostContent(app, status) : browserContent(app));
  }
  const pending = inHost && s.biometric_enrol_pending;
  if (pending !== shownPending) {
    shownPending = pending;
    replace(parts.pending, pending ? pendingLine(app) : null);
  }
}

function browserContent(app) {
  const what = app.state.biometric_what;
  return el("p", { class: "hint" }, what + " is on for this wallet. It confirms payments in the Orvane Wallet window; " +
    "a browser cannot ask for it.");
}

function hostContent(app, status) {
  const s = app.state;
  const what = s.biometric_what;
  const available = status && status.available;
  const says = available ? what + " can be used on this PC."
    : (status && status.message) || s.biometric.message || what + " is not available on this PC.";
  if (s.biometric.enrolled) {
    return [el("p", {}, what + " is on: it unlocks the wallet and confirms payments and showing the recovery words."),
      available ? null : el("p", { class: "hint" }, says),
      el("div", { class: "actions" }, button("Turn off " + what, async () => {
        await post("api/biometric/remove");
        await hostStatus(true);
        notice(what + " is off.");
        await app.refresh();
        app.go("settings");   // the recovery words card loses its Windows Hello way too
      }))];
  }
  if (!available) return el("p", {}, says);
  return [el("p", {}, says), turnOnForm(app)];
}

function turnOnForm(app) {
  const what = app.state.biometric_what;
  const [w, password] = field("Password", { type: "password", autocomplete: "current-password" },
    "The wallet password is kept sealed for " + what + " on this PC.");
  return form({ "aria-label": "Turn on " + what }, [w], "Turn on " + what, async () => {
    busy = true;
    let on = false;
    try {
      const begun = await post("api/biometric/enrol/begin", { password: password.value });
      password.value = "";
      const reply = await ask("enrol", { token: begun.token });
      if (reply.ok !== true) {
        // The engine holds the password for the host until it is taken; nobody will take it now.
        await post("api/biometric/enrol/cancel").catch(() => {});
        throw new Error(reply.message || reply.code || what + " was not turned on.");
      }
      await hostStatus(true);
      on = true;
      notice(what + " is on.");
    } finally {
      busy = false;
      await app.refresh();
      if (on) app.go("settings");
    }
  });
}

function pendingLine(app) {
  return el("p", { class: "hint" }, "A turn-on is waiting for " + app.state.biometric_what + ". ",
    button("Cancel it", async () => {
      await post("api/biometric/enrol/cancel");
      await app.refresh();
    }, { class: "quiet" }));
}

// The unlock screen's way in with Windows Hello, once the host says a sealed file exists. The
// host unseals the password and unlocks the engine itself.
export function helloUnlock(app) {
  const box = el("div");
  if (!inHost) return box;
  const what = app.state.biometric_what;
  hostStatus(true).then((status) => {
    if (!status || status.enrolled !== true) return;
    const error = el("p", { class: "error", role: "alert" });
    replace(box, el("div", { class: "actions" }, button("Unlock with " + what, async () => {
      error.textContent = "";
      try {
        await verify("unlock");
      } catch (e) {
        error.textContent = e.message;
        return;
      }
      app.unlocked();
      await app.refresh();
    }, { class: "primary" })), error);
  });
  return box;
}

// Whether the recovery words can be shown after Windows Hello instead of the password.
export function canRevealWithHello(app) {
  return inHost && app.state.biometric.enrolled;
}

// Opens a reveal challenge, has the host confirm it, and spends it on the secret.
export async function revealWithHello() {
  const challenge = await post("api/biometric/challenge", { purpose: "reveal" });
  await verify("confirm", { nonce: challenge.nonce });
  return post("api/reveal", { nonce: challenge.nonce });
}
