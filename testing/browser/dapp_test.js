// Drives the test dapp in the system's headless Chromium against a running engine: the page finds
// the wallet by EIP-6963 and uses it through ethers, while this script plays the wallet page's
// part through the engine's API (the pending list and the decisions).
//
//   node dapp_test.js '{"mode":"sign"|"send"|"public","engineUrl":...,"bridgePort":...,"address":...,"to":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const fs = require("fs");
const http = require("http");
const path = require("path");
const driver = require("./driver");
const { chromiumArgs, check, withChromium, runDriver, serveFiles } = driver;

const options = JSON.parse(process.argv[2]);
const here = __dirname;

// The dapp's own loopback server: its page and ethers from node_modules; nothing else.
function serveDapp() {
  return serveFiles({
    "/": ["text/html; charset=utf-8", path.join(here, "dapp", "index.html")],
    "/ethers.umd.min.js": ["text/javascript; charset=utf-8", path.join(here, "node_modules", "ethers", "dist", "ethers.umd.min.js")],
  });
}

const api = driver.engineApi(options.engineUrl);

// The wallet page's part: waits for the one pending request, checks it, answers it.
const decideNext = (yes, title) => driver.decideNext(api, yes, title);

async function nothingPending() {
  const pending = await api("GET", "api/bridge/pending");
  check(Array.isArray(pending) && pending.length === 0, "nothing waits: " + JSON.stringify(pending));
}

// Starts a page action, answers the request it raises in the wallet page, and gives its outcome.
const withDecision = (page, action, arg, yes, title) => driver.withDecision(api, page, action, arg, yes, title);

async function openDapp(context, dappOrigin) {
  const page = await context.newPage();
  const consoleLines = [];
  page.on("console", (m) => consoleLines.push(m.text()));
  await page.goto(dappOrigin + "/");
  const loaded = await page.evaluate((port) => window.dapp.loadProvider(port), options.bridgePort);
  return { page, loaded, consoleLines };
}

async function runSign(page, host, result) {
  const discovered = await page.evaluate(() => window.dapp.discover());
  check(discovered.length === 1 && discovered[0].name === "Orvane Wallet" && discovered[0].frozen && discovered[0].isOrvane,
    "discovery: " + JSON.stringify(discovered));
  check(discovered[0].icon.startsWith("data:image/svg+xml;utf8,%3Csvg"), "icon: " + discovered[0].icon);
  result.discovered = discovered[0];

  // Read without asking: the chain from the wallet, the block from the node.
  const chain = await page.evaluate(() => window.dapp.chain());
  check(chain.ok && chain.ok.block >= 0, "chain: " + JSON.stringify(chain));
  await nothingPending();
  result.chain = chain.ok;

  const connected = await withDecision(page, () => window.dapp.connect(), null, true, host + " asks to see your address");
  check(connected.outcome.ok === options.address, "connect: " + JSON.stringify(connected.outcome));
  check(connected.asked.yes === "Connect" && connected.asked.lines.length === 2, "connect lines");
  result.connected = connected.outcome.ok;

  const refused = await withDecision(page, (a) => window.dapp.raw("personal_sign", ["0x6869", a]), options.address,
    false, host + " asks you to sign a message");
  check(refused.outcome.error && refused.outcome.error.code === 4001 && refused.outcome.error.message === "the person declined",
    "refusal: " + JSON.stringify(refused.outcome));
  result.refusal = refused.outcome.error;

  const text = "Sign in to the test dapp";
  const signed = await withDecision(page, (t) => window.dapp.signMessage(t), text, true, host + " asks you to sign a message");
  check(signed.asked.lines[0] === "Message: " + text, "message line: " + JSON.stringify(signed.asked.lines));
  check(signed.outcome.ok && signed.outcome.ok.recovered === options.address, "personal_sign: " + JSON.stringify(signed.outcome));
  result.message = { line: signed.asked.lines[0], recovered: signed.outcome.ok.recovered };

  const typed = await withDecision(page, () => window.dapp.signTyped(), null, true, host + " asks you to sign typed data");
  check(typed.outcome.ok && typed.outcome.ok.recovered === options.address, "typed data: " + JSON.stringify(typed.outcome));
  result.typed = { recovered: typed.outcome.ok.recovered, lines: typed.asked.lines };
  await nothingPending();
}

