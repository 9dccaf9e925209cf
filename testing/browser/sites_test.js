// What the wallet page shows of a website's request, judged in the system's headless Chromium
// against a running engine, signer and development node: a website's calls go straight to the
// bridge with an origin of the driver's choosing, and the page is read and clicked as the user does.
//
//   node sites_test.js '{"mode":"cards"|"typed"|"unlock"|"left"|"line"|"payments"|"withdrawn"|"slow","engineUrl":...,"bridgePort":...,
//                        "address":...,"password":...,"nodeUrl":...,"shots":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const fs = require("fs");
const http = require("http");
const path = require("path");
const { ethers } = require("ethers");
const driver = require("./driver");
const { check, withChromium, runDriver } = driver;

const options = JSON.parse(process.argv[2]);
const api = driver.engineApi(options.engineUrl);
const site = "http://shop.example.test:8080";

function bridgeCall(origin, method, params) {
  return driver.bridgeCall(options.bridgePort, origin, method, params);
}

async function nothingPending(what) {
  const pending = await api("GET", "api/bridge/pending");
  check(Array.isArray(pending) && pending.length === 0, what + ": nothing may wait, yet " + JSON.stringify(pending));
}

// The site asks to connect and the wallet says yes through its API.
async function connect(origin) {
  const connecting = bridgeCall(origin, "eth_requestAccounts", []);
  await driver.decideNext(api, true, new URL(origin).host + " asks to see your address");
  const accounts = await connecting;
  check(Array.isArray(accounts.result) && accounts.result[0] === options.address, "connected: " + JSON.stringify(accounts));
}

async function shoot(page, name) {
  fs.mkdirSync(options.shots, { recursive: true });
  await page.screenshot({ path: path.join(options.shots, name + ".png"), fullPage: true });
}

async function openWebsites(page) {
  await page.goto(options.engineUrl);
  await page.getByRole("button", { name: /^Websites/ }).click();
}

