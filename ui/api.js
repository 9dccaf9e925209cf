// The engine's API, reached relative to the page's own secret path.
//
// The page trusts only the engine that served it. Each start of the engine draws a key that goes
// with every API answer and that the page never sends; the page learns it from its first state
// read. An answer without it, or a request that reaches nobody, means the engine has gone (and
// whatever answers on its port now is not it): the page stops for good and sends nothing more.
// Before a password, recovery words or a key leave the page, a fresh read confirms the engine.

import { inHost } from "./host.js";

// In the app window the window opens the new address itself; in a browser the person opens it.
export const stoppedText = "The wallet has stopped. Each start gives this page a new address: start the wallet again, " +
  (inHost ? "and its window opens the new one" : "and open the new one in the browser") +
  " (the run command prints it after \u201cpage:\u201d).";

const keyHeader = "X-Orvane-Page-Key";
let pageKey = null;
let stopped = false;
const onStop = [];

// The routes whose bodies carry a password, recovery words or a key.
const secretRoutes = new Set(["api/create", "api/create/confirm", "api/import", "api/unlock", "api/reveal",
  "api/remove", "api/biometric/enrol/begin"]);

// The engine answers a longer body itself, before it could say who it is.
const maxBodyBytes = 1048576;

export function isStopped() { return stopped; }

// Runs `then` once the page has stopped (at once when it already has).
export function whenStopped(then) {
  if (stopped) then();
  else onStop.push(then);
}

function stop() {
  if (stopped) return;
  stopped = true;
  for (const then of onStop.splice(0)) then();
}

function stoppedError() { return new Error(stoppedText); }

// One request and the engine's answer, or the page stopped. The key is learnt from the first
// state read and asked of every answer after it.
async function exchange(method, route, init) {
  if (stopped) throw stoppedError();
  let answer;
  try {
    answer = await fetch(route, { ...init, method, cache: "no-store" });
  } catch {
    stop();
    throw stoppedError();
  }
  const key = answer.headers.get(keyHeader);
  if (pageKey === null && route === "api/state" && /^[0-9a-f]{32}$/.test(key || "")) pageKey = key;
  if (stopped || pageKey === null || key !== pageKey) {
    stop();
    // Nothing of an answer that is not the engine's is read.
    if (answer.body) answer.body.cancel().catch(() => {});
    throw stoppedError();
  }
  return answer;
}

async function call(method, route, body) {
  const init = { headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
    if (new TextEncoder().encode(init.body).length > maxBodyBytes) throw new Error("this is too long to send to the wallet");
  }
  // No answer is trusted before the page knows its engine's key; a secret waits for a fresh read.
  if (route !== "api/state" && (pageKey === null || secretRoutes.has(route))) await exchange("GET", "api/state", {});
  const answer = await exchange(method, route, init);
  let value = null;
  try {
    value = await answer.json();
  } catch {
    throw new Error("the wallet engine answered something unreadable");
  }
  if (!answer.ok) throw failure(value && typeof value.error === "string" ? value.error : "the request failed");
  return value;
}

// The engine's texts say which kind of failure and which node method they came from ("refused: ",
// "node: ", "eth_sendRawTransaction: "): the page shows the words after them.
export function ownWords(text) {
  return String(text || "").replace(/(^|: )(?:(?:refused|node): |[a-z][a-z0-9]*_[A-Za-z0-9]+: )+/g, "$1");
}

// What the page adds after an engine text that leaves a likely cause unsaid.
const addedWords = [
  ["the address fails its checksum: one character is wrong",
    " \u2014 or two characters are swapped: check it against the address you were given"],
];

// An engine failure in the page's words. A node's failure is said in plain words, the node's own
// text kept as its details.
function failure(text) {
  if (!text.startsWith("node: ")) {
    const added = addedWords.find(([said]) => text.endsWith(said));
    return new Error(ownWords(text) + (added ? added[1] : ""));
  }
  const e = new Error(nodeTrouble(text));
  e.details = ownWords(text);
  return e;
}

// A node's failure that says it was not reached at all.
export function nodeUnreached(error) {
  return /connect|refused|resolve|unreachable|timed? ?out|time-out|reset|closed/i.test(String(error || ""));
}

// The node's failure in plain words.
export function nodeTrouble(error) {
  const e = String(error || "");
  if (nodeUnreached(e)) return "The wallet cannot reach the node. Check that it runs, or set another node in Settings.";
  if (/chain id|genesis/i.test(e)) return "The node serves another chain than this wallet's.";
  return e ? "The node answered with an error." : "The node is not reached yet.";
}

export const get = (route) => call("GET", route);
export const post = (route, body = {}) => call("POST", route, body);