async function runSend(page, host, result) {
  const connected = await withDecision(page, () => window.dapp.connect(), null, true, host + " asks to see your address");
  check(connected.outcome.ok === options.address, "connect: " + JSON.stringify(connected.outcome));
  const sent = await withDecision(page, (a) => window.dapp.send(a.to, a.wei), { to: options.to, wei: "1000000000000000" }, true, host + " asks you to send a transaction");
  check(sent.outcome.ok && sent.outcome.ok.status === 1, "send: " + JSON.stringify(sent.outcome));
  result.sent = sent.outcome.ok;
  result.sentences = sent.asked.lines;
}

// The provider script's own behaviour: one install per page, its events, and a bridge that is gone.
async function runScript(context, page, result) {
  check(await page.evaluate(() => window.dapp.announcements()) === 1, "one announcement at load");
  check(await page.evaluate((port) => window.dapp.loadProvider(port), options.bridgePort), "second inclusion loads");
  check(await page.evaluate(() => window.dapp.announcements()) === 1, "the second copy announced");
  await page.evaluate(() => window.dispatchEvent(new Event("eip6963:requestProvider")));
  check(await page.evaluate(() => window.dapp.announcements()) === 2, "the provider answers a request once");

  result.events = await page.evaluate(async () => {
    const p = window.orvane;
    const seen = [];
    const dropped = () => seen.push("dropped");
    p.on("connect", (d) => seen.push("connect " + d.chainId)).on("chainChanged", (c) => seen.push("chainChanged " + c));
    p.on("accountsChanged", (a) => seen.push("accountsChanged " + a.join(",")));
    p.on("connect", dropped).on("connect", dropped).removeListener("connect", dropped);
    p.on("connect", () => { throw new Error("a listener that throws"); });
    const before = p.isConnected();
    const first = await p.request({ method: "eth_chainId" });
    await p.request({ method: "eth_chainId" });
    const accounts = await p.request({ method: "eth_accounts" });
    return { before, after: p.isConnected(), first, accounts, seen, ethereum: window.ethereum === p };
  });
  const ev = result.events;
  check(!ev.before && ev.after && ev.ethereum, "isConnected and window.ethereum: " + JSON.stringify(ev));
  check(JSON.stringify(ev.seen) === JSON.stringify(["connect " + ev.first]), "events: " + JSON.stringify(ev.seen));
  check(Array.isArray(ev.accounts) && ev.accounts.length === 0, "accounts of an unconnected site");

  // The same script pointed at a port where nothing listens.
  const dead = await new Promise((resolve) => {
    const s = http.createServer();
    s.listen(0, "127.0.0.1", () => { const port = s.address().port; s.close(() => resolve(port)); });
  });
  const fresh = await context.newPage();
  await fresh.goto(page.url());
  result.unreachable = await fresh.evaluate(async (a) => {
    const text = await (await fetch("http://127.0.0.1:" + a.bridge + "/provider.js")).text();
    (0, eval)(text.replace("http://127.0.0.1:" + a.bridge, "http://127.0.0.1:" + a.dead));
    try { await window.orvane.request({ method: "eth_chainId" }); return null; }
    catch (e) { return { code: e.code, message: e.message, isError: e instanceof Error }; }
  }, { bridge: options.bridgePort, dead });
  check(result.unreachable && result.unreachable.code === 4900 && !result.unreachable.isError &&
    result.unreachable.message === "Orvane Wallet is not running on this machine", "unreachable: " + JSON.stringify(result.unreachable));
  await fresh.close();

  // A bridge that goes away after answering: the provider says "disconnect" (4900) once, and an
  // error's data reaches the site. The bridge here is a stand-in of the driver's own.
  const standIn = http.createServer((req, res) => {
    const cors = { "Access-Control-Allow-Origin": req.headers.origin || "*", "Access-Control-Allow-Headers": "Content-Type" };
    if (req.method === "OPTIONS") { res.writeHead(204, cors); res.end(); return; }
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      const call = JSON.parse(body);
      const answer = call.method === "eth_chainId" ? { jsonrpc: "2.0", id: call.id, result: "0x7a69" }
        : { jsonrpc: "2.0", id: call.id, error: { code: 3, message: "execution reverted: no", data: "0x08c379a0" } };
      res.writeHead(200, { ...cors, "Content-Type": "application/json", Connection: "close" });
      res.end(JSON.stringify(answer));
    });
  });
  const standInPort = await new Promise((resolve) => standIn.listen(0, "127.0.0.1", () => resolve(standIn.address().port)));
  const gone = await context.newPage();
  await gone.goto(page.url());
  await gone.evaluate(async (a) => {
    const text = await (await fetch("http://127.0.0.1:" + a.bridge + "/provider.js")).text();
    (0, eval)(text.replace("http://127.0.0.1:" + a.bridge, "http://127.0.0.1:" + a.standIn));
    window.seen = [];
    for (const name of ["connect", "disconnect"]) window.orvane.on(name, (d) => window.seen.push({ name, d }));
    await window.orvane.request({ method: "eth_chainId" });
    try { await window.orvane.request({ method: "eth_call", params: [] }); } catch (e) { window.reverted = { code: e.code, data: e.data }; }
  }, { bridge: options.bridgePort, standIn: standInPort });
  await new Promise((resolve) => standIn.close(resolve));
  result.gone = await gone.evaluate(async () => {
    for (let i = 0; i < 2; i++) { try { await window.orvane.request({ method: "eth_chainId" }); } catch (e) { /* 4900 */ } }
    return { seen: window.seen, reverted: window.reverted, connected: window.orvane.isConnected() };
  });
  check(JSON.stringify(result.gone.seen) === JSON.stringify([{ name: "connect", d: { chainId: "0x7a69" } },
    { name: "disconnect", d: { code: 4900, message: "Orvane Wallet is not running on this machine" } }]) &&
    !result.gone.connected, "connect and disconnect: " + JSON.stringify(result.gone));
  check(result.gone.reverted && result.gone.reverted.code === 3 && result.gone.reverted.data === "0x08c379a0",
    "an error's data: " + JSON.stringify(result.gone.reverted));
  await gone.close();
}