// A message with a right-to-left override and a zero-width space over three lines: the card shows
// it as the engine reviewed it, line by line, each hidden character escaped, and the warning is
// then true. A site's coins behind a token call: the first line names them and the card shows what
// a payment's review shows, with a button naming the amount.
async function cards(page, result) {
  await connect(site);
  await openWebsites(page);
  const message = "Sign to pay:\nPay \u202E01 ORV\u202C to Al\u200Bice\nThank you";
  const signing = bridgeCall(site, "personal_sign", [ethers.hexlify(ethers.toUtf8Bytes(message)), options.address]);
  const asked = page.locator("li.request").filter({ hasText: "sign a message" });
  await asked.waitFor();
  const shown = await asked.locator("pre.message").textContent();
  const escaped = "Sign to pay:\nPay <U+202E>01 ORV<U+202C> to Al<U+200B>ice\nThank you";
  check(shown === escaped, "the message as reviewed: " + JSON.stringify(shown));
  check(!/[\u200B\u202C\u202E]/.test(await asked.innerText()), "a hidden character reached the card");
  const shownLines = (await asked.locator("pre.message").innerText()).split("\n");
  check(shownLines.length === 3 && shownLines[1] === "Pay <U+202E>01 ORV<U+202C> to Al<U+200B>ice",
    "three lines as written: " + JSON.stringify(shownLines));
  const lines = await asked.locator(".request-lines li").allTextContents();
  check(lines.length === 2 && lines[0].startsWith("Warning: this message holds invisible, control or direction-changing " +
    "characters, shown here as <U+...>"), "the warning: " + JSON.stringify(lines));
  const pending = await api("GET", "api/bridge/pending");
  check(pending[0].lines[0] === "Message: " + escaped, "the engine's line: " + JSON.stringify(pending[0].lines));
  result.message = { shown, lines };
  await shoot(page, "sites-message");
  await asked.getByRole("button", { name: "Refuse" }).click();
  const refused = await signing;
  check(refused.error && refused.error.code === 4001, "refused: " + JSON.stringify(refused));

  // 500 ORV to an account without code, with call data shaped like a token transfer back.
  const to = "0x90F79bf6EB2c4f870365E785982E1f101E93b906";
  const transferBack = new ethers.Interface(["function transfer(address to, uint256 value)"])
    .encodeFunctionData("transfer", [options.address, 10n ** 18n]);
  const before = await balanceOf(to);
  const sending = bridgeCall(site, "eth_sendTransaction",
    [{ from: options.address, to, value: ethers.toQuantity(ethers.parseEther("500")), data: transferBack }]);
  const card = page.locator("li.request").filter({ hasText: "send a transaction" });
  await card.waitFor();
  const sym = (await api("GET", "api/state")).network.symbol;
  const sentences = await card.locator(".request-lines li").allTextContents();
  check(sentences[0] === "You send 500 " + sym + " to 0x90F79b\u2026b906, calling it:" &&
    sentences[1] === "You send 1000000000000000000 units of the token at 0x90F79b\u2026b906 to " +
      options.address.slice(0, 8) + "\u2026" + options.address.slice(-4), "the first lines: " + JSON.stringify(sentences));
  const facts = await card.locator(".send-facts dt").allTextContents();
  const figures = await card.locator(".send-facts dd").allTextContents();
  // The amount, the highest fee and the total, each to the wei: they add up to the digit.
  check(JSON.stringify(facts) === JSON.stringify(["Amount", "Fee at most", "Total at most"]), "facts: " + JSON.stringify(facts));
  const wei = figures.map((t) => ethers.parseEther(t.slice(0, -(sym.length + 1))));
  check(figures[0] === "500 " + sym && wei[0] + wei[1] === wei[2], "figures: " + JSON.stringify(figures));
  check(sentences.filter((t) => /^Fee up to \d/.test(t)).length === 1, "the fee's sentence: " + JSON.stringify(sentences));
  const roles = await card.locator(".request-addresses dt").allTextContents();
  check(JSON.stringify(roles) === JSON.stringify(["Recipient", "Token recipient"]), "no code, no contract: " + JSON.stringify(roles));
  const whole = await card.locator(".request-addresses [data-address]").first().textContent();
  check(whole.replace(/ /g, "") === to, "the recipient in full: " + whole);
  check(await card.locator(".request-addresses .first-send").count() === 1, "the first-payment note");
  const yes = card.getByRole("button", { name: "Send 500 " + sym, exact: true });
  check(await yes.isVisible(), "a button naming the amount");
  result.send = { sentences, facts: figures, roles };
  await shoot(page, "sites-send");
  await yes.click();
  const sent = await sending;
  check(typeof sent.result === "string" && sent.result.length === 66, "sent: " + JSON.stringify(sent));
  // A hash answered means the payment went out and is followed, not that it is in a block yet:
  // on a busy machine the block can come after the answer.
  let after = await balanceOf(to);
  for (const started = Date.now(); after !== before + ethers.parseEther("500") && Date.now() - started < 60000;) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    after = await balanceOf(to);
  }
  check(after === before + ethers.parseEther("500"), "500 went to the recipient: " + after);
  await nothingPending("after the send");

  // The wallet's History names the site that asked for the payment.
  await page.getByRole("button", { name: "Wallet", exact: true }).click();
  const row = page.locator("ol.history li.row[data-hash='" + sent.result + "']");
  await row.waitFor();
  result.sentRow = { hash: sent.result, site: await row.locator("p.site").innerText() };
  await shoot(page, "sites-history-row");

  // To the wallet's own address: the card says only the fee leaves it, and no coins leave it.
  await page.getByRole("button", { name: /^Websites/ }).click();
  const toSelf = bridgeCall(site, "eth_sendTransaction",
    [{ from: options.address, to: options.address, value: ethers.toQuantity(ethers.parseEther("0.25")) }]);
  // The payment before it stays on the page as its outcome: the card waiting is the other one.
  const own = page.locator("li.request:not(.outcome)").filter({ hasText: "send a transaction" });
  await own.waitFor();
  result.ownAddress = { notes: await own.locator(".request-addresses [role=note]").allInnerTexts(),
    lines: await own.locator(".request-lines li").allTextContents() };
  await shoot(page, "sites-own-address");
  await own.getByRole("button", { name: "Refuse" }).click();
  const refusedSelf = await toSelf;
  check(refusedSelf.error && refusedSelf.error.code === 4001, "refused: " + JSON.stringify(refusedSelf));
}

async function balanceOf(address) {
  const answer = await bridgeCall(site, "eth_getBalance", [address, "latest"]);
  return BigInt(answer.result);
}

