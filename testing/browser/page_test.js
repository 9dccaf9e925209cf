// Walks a new user's road through the wallet page in the system's headless Chromium, against a
// running engine, signer and development node: create (with its progress shown), write down, check
// three words, home (the tab bar keeping the keyboard's focus across refreshes), a payment
// reviewed with the whole recipient and tracked until it is included, the address's QR code
// decoded, lock and unlock, website requests answered from the page, one of them hostile, and the
// window host's stopping and stopped texts. With "walk":"idle" it walks instead to the idle lock,
// which must fire while the page stays open and polls, and a website waiting on the lock screen.
// Screenshots of each screen, in light and dark, at 1280 and 375 px wide, go to the folder named by
// the options.
//
//   node page_test.js '{"pageUrl":...,"bridgePort":...,"nodeUrl":...,"fundKey":...,"to":...,"shots":...,
//                       "pillScript":...,"frontHead":...,"frontTail":...,"stoppedText":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const fs = require("fs");
const http = require("http");
const path = require("path");
const driver = require("./driver");
const { check, withChromium, runDriver, serveFiles, shootScreens, desktopSize: desktop } = driver;
const { ethers } = require("ethers");
const jsQR = require("jsqr");

const options = JSON.parse(process.argv[2]);
const here = __dirname;
const password = "a password for the page test";
// The new wallet's recovery words, for another program that pays from the same account.
let recoveryWords = [];

function shoot(page, name) {
  return shootScreens(page, options.shots, name);
}

// The test dapp's own loopback server, as in the bridge's browser test.
function serveDapp() {
  return serveFiles({
    "/": ["text/html; charset=utf-8", path.join(here, "dapp", "index.html")],
    "/ethers.umd.min.js": ["text/javascript; charset=utf-8", path.join(here, "node_modules", "ethers", "dist", "ethers.umd.min.js")],
  });
}

function bridgeCall(origin, method, params) {
  return driver.bridgeCall(options.bridgePort, origin, method, params);
}

