// What every browser driver shares: the system's Chromium, headless and with no traffic of its
// own, in a fresh profile folder; the check that ends a run; and the one line the C++ test reads:
// "RESULT <json>" when the run passed, "FAIL <why>" (and exit status 1) when it did not.
const fs = require("fs");
const os = require("os");
const path = require("path");
const { chromium } = require("playwright-core");

const chromiumArgs = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

function check(condition, why) {
  if (!condition) throw new Error(why);
}

// Runs `body(context)` in a fresh profile; Chromium is closed and the profile removed afterwards.
// `launch` adds to the launch options (a viewport, or `args` in place of the usual ones).
async function withChromium(launch, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "orvane-chromium-"));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: "/usr/bin/chromium", headless: true, args: chromiumArgs, ...launch,
  });
  try {
    return await body(context);
  } finally {
    await context.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Runs the driver's `main`, which gives the run's result object.
function runDriver(main) {
  main().then((result) => {
    console.log("RESULT " + JSON.stringify(result));
    process.exit(0);
  }, (e) => {
    console.log("FAIL: " + (e && e.stack ? e.stack : e));
    process.exit(1);
  });
}

module.exports = { chromiumArgs, check, withChromium, runDriver };
