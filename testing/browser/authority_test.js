// The wallet page's Authority screen, in the system's headless Chromium against the running engine
// and signer and a scripted node of an authority chain: the draw of the node's own key, a set-exit
// of 0 refused, a bond quoted, reviewed and sent (the node not confirming it until it is in a block,
// once a file is made at "mined"), and two pool receipts checked.
//
//   node authority_test.js '{"pageUrl":...,"exit":...,"receipts":...,"poolKey":...,"memberKey":...,"mined":...,"shots":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const fs = require("fs");
const path = require("path");
const { check, withChromium, runDriver } = require("./driver");

const options = JSON.parse(process.argv[2]);
const password = "a password for the authority test";

async function shoot(page, name) {
  fs.mkdirSync(options.shots, { recursive: true });
  await page.screenshot({ path: path.join(options.shots, "authority-" + name + ".png"), fullPage: true });
}

async function api(page, route, body) {
  return page.evaluate(async ([r, b]) => {
    const a = await fetch(r, b === undefined ? { cache: "no-store" } : { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(b) });
    return a.json();
  }, [route, body]);
}

// A wallet made through the API: the page's own road to it is the page test's.
async function makeWallet(page) {
  const made = await api(page, "api/create", { password });
  check(Array.isArray(made.words) && made.words.length === 24, "made: " + JSON.stringify(made));
  await api(page, "api/create/confirm", { checks: [0, 1, 2].map((index) => ({ index, word: made.words[index] })) });
  const s = await api(page, "api/state");
  check(s.phase === "home", "the wallet is open: " + s.phase);
}

// The terms and values of every fact list in the element, by term (the last one wins).
async function factsOf(locator) {
  return locator.evaluate((root) => {
    const out = {};
    for (const dt of root.querySelectorAll("dl.facts dt")) out[dt.textContent] = dt.nextElementSibling.textContent;
    return out;
  });
}

async function draw(page, result) {
  const card = page.locator("section").filter({ has: page.getByRole("heading", { name: "Bond and draw" }) });
  await card.getByRole("button", { name: "Show the draw" }).click();
  await page.locator("#eligible-words").waitFor();
  result.eligible = await page.locator("#eligible-words").textContent();
  result.facts = await factsOf(card);
  // An empty key field looks at the node's own key and then holds it for the actions.
  result.key = await card.getByLabel("Identity key").inputValue();
  await shoot(page, "draw");
  await page.setViewportSize({ width: 360, height: 780 });
  await shoot(page, "draw-phone");
  await page.setViewportSize({ width: 1280, height: 860 });
}

async function setExitRefused(page, result) {
  const form = page.getByRole("form", { name: "Set the exit" });
  await form.getByLabel("Exit address").fill(options.exit);
  await form.getByLabel("Amount (ORV)").fill("0");
  await form.getByRole("button", { name: "Review" }).click();
  const alert = form.getByRole("alert");
  await alert.filter({ hasText: /./ }).waitFor();
  result.refusal = await alert.textContent();
}

async function bond(page, result) {
  const form = page.getByRole("form", { name: "Bond", exact: true });
  await form.getByLabel("Amount (ORV)").fill("2.5");
  await form.getByRole("button", { name: "Review" }).click();
  const heading = page.getByRole("heading", { name: "Review: bond" });
  await heading.waitFor();
  const review = page.locator("section").filter({ has: heading });
  result.reviewAmount = (await factsOf(review)).Amount;
  await shoot(page, "review");
  await review.getByRole("button", { name: "Send 2.5 ORV" }).click();
  // On its way until the chain has it in a block: only then sent.
  const onItsWay = page.getByRole("heading", { name: "On its way to the registry" });
  await onItsWay.waitFor();
  const shown = page.locator("section").filter({ has: page.locator(".status-line") });
  result.hash = await shown.locator(".hash .mono").textContent();
  const unconfirmed = shown.locator(".unconfirmed");
  result.unconfirmed = (await unconfirmed.count()) ? await unconfirmed.textContent() : null;
  // The node puts it in a block: the node plainly had it, and the note goes.
  fs.writeFileSync(options.mined, "");
  const status = shown.locator(".status-line");
  await status.filter({ hasText: /^Included in block/ }).waitFor();
  result.statusInBlock = await status.textContent();
  result.headingInBlock = await shown.getByRole("heading").textContent();
  result.unconfirmedInBlock = await unconfirmed.count();
  await shoot(page, "sent-in-block");
  await page.getByRole("button", { name: "Back to Authority" }).click();
  await page.getByRole("heading", { name: "Bond and draw" }).waitFor();
}

async function receipts(page, result) {
  const form = page.getByRole("form", { name: "Pool receipts" });
  await form.getByLabel("Receipts").fill(options.receipts);
  await form.getByLabel("Pool key").fill(options.poolKey);
  await form.getByLabel("Member key").fill(options.memberKey);
  await form.getByRole("button", { name: "Check the receipts" }).click();
  const card = page.locator("section").filter({ has: page.getByRole("heading", { name: "Pool receipts" }) });
  const verdicts = card.getByRole("list", { name: "Verdicts" });
  await verdicts.waitFor();
  result.summary = await card.locator("p.status-line").textContent();
  result.verdicts = await verdicts.locator(".status").allTextContents();
  // A full-page shot from the top, so the sticky header stays at the top of the picture.
  await page.evaluate(() => window.scrollTo(0, 0));
  await shoot(page, "receipts");
}

async function main() {
  return withChromium({ viewport: { width: 1280, height: 860 } }, async (context) => {
    const result = {};
    const errors = [];
    const page = await context.newPage();
    page.on("pageerror", (e) => errors.push(String(e)));
    // Refused API calls (on purpose) are logged by Chromium itself: not the page's errors.
    page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
    await page.goto(options.pageUrl);
    await makeWallet(page);
    await page.getByRole("heading", { name: "Balance" }).waitFor();
    await page.getByRole("button", { name: "Authority", exact: true }).click();
    await page.getByRole("heading", { name: "Bond and draw" }).waitFor();
    await draw(page, result);
    await setExitRefused(page, result);
    await bond(page, result);
    await receipts(page, result);
    check(errors.length === 0, "the page logged errors: " + errors.join(" | "));
    return result;
  });
}

runDriver(main);
