// The wallet page: reads the engine's state document and shows the screen its phase asks for.
import { get, post } from "./api.js";
import { el, replace, notice } from "./dom.js";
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

function renderNav(home) {
  const nav = document.getElementById("nav");
  const lock = document.getElementById("lock");
  nav.hidden = !home;
  lock.hidden = !home || app.state.watch_only;
  if (!home) return;
  const pending = app.state.bridge.pending.length;
  replace(nav, views.map(([key, label]) => {
    const b = el("button", { type: "button", class: "tab", "aria-current": app.view === key ? "page" : undefined },
      label, key === "websites" && pending ? el("span", { class: "badge", "aria-label": pending + " waiting" }, String(pending)) : null);
    b.addEventListener("click", () => go(key));
    return b;
  }));
}

function render(force = false) {
  const s = app.state;
  if (!s) return;
  applyTheme(s.settings.theme);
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
    if (moved) {
      const h = screen.querySelector("h2");
      if (h) { h.tabIndex = -1; h.focus({ preventScroll: true }); }
    }
  }
  if (home) {
    const refresher = views.find((v) => v[0] === app.view)[3];
    if (refresher) refresher(app);
  }
}

async function refresh() {
  try {
    app.state = await get("api/state");
  } catch (e) {
    notice(e.message, true);
    return;
  }
  render();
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

refresh();
setInterval(refresh, 2000);
