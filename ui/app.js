// The wallet page: reads the engine's state document and shows the screen its phase asks for.
import { get, post, whenStopped, isStopped, stoppedText } from "./api.js";
import { el, replace, notice, age } from "./dom.js";
import { welcomeScreen, unlockScreen } from "./welcome.js";
import { walletView, refreshWallet } from "./wallet.js";
import { sendView } from "./send.js";
import { receiveView } from "./receive.js";
import { websitesView, refreshWebsites } from "./websites.js";
import { settingsView, refreshSettings } from "./settings.js";
import { authorityView } from "./authority.js";

const views = [
  ["wallet", "Wallet", walletView, refreshWallet],
  ["send", "Send", sendView, null],
  ["receive", "Receive", receiveView, null],
  ["websites", "Websites", websitesView, refreshWebsites],
  ["authority", "Authority", authorityView, null],
  ["settings", "Settings", settingsView, refreshSettings],
];

// What the page shows: the engine's phase, or a step of making a wallet, which outlasts the
// phase change that `api/create` causes.
export const app = {
  state: null,
  view: "wallet",
  flow: null,       // {step: "words"|"check", words: [...]} while a new wallet is being made
  shown: "",        // the key of the screen on display
  go,
  refresh,
  startFlow(words) { app.flow = { step: "words", words }; render(true); },
  flowStep(step) { app.flow.step = step; render(true); },
  endFlow() { app.flow = null; app.view = "wallet"; render(true); },
  // Unlocked: the request the lock screen listed is opened, else the wallet.
  unlocked() {
    app.view = waitingListed.length ? "websites" : "wallet";
    app.openRequest = waitingListed.length ? waitingListed[0] : null;
    waitingListed = [];
  },
  openRequest: null,  // the id of a request to bring into view on the Websites screen
};

function applyTheme(theme) {
  const t = theme === "light" || theme === "dark" ? theme : "system";
  if (document.documentElement.dataset.theme !== t) document.documentElement.dataset.theme = t;
}

function go(view) {
  app.view = view;
  render(true);
}

function screenKey() {
  if (app.flow) return "flow:" + app.flow.step;
  const phase = app.state ? app.state.phase : "";
  return phase === "home" ? "home:" + app.view : phase;
}

// The tabs this wallet has: the Authority screen only where the chain has an authority registry.
function viewsFor(state) {
  return views.filter(([key]) => key !== "authority" || (state.network && state.network.authority));
}

// The tab bar is built when the set of tabs changes and otherwise only brought up to date, so the
// keyboard focus stays on its tab and a click never lands between two buildings.
let navKeys = "";
function renderNav(home) {
  const nav = document.getElementById("nav");
  const lock = document.getElementById("lock");
  nav.hidden = !home;
  lock.hidden = !home || app.state.watch_only;
  if (!home) return;
  const shown = viewsFor(app.state);
  if (!shown.some(([key]) => key === app.view)) app.view = "wallet";
  const keys = shown.map(([key]) => key).join(",");
  if (keys !== navKeys) {
    navKeys = keys;
    replace(nav, shown.map(([key, label]) => {
      const b = el("button", { type: "button", class: "tab", "data-view": key }, label);
      b.addEventListener("click", () => go(key));
      return b;
    }));
  }
  const pending = app.state.bridge.pending.length;
  for (const b of nav.querySelectorAll("button.tab")) {
    const key = b.dataset.view;
    if (app.view === key) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
    if (key !== "websites") continue;
    let badge = b.querySelector(".badge");
    if (pending && !badge) b.append(badge = el("span", { class: "badge" }));
    if (!pending && badge) badge.remove();
    if (pending && badge.textContent !== String(pending)) {
      badge.textContent = String(pending);
      badge.setAttribute("aria-label", pending + " waiting");
    }
  }
}

// A record the engine could not write is in its memory only: the note stays, whatever the screen,
// until the engine has written it. The engine words it, naming what was refused and where.
function renderSaveFailure(failure) {
  const box = document.getElementById("save-failure");
  const text = failure && failure.note ? failure.note : "";
  if (box.textContent !== text) box.textContent = text;
  box.hidden = !text;
}

