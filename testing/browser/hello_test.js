// The wallet page's side of Windows Hello, in the system's headless Chromium against the running
// engine, signer and development node. The page is loaded as the app window loads it
// ("?host=windows") with a fake `chrome.webview` that plays the window host: it records what the
// page posts and answers each operation either with a scripted reply or by doing what the real
// host does at the engine with the host token (take the enrolment, write the sealed file, unlock,
// confirm a challenge). Then the same wallet in a plain browser shows none of it.
//
//   node hello_test.js '{"pageUrl":...,"hostToken":...,"sealedFile":...,"nodeUrl":...,"fundKey":...,"to":...,"shots":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const fs = require("fs");
const path = require("path");
const { check, withChromium, runDriver } = require("./driver");
const { ethers } = require("ethers");

const options = JSON.parse(process.argv[2]);
const password = "a password for the hello test";
const hex32 = /^[0-9a-f]{32}$/;
const cancelled = { ok: false, code: "cancelled", message: "Windows Hello was cancelled." };
const notSetUp = "Windows Hello is not set up on this PC. Set it up in Settings > Accounts > Sign-in options.";

async function shoot(page, name) {
  fs.mkdirSync(options.shots, { recursive: true });
  await page.screenshot({ path: path.join(options.shots, "hello-" + name + ".png"), fullPage: true });
}

// The engine as the window host reaches it: its token in the header.
async function engine(method, route, body) {
  const answer = await fetch(options.pageUrl + route, {
    method, headers: { "Content-Type": "application/json", "X-Orvane-Host": options.hostToken },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return { status: answer.status, body: await answer.json() };
}

// The fake window host. `scripted[op]` holds replies given instead of acting, first in first out.
const host = {
  sent: [],          // {page, message} for every message a page posted
  available: true,
  message: "",
  kind: "hello",     // the method as the host names it: "hello" on Windows, "system" elsewhere
  absent: false,     // the system has no verification at all
  scripted: { enrol: [], unlock: [], confirm: [] },
  secret: null,      // the password taken at enrolment; the fake's stand-in for the sealed box
  reasons: [],       // the prompts the engine gave for confirmations
};

const done = { ok: true, code: "", message: "" };
const errors = [];   // what went wrong outside the driver's own flow: the page's and the fake host's

const operations = {
  status: async () => ({ ok: true, available: host.available, kind: host.kind, message: host.message,
    enrolled: fs.existsSync(options.sealedFile), ...(host.absent ? { absent: true } : {}) }),
  enrol: async (m) => {
    const taken = await engine("POST", "api/biometric/enrol/take", { token: m.token });
    if (taken.status !== 200) return { ok: false, code: "engine", message: taken.body.error };
    host.secret = taken.body.secret;
    fs.writeFileSync(options.sealedFile, JSON.stringify({ version: 1, kind: "hello", box: "c2VhbGVk" }));
    const recorded = await engine("POST", "api/biometric/enrolled", { kind: "hello" });
    return recorded.status === 200 ? done : { ok: false, code: "engine", message: "the engine did not record the enrolment" };
  },
  unlock: async () => {
    if (!fs.existsSync(options.sealedFile)) return { ok: false, code: "not_enrolled", message: "Windows Hello is not turned on for this wallet." };
    const unlocked = await engine("POST", "api/unlock", { password: host.secret });
    return unlocked.status === 200 ? done : { ok: false, code: "engine", message: unlocked.body.error };
  },
  confirm: async (m) => {
    if (!m.nonce) return { ok: false, code: "bad_nonce", message: "No challenge." };
    const described = await engine("GET", "api/biometric/challenge?nonce=" + m.nonce);
    if (described.status !== 200) return { ok: false, code: "engine", message: described.body.error };
    host.reasons.push(described.body.reason);
    const confirmed = await engine("POST", "api/biometric/confirm", { nonce: m.nonce });
    return confirmed.status === 200 ? done : { ok: false, code: "engine", message: confirmed.body.error };
  },
};

// Like the real host, every message gets one reply, also when the fake itself stumbles.
async function answer(label, text) {
  let message = {};
  try {
    check(typeof text === "string", "the page posts text, not " + typeof text);
    message = JSON.parse(text);
    host.sent.push({ page: label, message });
    const queue = host.scripted[message.op];
    const result = queue && queue.length ? queue.shift()
      : operations[message.op] ? await operations[message.op](message)
      : { ok: false, code: "bad_op", message: "unknown op " + message.op };
    if (message.op !== "status") {
      await engine("POST", "api/biometric/report", { op: message.op, ok: result.ok === true, code: result.code, message: result.message });
    }
    return { id: message.id, ...result };
  } catch (e) {
    errors.push("fake host: " + e.message);
    return { id: message.id, ok: false, code: "test", message: e.message };
  }
}

function sentOps(label, op) {
  return host.sent.filter((s) => s.page === label && (!op || s.message.op === op)).map((s) => s.message);
}

// The web view's channel as WebView2 gives it to the page; the host's replies arrive as parsed
// objects in the event's data.
function fakeWebview() {
  const listeners = [];
  window.chrome = window.chrome || {};
  window.chrome.webview = {
    postMessage(text) {
      window.__fakeHost(text).then((reply) => { for (const fn of listeners) fn({ data: reply }); });
    },
    addEventListener(type, fn) { if (type === "message") listeners.push(fn); },
    removeEventListener(type, fn) { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); },
  };
}

async function openPage(context, label, query, withWebview) {
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(label + ": " + String(e)));
  // Refused API calls (on purpose) are logged by Chromium itself: not the page's errors.
  page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push(label + ": " + m.text()); });
  if (withWebview) {
    await page.exposeFunction("__fakeHost", (text) => answer(label, text));
    await page.addInitScript(fakeWebview);
  }
  await page.goto(options.pageUrl + query);
  return page;
}

