// The README's example of a website that uses the wallet, run as it is written there (with the
// test's bridge port in place of the default): the site finds the wallet through EIP-6963, asks
// for its account, and shows it once this script, playing the wallet page, connects it.
//
//   node readme_site_test.js '{"engineUrl":...,"bridgePort":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const { check, withChromium, runDriver, serveFiles, engineApi, decideNext } = require("./driver");

const options = JSON.parse(process.argv[2]);

// The html block of the README's section on websites.
function readmeExample() {
  const readme = fs.readFileSync(path.join(__dirname, "..", "..", "README.md"), "utf8");
  const section = readme.slice(readme.indexOf("\n## Websites\n"));
  const block = /```html\n([\s\S]*?)```/.exec(section);
  check(block, "the README shows a site's page");
  check(block[1].includes("http://127.0.0.1:26811/provider.js"), "the example names the default bridge port");
  return block[1].replaceAll("127.0.0.1:26811", "127.0.0.1:" + options.bridgePort);
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-readme-site-"));
  const file = path.join(dir, "index.html");
  fs.writeFileSync(file, "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>A site</title></head><body>\n" +
    readmeExample() + "</body></html>\n");
  const server = await serveFiles({ "/": ["text/html; charset=utf-8", file] });
  const origin = "127.0.0.1:" + server.address().port;
  try {
    return await withChromium({}, async (context) => {
      const page = await context.newPage();
      const errors = [];
      page.on("pageerror", (e) => errors.push(String(e)));
      await page.goto("http://" + origin + "/");
      await decideNext(engineApi(options.engineUrl), true, origin + " asks to see your address");
      // The body's text as shown (its text content holds the scripts too).
      await page.waitForFunction(() => document.body.innerText.startsWith("Connected: "));
      check(errors.length === 0, "the site logged errors: " + errors.join(" | "));
      return { shown: await page.locator("body").innerText() };
    });
  } finally {
    server.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

runDriver(main);
