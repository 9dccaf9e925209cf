// The wallet page's Settings and Node sections on a fresh development chain (block 0), as a new
// user meets them. With "walk":"environment" the engine reads the node that ORVANE_WALLET_RPC
// names: the wallet view shows block 0 read; Settings says that the variable decides the node and
// what saving a Node URL will do, has not checked for an update yet, shows one line for a failed
// check (where the build can check at all: this engine's says why it cannot, and offers no check),
// and warns harder before removing a wallet whose words were never confirmed, until they
// are. With "walk":"switch" the engine was given its node with --rpc: saving a node nobody serves
// takes effect at once and Settings says the wallet cannot reach it, the network line stops naming
// the old chain, and the Send form says the node's failure in plain words with the library's text
// behind "Details"; the old node back, the network comes back too. With "walk":"saves" the note of
// what the last run could not save shows, and a folder is made at "blocked" (settings.json's
// temporary file): the failed save's note shows on every screen until the folder is removed and
// the engine has written the file. Screenshots, light and dark,
// desktop and phone, go to "shots".
//
//   node settings_test.js '{"walk":...,"pageUrl":...,"nodeUrl":...,"otherUrl":...,"to":...,"shots":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const fs = require("fs");
const driver = require("./driver");
const { check, withChromium, runDriver, engineApi, shootScreens, desktopSize: desktop } = driver;

const options = JSON.parse(process.argv[2]);
const password = "a password for the settings test";

function shoot(page, name) {
  return shootScreens(page, options.shots, name);
}

// The Node section's facts, term to shown text.
function facts(page) {
  return page.evaluate(() => {
    const out = {};
    for (const dt of document.querySelectorAll("dl.facts dt")) out[dt.textContent] = dt.nextElementSibling.innerText;
    return out;
  });
}

function fact(page, term, text) {
  return page.locator("dl.facts dt").filter({ hasText: new RegExp("^" + term + "$") }).locator("+ dd")
    .filter({ hasText: text }).waitFor();
}

async function openTab(page, name, heading) {
  await page.getByRole("button", { name, exact: true }).click();
  await page.getByRole("heading", { name: heading, exact: true }).waitFor();
}

async function saveNode(page, url) {
  await page.getByLabel("Node URL").fill(url);
  await page.getByRole("form", { name: "Settings" }).getByRole("button", { name: "Save" }).click();
  await page.locator("#notice").filter({ hasText: /^Saved\./ }).waitFor();
  return page.locator("#notice").innerText();
}

async function environmentWalk(page, api, result) {
  await fact(page, "History", "the chain read to block 0 for this address");
  result.facts = await facts(page);
  await shoot(page, "18-block-zero");

  await openTab(page, "Settings", "Settings");
  // The websites switch is here too, where a site turned away is told to look.
  const websites = page.getByRole("switch", { name: "Let websites ask this wallet for things" });
  const bridgeOn = async () => (await api("GET", "api/state")).bridge.on;
  result.websitesSwitch = [await websites.isChecked()];
  for (const on of [false, true]) {
    await websites.setChecked(on);
    for (let i = 0; i < 100 && (await bridgeOn()) !== on; i++) await new Promise((r) => setTimeout(r, 100));
    result.websitesSwitch.push(await bridgeOn());
  }
  const update = page.getByRole("region", { name: "Update" });
  // This engine is built without a release key: the line says why, and nothing offers a check.
  result.updateNoKey = await update.locator("p").allInnerTexts();
  result.checkOffered = await update.getByRole("button", { name: "Check now" }).count();
  await shoot(page, "19-settings-no-release-key");
  // The page of a build with a key, whose checks this engine still fails at the key: its state read
  // as such a build's says it.
  await page.route("**/api/state", async (route) => {
    // A read the page gave up before its answer came (its poll's deadline, a screen left) takes
    // the answer with it: nothing is left to fulfil, and the next poll comes through here again.
    try {
      const response = await route.fetch();
      const state = await response.json();
      state.update_unavailable = null;
      await route.fulfill({ response, json: state });
    } catch {
      await route.abort().catch(() => {});
    }
  });
  await update.getByRole("button", { name: "Check now" }).waitFor();
  result.updateBefore = await update.locator("p").allInnerTexts();
  result.nodeNote = await page.getByRole("form", { name: "Settings" }).getByRole("note").innerText();
  result.removeWarning = await page.getByRole("region", { name: "Remove the wallet" }).locator(".danger-note").innerText();
  await shoot(page, "19-settings-environment");

  result.saved = await saveNode(page, options.otherUrl);
  const s = await api("GET", "api/state");
  result.inUse = s.node.endpoint;
  result.named = s.node.named;

  // A check the person asks for, against an update server that does not answer.
  await update.getByRole("button", { name: "Check now" }).click();
  await update.locator("p.error").waitFor();
  result.updateAfter = await update.locator("p").allInnerTexts();
  // When the failed check ran, as the page writes times.
  const checked = (await api("GET", "api/state")).update.checked_unix;
  result.updateChecked = await page.evaluate((t) => new Date(t * 1000).toLocaleString(), checked);
  await update.locator("summary").click();
  result.updateDetails = await update.locator("details .mono").innerText();
  await shoot(page, "20-update-failed");

  // Written down: the ordinary warning stays, the stronger one goes.
  const reveal = page.getByRole("form", { name: "Show the recovery words" });
  await reveal.getByLabel("Password").fill(password);
  await reveal.getByRole("button", { name: "Show" }).click();
  await page.getByRole("button", { name: "I have written them down" }).click();
  await page.getByRole("region", { name: "Remove the wallet" }).locator(".danger-note").waitFor({ state: "detached" });
  result.removeAfterBackup = await page.getByRole("region", { name: "Remove the wallet" }).locator("p").first().innerText();
}