async function api(page, route, body) {
  return page.evaluate(async ([r, b]) => {
    const a = await fetch(r, b === undefined ? { cache: "no-store" } : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(b) });
    return a.json();
  }, [route, body]);
}

// A funded wallet, made through the API: the page's own road to it is the page test's.
async function makeWallet(page, result) {
  const made = await api(page, "api/create", { password });
  check(Array.isArray(made.words) && made.words.length === 24, "made: " + JSON.stringify(made));
  await api(page, "api/create/confirm", { checks: [0, 1, 2].map((index) => ({ index, word: made.words[index] })) });
  const s = await api(page, "api/state");
  check(s.phase === "home", "the wallet is open: " + s.phase);
  const provider = new ethers.JsonRpcProvider(options.nodeUrl, undefined, { staticNetwork: true });
  const funder = new ethers.Wallet(options.fundKey, provider);
  await (await funder.sendTransaction({ to: s.address, value: ethers.parseEther("5") })).wait();
  result.words = made.words;
}

async function openSettings(page) {
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
}

// The host cannot use Windows Hello: its words are shown and nothing can be turned on.
async function unavailable(context) {
  host.available = false;
  host.message = notSetUp;
  const page = await openPage(context, "host", "?host=windows", true);
  await openSettings(page);
  const card = page.locator("section").filter({ has: page.getByRole("heading", { name: "Windows Hello", exact: true }) });
  await card.getByText(notSetUp).waitFor();
  check(await page.getByRole("form", { name: "Turn on Windows Hello" }).count() === 0, "no turn-on without Windows Hello");
  await shoot(page, "01-unavailable");
  host.available = true;
  host.message = "";
  await page.close();
}