// What the last run could not save before it stopped is lost: said for this run, on every screen.
function renderUnsaved(unsaved) {
  const box = document.getElementById("unsaved");
  const text = unsaved ? unsaved.note : "";
  if (box.textContent !== text) box.textContent = text;
  box.hidden = !unsaved;
}

function render(force = false) {
  const s = app.state;
  if (!s || isStopped()) return;
  applyTheme(s.settings.theme);
  renderSaveFailure(s.save_failure);
  renderUnsaved(s.save_failure && s.save_failure.at_exit);
  const home = s.phase === "home" && !app.flow;
  renderNav(home);
  const key = screenKey();
  const screen = document.getElementById("screen");
  if (force || key !== app.shown) {
    const moved = key !== app.shown;
    app.shown = key;
    if (app.flow) replace(screen, welcomeScreen(app));
    else if (s.phase === "welcome") replace(screen, welcomeScreen(app));
    else if (s.phase === "unlock") replace(screen, unlockScreen(app));
    else replace(screen, views.find((v) => v[0] === app.view)[2](app));
    // The next refresh brings the lock screen's waiting requests up to date.
    shownWaiting = null;
    if (moved) {
      const h = screen.querySelector("h2");
      if (h) { h.tabIndex = -1; h.focus({ preventScroll: true }); }
    }
  }
  if (home) {
    const refresher = views.find((v) => v[0] === app.view)[3];
    if (refresher) refresher(app);
  }
  if (s.phase === "unlock" && !app.flow) refreshWaiting(app);
}

// On the lock screen, a website that waits is named with its age: unlocking answers it, and it is
// gone after three minutes.
let shownWaiting = null;
let waitingListed = [];  // the ids the lock screen lists, oldest first
function refreshWaiting(app) {
  const box = document.getElementById("waiting");
  if (!box) return;
  const now = Math.floor(Date.now() / 1000);
  const list = (app.state.bridge && app.state.bridge.pending) || [];
  waitingListed = list.map((r) => r.id);
  const key = JSON.stringify(list.map((r) => [r.id, Math.floor((now - r.created_unix) / 10)]));
  if (key === shownWaiting) return;
  shownWaiting = key;
  replace(box, list.length ? el("div", { class: "warn", role: "note" },
    el("p", {}, list.length === 1 ? "A website is waiting for you. Unlock the wallet to answer it."
      : list.length + " website requests are waiting for you. Unlock the wallet to answer them."),
    el("ul", {}, list.map((r) => el("li", {}, r.title, " ", el("span", { class: "small" }, "(" + age(now - r.created_unix) + ")")))))
    : null);
}

async function refresh() {
  try {
    app.state = await get("api/state");
  } catch (e) {
    if (!isStopped()) notice(e.message, true);
    return;
  }
  if (!isStopped()) render();
}

// The engine has gone: nothing of the wallet stays on the screen (no form to type a secret into)
// and nothing more is asked of whatever now answers on the port.
function showStopped() {
  clearInterval(poll);
  document.getElementById("nav").hidden = true;
  document.getElementById("lock").hidden = true;
  document.getElementById("save-failure").hidden = true;
  const n = document.getElementById("notice");
  n.textContent = "";
  n.classList.remove("bad");
  app.shown = "stopped";
  const screen = document.getElementById("screen");
  replace(screen, el("section", { class: "card stopped", role: "alert" }, el("h2", {}, stoppedText)));
  const h = screen.querySelector("h2");
  h.tabIndex = -1;
  h.focus({ preventScroll: true });
}

document.getElementById("lock").addEventListener("click", async () => {
  try {
    await post("api/lock");
    app.view = "wallet";
    await refresh();
  } catch (e) {
    notice(e.message, true);
  }
});

// The engine locks the wallet after a while without requests; moving about the page counts.
let lastPing = 0;
for (const type of ["keydown", "pointerdown"]) {
  document.addEventListener(type, () => {
    const now = Date.now();
    if (now - lastPing > 30000 && app.state && app.state.phase === "home") {
      lastPing = now;
      post("api/activity").catch(() => {});
    }
  });
}

const poll = setInterval(refresh, 2000);
whenStopped(showStopped);
refresh();