async function switchWalk(page, api, result) {
  await fact(page, "Network", "anvil (local), chain 31337");
  await openTab(page, "Settings", "Settings");
  result.nodeNote = await page.getByRole("form", { name: "Settings" }).getByRole("note").innerText();
  result.saved = await saveNode(page, options.otherUrl);
  // Said where it was saved, once the engine has tried the node.
  const inUse = page.getByRole("form", { name: "Settings" }).locator("p.warn").filter({ hasText: "cannot reach" });
  await inUse.waitFor();
  result.nodeLine = await inUse.innerText();
  result.otherUrl = options.otherUrl;
  await shoot(page, "21-settings-node-lost");

  await openTab(page, "Wallet", "Balance");
  await fact(page, "Network", "not known until the node answers");
  await fact(page, "State", "The wallet cannot reach the node");
  result.lost = await facts(page);
  await shoot(page, "21-node-lost");

  await openTab(page, "Send", "Send");
  const form = page.getByRole("form", { name: "Send" });
  await form.getByLabel("To").fill(options.to);
  await form.getByLabel(/^Amount/).fill("1");
  await form.getByRole("button", { name: "Review" }).click();
  const error = form.locator(".error");
  await error.locator("summary").waitFor();
  result.sendError = await error.evaluate((e) => e.firstChild.firstChild.textContent);
  await error.locator("summary").click();
  result.sendDetails = await error.locator("details .mono").innerText();
  await shoot(page, "22-send-node-error");

  await openTab(page, "Settings", "Settings");
  await saveNode(page, options.nodeUrl);
  await openTab(page, "Wallet", "Balance");
  await fact(page, "Network", "anvil (local), chain 31337");
  result.back = await facts(page);
  const s = await api("GET", "api/state");
  result.inUse = s.node.endpoint;
}

// A folder stands where settings.json's new text is written: saving the theme fails, the note
// that a record could not be saved stays on every screen, and it goes once the folder is gone and
// the engine has written the file.
async function savesWalk(page, api, result) {
  // What the last run lost before it stopped, left in the data folder by the test.
  const unsaved = page.locator("#unsaved");
  await unsaved.waitFor({ state: "visible" });
  result.unsaved = await unsaved.innerText();
  const note = page.locator("#save-failure");
  check(await note.isHidden(), "a save note before any save failed");
  fs.mkdirSync(options.blocked);
  await openTab(page, "Settings", "Settings");
  const settings = page.getByRole("form", { name: "Settings" });
  await settings.getByLabel("Theme").selectOption("dark");
  await settings.getByRole("button", { name: "Save" }).click();
  await note.waitFor({ state: "visible" });
  result.note = await note.innerText();
  result.formError = await settings.locator(".error").innerText();
  await openTab(page, "Wallet", "Balance");
  result.noteOnWallet = await note.isVisible();
  result.unsavedOnWallet = await unsaved.isVisible();
  await shoot(page, "23-save-failed");
  fs.rmdirSync(options.blocked);
  await note.waitFor({ state: "hidden" });
  result.cleared = (await api("GET", "api/state")).save_failure;
}

async function main() {
  const api = engineApi(options.pageUrl);
  const made = await api("POST", "api/create", { password });
  check(typeof made.address === "string", "a wallet was made: " + JSON.stringify(made));
  return withChromium({ viewport: desktop }, async (context) => {
    const result = {};
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    page.on("request", (r) => { if (!r.url().startsWith(options.pageUrl)) errors.push("outside request " + r.url()); });
    await page.goto(options.pageUrl);
    await page.getByRole("heading", { name: "Balance" }).waitFor();
    if (options.walk === "environment") await environmentWalk(page, api, result);
    else if (options.walk === "saves") await savesWalk(page, api, result);
    else await switchWalk(page, api, result);
    check(errors.length === 0, "the page logged errors: " + errors.join(" | "));
    return result;
  });
}

runDriver(main);