async function turnOn(page, result) {
  await openSettings(page);
  const form = page.getByRole("form", { name: "Turn on Windows Hello" });
  await form.waitFor();
  await page.getByText("Windows Hello can be used on this computer.").waitFor();
  await shoot(page, "02-off");
  const error = form.locator(".error");

  // A wrong password: the engine's refusal, and the host is not asked.
  await form.getByLabel("Password").fill("not the password at all");
  const [wrong] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("api/biometric/enrol/begin")),
    form.getByRole("button", { name: "Turn on Windows Hello" }).click()]);
  check(wrong.status() === 400, "a wrong password is refused");
  await error.filter({ hasText: /\S/ }).waitFor();
  result.wrongPassword = await error.textContent();
  check(result.wrongPassword === (await wrong.json()).error.replace(/^(refused: )+/, ""), "the refusal shown: " + result.wrongPassword);
  check(sentOps("host", "enrol").length === 0, "the host was not asked to enrol");

  // The person cancels the dialog: its words are shown and the engine lets the password go.
  host.scripted.enrol.push(cancelled);
  await form.getByLabel("Password").fill(password);
  const [begun] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("api/biometric/enrol/begin")),
    form.getByRole("button", { name: "Turn on Windows Hello" }).click()]);
  await error.filter({ hasText: "Windows Hello was cancelled." }).waitFor();
  const firstToken = (await begun.json()).token;
  const asked = sentOps("host", "enrol");
  check(asked.length === 1 && asked[0].token === firstToken && hex32.test(firstToken), "the token reached the host: " + JSON.stringify(asked));
  await page.waitForFunction(async () => (await (await fetch("api/state")).json()).biometric_enrol_pending === false);
  const late = await engine("POST", "api/biometric/enrol/take", { token: firstToken });
  check(late.status === 400 && /no enrolment is waiting/.test(late.body.error), "the cancelled enrolment is gone: " + JSON.stringify(late));
  check(await form.getByLabel("Password").inputValue() === "", "the password field was emptied");
  await shoot(page, "03-cancelled");

  // Through: the host takes the password with the page's token and writes the sealed file.
  await form.getByLabel("Password").fill(password);
  const [again] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("api/biometric/enrol/begin")),
    form.getByRole("button", { name: "Turn on Windows Hello" }).click()]);
  await page.getByRole("button", { name: "Turn off Windows Hello" }).waitFor();
  const token = (await again.json()).token;
  check(sentOps("host", "enrol")[1].token === token && token !== firstToken, "the second token reached the host");
  check(host.secret === password, "the host was handed the wallet password");
  const s = await api(page, "api/state");
  check(s.biometric.enrolled === true && s.biometric.last_op === "enrol" && s.biometric.last_result === "ok",
    "the engine knows: " + JSON.stringify(s.biometric));
  await shoot(page, "04-on");
}

async function reveal(page, result) {
  const card = page.locator("section").filter({ has: page.getByRole("heading", { name: "Recovery words and key" }) });
  host.scripted.confirm.push(cancelled);
  await card.getByRole("button", { name: "Show with Windows Hello" }).click();
  await card.locator(".error").filter({ hasText: "Windows Hello was cancelled." }).waitFor();
  check(await card.locator("ol.words").count() === 0, "no words after a cancelled confirmation");
  await card.getByRole("button", { name: "Show with Windows Hello" }).click();
  await card.locator("ol.words li").first().waitFor();
  const words = await card.locator("ol.words li").allTextContents();
  check(JSON.stringify(words) === JSON.stringify(result.words), "the words after Windows Hello");
  const confirms = sentOps("host", "confirm");
  check(confirms.length === 2 && confirms.every((m) => hex32.test(m.nonce)) && confirms[0].nonce !== confirms[1].nonce,
    "each try opened its own challenge: " + JSON.stringify(confirms));
  check(host.reasons.at(-1) === "Show your recovery words", "the prompt: " + host.reasons.at(-1));
  await card.getByRole("button", { name: "Hide" }).click();
}

async function review(page) {
  await page.getByRole("button", { name: "Send", exact: true }).click();
  const form = page.getByRole("form", { name: "Send" });
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill("1");
  const [quoted] = await Promise.all([page.waitForResponse((r) => r.url().endsWith("api/send/quote")),
    form.getByRole("button", { name: "Review" }).click()]);
  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  return quoted.json();
}

