// A payment's verdict in the wallet page's history follows the node in use, without a reload: a
// payment included on one node shows as sent on another chain once the person points the wallet
// at a node of the same chain id and another genesis (never as dropped, which would invite paying
// again), and as included again once the first node is back; then seven more payments each read
// included, none left as sent. The wallet is made and paid through
// the engine's API; the node is switched in the Settings form as a person does it. Screenshots go
// to "shots".
//
//   node history_test.js '{"pageUrl":...,"nodeUrl":...,"twinUrl":...,"fundKey":...,"to":...,"shots":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const driver = require("./driver");
const { check, withChromium, runDriver, engineApi, shootScreens, desktopSize: desktop } = driver;
const { ethers } = require("ethers");

const options = JSON.parse(process.argv[2]);
const password = "a password for the history test";

async function fund(address) {
  const provider = new ethers.JsonRpcProvider(options.nodeUrl, undefined, { staticNetwork: true, cacheTimeout: -1 });
  const funder = new ethers.Wallet(options.fundKey, provider);
  await (await funder.sendTransaction({ to: address, value: ethers.parseEther("5") })).wait();
}

async function openTab(page, name, heading) {
  await page.getByRole("button", { name, exact: true }).click();
  await page.getByRole("heading", { name: heading, exact: true }).waitFor();
}

async function saveNode(page, url) {
  await openTab(page, "Settings", "Settings");
  await page.getByLabel("Node URL").fill(url);
  await page.getByRole("form", { name: "Settings" }).getByRole("button", { name: "Save" }).click();
  await page.locator("#notice").filter({ hasText: /^Saved\./ }).waitFor();
  await openTab(page, "Wallet", "Balance");
}

// The payment's row once its status shows `state`; its text.
async function rowWhen(page, hash, state) {
  const row = page.locator(`ol.history li.row[data-hash="${hash}"]`);
  await row.locator(`.status[data-state="${state}"]`).waitFor();
  return row.locator(".status").innerText();
}

// The row's status once its words match `pattern`; a dropped row is asked about only now and then.
async function rowSays(page, hash, pattern) {
  const status = page.locator(`ol.history li.row[data-hash="${hash}"] .status`);
  await status.filter({ hasText: pattern }).waitFor({ timeout: 3 * driver.stepTimeout });
  return status.innerText();
}

async function pay(api, amount) {
  const q = await api("POST", "api/send/quote", { to: options.to, amount });
  const s = await api("POST", "api/send", { quote_id: q.quote_id });
  check(typeof s.hash === "string", "sent: " + JSON.stringify(s));
  return { hash: s.hash, nonce: q.nonce };
}