// As a site on the open internet: the dapp's address is treated as public.
async function runPublic(dappPort, dappOrigin, result) {
  const args = [...chromiumArgs, `--ip-address-space-overrides=127.0.0.1:${dappPort}=public`];
  await withChromium({ args }, async (context) => {
    const blocked = await openDapp(context, dappOrigin);
    const found = await blocked.page.evaluate(() => window.dapp.discover());
    check(!blocked.loaded && found.length === 0, "a public site reached the bridge without permission");
    result.withoutPermission = blocked.consoleLines.filter((l) => l.includes("address space"));
    check(result.withoutPermission.length > 0, "no address-space refusal: " + JSON.stringify(blocked.consoleLines));
    await blocked.page.close();

    await context.grantPermissions(["local-network-access"], { origin: dappOrigin });
    const allowed = await openDapp(context, dappOrigin);
    check(allowed.loaded, "the provider script did not load with the permission");
    const found2 = await allowed.page.evaluate(() => window.dapp.discover());
    check(found2.length === 1, "discovery with the permission: " + JSON.stringify(found2));
    const chain = await allowed.page.evaluate(() => window.dapp.chain());
    check(chain.ok, "chain with the permission: " + JSON.stringify(chain));
    result.withPermission = chain.ok;
  });
}

async function main() {
  const server = await serveDapp();
  const dappPort = server.address().port;
  const dappOrigin = `http://127.0.0.1:${dappPort}`;
  const host = `127.0.0.1:${dappPort}`;
  const result = { origin: dappOrigin };
  try {
    if (options.mode === "public") {
      await runPublic(dappPort, dappOrigin, result);
    } else {
      await withChromium({}, async (context) => {
        const { page, loaded, consoleLines } = await openDapp(context, dappOrigin);
        check(loaded, "the provider script did not load: " + consoleLines.join(" | "));
        if (options.mode === "send") await runSend(page, host, result);
        else if (options.mode === "script") await runScript(context, page, result);
        else await runSign(page, host, result);
      });
    }
    return result;
  } finally {
    server.close();
  }
}

runDriver(main);