async function send(page, result) {
  await page.getByRole("button", { name: "Wallet", exact: true }).click();
  await page.locator(".balance .amount").filter({ hasText: /^5\s/ }).waitFor();
  const quote = await review(page);
  check(quote.confirm_needed === true && hex32.test(quote.confirm_nonce), "the quote wants a confirmation: " + JSON.stringify(quote));
  await page.getByText("Windows Hello confirms this payment: " + quote.confirm_reason).waitFor();
  const sends = [];
  page.on("request", (r) => { if (r.url().endsWith("api/send")) sends.push(JSON.parse(r.postData())); });
  const sendButton = page.getByRole("button", { name: /^Send 1 / });
  const failure = page.locator("section p.error[role=alert]");

  // Cancelled in the dialog: nothing is sent.
  host.scripted.confirm.push(cancelled);
  await sendButton.click();
  await failure.filter({ hasText: "Windows Hello was cancelled." }).waitFor();
  check(sends.length === 0, "no send after a cancelled confirmation");
  await shoot(page, "05-send-cancelled");

  // A host that says yes without telling the engine: the engine's refusal is shown.
  host.scripted.confirm.push(done);
  await sendButton.click();
  await failure.filter({ hasText: /^Windows Hello did not confirm this; try again/ }).waitFor();
  check(sends.length === 1 && sends[0].nonce === quote.confirm_nonce, "the send carried the nonce: " + JSON.stringify(sends));

  // Confirmed for real: the payment goes.
  await sendButton.click();
  await page.getByRole("heading", { name: "Payment sent" }).waitFor();
  const confirms = sentOps("host", "confirm").slice(-3);
  check(confirms.every((m) => m.nonce === quote.confirm_nonce), "the host was asked about the quote's nonce: " + JSON.stringify(confirms));
  check(host.reasons.at(-1) === quote.confirm_reason, "the prompt was the quote's reason: " + host.reasons.at(-1));
  check(sends.length === 2 && sends[1].quote_id === quote.quote_id && sends[1].nonce === quote.confirm_nonce, "sent: " + JSON.stringify(sends));
  await page.locator(".status-line[data-state='included']").waitFor();
  result.sent = await page.locator(".status-line").textContent();
  await page.getByRole("button", { name: "Back to the wallet" }).click();
}

// The same enrolled wallet in a plain browser (a fake channel installed, but no "?host=windows"),
// and with the query but without a channel: no Windows Hello controls, and nothing posted.
async function plainBrowser(context, result) {
  for (const [label, query, withWebview] of [["plain", "", true], ["query only", "?host=windows", false]]) {
    const page = await openPage(context, label, query, withWebview);
    await openSettings(page);
    const card = page.locator("section").filter({ has: page.getByRole("heading", { name: "Windows Hello", exact: true }) });
    await card.getByText("Windows Hello is on for this wallet.", { exact: false }).waitFor();
    for (const name of ["Turn off Windows Hello", "Show with Windows Hello"])
      check(await page.getByRole("button", { name }).count() === 0, label + ": no " + name);
    const quote = await review(page);
    check(quote.confirm_needed === true, "the engine still wants a confirmation");
    await page.getByText("only the Orvane Wallet window can ask for it", { exact: false }).waitFor();
    check(await page.getByRole("button", { name: /^Send 1 / }).isDisabled(), label + ": the send waits for the app window");
    if (label === "plain") {
      result.plainHint = await page.getByText("only the Orvane Wallet window", { exact: false }).textContent();
      await shoot(page, "06-plain-review");
    }
    check(sentOps(label).length === 0, label + ": nothing was posted to a host");
    await page.close();
  }
}

async function unlock(page, result) {
  await page.getByRole("button", { name: "Lock", exact: true }).click();
  await page.getByRole("heading", { name: "Unlock the wallet" }).waitFor();
  const button = page.getByRole("button", { name: "Unlock with Windows Hello" });
  await button.waitFor();
  host.scripted.unlock.push({ ok: false, code: "locked", message: "Windows Hello is locked after too many tries. Use the password." });
  await button.click();
  await page.getByText("Windows Hello is locked after too many tries. Use the password.").waitFor();
  check(await page.getByLabel("Password").isVisible(), "the password stays");
  check((await api(page, "api/state")).phase === "unlock", "still locked");
  await shoot(page, "07-unlock-refused");
  await button.click();
  await page.getByRole("heading", { name: "Balance" }).waitFor();
  check((await api(page, "api/state")).phase === "home", "unlocked by the host");
  result.unlocks = sentOps("host", "unlock").length;
}

