// Drives a test site written with viem in the system's headless Chromium against a running engine
// and development node: the site finds the wallet by EIP-6963 and uses it as viem does, while this
// script plays the wallet page's part, through the engine's API and, for the review of a failing
// call, through the wallet page itself.
//
//   node viem_test.js '{"engineUrl":...,"bridgePort":...,"address":...,"other":...,"to":...,"token":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const esbuild = require("esbuild");
const driver = require("./driver");
const { check, withChromium, runDriver, serveFiles } = driver;

const options = JSON.parse(process.argv[2]);
const here = __dirname;

// viem and the site in one file, built from node_modules on this machine.
async function bundleSite() {
  const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "orvane-viem-site-")), "site.js");
  await esbuild.build({ entryPoints: [path.join(here, "viem_dapp", "site.js")], bundle: true, format: "iife",
                        target: "es2022", outfile: out, logLevel: "error" });
  return out;
}

function serveSite(bundle) {
  return serveFiles({
    "/": ["text/html; charset=utf-8", path.join(here, "viem_dapp", "index.html")],
    "/site.js": ["text/javascript; charset=utf-8", bundle],
  });
}

const api = driver.engineApi(options.engineUrl);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The wallet page's part through its API: waits for the one pending request, answers it.
const decideNext = (yes, title) => driver.decideNext(api, yes, title);

async function nothingPending(what) {
  const pending = await api("GET", "api/bridge/pending");
  check(Array.isArray(pending) && pending.length === 0, what + ": nothing may wait, yet " + JSON.stringify(pending));
}

const withDecision = (site, action, arg, yes, title) => driver.withDecision(api, site, action, arg, yes, title);

async function run(context, site, wallet, host, result) {
  const found = await site.evaluate(() => window.site.discover());
  check(found.ok && found.ok.count === 1 && found.ok.name === "Orvane Wallet", "discovery: " + JSON.stringify(found));
  result.discovered = found.ok;

  const connected = await withDecision(site, () => window.site.connect(), null, true, host + " asks to see your address");
  check(connected.outcome.ok === options.address, "connect: " + JSON.stringify(connected.outcome));
  result.connected = connected.outcome.ok;

  // Reverting writes without a gas limit: the node's estimate refuses them and its error, data
  // included, reaches viem, which decodes the reason. Nobody is asked for a call that cannot run.
  const from = options.address;
  const huge = "1000000000000000000000000000000";
  result.reverts = {};
  for (const [name, fn, args] of [["transferFrom", "transferFrom", [options.other, options.to, "1"]],
                                  ["overBalance", "transfer", [options.to, huge]]]) {
    const w = await site.evaluate((a) => window.site.write(a), { from, token: options.token, fn, args });
    check(w.error && w.error.reason, name + ": viem decoded no revert reason: " + JSON.stringify(w));
    check(w.error.name !== "MethodNotSupportedRpcError" && !/does not support the requested method/.test(w.error.message),
      name + ": " + JSON.stringify(w.error));
    await nothingPending(name);
    result.reverts[name] = { reason: w.error.reason, details: w.error.details, code: w.error.code, name: w.error.name };
  }

  // An account the site was never given: 4100, and viem does not retry it as another method.
  const wrong = await site.evaluate((a) => window.site.send(a), { from: options.other, to: options.to, wei: "1" });
  check(wrong.error && wrong.error.code === 4100, "wrong sender: " + JSON.stringify(wrong));
  await nothingPending("wrong sender");
  result.wrongSender = wrong.error;

  // A request for chain 1 is refused, naming both chains.
  const chainOne = await site.evaluate((a) => window.site.raw(a), { method: "eth_sendTransaction",
    params: [{ from, to: options.to, value: "0x1", chainId: "0x1" }] });
  check(chainOne.error && chainOne.error.code === -32602 && /chain 1\b/.test(chainOne.error.details) &&
    chainOne.error.details.includes("chain " + result.discovered.chainId), "chain 0x1: " + JSON.stringify(chainOne));
  await nothingPending("chain 0x1");
  result.chainOne = chainOne.error.details;

  // A reverting write that names its gas reaches the user: the wallet page shows the node's try
  // of it before the button that would send it.
  const writing = site.evaluate((a) => window.site.write(a),
    { from, token: options.token, fn: "transferFrom", args: [options.other, options.to, "1"], gas: "100000" });
  writing.catch(() => {});  // awaited below; a failure before then must not end the run unreported
  const request = wallet.locator("li.request").filter({ hasText: "send a transaction" });
  try {
    await wallet.getByRole("button", { name: /^Websites/ }).click();
    await request.waitFor();
  } catch (e) {
    throw new Error("the wallet page shows no request: " + e.message + "\n" + (await wallet.locator("body").innerText()));
  }
  const preview = await request.locator(".request-lines").innerText();
  check(/would fail/i.test(preview), "the review shows no failure: " + preview);
  check(await request.getByRole("button", { name: "Send" }).isVisible(), "the yes is there beside the preview");
  await request.getByRole("button", { name: "Refuse" }).click();
  const refused = await writing;
  check(refused.error && refused.error.code === 4001, "refused write: " + JSON.stringify(refused));
  result.preview = preview;

  // EIP-5792: the wallet has no wallet_sendCalls, so viem sends the calls one by one.
  const calls = [{ to: options.to, wei: "1000" }, { to: options.to, wei: "2000" }];
  const batch = site.evaluate((a) => window.site.sendCalls(a), { from, calls });
  batch.catch(() => {});
  for (let i = 0; i < calls.length; i++) await decideNext(true, host + " asks you to send a transaction");
  const sent = await batch;
  check(sent.ok && typeof sent.ok.id === "string", "sendCalls: " + JSON.stringify(sent));
  const hashes = sent.ok.id.slice(2).match(/.{64}/g).slice(0, calls.length);
  check(hashes.length === calls.length && hashes.every((h) => !/^0+$/.test(h)), "sendCalls sent each: " + sent.ok.id);
  result.sendCalls = hashes.map((h) => "0x" + h);

  // The wallet disconnects the site: the site hears of it without asking.
  const before = (await site.evaluate(() => window.site.events())).length;
  const removed = Date.now();
  await api("POST", "api/bridge/sites/remove", { origin: result.origin });
  let heard = null;
  for (const end = Date.now() + driver.stepTimeout; !heard && Date.now() < end;) {
    const events = (await site.evaluate(() => window.site.events())).slice(before);
    heard = events.find((e) => e.name === "accountsChanged" && e.data.length === 0) || null;
    if (!heard) await sleep(100);
  }
  check(heard, "no accountsChanged after the wallet disconnected the site");
  result.accountsChanged = { data: heard.data, afterMs: heard.at - removed };
}

async function main() {
  const bundle = await bundleSite();
  const server = await serveSite(bundle);
  const port = server.address().port;
  const result = { origin: `http://127.0.0.1:${port}` };
  try {
    await withChromium({}, async (context) => {
      const site = await context.newPage();
      const consoleLines = [];
      site.on("console", (m) => consoleLines.push(m.text()));
      await site.goto(result.origin + "/");
      check(await site.evaluate((p) => window.site.loadProvider(p), options.bridgePort),
        "the provider script did not load: " + consoleLines.join(" | "));
      const wallet = await context.newPage();
      await wallet.goto(options.engineUrl);
      await run(context, site, wallet, `127.0.0.1:${port}`, result);
    });
    return result;
  } finally {
    server.close();
    fs.rmSync(path.dirname(bundle), { recursive: true, force: true });
  }
}

runDriver(main);