// Typed data with a salt, bytes and narrow integers: what the lines show is rebuilt into typed
// data and checked with ethers against the signature; values that would be signed as other than
// they read are refused before anyone is asked.
async function typed(result) {
  await connect(site);
  const chainId = Number((await bridgeCall(site, "eth_chainId", [])).result);
  const types = {
    EIP712Domain: [{ name: "name", type: "string" }, { name: "version", type: "string" }, { name: "chainId", type: "uint256" },
      { name: "verifyingContract", type: "address" }, { name: "salt", type: "bytes32" }],
    Order: [{ name: "payload", type: "bytes" }, { name: "tag", type: "bytes4" }, { name: "small", type: "uint8" },
      { name: "delta", type: "int16" }, { name: "note", type: "string" }],
  };
  const domain = { name: "Shop", version: "2", chainId, verifyingContract: "0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC",
    salt: "0x" + "5a".repeat(32) };
  const message = { payload: "0xdeadbeef00", tag: "0x01020304", small: 200, delta: -300, note: "plain words" };
  const asking = bridgeCall(site, "eth_signTypedData_v4",
    [options.address, JSON.stringify({ types, primaryType: "Order", domain, message })]);
  const asked = await driver.decideNext(api, true, "shop.example.test:8080 asks you to sign typed data");
  const signed = await asking;
  check(typeof signed.result === "string", "signed: " + JSON.stringify(signed));

  // The typed data as the lines show it, and nothing else.
  const lines = asked.lines;
  check(lines[0].startsWith("Domain: ") && lines[1] === "Type: Order", "lines: " + JSON.stringify(lines));
  const shownDomain = {};
  for (const part of lines[0].slice("Domain: ".length).split(", ")) {
    const at = part.indexOf(" ");
    shownDomain[part.slice(0, at)] = part.slice(at + 1);
  }
  check(shownDomain.salt === domain.salt, "the salt is on the domain line: " + lines[0]);
  const shownTypes = { Order: [] };
  const shownMessage = {};
  for (const line of lines.slice(2)) {
    const m = /^ {2}(\w+) \(([\w\d]+)\): (.*)$/.exec(line);
    check(m, "a field line: " + JSON.stringify(line));
    shownTypes.Order.push({ name: m[1], type: m[2] });
    shownMessage[m[1]] = m[3];
  }
  const domainTypes = { name: "string", version: "string", chainId: "uint256", verifyingContract: "address", salt: "bytes32" };
  const recovered = ethers.verifyTypedData(
    { ...shownDomain, chainId: BigInt(shownDomain.chainId) }, shownTypes, shownMessage, signed.result);
  check(recovered === options.address, "the signature covers what the lines show: " + recovered);
  check(Object.keys(shownDomain).every((k) => k in domainTypes), "only signed members on the domain line");
  result.typed = { lines, recovered };

  // Refused before anyone is asked: bytes that are not "0x" hex, and a number wider than its type.
  result.refused = {};
  for (const [what, change] of [
    ["bytes as an object", { payload: { 0: 222, 1: 173 } }],
    ["bytes without 0x", { payload: "deadbeef" }],
    ["uint8 of 1000", { small: 1000 }],
    ["int16 below its range", { delta: -40000 }],
  ]) {
    const answer = await bridgeCall(site, "eth_signTypedData_v4",
      [options.address, JSON.stringify({ types, primaryType: "Order", domain, message: { ...message, ...change } })]);
    check(answer.error && answer.error.code === -32602, what + ": " + JSON.stringify(answer));
    await nothingPending(what);
    result.refused[what] = answer.error.message;
  }
}

// A website asks while the wallet is locked: the lock screen lists it, and unlocking opens it.
async function unlock(page, result) {
  await connect(site);
  await page.goto(options.engineUrl);
  await page.getByRole("heading", { name: "Balance" }).waitFor();
  await page.getByRole("button", { name: "Lock", exact: true }).click();
  await page.getByRole("heading", { name: "Unlock the wallet" }).waitFor();
  const signing = bridgeCall(site, "personal_sign", ["0x" + Buffer.from("hello from the shop").toString("hex"), options.address]);
  const waiting = page.locator("#waiting").filter({ hasText: "A website is waiting for you" });
  await waiting.waitFor();
  const id = (await api("GET", "api/bridge/pending"))[0].id;
  await page.getByLabel("Password").fill(options.password);
  await page.getByRole("button", { name: "Unlock" }).click();
  const card = page.locator(`li.request[data-id="${id}"]`);
  await card.waitFor();
  const current = await page.locator("nav button[aria-current=page]").textContent();
  check(current.startsWith("Websites"), "the Websites screen is open: " + current);
  await page.waitForFunction((n) => document.activeElement && document.activeElement.closest(`li.request[data-id="${n}"]`),
    id);
  result.unlock = { current, focused: await page.evaluate(() => document.activeElement.textContent) };
  await card.getByRole("button", { name: "Refuse" }).click();
  const refused = await signing;
  check(refused.error && refused.error.code === 4001, "refused: " + JSON.stringify(refused));

  // With nothing waiting, unlocking goes to the wallet as before.
  await page.getByRole("button", { name: "Lock", exact: true }).click();
  await page.getByLabel("Password").fill(options.password);
  await page.getByRole("button", { name: "Unlock" }).click();
  await page.getByRole("heading", { name: "Balance" }).waitFor();
}

// A call whose connection the test closes when it likes, as a site that leaves does.
function leavingCall(origin, method, params) {
  const body = JSON.stringify({ jsonrpc: "2.0", id: 1, method, params });
  const req = http.request({ host: "127.0.0.1", port: options.bridgePort, path: "/rpc", method: "POST",
    headers: { "Content-Type": "application/json", Origin: origin, "Content-Length": Buffer.byteLength(body) } });
  req.on("error", () => {});
  req.end(body);
  return req;
}

// Holds the page's reads of the engine's state, so that a card stays on the screen as the user
// last saw it while the engine moves on; the release lets them through.
async function holdTheState(page) {
  const held = [];
  let holding = true;
  const handler = (route) => (holding ? held.push(route) : route.continue());
  await page.route("**/api/state", handler);
  return async () => {
    holding = false;
    for (const route of held) await route.continue();
    await page.unroute("**/api/state", handler);
  };
}