// A payment the node lost and then refused to take again (its fee cap fell below a risen base fee)
// lends its nonce once the node still does not show it a block later, and says that the node does
// not take it, in the node's words: the payment quoted after it says what it waits for and what
// fills it, the next payment fills it, and the lost one names the payment that replaced it,
// waiting and then in a block, never inviting the person to pay again. Blocks are mined by hand
// meanwhile; the node is handed back mining on its own at its old base fee.
async function gapFilled(api, page) {
  const provider = new ethers.JsonRpcProvider(options.nodeUrl, undefined, { staticNetwork: true, cacheTimeout: -1 });
  const baseFee = (await provider.send("eth_getBlockByNumber", ["latest", false])).baseFeePerGas;
  const out = {};
  await provider.send("evm_setAutomine", [false]);
  try {
    const lost = await pay(api, "0.01");
    await provider.send("anvil_setNextBlockBaseFeePerGas", ["0x" + (1000n * 10n ** 9n).toString(16)]);
    await provider.send("evm_mine", []);
    await provider.send("anvil_dropTransaction", [lost.hash]);
    const waiting = await pay(api, "0.02");
    check(waiting.nonce === lost.nonce + 1, "the second payment's nonce: " + JSON.stringify([lost, waiting]));
    // A block at a time until the follow has found the lost one refused and lent its nonce.
    const miner = setInterval(() => { provider.send("evm_mine", []).catch(() => {}); }, 2000);
    try {
      out.lost = await rowSays(page, lost.hash, /^The node does not take this payment; it answers "max fee per gas less than block base fee/);
      out.waiting = await rowSays(page, waiting.hash, /^Waiting for turn/);
    } finally {
      clearInterval(miner);
    }
    await shootScreens(page, options.shots, "33-history-waiting-behind-a-free-turn");
    const filling = await pay(api, "0.03");
    check(filling.nonce === lost.nonce, "the free nonce was not filled: " + JSON.stringify([lost, filling]));
    out.replacedWaiting = await rowSays(page, lost.hash, /^Replaced by/);
    await shootScreens(page, options.shots, "34-history-replaced-waiting");
    await provider.send("evm_mine", []);
    out.replacedInBlock = await rowSays(page, lost.hash, /in a block/);
    out.filledIncluded = await rowWhen(page, filling.hash, "included");
    out.waitingIncluded = await rowWhen(page, waiting.hash, "included");
    await shootScreens(page, options.shots, "35-history-replaced-in-a-block");
    out.replacedCopy = await page.locator(`ol.history li.row[data-hash="${lost.hash}"]`)
      .getByRole("button", { name: "Copy the hash of the payment that replaced it" }).count();
    out.filling = filling.hash;
  } finally {
    await provider.send("anvil_setNextBlockBaseFeePerGas", [baseFee]);
    await provider.send("evm_setAutomine", [true]);
    await provider.send("evm_mine", []);
  }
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
    const verdicts = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("request", (r) => { if (!r.url().startsWith(options.pageUrl)) errors.push("outside request " + r.url()); });
    await page.goto(options.pageUrl);
    await page.locator(".balance .amount").filter({ hasText: /^5\s/ }).waitFor();

    const quote = await api("POST", "api/send/quote", { to: options.to, amount: "1" });
    check(typeof quote.quote_id === "string", "a quote: " + JSON.stringify(quote));
    const sent = await api("POST", "api/send", { quote_id: quote.quote_id });
    check(typeof sent.hash === "string", "sent: " + JSON.stringify(sent));
    result.included = await rowWhen(page, sent.hash, "included");
    // Every verdict the row shows from here on, however briefly.
    await page.evaluate((hash) => {
      window.__verdicts = [];
      new MutationObserver(() => {
        const s = document.querySelector(`ol.history li.row[data-hash="${hash}"] .status`);
        if (s && !window.__verdicts.includes(s.dataset.state)) window.__verdicts.push(s.dataset.state);
      }).observe(document.querySelector("ol.history"), { subtree: true, childList: true, characterData: true });
    }, sent.hash);

    await saveNode(page, options.twinUrl);
    result.elsewhere = await rowWhen(page, sent.hash, "elsewhere");
    await shootScreens(page, options.shots, "30-history-other-chain");
    await saveNode(page, options.nodeUrl);
    result.back = await rowWhen(page, sent.hash, "included");
    await shootScreens(page, options.shots, "31-history-own-chain-again");
    result.verdicts = await page.evaluate(() => window.__verdicts);

    // Seven more payments, one after another: each row reads included once its block is in, the
    // older ones too, however many are open at a time.
    const seven = [];
    for (let i = 0; i < 7; i++) {
      const q = await api("POST", "api/send/quote", { to: options.to, amount: "0.01" });
      const s = await api("POST", "api/send", { quote_id: q.quote_id });
      check(typeof s.hash === "string", "sent: " + JSON.stringify(s));
      seven.push(s.hash);
    }
    for (const hash of seven) await rowWhen(page, hash, "included");
    result.sevenIncluded = seven.length;
    result.stillSent = await page.locator('ol.history li.row .status[data-state="submitted"]').count();
    await shootScreens(page, options.shots, "32-history-seven-included");
    Object.assign(result, await gapFilled(api, page));
    verdicts.push(...result.verdicts);
    check(!verdicts.includes("dropped"), "the payment was shown as dropped: " + JSON.stringify(verdicts));
    check(errors.length === 0, "the page logged errors: " + errors.join(" | "));
    return result;
  });
}

runDriver(main);
