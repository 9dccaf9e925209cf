// The wallet page that outlives its engine. Two pages, each in a browser of its own, wait on the
// unlock screen, their clocks held still so that no poll runs unless the test lets it. The engine is stopped. The first page polls
// while nothing listens on the port and stops for good. Then a listener of the test's own takes
// the port and answers as the engine did (the engine's own last state document, without its key);
// in the second page the password is typed and the form submitted. The listener must receive no
// password, both pages must show that the wallet has stopped, and neither may ask anything more.
// Before all this, an address of another start is opened in a third page, as a bookmark is.
//
//   node stopped_test.js '{"pageUrl":...,"shots":...}'
//
// Prints one "RESULT {json}" line and exits 0 when every check held; otherwise "FAIL: why", exit 1.
"use strict";

const http = require("http");
const net = require("net");
const driver = require("./driver");
const { check, withChromium, runDriver, engineApi, shootScreens, desktopSize: desktop } = driver;

const options = JSON.parse(process.argv[2]);
const password = "a password nobody else may read";
const stoppedText = "The wallet has stopped. Each start gives this page a new address: start the wallet again, " +
  "and open the new one in the browser (the run command prints it after \u201cpage:\u201d).";
const port = Number(new URL(options.pageUrl).port);

function shoot(page, name) {
  return shootScreens(page, options.shots, name);
}

// A page on the unlock screen whose timers run only when the test says so, and `quiet()`, which
// resolves once none of its requests is under way.
async function heldPage(context) {
  const page = await context.newPage();
  let open = 0;
  const idle = [];
  page.on("request", () => { open += 1; });
  const done = () => {
    open -= 1;
    if (open === 0) for (const resolve of idle.splice(0)) resolve();
  };
  page.on("requestfinished", done);
  page.on("requestfailed", done);
  page.quiet = () => (open === 0 ? Promise.resolve() : new Promise((resolve) => idle.push(resolve)));
  await page.clock.install();
  await page.goto(options.pageUrl);
  await page.getByRole("heading", { name: "Unlock the wallet" }).waitFor();
  // A moment ahead, which the clock reaches first; a poll it lets run meets the engine still there.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
  await page.quiet();
  return page;
}

// Resolves once nothing accepts connections on the port: the engine has gone.
function portClosed() {
  return new Promise((resolve) => {
    const attempt = () => {
      const socket = net.connect(port, "127.0.0.1");
      socket.once("connect", () => { socket.destroy(); setTimeout(attempt, 20); });
      socket.once("error", () => resolve());
    };
    attempt();
  });
}

// The squatter: whatever the page sends it, kept whole; the state read answered with the engine's
// own last document, and anything else with a plain success.
function squat(stateBody) {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => { body += c; });
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(200, { "Content-Type": "application/json", "Cache-Control": "no-store" });
      res.end(req.url.endsWith("/api/state") ? stateBody : '{"ok":true}');
    });
  });
  return new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve({ server, seen }));
  });
}

async function main() {
  const api = engineApi(options.pageUrl);
  const made = await api("POST", "api/create", { password });
  check(typeof made.address === "string", "a wallet was made: " + JSON.stringify(made));
  await api("POST", "api/lock");
  const stateBody = JSON.stringify(await api("GET", "api/state"));
  check(JSON.parse(stateBody).phase === "unlock", "locked: " + stateBody);

  // Two browsers, since a browser's pages share one clock.
  return withChromium({ viewport: desktop }, (one) => withChromium({ viewport: desktop }, async (two) => {
    const result = {};
    const errors = [];
    const polling = await heldPage(one);
    const typing = await heldPage(two);
    for (const page of [polling, typing]) page.on("pageerror", (e) => errors.push(String(e)));
    await typing.getByLabel("Password").fill(password);

    // An address of another start, opened as a bookmark is, while this engine runs.
    const earlier = await one.newPage();
    const answer = await earlier.goto(options.pageUrl.replace(/\/t\/[0-9a-f]+\//, "/t/" + "0".repeat(32) + "/"));
    result.earlierStatus = answer.status();
    result.earlier = await earlier.locator("body").innerText();
    await earlier.close();

    const quit = await api("POST", "api/quit");
    check(quit.ok === true, "the engine was asked to stop: " + JSON.stringify(quit));
    await portClosed();

    // A poll that reaches nobody stops the page.
    await polling.clock.runFor(2500);
    await polling.getByRole("heading", { name: stoppedText }).waitFor();
    result.polling = await polling.locator("#screen").innerText();

    const { server, seen } = await squat(stateBody);
    try {
      check(await typing.getByRole("button", { name: "Unlock" }).count() === 1,
        "the second page still waits on its unlock screen: " + await typing.locator("body").innerText());
      // Enter in the password field, as people submit: a click would wait for animation frames,
      // which the held clock does not give.
      await typing.getByLabel("Password").press("Enter");
      await typing.getByRole("heading", { name: stoppedText }).waitFor();
      await typing.quiet();
      result.typing = await typing.locator("#screen").innerText();
      const asked = seen.length;
      check(asked > 0, "the page's confirming read reached the listener");
      // Time goes on in both pages: nothing more is asked of the port.
      await polling.clock.runFor(30000);
      await typing.clock.runFor(30000);
      await polling.quiet();
      await typing.quiet();
      result.seen = seen.map((r) => r.method + " " + r.url.replace(/^\/t\/[0-9a-f]+\//, ""));
      result.leaked = seen.filter((r) => JSON.stringify(r).includes(password)).length;
      result.askedLater = seen.length - asked;
      result.passwordFields = await typing.locator("input[type=password]").count() +
        await polling.locator("input[type=password]").count();
      result.navHidden = await typing.locator("#nav").isHidden();
      await shoot(typing, "17-stopped");
    } finally {
      server.close();
    }
    check(errors.length === 0, "the pages logged errors: " + errors.join(" | "));
    return result;
  }));
}

runDriver(main);