// The user answers a card the page still shows after its site left, then one after the wallet was
// locked: the page says what became of each answer, nothing is sent for the site that left, and
// the locked wallet's request waits for the unlock and is then answered.
async function left(page, result) {
  await connect(site);
  await openWebsites(page);
  const host = new URL(site).host;
  const notice = page.locator("#notice");
  const to = "0x90F79bf6EB2c4f870365E785982E1f101E93b906";
  const before = await balanceOf(to);
  const sending = leavingCall(site, "eth_sendTransaction",
    [{ from: options.address, to, value: ethers.toQuantity(ethers.parseEther("1")) }]);
  const card = page.locator("li.request").filter({ hasText: "send a transaction" });
  await card.waitFor();
  let release = await holdTheState(page);
  sending.destroy();
  for (const end = Date.now() + driver.stepTimeout; (await api("GET", "api/bridge/pending")).length > 0;) {
    check(Date.now() < end, "the request left with its site");
    await new Promise((r) => setTimeout(r, 50));
  }
  await card.getByRole("button", { name: /^Send / }).click();
  await notice.filter({ hasText: "had left" }).waitFor();
  result.left = await notice.textContent();
  await release();
  check(await balanceOf(to) === before, "nothing went to the recipient");
  await nothingPending("after the site left");

  const signing = bridgeCall(site, "personal_sign", ["0x" + Buffer.from("hello from the shop").toString("hex"), options.address]);
  const signCard = page.locator("li.request").filter({ hasText: "sign a message" });
  await signCard.waitFor();
  release = await holdTheState(page);
  await api("POST", "api/lock", {});
  await signCard.getByRole("button", { name: "Sign", exact: true }).click();
  await notice.filter({ hasText: "locked" }).waitFor();
  result.locked = await notice.textContent();
  await release();
  await page.locator("#waiting").filter({ hasText: "A website is waiting for you" }).waitFor();
  await page.getByLabel("Password").fill(options.password);
  await page.getByRole("button", { name: "Unlock" }).click();
  await signCard.getByRole("button", { name: "Sign", exact: true }).click();
  const signed = await signing;
  check(typeof signed.result === "string" && signed.result.length === 132, "signed after the unlock: " + JSON.stringify(signed));
  await notice.filter({ hasText: "Answered" }).waitFor();
  result.answered = await notice.textContent();
}

// Eight frames of one page ask to connect, then six other sites and two more: the page shows two
// of the frames beside the six, two more frames wait in line and the other four are told to ask
// again later; the page says how many wait in line and names them; a site refused there
// hears no at once; once a frame's card is refused, the site in line with none on the page is
// shown in turn, before the frames still in line, and can be connected.
async function line(page, result) {
  await openWebsites(page);
  const frames = [...Array(8).keys()].map((i) => "http://f" + i + ".squat.test:8080");
  const frameAsks = frames.map((origin) => bridgeCall(origin, "eth_requestAccounts", []));
  const count = page.locator(".connect-line .line-count");
  await count.filter({ hasText: "2 more sites wait to connect; each is shown here in turn." }).waitFor();
  check(await page.locator("li.request").count() === 2, "two of the frames' cards");
  const others = [...Array(6).keys()].map((i) => "http://other" + i + ".test:8080");
  const otherAsks = others.map((origin) => bridgeCall(origin, "eth_requestAccounts", []));
  await page.locator("li.request").nth(7).waitFor();
  const ninth = bridgeCall(site, "eth_requestAccounts", []);
  await count.filter({ hasText: "3 more sites wait to connect; each is shown here in turn." }).waitFor();
  const late = "http://late.test:8080";
  const tenth = bridgeCall(late, "eth_requestAccounts", []);
  await count.filter({ hasText: "4 more sites wait to connect; each is shown here in turn." }).waitFor();
  result.count = await count.textContent();
  result.listed = await page.locator(".connect-line li .mono").allTextContents();
  check(result.listed.length === 4 && result.listed.slice(0, 2).every((o) => o.endsWith(".squat.test:8080")) &&
    JSON.stringify(result.listed.slice(2)) === JSON.stringify([site, late]), "the line: " + JSON.stringify(result.listed));
  check(await page.locator("li.request").count() === 8, "eight cards");
  if (options.shots) await shoot(page, "sites-line");

  await page.getByRole("button", { name: "Refuse every request of " + late + " to connect" }).click();
  const refused = await tenth;
  check(refused.error && refused.error.code === 4001, "refused in line: " + JSON.stringify(refused));
  await count.filter({ hasText: "3 more sites wait to connect" }).waitFor();

  const frameCard = page.locator("li.request").filter({ hasText: ".squat.test:8080 asks to see your address" }).first();
  const frameHost = (await frameCard.locator("h3").textContent()).split(" ")[0];
  await frameCard.getByRole("button", { name: "Refuse" }).click();
  const frameRefused = await frameAsks[frames.indexOf("http://" + frameHost)];
  check(frameRefused.error && frameRefused.error.code === 4001, "the frame refused: " + JSON.stringify(frameRefused));
  const card = page.locator("li.request").filter({ hasText: "shop.example.test:8080 asks to see your address" });
  await card.waitFor();
  await count.filter({ hasText: "2 more sites wait to connect" }).waitFor();
  result.shownInTurn = await card.locator("h3").textContent();
  await card.getByRole("button", { name: "Connect" }).click();
  const connected = await ninth;
  check(Array.isArray(connected.result) && connected.result[0] === options.address, "connected: " + JSON.stringify(connected));

  // Every other card refused, the frames in line shown in turn as they go.
  for (let round = 0; round < 20; ++round) {
    const pending = await api("GET", "api/bridge/pending");
    if (pending.length === 0) break;
    for (const r of pending) await api("POST", "api/bridge/decide", { id: r.id, yes: false });
  }
  const frameAnswers = await Promise.all(frameAsks);
  check(frameAnswers.filter((a) => a.error && a.error.code === -32005).length === 4 &&
    frameAnswers.every((a) => a.error && (a.error.code === 4001 || a.error.code === -32005)), "the frames: " + JSON.stringify(frameAnswers));
  for (const answer of await Promise.all(otherAsks))
    check(answer.error && answer.error.code === 4001, "a site: " + JSON.stringify(answer));
  await nothingPending("after the line");
}