// Records every progress line the page shows, however briefly (the test's key derivation is light).
function watchProgress() {
  window.__progress = [];
  const seen = (node) => {
    if (node.nodeType === 1 && node.matches(".progress-line") && !node.hidden && node.isConnected) {
      const t = node.textContent;
      if (!window.__progress.includes(t)) window.__progress.push(t);
    }
  };
  new MutationObserver((changes) => {
    for (const c of changes) {
      if (c.type === "attributes") seen(c.target);
      for (const n of c.addedNodes || []) {
        if (n.nodeType !== 1) continue;
        seen(n);
        n.querySelectorAll(".progress-line").forEach(seen);
      }
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["hidden"] });
}

async function progressSeen(page, pattern) {
  return (await page.evaluate(() => window.__progress)).some((t) => pattern.test(t));
}

async function state(page) {
  return page.evaluate(async () => (await fetch("api/state", { cache: "no-store" })).json());
}

async function createWallet(page, result) {
  await page.getByRole("heading", { name: "Make a new wallet" }).waitFor();
  await shoot(page, "01-welcome");
  const make = page.getByRole("form", { name: "Make a new wallet" });
  await make.getByLabel("Password", { exact: true }).fill(password);
  await make.getByLabel("Password again").fill(password);
  await make.getByRole("button", { name: "Make the wallet" }).click();

  await page.getByRole("heading", { name: "Write down your 24 words" }).waitFor();
  check(await progressSeen(page, /^Making the wallet/), "progress while the wallet was made: " +
    JSON.stringify(await page.evaluate(() => window.__progress)));
  const words = await page.locator("ol.words li").allTextContents();
  check(words.length === 24, "24 words: " + words.length);
  recoveryWords = words;
  // Settings shows them again after the password: the screen does not say otherwise.
  result.wordsNote = await page.locator("section p.warn").first().innerText();
  await shoot(page, "02-words");
  await page.getByRole("button", { name: "I have written them down" }).click();

  await page.getByRole("heading", { name: "Check three words" }).waitFor();
  const inputs = page.locator("form[aria-label='Check three words'] input");
  check(await inputs.count() === 3, "three words are asked");
  // A wrong word first: the page says so and stays.
  const first = inputs.nth(0);
  const firstIndex = Number(await first.getAttribute("data-index"));
  await first.fill(words[(firstIndex + 1) % 24] === words[firstIndex] ? "zzzz" : words[(firstIndex + 1) % 24]);
  for (let k = 1; k < 3; k++) await inputs.nth(k).fill(words[Number(await inputs.nth(k).getAttribute("data-index"))]);
  await page.getByRole("button", { name: "Check", exact: true }).click();
  await page.locator("form[aria-label='Check three words'] .error").filter({ hasText: "is not right" }).waitFor();
  await shoot(page, "03-check");
  await first.fill(words[firstIndex]);
  await page.getByRole("button", { name: "Check", exact: true }).click();

  await page.getByRole("heading", { name: "Balance" }).waitFor();
  const s = await state(page);
  check(s.phase === "home" && s.backed_up === true, "home and backed up: " + JSON.stringify([s.phase, s.backed_up]));
  check(await page.locator("ol.words").count() === 0, "the words are gone from the page");
  result.address = s.address;
}

async function fund(address) {
  // No cached answers: the second send must see the first one's nonce used.
  const provider = new ethers.JsonRpcProvider(options.nodeUrl, undefined, { staticNetwork: true, cacheTimeout: -1 });
  const funder = new ethers.Wallet(options.fundKey, provider);
  const tx = await funder.sendTransaction({ to: address, value: ethers.parseEther("5") });
  await tx.wait();
  // And 1000 units of the test's token, for a website to move.
  const token = new ethers.Contract(options.token, ["function transfer(address to, uint256 value) returns (bool)"], funder);
  await (await token.transfer(address, 1000n)).wait();
}

async function sendOne(page, result) {
  await page.locator(".balance .amount").filter({ hasText: /^5\s/ }).waitFor();
  await page.getByText("What it sees").waitFor();
  await shoot(page, "04-home");

  await page.getByRole("button", { name: "Send", exact: true }).click();
  const form = page.getByRole("form", { name: "Send" });
  // No recipient yet: the page asks for one rather than quoting an empty address.
  await form.getByLabel(/^Amount/).fill("1.0000009");
  await form.getByRole("button", { name: "Review" }).click();
  result.emptyTo = await form.locator(".error").filter({ hasText: /\S/ }).innerText();
  // A payment to the wallet's own address: the review says only the fee leaves it, in place of the
  // note on a recipient never paid, and the node's trace shows no coins leaving.
  await form.getByLabel("To").fill(result.address);
  await form.getByRole("button", { name: "Review" }).click();
  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  result.ownAddress = { notes: await page.locator("dd.to [role=note]").allInnerTexts(),
    expected: await page.locator(".sim li").allTextContents() };
  await shoot(page, "05-review-own-address");
  await page.getByRole("button", { name: "Back", exact: true }).click();
  // A negative amount is named as such before the engine is asked.
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill("-1");
  await form.getByRole("button", { name: "Review" }).click();
  result.negative = await form.locator(".error").filter({ hasText: /\S/ }).innerText();
  // Two characters swapped read to the checksum as one wrong: the page names both.
  const swapped = ethers.getAddress(options.to).replace(/^0x(.)(.)/, "0x$2$1");
  await form.getByLabel("To").fill(swapped);
  await form.getByLabel(/^Amount/).fill("1");
  await form.getByRole("button", { name: "Review" }).click();
  result.swapped = await form.locator(".error").filter({ hasText: /checksum/ }).innerText();
  // The zero address: a burn address, said in a line of its own under the recipient.
  await form.getByLabel("To").fill("0x" + "0".repeat(40));
  await form.getByRole("button", { name: "Review" }).click();
  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  result.burn = await page.locator("dd.to [role=note]").allInnerTexts();
  await page.getByRole("button", { name: "Back", exact: true }).click();
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill("1.0000009");
  await shoot(page, "05-send");
  await form.getByRole("button", { name: "Review" }).click();

  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  const sentences = await page.locator("ul.sentences li").allTextContents();
  check(sentences.length > 0, "the review has sentences");
  const facts = await page.locator("dl.facts").innerText();
  // The fee's sentence once; the facts give the amount, the highest fee and the total to the wei,
  // so that they add up to the digit.
  check(sentences.filter((t) => /^Fee up to \d/.test(t)).length === 1, "the fee's sentence: " + JSON.stringify(sentences));
  const figure = async (name) => (await page.locator("dl.facts dt").filter({ hasText: name })
    .locator("xpath=following-sibling::dd[1]").innerText()).split(" ")[0];
  const [amount, fee, total] = [await figure("Amount"), await figure("Fee at most"), await figure("Total at most")];
  check(ethers.parseEther(amount) + ethers.parseEther(fee) === ethers.parseEther(total),
    "the amount and the fee add up to the total: " + facts);
  // One fee at two precisions: the sentence's figure is the exact one cut at 6 decimals.
  const [whole, part = ""] = fee.split(".");
  const cut = part.slice(0, 6).replace(/0+$/, "");
  const said = sentences.find((t) => /^Fee up to \d/.test(t));
  check(said.startsWith("Fee up to " + (cut ? whole + "." + cut : whole) + " ORV ("), "one fee: " + said + " beside " + fee);
  check(await page.locator(".sim").count() === 1, "the expected effects are shown");
  // The recipient in full, checksummed, in groups of four, and new to this wallet.
  const shownTo = await page.locator("dd.to [data-address]").textContent();
  check(shownTo.replace(/ /g, "") === ethers.getAddress(options.to), "the whole recipient: " + shownTo);
  check(/^0x( [0-9a-fA-F]{4}){10}$/.test(shownTo), "grouped in fours: " + shownTo);
  check(await page.locator(".first-send").isVisible(), "the first payment to this address is said so");
  // From the node's own trace of the payment.
  const expected = await page.locator(".sim li").allTextContents();
  check(expected.some((t) => t.startsWith("Expected: 1.0000009 ORV leaves you for ")),
    "the traced effects: " + JSON.stringify(expected) + " " + await page.locator(".sim").innerText());
  // The amount confirmed is the amount sent, every digit; the development chain's blocks carry no
  // work, so the review promises no settled.
  result.review = { sentences, facts, to: shownTo, expected,
    hints: await page.locator("section p.hint").allInnerTexts(),
    button: await page.getByRole("button", { name: /^Send \d/ }).innerText() };
  await shoot(page, "06-review");
  // The same payment as an unsigned envelope, saved as a file.
  const [download] = await Promise.all([page.waitForEvent("download"),
    page.getByRole("button", { name: "Export the unsigned envelope" }).click()]);
  const envelope = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
  check(JSON.stringify(envelope.sentences) === JSON.stringify(sentences), "the envelope's sentences: " + JSON.stringify(envelope));
  await page.getByRole("button", { name: "Send 1.0000009 ORV", exact: true }).click();

  await page.getByRole("heading", { name: "Payment sent" }).waitFor();
  await page.locator(".status-line[data-state='included']").waitFor();
  check(await progressSeen(page, /not put it in a block yet/), "progress while the payment waited for its block");
  result.tracked = await page.locator(".status-line").textContent();
  // How far from settled, in the page's words beside the verdict's own.
  const onTop = page.locator("p.hint").filter({ hasText: / on top \(\d+ needed\)/ });
  await onTop.waitFor();
  result.onTop = await onTop.locator("span").first().evaluate((e) => e.firstChild.textContent);
  await shoot(page, "07-sent");

  // Every pair of a History row's verb and status, however briefly shown.
  await page.evaluate(() => {
    window.__rowWords = [];
    new MutationObserver(() => {
      for (const r of document.querySelectorAll("ol.history li.row")) {
        const said = r.querySelector(".row-main p");
        const status = r.querySelector(".status");
        const pair = (said ? said.textContent.split(" ")[0] : "") + " | " + (status ? status.textContent : "");
        if (!window.__rowWords.includes(pair)) window.__rowWords.push(pair);
      }
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.getByRole("button", { name: "Back to the wallet" }).click();
  const row = page.locator("ol.history li.row").first();
  await row.locator(".status").filter({ hasText: "included" }).waitFor();
  result.history = await row.innerText();
  result.rowWords = await page.evaluate(() => window.__rowWords);
  // The balance follows at the engine's next reading of the chain: 5, less 1, less the fee.
  await page.locator(".balance .amount").filter({ hasText: /^3\.99/ }).waitFor();
  result.balance = await page.locator(".balance .amount").innerText();
  // Once the history scan has read its block, the row says the fee paid, not the highest fee.
  const paid = row.locator("p").filter({ hasText: /^Fee paid: / });
  await paid.waitFor();
  result.feePaid = { hash: await row.getAttribute("data-hash"), line: await paid.innerText() };
  check(await row.locator("p").filter({ hasText: /^Fee up to / }).count() === 0, "the highest fee is still shown");
  await shoot(page, "08-history");
}

// Another program pays from the wallet's account (its key from the recovery words) between the
// review and Send: Send sends nothing, and the page shows a new review, with the next nonce, under
// the engine's words for why.
async function paidElsewhere(page, result) {
  await page.getByRole("button", { name: "Send", exact: true }).click();
  const form = page.getByRole("form", { name: "Send" });
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill("0.1");
  await form.getByRole("button", { name: "Review" }).click();
  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  const nonceOf = (sentences) => Number((sentences.join(" ").match(/nonce (\d+)/) || [])[1]);
  const reviewed = nonceOf(await page.locator("ul.sentences li").allTextContents());
  const provider = new ethers.JsonRpcProvider(options.nodeUrl, undefined, { staticNetwork: true, cacheTimeout: -1 });
  const elsewhere = ethers.Wallet.fromPhrase(recoveryWords.join(" "), provider);
  check(elsewhere.address === result.address, "the recovery words' first account: " + elsewhere.address);
  await (await elsewhere.sendTransaction({ to: options.to, value: ethers.parseEther("0.01"), nonce: reviewed })).wait();
  await page.getByRole("button", { name: "Send 0.1 ORV", exact: true }).click();
  const again = page.locator("p.again");
  await again.waitFor();
  await page.getByRole("heading", { name: "Review the payment" }).waitFor();
  result.paidElsewhere = { reviewed, again: await again.innerText(),
    nonce: nonceOf(await page.locator("ul.sentences li").allTextContents()),
    button: await page.getByRole("button", { name: /^Send \d/ }).innerText() };
  await shoot(page, "08b-review-again");
  await page.getByRole("button", { name: "Back", exact: true }).click();
}

// WCAG's contrast ratio of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const lum = (text) => {
    const [r, g, bl] = text.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

// The tab bar across refreshes: the tab that has the keyboard's focus keeps it, and stays the same
// element, so a click cannot fall between two buildings of the bar.
async function focusKept(page) {
  const tab = page.getByRole("button", { name: "Receive" });
  await tab.focus();
  await page.evaluate(() => { document.activeElement.__marked = true; });
  const before = (await state(page)).block;
  await page.waitForTimeout(4500);  // two refreshes of the page
  const kept = await page.evaluate(() => document.activeElement && document.activeElement.__marked === true &&
    document.activeElement.textContent === "Receive");
  check(kept, "the focused tab kept the focus across refreshes");
  return before;
}

// The QR code as a phone's camera would read it.
async function qrAddress(page) {
  const canvas = page.locator("canvas#receive-qr");
  await canvas.waitFor({ state: "visible" });
  const image = await canvas.evaluate((c) => {
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height);
    return { width: d.width, height: d.height, data: Array.from(d.data) };
  });
  const code = jsQR(Uint8ClampedArray.from(image.data), image.width, image.height);
  check(code, "the QR code decodes");
  return code.data;
}

async function otherScreens(page, result) {
  await focusKept(page);
  await page.getByRole("button", { name: "Receive" }).click();
  await page.getByRole("heading", { name: "Receive" }).waitFor();
  result.qr = await qrAddress(page);
  check(result.qr === result.address, "the QR code is the address: " + result.qr);
  const shown = await page.locator("#receive-address [data-address]").textContent();
  check(shown.replace(/ /g, "") === result.address, "the whole address on Receive: " + shown);
  check(await page.getByRole("button", { name: "Authority" }).count() === 0, "no Authority tab on a chain without a registry");
  await shoot(page, "09-receive");
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByRole("heading", { name: "Settings", exact: true }).waitFor();
  await shoot(page, "10-settings");
  // The theme setting rules over the system's.
  await page.getByLabel("Theme").selectOption("dark");
  await page.getByRole("form", { name: "Settings" }).getByRole("button", { name: "Save" }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  const dark = await page.evaluate(() => getComputedStyle(document.body).color);
  // Dark theme at WCAG AA: the danger button's text 4.5:1, an input's border 3:1 against its card.
  const colours = await page.evaluate(() => {
    const danger = getComputedStyle(document.querySelector("button.danger"));
    const input = document.querySelector("form[aria-label='Settings'] input");
    return { dangerText: danger.color, dangerBack: danger.backgroundColor,
      border: getComputedStyle(input).borderTopColor, card: getComputedStyle(input.closest(".card")).backgroundColor };
  });
  check(contrast(colours.dangerText, colours.dangerBack) >= 4.5, "danger button contrast: " + JSON.stringify(colours));
  check(contrast(colours.border, colours.card) >= 3, "input border contrast: " + JSON.stringify(colours));
  await page.getByLabel("Theme").selectOption("system");
  await page.getByRole("form", { name: "Settings" }).getByRole("button", { name: "Save" }).click();
  await page.waitForFunction(() => document.documentElement.dataset.theme === "system");
  return dark;
}

async function lockAndUnlock(page) {
  await page.getByRole("button", { name: "Lock", exact: true }).click();
  await page.getByRole("heading", { name: "Unlock the wallet" }).waitFor();
  check((await state(page)).phase === "unlock", "locked");
  await shoot(page, "11-unlock");
  // A refused password is taken out of the field.
  await page.getByLabel("Password").fill("not the password");
  await page.getByRole("button", { name: "Unlock" }).click();
  await page.getByRole("form", { name: "Unlock" }).getByRole("alert").filter({ hasText: /\S/ }).waitFor();
  check(await page.getByLabel("Password").inputValue() === "", "the refused password is cleared");
  check((await state(page)).phase === "unlock", "still locked after a wrong password");
  await shoot(page, "11-unlock-refused");
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Unlock" }).click();
  await page.getByRole("heading", { name: "Balance" }).waitFor();
}

async function websites(context, page, result) {
  const server = await serveDapp();
  const dappOrigin = `http://127.0.0.1:${server.address().port}`;
  try {
    const dapp = await context.newPage();
    await dapp.goto(dappOrigin + "/");
    check(await dapp.evaluate((port) => window.dapp.loadProvider(port), options.bridgePort), "the provider script loads");
    const connecting = dapp.evaluate(() => window.dapp.connect());

    await page.getByRole("button", { name: /^Websites/ }).click();
    const request = page.locator("li.request").first();
    await request.waitFor();
    check(await page.locator("nav .badge").textContent() === "1", "the tab counts one request");
    const title = await request.locator(".request-title").textContent();
    check(title === `127.0.0.1:${server.address().port} asks to see your address`, "title: " + title);
    result.connectLines = await request.locator(".request-lines li").allTextContents();
    await shoot(page, "12-request");
    await request.getByRole("button", { name: "Connect" }).click();
    const connected = await connecting;
    check(connected.ok === result.address, "the dapp is connected: " + JSON.stringify(connected));
    await page.locator("ul.sites li.site").filter({ hasText: dappOrigin }).waitFor();
    result.connected = connected.ok;

    // The site moves 250 units of the token: the review shows the node's trace of the call.
    const transfer = new ethers.Interface(["function transfer(address to, uint256 value)"])
      .encodeFunctionData("transfer", [options.to, 250n]);
    const sending = dapp.evaluate(([token, from, data]) => window.dapp.raw("eth_sendTransaction", [{ from, to: token, data }]),
      [options.token, result.address, transfer]);
    const review = page.locator("li.request").filter({ hasText: "send a transaction" });
    await review.waitFor();
    const reviewed = await review.locator(".request-lines li").allTextContents();
    const moved = reviewed.find((t) => t.startsWith("Expected: 250 units of the token at "));
    check(moved !== undefined && moved.endsWith(" leave you for " + options.to.slice(0, 8) + "\u2026" + options.to.slice(-4)),
      "the review shows the token moving: " + JSON.stringify(reviewed));
    // The token contract and the recipient in full, checksummed, in groups of four, beside the lines.
    const roles = await review.locator(".request-addresses dt").allTextContents();
    const shownAddresses = await review.locator(".request-addresses [data-address]").allTextContents();
    check(JSON.stringify(roles) === JSON.stringify(["Contract", "Token recipient"]), "the roles: " + JSON.stringify(roles));
    check(shownAddresses.length === 2 && shownAddresses.every((a) => /^0x( [0-9a-fA-F]{4}){10}$/.test(a)),
      "grouped in fours: " + JSON.stringify(shownAddresses));
    check(shownAddresses[0].replace(/ /g, "") === ethers.getAddress(options.token) &&
      shownAddresses[1].replace(/ /g, "") === ethers.getAddress(options.to), "the whole addresses: " + JSON.stringify(shownAddresses));
    check(await review.locator(".request-addresses button.copy").count() === 2, "each address has a copy button");
    await shoot(page, "14-website-token");
    await review.getByRole("button", { name: "Send" }).click();
    const sent = await sending;
    check(typeof sent.ok === "string" && sent.ok.length === 66, "the token transfer was sent: " + JSON.stringify(sent));
    result.websiteReview = reviewed;

    // A hostile site: its words reach the page as text, never as markup.
    const hostile = "http://wallet-support.evil.invalid:8443";
    const message = "<img src=x onerror=\"window.__pwned=1\"><b>urgent</b>";
    const connect = bridgeCall(hostile, "eth_requestAccounts", []);
    await page.locator("li.request").filter({ hasText: hostile }).getByRole("button", { name: "Connect" }).click();
    const hostileAccounts = await connect;
    check(Array.isArray(hostileAccounts.result), "the hostile site connected: " + JSON.stringify(hostileAccounts));
    const signing = bridgeCall(hostile, "personal_sign", ["0x" + Buffer.from(message).toString("hex"), result.address]);
    const asked = page.locator("li.request").filter({ hasText: "sign a message" });
    await asked.waitFor();
    const shown = await asked.innerText();
    check(shown.includes(message), "the message is shown as it is: " + shown);
    check(shown.includes(hostile), "the origin is shown: " + shown);
    check(await page.locator("#screen img, #screen b").count() === 0, "no element was made from the site's words");
    check(await page.evaluate(() => window.__pwned === undefined), "no script of the site ran");
    await shoot(page, "13-hostile");
    await asked.getByRole("button", { name: "Refuse" }).click();
    const refused = await signing;
    check(refused.error && refused.error.code === 4001, "refused: " + JSON.stringify(refused));
    result.hostile = shown;

    // Removing the hostile site, found where the connect card sends the person: Settings, which
    // leads to the list.
    await page.getByRole("button", { name: "Settings", exact: true }).click();
    const sites = page.getByRole("region", { name: "Connected websites" });
    result.settingsSites = await sites.locator("p").innerText();
    await sites.getByRole("button", { name: "See and disconnect them" }).click();
    await page.getByRole("button", { name: "Disconnect " + hostile }).click();
    await page.locator("ul.sites li.site").filter({ hasText: hostile }).waitFor({ state: "detached" });
    await dapp.close();
  } finally {
    server.close();
  }
}

// What the window host writes into the page: "stopping" on Quit, and the engine's end in front of
// everything.
async function hostTexts(page, result) {
  await page.evaluate(options.pillScript);
  const pill = page.locator("#pill-text");
  check(await pill.isVisible() && (await pill.textContent()) === "stopping", "the page shows that the wallet is stopping");
  await shoot(page, "14-stopping");
  await page.evaluate(options.frontHead + JSON.stringify(options.stoppedText) + options.frontTail);
  const front = await page.evaluate(() => {
    const at = document.elementFromPoint(innerWidth / 2, innerHeight / 2);
    return at && at.closest("#host-status") ? at.closest("#host-status").textContent : "";
  });
  check(front === options.stoppedText, "the stopped text is in front of the page: " + front);
  await shoot(page, "15-stopped");
  result.stopped = front;
}

// The idle lock with the page open and polling: nobody touches it, and the wallet locks; a website
// that asks meanwhile is named on the lock screen with its age.
async function idleWalk(page, result) {
  await page.getByRole("button", { name: "Settings" }).click();
  await page.getByLabel("Lock after (minutes without use)").fill("1");
  await page.getByRole("form", { name: "Settings" }).getByRole("button", { name: "Save" }).click();
  await page.getByText("Saved.").waitFor();
  await page.getByRole("button", { name: "Wallet", exact: true }).click();
  const since = Date.now();
  // No input from here on: only the page's own polls reach the engine.
  await page.getByRole("heading", { name: "Unlock the wallet" }).waitFor({ timeout: 100000 });
  result.lockedAfter = Math.round((Date.now() - since) / 1000);
  check((await state(page)).phase === "unlock", "locked by the idle lock");
  const asking = bridgeCall("http://shop.example.test:8080", "eth_requestAccounts", []);
  const waiting = page.locator("#waiting").filter({ hasText: "A website is waiting for you" });
  await waiting.waitFor();
  result.waiting = await waiting.innerText();
  check(/asked \d+ s ago/.test(result.waiting), "the request's age: " + result.waiting);
  await shoot(page, "16-locked-waiting");
  await page.getByLabel("Password").fill(password);
  await page.getByRole("button", { name: "Unlock" }).click();
  await page.getByRole("button", { name: /^Websites/ }).click();
  await page.locator("li.request").first().getByRole("button", { name: "Refuse" }).click();
  const answer = await asking;
  check(answer.error && answer.error.code === 4001, "the site was refused: " + JSON.stringify(answer));
}

async function main() {
  return withChromium({ viewport: desktop }, async (context) => {
    const result = {};
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    // A refused API call (the wrong word, on purpose) is logged by Chromium itself: not the page's error.
    page.on("console", (m) => { if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
    page.on("request", (r) => { if (!r.url().startsWith(options.pageUrl)) errors.push("outside request " + r.url()); });
    await page.addInitScript(watchProgress);
    await page.goto(options.pageUrl);
    await createWallet(page, result);
    if (options.walk === "idle") {
      await idleWalk(page, result);
      check(errors.length === 0, "the page logged errors: " + errors.join(" | "));
      return result;
    }
    await fund(result.address);
    await sendOne(page, result);
    await paidElsewhere(page, result);
    result.darkText = await otherScreens(page, result);
    await lockAndUnlock(page);
    await websites(context, page, result);
    await hostTexts(page, result);
    check(errors.length === 0, "the page logged errors: " + errors.join(" | "));
    return result;
  });
}

runDriver(main);
