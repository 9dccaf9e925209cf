// What every browser driver shares: the system's Chromium, headless and with no traffic of its
// own, in a fresh profile folder; the check that ends a run; and the one line the C++ test reads:
// "RESULT <json>" when the run passed, "FAIL <why>" (and exit status 1) when it did not.
const fs = require("fs");
const http = require("http");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

// Each step (a wait, a click, a request decided) has a minute, room for a slow, busy machine; a run
// is bounded by its steps, not as a whole.
const stepTimeout = 60000;

const chromiumArgs = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

function check(condition, why) {
  if (!condition) throw new Error(why);
}

// Runs `body(context)` in a fresh profile; Chromium is closed and the profile removed afterwards.
// `launch` adds to the launch options (a viewport, or `args` in place of the usual ones).
async function withChromium(launch, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-chromium-"));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs, ...launch,
  });
  context.setDefaultTimeout(stepTimeout);
  try {
    return await body(context);
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Runs the driver's `main`, which gives the run's result object.
function runDriver(main) {
  main().then((result) => {
    console.log("RESULT " + JSON.stringify(result));
    process.exit(0);
  }, (e) => {
    console.log("FAIL: " + (e && e.stack ? e.stack : e));
    process.exit(1);
  });
}

// A loopback server for a test site: each path to its content type and file; nothing else.
function serveFiles(files) {
  const server = http.createServer((req, res) => {
    const file = files[req.url.split("?")[0]];
    if (!file) { res.writeHead(404); res.end(); return; }
    res.writeHead(200, { "Content-Type": file[0] });
    res.end(fs.readFileSync(file[1]));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// The wallet's API at the engine's page URL, as the page calls it.
function engineApi(engineUrl) {
  return async (method, route, body) => {
    const res = await fetch(engineUrl + route, {
      method, headers: { "Content-Type": "application/json" }, body: body ? JSON.stringify(body) : undefined,
    });
    return res.json();
  };
}

// The wallet page's part through its API: waits for the one pending request, checks its title,
// answers it.
async function decideNext(api, yes, title) {
  for (const end = Date.now() + stepTimeout; Date.now() < end;) {
    const pending = await api("GET", "api/bridge/pending");
    if (Array.isArray(pending) && pending.length > 0) {
      check(pending.length === 1, "one request waits: " + JSON.stringify(pending));
      check(pending[0].title === title, "title " + JSON.stringify(pending[0].title) + ", expected " + JSON.stringify(title));
      const decided = await api("POST", "api/bridge/decide", { id: pending[0].id, yes });
      check(decided.answered === true, "decided: " + JSON.stringify(decided));
      return pending[0];
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error("no request reached the wallet page");
}

// Starts an action in a site's page, answers the request it raises, and gives both.
async function withDecision(api, page, action, arg, yes, title) {
  const outcome = page.evaluate(action, arg);
  const asked = await decideNext(api, yes, title);
  return { asked, outcome: await outcome };
}

// Each screen four times: light and dark, desktop and phone, saved as NAME-SCHEME-SIZE.png in
// `dir`. The theme comes from the system while the wallet's setting is "system".
const desktopSize = { width: 1280, height: 860 };
const phoneSize = { width: 375, height: 780 };
async function shootScreens(page, dir, name) {
  fs.mkdirSync(dir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const [label, size] of [["desktop", desktopSize], ["phone", phoneSize]]) {
      await page.setViewportSize(size);
      await page.screenshot({ path: path.join(dir, `${name}-${scheme}-${label}.png`), fullPage: true });
    }
  }
  await page.setViewportSize(desktopSize);
  await page.emulateMedia({ colorScheme: "light" });
}

// A website call made straight to the bridge on `port` with an origin of our choosing; resolves
// with the answer once the person has decided.
function bridgeCall(port, origin, method, params) {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method, params });
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port, path: "/rpc", method: "POST",
      headers: { "Content-Type": "application/json", Origin: origin, "Content-Length": Buffer.byteLength(body) } }, (res) => {
      let text = "";
      res.on("data", (c) => { text += c; });
      res.on("end", () => { try { resolve(JSON.parse(text)); } catch (e) { reject(e); } });
    });
    req.on("error", reject);
    req.end(body);
  });
}

module.exports = { stepTimeout, chromiumArgs, check, withChromium, runDriver, serveFiles, engineApi, decideNext, withDecision,
  desktopSize, phoneSize, shootScreens, bridgeCall };