// Sixteen sites ask to connect, each under a name made up for its ask (quick-tunnel hosts, address
// literals): the page says how many ask and what that may be, and "Refuse all waiting" answers each
// of them with the person's no.
async function many(page, result) {
  await openWebsites(page);
  const origins = [...Array(16).keys()].map((i) =>
    i % 2 ? "https://m" + i + ".trycloudflare.com" : "http://[2001:db8::" + (i + 1) + "]");
  const asks = origins.map((origin) => bridgeCall(origin, "eth_requestAccounts", []));
  const words = page.locator(".many-asking p");
  await words.filter({ hasText: "16 sites ask to connect." }).waitFor();
  result.words = await words.textContent();
  if (options.shots) await shoot(page, "sites-many");
  await page.getByRole("button", { name: "Refuse all waiting" }).click();
  for (const answer of await Promise.all(asks))
    check(answer.error && answer.error.code === 4001, "a made-up site: " + JSON.stringify(answer));
  const notice = page.locator("#notice");
  await notice.filter({ hasText: "Refused" }).waitFor();
  result.refused = await notice.textContent();
  await words.waitFor({ state: "detached" });
  await nothingPending("after Refuse all waiting");
}

// The node straight, for what only the test does to it.
async function nodeCall(method, params) {
  const res = await fetch(options.nodeUrl, { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }) });
  const answer = await res.json();
  check(!answer.error, method + ": " + JSON.stringify(answer.error));
  return answer.result;
}

// Once the engine's balance is the node's: the card's cover is read from the engine's.
async function engineBalance() {
  for (const end = Date.now() + driver.stepTimeout; ;) {
    const node = BigInt((await bridgeCall(site, "eth_getBalance", [options.address, "latest"])).result);
    const state = await api("GET", "api/state");
    if (state.balance_wei !== null && BigInt(state.balance_wei) === node) return node;
    check(Date.now() < end, "the engine's balance follows the node's");
    await new Promise((r) => setTimeout(r, 250));
  }
}

// Every text the page's payment cards and its notice showed, however briefly.
function watchOutcomes() {
  window.__outcomes = [];
  window.__notices = [];
  const seen = () => {
    for (const o of document.querySelectorAll("li.outcome")) {
      const entry = o.dataset.id + " " + o.querySelector(".outcome-text").textContent;
      if (!window.__outcomes.includes(entry)) window.__outcomes.push(entry);
    }
    const n = document.getElementById("notice");
    if (n && n.textContent && window.__notices[window.__notices.length - 1] !== n.textContent) window.__notices.push(n.textContent);
  };
  new MutationObserver(seen).observe(document, { subtree: true, childList: true, characterData: true });
}

