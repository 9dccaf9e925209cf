// The window host's user verification, asked through its web view's message channel. The host
// loads the page with "?host=windows" and gives it `chrome.webview`; in a plain browser there is
// no channel and nothing here is asked.
const webview = new URLSearchParams(location.search).get("host") === "windows" && window.chrome && window.chrome.webview
  ? window.chrome.webview : null;

export const inHost = webview !== null;

// The host answers every message exactly once, possibly out of order; the id pairs them.
let nextId = 1;
const waiting = new Map();

if (webview) {
  webview.addEventListener("message", (event) => {
    let reply = event.data;
    if (typeof reply === "string") {
      try { reply = JSON.parse(reply); } catch { return; }
    }
    if (!reply || typeof reply !== "object") return;
    const id = Number(reply.id);
    const resolve = waiting.get(id);
    if (!resolve) return;
    waiting.delete(id);
    resolve(reply);
  });
}

// One operation: "status", "enrol" with {token}, "unlock", or "confirm" with {nonce}. Resolves with
// the host's reply: {ok, code, message}, and for "status" {ok, available, kind, message, enrolled}.
export function ask(op, fields = {}) {
  if (!webview) return Promise.resolve({ ok: false, code: "no_host", message: "This needs the Orvane Wallet window." });
  const id = nextId++;
  return new Promise((resolve) => {
    waiting.set(id, resolve);
    webview.postMessage(JSON.stringify({ id, op, ...fields }));
  });
}

// The same, for operations that must succeed: a refusal throws with the host's own words.
export async function verify(op, fields) {
  const reply = await ask(op, fields);
  if (reply.ok !== true) throw new Error(reply.message || reply.code || "the window did not verify you");
  return reply;
}

// The host's word on availability and on a sealed file; `fresh` asks again after a change.
let status = null;
export function hostStatus(fresh = false) {
  if (!webview) return Promise.resolve(null);
  if (fresh || !status) status = ask("status");
  return status;
}
