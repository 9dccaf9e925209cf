// The window host's user verification (the engine names the method in `biometric_what`: Windows
// Hello on Windows, the system's own authentication elsewhere): turning it on and off in Settings,
// unlocking with it, and showing the recovery words once it confirmed. The window host does the
// verifying; a plain browser shows only what the engine's state says. Where the system has no
// verification at all, the host says so and the card is not shown.
import { post } from "./api.js";
import { el, replace, field, form, section, button, notice } from "./dom.js";
import { inHost, ask, verify, hostStatus } from "./host.js";

const parts = {};
let shown = null;
let shownPending = null;
let busy = false;   // while turning on, the card is not redrawn under the person's feet

// The method's name at the start of a sentence ("system authentication" is not a proper name).
export function methodAtStart(app) {
  const what = app.state.biometric_what || "";
  return what.charAt(0).toUpperCase() + what.slice(1);
}

export function helloCard(app) {
  const s = app.state;
  parts.body = null;
  if (s.watch_only || (!inHost && !s.biometric.enrolled)) return null;
  parts.body = el("div", { "aria-live": "polite" });
  parts.pending = el("div");
  shown = null;
  shownPending = null;
  parts.card = section(methodAtStart(app), parts.body, parts.pending);
  // In the window the card waits for the host to say whether there is any verification here.
  parts.card.hidden = inHost;
  return parts.card;
}

export async function refreshHello(app) {
  if (!parts.body || busy) return;
  const body = parts.body;
  const status = await hostStatus();
  if (body !== parts.body || busy) return;
  const s = app.state;
  // Nothing to turn on, and nothing on to turn off: no card.
  parts.card.hidden = inHost && !!status && status.absent === true && !s.biometric.enrolled;
  if (parts.card.hidden) return;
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
  return el("p", { class: "hint" }, methodAtStart(app) + " is on for this wallet. It confirms payments in the Orvane " +
    "Wallet window; a browser cannot ask for it.");
}

function hostContent(app, status) {
  const s = app.state;
  const what = s.biometric_what;
  const named = methodAtStart(app);
  const available = status && status.available;
  const says = available ? named + " can be used on this computer."
    : (status && status.message) || s.biometric.message || named + " is not available on this computer.";
  if (s.biometric.enrolled) {
    return [el("p", {}, named + " is on: it unlocks the wallet and confirms payments and showing the recovery words."),
      available ? null : el("p", { class: "hint" }, says),
      el("div", { class: "actions" }, button("Turn off " + what, async () => {
        await post("api/biometric/remove");
        await hostStatus(true);
        notice(named + " is off.");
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
    "The wallet password is kept sealed for " + what + " on this computer.");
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
        throw new Error(reply.message || reply.code || methodAtStart(app) + " was not turned on.");
      }
      await hostStatus(true);
      on = true;
      notice(methodAtStart(app) + " is on.");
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