// The page's own review of a payment of the whole balance, then a table of a website's payment
// cards: what each says of the balance, whether Send can be pressed, and after a yes what became
// of the payment, in the card, as the node had it.
async function payments(page, result) {
  await connect(site);
  await page.addInitScript(watchOutcomes);
  await page.goto(options.engineUrl);
  await page.getByRole("heading", { name: "Balance" }).waitFor();
  const whole = await engineBalance();
  const notCovered = "The balance does not cover the total.";
  const sym = (await api("GET", "api/state")).network.symbol;

  // The page's review: the node's try leaves the fee out, so beside a balance short of the fee it
  // says nothing; the review says once what the balance does not cover.
  await page.getByRole("button", { name: "Send", exact: true }).click();
  const form = page.getByRole("form", { name: "Send" });
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill(ethers.formatEther(whole));
  await form.getByRole("button", { name: "Review" }).click();
  const review = page.getByRole("region", { name: "Review the payment" });
  await review.waitFor();
  const reviewText = await review.innerText();
  result.review = {
    notCovered: await review.locator(".error").filter({ hasText: notCovered }).count(),
    // In the error colour: the one the page's own errors take.
    inErrorColour: await review.locator(".error").filter({ hasText: notCovered }).evaluate((e) => {
      const probe = document.createElement("span");
      probe.style.color = "var(--bad)";
      document.body.append(probe);
      const bad = getComputedStyle(probe).color;
      probe.remove();
      return getComputedStyle(e).color === bad;
    }),
    tried: reviewText.split("\n").filter((t) => /Tried on the node|expected to succeed|this would fail|^Expected: /.test(t)),
    sendDisabled: await review.getByRole("button", { name: /^Send \d/ }).isDisabled(),
    most: await review.locator(".error").filter({ hasText: /^You can send at most|^Nothing can be sent/ }).allTextContents(),
  };
  await shoot(page, "payments-review-whole-balance");
  // The most that can be sent, filled in: its review is covered, and the amount, the highest fee
  // and the total add up to the digit.
  await review.getByRole("button", { name: /^Fill in / }).click();
  await form.getByRole("button", { name: "Review" }).click();
  await review.waitFor();
  const figures = (await review.locator("dl.facts dd").allTextContents()).filter((t) => t.endsWith(" " + sym));
  result.filled = {
    amount: await review.locator("dl.facts dd").first().textContent(),
    covered: await review.locator(".error.cover").count() === 0,
    sendEnabled: await review.getByRole("button", { name: /^Send \d/ }).isEnabled(),
    addsUp: figures.length === 3 &&
      ethers.parseEther(figures[0].slice(0, -(sym.length + 1))) + ethers.parseEther(figures[1].slice(0, -(sym.length + 1))) ===
      ethers.parseEther(figures[2].slice(0, -(sym.length + 1))),
  };
  await review.getByRole("button", { name: "Back" }).click();
  await page.getByRole("button", { name: /^Websites/ }).click();

  const oneOrv = ethers.parseEther("1");
  const rows = [
    { name: "not covered by the fee", value: whole, covered: false },
    { name: "not covered by the amount", value: 2n * whole, covered: false },
    { name: "covered", value: oneOrv, covered: true, sent: true },
    // The node refuses what the card showed covered: its base fee rises past the card's highest fee.
    { name: "refused by the node at send", value: oneOrv, covered: true, sent: false, before: raiseBaseFee },
  ];
  result.cards = {};
  let baseFee = null;
  async function raiseBaseFee() {
    baseFee = (await nodeCall("eth_getBlockByNumber", ["latest", false])).baseFeePerGas;
    await nodeCall("anvil_setNextBlockBaseFeePerGas", [ethers.toQuantity(10n ** 15n)]);
    await nodeCall("evm_mine", []);
  }
  try {
    for (const row of rows) {
      await engineBalance();
      const sending = bridgeCall(site, "eth_sendTransaction",
        [{ from: options.address, to: options.to, value: ethers.toQuantity(row.value) }]);
      // This row's card, by its id: the last row's may still be on the page a moment.
      let waiting = [];
      for (const end = Date.now() + driver.stepTimeout; !(waiting = await api("GET", "api/bridge/pending")).length;) {
        check(Date.now() < end, row.name + ": the card waits");
        await new Promise((r) => setTimeout(r, 100));
      }
      const id = waiting[0].id;
      const card = page.locator(`li.request:not(.outcome)[data-id="${id}"]`);
      await card.waitFor();
      const lines = await card.locator(".request-lines li").allTextContents();
      const yes = card.getByRole("button", { name: /^Send / });
      const seen = {
        notCovered: await card.locator(".error").filter({ hasText: notCovered }).count(),
        most: await card.locator(".error").filter({ hasText: /^You can send at most|^Nothing can be sent/ }).allTextContents(),
        tried: lines.filter((t) => /^Expected: |^this would fail|^The chain may differ/.test(t)),
        sendEnabled: await yes.isEnabled(),
        refuseEnabled: await card.getByRole("button", { name: "Refuse" }).isEnabled(),
      };
      result.cards[row.name] = seen;
      await shoot(page, "payments-card-" + row.name.replace(/ /g, "-"));
      if (!row.covered) {
        check(seen.notCovered === 1 && seen.tried.length === 0 && !seen.sendEnabled && seen.refuseEnabled,
          row.name + ": " + JSON.stringify(seen));
        await card.getByRole("button", { name: "Refuse" }).click();
        const refused = await sending;
        check(refused.error && refused.error.code === 4001, row.name + ", refused: " + JSON.stringify(refused));
        continue;
      }
      check(seen.notCovered === 0 && seen.sendEnabled, row.name + ": " + JSON.stringify(seen));
      if (row.before) await row.before();
      await yes.click();
      if (!row.sent) {
        // The node is asked again before its refusal is believed: the card reads "Sending…" meanwhile.
        await page.locator(`ul.requests li.outcome[data-id="${id}"]`).waitFor();
        await shoot(page, "payments-sending");
      }
      const answer = await sending;
      const done = page.locator(`ul.outcomes li.outcome[data-id="${id}"]`);
      await done.waitFor();
      // Light and dark, desktop and phone: a hash and the node's words wrap inside the card.
      if (!row.sent) await driver.shootScreens(page, options.shots, "payments-outcome-" + row.name.replace(/ /g, "-"));
      seen.outcome = await done.locator(".outcome-text").textContent();
      seen.answered = await done.locator(".answered").textContent();
      seen.shown = (await page.evaluate(() => window.__outcomes)).filter((t) => t.startsWith(id + " "))
        .map((t) => t.slice(String(id).length + 1));
      seen.site = answer;
      const state = await api("GET", "api/state");
      seen.inState = (state.bridge.outcomes || []).filter((o) => o.id === id).map((o) => o.text);
      if (row.sent) {
        // Its record's words: on its way, or in its block once the engine's follow read it there.
        const recordWords = (t) => t === "On its way, waiting for a block." || /^Sent: in block \d+\.$/.test(t);
        check(typeof answer.result === "string" && recordWords(seen.outcome) && seen.inState.every(recordWords),
          row.name + ": " + JSON.stringify(seen));
        await shoot(page, "payments-outcome-" + row.name.replace(/ /g, "-"));
      } else {
        check(answer.error && seen.outcome.startsWith("The node refused it: ") && seen.outcome.endsWith("so that it cannot be paid twice.") &&
          seen.shown[0] === "Sending\u2026", row.name + ": " + JSON.stringify(seen));
      }
    }
  } finally {
    if (baseFee) {
      await nodeCall("anvil_setNextBlockBaseFeePerGas", [baseFee]);
      await nodeCall("evm_mine", []);
    }
  }
  // Cards the node must refuse (a gas limit below what a payment needs, above what a block holds),
  // or that would leave coins where nobody could move them: the card says why in the error colour,
  // heads the node's try of a refused one as what would happen if it were sent, and its Send cannot
  // be pressed. A creation at exactly its floor may be sent, its try saying in the error colour
  // that it would fail.
  const refusedCards = [
    { name: "gas short", tx: { to: options.to, value: ethers.toQuantity(oneOrv), gas: "0x5207" } },
    { name: "gas above a block", tx: { to: options.to, value: ethers.toQuantity(oneOrv), gas: "0x1c9c381" } },
    { name: "coins left without code", tx: { data: "0x00", value: ethers.toQuantity(oneOrv) } },
    { name: "a try that fails", tx: { data: "0x600160005360016000f3", gas: "0xcf92" } },
  ];
  result.refusedCards = {};
  for (const row of refusedCards) {
    const sending = bridgeCall(site, "eth_sendTransaction", [{ from: options.address, ...row.tx }]);
    let waiting = [];
    for (const end = Date.now() + driver.stepTimeout; !(waiting = await api("GET", "api/bridge/pending")).length;) {
      check(Date.now() < end, row.name + ": the card waits");
      await new Promise((r) => setTimeout(r, 100));
    }
    const card = page.locator(`li.request:not(.outcome)[data-id="${waiting[0].id}"]`);
    await card.waitFor();
    const ifSent = card.locator("li.if-sent");
    result.refusedCards[row.name] = {
      words: await card.locator(".error.gas-short, .error.coins-lost").allTextContents(),
      ifSent: (await ifSent.count()) ? await ifSent.evaluate((li) => li.firstChild.textContent) : null,
      triedInError: await card.locator("li.tried.error").count(),
      sendEnabled: await card.getByRole("button", { name: /^Send/ }).isEnabled(),
    };
    await shoot(page, "payments-card-" + row.name.replace(/ /g, "-"));
    await card.getByRole("button", { name: "Refuse" }).click();
    const refused = await sending;
    check(refused.error && refused.error.code === 4001, row.name + ", refused: " + JSON.stringify(refused));
  }
  // Coins for a new account with no code: refused before any card, and said among the outcomes.
  {
    const answer = await bridgeCall(site, "eth_sendTransaction", [{ from: options.address, value: ethers.toQuantity(oneOrv) }]);
    const outcome = page.locator("ul.outcomes li.outcome").filter({ hasText: "new account with no code" });
    await outcome.waitFor();
    result.noCode = { site: answer, outcome: await outcome.locator(".outcome-text").textContent() };
  }
  result.notices = await page.evaluate(() => window.__notices);
  await nothingPending("after the payments");
}

