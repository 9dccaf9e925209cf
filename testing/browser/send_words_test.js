// The Send form's words as a person meets them, in the system's headless Chromium against the real
// engine, signer and development node: the port's bare address opened as a page; a decimal comma
// and a name where the address goes, each hinted after the engine's words; Most, which reviews the
// most that can be sent; a Send the node refuses (the account's coins taken away meanwhile), after
// which Send stays off until the review is asked again; and that payment, reviewed again and
// sent, read as included by History the moment the Send view says so. The wallet is made and paid
// through the engine's API. Screenshots go to "shots".
//
//   node send_words_test.js '{"pageUrl":...,"nodeUrl":...,"fundKey":...,"to":...,"shots":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const driver = require("./driver");
const { check, withChromium, runDriver, engineApi, shootScreens, desktopSize: desktop } = driver;
const { ethers } = require("ethers");

const options = JSON.parse(process.argv[2]);
const password = "a password for the send words test";
const provider = new ethers.JsonRpcProvider(options.nodeUrl, undefined, { staticNetwork: true, cacheTimeout: -1 });

async function fund(address) {
  const funder = new ethers.Wallet(options.fundKey, provider);
  await (await funder.sendTransaction({ to: address, value: ethers.parseEther("5") })).wait();
}

// The words a review of the Send form gives back in the form, once there are some.
async function formError(form) {
  const error = form.locator(".error").filter({ hasText: /\S/ });
  await error.waitFor();
  return error.innerText();
}

async function reviewFails(form, to, amount) {
  await form.getByLabel("To").fill(to);
  await form.getByLabel(/^Amount/).fill(amount);
  await form.getByRole("button", { name: "Review" }).click();
  return formError(form);
}

// A figure of the review's facts, in wei.
async function fact(page, name) {
  const text = await page.locator("dl.facts dt").filter({ hasText: name }).locator("xpath=following-sibling::dd[1]").innerText();
  return ethers.parseEther(text.split(" ")[0]);
}

async function most(page, form, address) {
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill("");
  await form.getByRole("button", { name: "Most", exact: true }).click();
  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  const balance = await provider.getBalance(address);
  const [amount, total] = [await fact(page, "Amount"), await fact(page, "Total at most")];
  await shootScreens(page, options.shots, "40-send-most");
  const out = { amount: ethers.formatEther(amount), total: ethers.formatEther(total), balance: ethers.formatEther(balance),
    covers: await page.locator("p.error.cover").count() === 0,
    sendable: await page.getByRole("button", { name: /^Send \d/ }).isEnabled() };
  await page.getByRole("button", { name: "Back", exact: true }).click();
  return out;
}

// Reviews 1 ORV, takes the account's coins away so that the node refuses it, and presses Send.
async function refused(page, form, address) {
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill("1");
  await form.getByRole("button", { name: "Review" }).click();
  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  const send = page.getByRole("button", { name: "Send 1 ORV", exact: true });
  check(await send.isEnabled(), "Send is on before the refusal");
  const balance = await provider.getBalance(address);
  await provider.send("anvil_setBalance", [address, "0x0"]);
  await send.click();
  const failure = page.locator("section p.error[role=alert]").filter({ hasText: /\S/ });
  await failure.waitFor();
  const out = { words: await failure.innerText(), details: await failure.locator("details").textContent(),
    again: await page.locator("p.review-again").innerText(), disabled: await send.isDisabled() };
  // Nothing the page does later turns it on again: the state poll, a refresh of the review's area.
  await page.waitForTimeout(4500);
  out.stillDisabled = await send.isDisabled();
  await shootScreens(page, options.shots, "41-send-refused");
  await provider.send("anvil_setBalance", [address, "0x" + balance.toString(16)]);
  await page.getByRole("button", { name: "Back", exact: true }).click();
  return out;
}

// A payment reviewed again once the coins are back: Send is on; sent, its tracking and History say
// included at once.
async function sentAgain(page, form) {
  await page.getByRole("button", { name: "Wallet", exact: true }).click();
  await page.locator(".balance .amount").filter({ hasText: /^5\s/ }).waitFor();
  await page.getByRole("button", { name: "Send", exact: true }).click();
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill("0.5");
  await form.getByRole("button", { name: "Review" }).click();
  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  const send = page.getByRole("button", { name: "Send 0.5 ORV", exact: true });
  const out = { enabledAgain: await send.isEnabled() };
  await send.click();
  await page.locator(".status-line[data-state='included']").waitFor();
  out.tracked = await page.locator(".status-line").innerText();
  await page.getByRole("button", { name: "Back to the wallet" }).click();
  out.history = await page.locator("ol.history li.row .status").first().innerText();
  return out;
}

async function main() {
  const api = engineApi(options.pageUrl);
  const made = await api("POST", "api/create", { password });
  check(typeof made.address === "string", "a wallet was made: " + JSON.stringify(made));
  await fund(made.address);
  return withChromium({ viewport: desktop }, async (context) => {
    const result = {};
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // The refused requests (the bare address, the quotes the engine refuses) are logged by
    // Chromium itself: not the page's errors.
    page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });

    // What a person types from the port: the bare address.
    const bare = await page.goto(new URL(options.pageUrl).origin + "/");
    result.bare = { status: bare.status(), words: await page.locator("body").innerText() };

    await page.goto(options.pageUrl);
    await page.locator(".balance .amount").filter({ hasText: /^5\s/ }).waitFor();
    await page.getByRole("button", { name: "Send", exact: true }).click();
    const form = page.getByRole("form", { name: "Send" });
    result.comma = await reviewFails(form, options.to, "1,5");
    result.name = await reviewFails(form, "vitalik.eth", "1");
    result.most = await most(page, form, made.address);
    result.refused = await refused(page, form, made.address);
    Object.assign(result.refused, await sentAgain(page, form));
    check(errors.length === 0, "the page logged errors: " + errors.join(" | "));
    return result;
  });
}

runDriver(main);