async function turnOff(page) {
  await openSettings(page);
  await page.getByRole("button", { name: "Turn off Windows Hello" }).click();
  await page.getByRole("form", { name: "Turn on Windows Hello" }).waitFor();
  check(!fs.existsSync(options.sealedFile), "the sealed file is gone");
  check((await api(page, "api/state")).biometric.enrolled === false, "the engine knows it is off");
  check(await page.getByRole("button", { name: "Show with Windows Hello" }).count() === 0, "the words need the password again");
  const status = sentOps("host", "status").at(-1);
  check(status && Number.isInteger(status.id), "status asked with a numeric id");
}

// A host that verifies with the system's own authentication, as on Linux: the card names it, and
// where the system has none at all there is no card.
async function systemAuthentication(context) {
  host.kind = "system";
  const reported = await engine("POST", "api/biometric/status", { available: true, kind: "system", message: "" });
  check(reported.status === 200, "status report: " + JSON.stringify(reported));
  const page = await openPage(context, "host", "?host=windows", true);
  await page.getByRole("heading", { name: "Balance" }).waitFor();
  await openSettings(page);
  const card = page.locator("section").filter({ has: page.getByRole("heading", { name: "System authentication", exact: true }) });
  await card.getByText("System authentication can be used on this computer.").waitFor();
  await card.getByRole("form", { name: "Turn on system authentication" }).waitFor();
  check(await page.getByText("Windows Hello").count() === 0, "no Windows words beside the system's own");
  await shoot(page, "08-system-authentication");
  await page.close();

  host.available = false;
  host.absent = true;
  host.message = "This computer has no system authentication (polkit).";
  const none = await openPage(context, "host", "?host=windows", true);
  await none.getByRole("heading", { name: "Balance" }).waitFor();
  await openSettings(none);
  // The page asks the host once and keeps its answer; once that answer is in, the card has been
  // decided (the card's own wait on it was made first).
  await none.evaluate(async () => { await (await import("./host.js")).hostStatus(); });
  check(sentOps("host", "status").length > 0, "the host was asked");
  check(await none.locator("section h2", { hasText: "System authentication" }).isHidden(), "no card where there is none");
  check(await none.getByText("no system authentication").count() === 0, "nothing said of it either");
  await shoot(none, "09-no-verification");
  await none.close();
  Object.assign(host, { kind: "hello", available: true, absent: false, message: "" });
}

async function main() {
  return withChromium({ viewport: { width: 1280, height: 860 } }, async (context) => {
    const result = {};
    // The host's first report, as the real one makes it once the engine named its token.
    const status = await engine("POST", "api/biometric/status", { available: true, kind: "hello", message: "" });
    check(status.status === 200, "status report: " + JSON.stringify(status));
    const setup = await context.newPage();
    await setup.goto(options.pageUrl);
    await makeWallet(setup, result);
    await setup.close();

    await unavailable(context);
    const page = await openPage(context, "host", "?host=windows", true);
    await page.getByRole("heading", { name: "Balance" }).waitFor();
    await turnOn(page, result);
    await reveal(page, result);
    await send(page, result);
    await plainBrowser(context, result);
    await unlock(page, result);
    await turnOff(page);
    await systemAuthentication(context);
    const ids = host.sent.filter((s) => s.page === "host").map((s) => s.message.id);
    check(ids.every((id) => Number.isInteger(id)), "ids are numbers: " + JSON.stringify(ids));
    result.messages = host.sent.length;
    check(errors.length === 0, "the page logged errors: " + errors.join(" | "));
    return result;
  });
}

runDriver(main);