// Send on a card, as a user answers it: a card whose figures moved between the page's reading and
// the click (a block landed, the balance changed) is not taken, the page says so ("… Nothing was
// signed or sent.") and shows the new reading, and the user reads it and presses Send again.
async function sendTaken(page, card) {
  const notTaken = "Nothing was signed or sent.";
  for (let tries = 0; tries < 3; ++tries) {
    const seen = (await page.evaluate(() => window.__notices)).length;
    await card.getByRole("button", { name: /^Send / }).click();
    for (const end = Date.now() + driver.stepTimeout; ;) {
      const notices = (await page.evaluate(() => window.__notices)).slice(seen);
      if (notices.some((n) => n.endsWith(notTaken))) break;
      if ((await card.count()) === 0 || !(await card.getByRole("button", { name: /^Send / }).isVisible())) return;
      check(Date.now() < end, "Send was not taken: " + JSON.stringify(notices));
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  check(false, "Send was not taken after three readings");
}

// A connected site's payment card waits and the user disconnects the site in the Websites view: the
// card leaves the page and the site hears 4100 "connect first". Then another program uses the nonce
// a card names just before the user's yes: the card comes back under the next nonce, saying why in
// a line of its own and in the page's notice, and its yes pays under that nonce.
async function withdrawn(page, result) {
  await connect(site);
  await page.addInitScript(watchOutcomes);
  await openWebsites(page);
  const pay = () => bridgeCall(site, "eth_sendTransaction", [{ from: options.address, to: options.to, value: "0x1" }]);
  const card = page.locator("li.request:not(.outcome)").filter({ hasText: "send a transaction" });
  const asking = pay();
  await card.waitFor();
  await page.getByRole("button", { name: "Disconnect " + site }).click();
  const answer = await asking;
  check(answer.error && answer.error.code === 4100 && answer.error.message === "connect first (eth_requestAccounts)",
    "disconnected: " + JSON.stringify(answer));
  await card.waitFor({ state: "detached" });
  await nothingPending("after the disconnect");
  result.disconnected = answer.error;

  await connect(site);
  const paying = pay();
  await card.waitFor();
  const nonce = Number(await nodeCall("eth_getTransactionCount", [options.address, "pending"]));
  await nodeCall("eth_sendTransaction", [{ from: options.address, to: options.to, value: "0x2" }]);
  await card.getByRole("button", { name: /^Send / }).click();
  const words = "Another payment from this account used nonce " + nonce + "; the card now says nonce " + (nonce + 1) +
    ": review it again.";
  const again = card.locator(".asked-again");
  await again.waitFor();
  result.again = { line: await again.textContent(), words };
  check(result.again.line === words, "the card says why: " + JSON.stringify(result.again));
  for (const end = Date.now() + driver.stepTimeout; !(await page.evaluate(() => window.__notices)).includes(words);) {
    check(Date.now() < end, "the notice says why: " + JSON.stringify(await page.evaluate(() => window.__notices)));
    await new Promise((r) => setTimeout(r, 100));
  }
  await shoot(page, "sites-asked-again");
  await sendTaken(page, card);
  const sent = await paying;
  check(typeof sent.result === "string", "sent: " + JSON.stringify(sent));
  const tx = await nodeCall("eth_getTransactionByHash", [sent.result]);
  check(Number(tx.nonce) === nonce + 1, "paid under the next nonce: " + JSON.stringify(tx));
  await nothingPending("after the payment");
}

// A website payment approved while the node never answers its broadcast: "Sending…" at once, the
// node's slowness and the moment the wallet waits until after 5 s, and the outcome by that moment.
async function slow(page, result) {
  await connect(site);
  await page.addInitScript(watchOutcomes);
  await openWebsites(page);
  const paying = bridgeCall(site, "eth_sendTransaction", [{ from: options.address, to: options.to, value: "0x1" }]);
  const card = page.locator("li.request:not(.outcome)").filter({ hasText: "send a transaction" });
  await card.waitFor();
  const id = (await api("GET", "api/bridge/pending"))[0].id;
  const clicked = Date.now();
  await card.getByRole("button", { name: /^Send / }).click();
  const outcome = page.locator(`ul.requests li.outcome[data-id="${id}"] .outcome-text`);
  await outcome.waitFor();
  result.first = (await page.evaluate(() => window.__outcomes)).find((t) => t.startsWith(id + " ")).slice(String(id).length + 1);
  await outcome.filter({ hasText: "The node is slow to answer" }).waitFor();
  result.slow = await outcome.textContent();
  check(Date.now() - clicked >= 4000, "slow words only after a while: " + (Date.now() - clicked) + " ms");
  const answered = (await api("GET", "api/bridge/outcomes")).find((o) => o.id === id).answered_unix;
  result.words = "The node is slow to answer; the payment may still go. The wallet waits until " +
    new Date(answered * 1000 + 30000).toLocaleTimeString() + ".";
  await shoot(page, "sites-slow-node");
  const answer = await paying;
  const took = Date.now() - clicked;
  check(typeof answer.result === "string", "the payment may have gone and is followed: " + JSON.stringify(answer));
  check(took >= 25000 && took < 45000, "the send ends by its deadline: " + took + " ms");
  result.took = took;
}

async function main() {
  return withChromium({ viewport: { width: 1280, height: 860 } }, async (context) => {
    const result = {};
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    if (options.mode === "cards") await cards(page, result);
    else if (options.mode === "typed") await typed(result);
    else if (options.mode === "left") await left(page, result);
    else if (options.mode === "line") await line(page, result);
    else if (options.mode === "many") await many(page, result);
    else if (options.mode === "payments") await payments(page, result);
    else if (options.mode === "withdrawn") await withdrawn(page, result);
    else if (options.mode === "slow") await slow(page, result);
    else await unlock(page, result);
    check(errors.length === 0, "the page logged errors: " + errors.join(" | "));
    return result;
  });
}

runDriver(main);
