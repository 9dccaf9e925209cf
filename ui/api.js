// The engine's API, reached relative to the page's own secret path.

async function call(method, route, body) {
  const init = { method, cache: "no-store", headers: {} };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  let answer;
  try {
    answer = await fetch(route, init);
  } catch {
    throw new Error("the wallet engine does not answer");
  }
  let value = null;
  try {
    value = await answer.json();
  } catch {
    throw new Error("the wallet engine answered something unreadable");
  }
  if (!answer.ok) throw new Error(value && typeof value.error === "string" ? plain(value.error) : "the request failed");
  return value;
}

// A signer refusal passed on by the engine reads "refused: refused: …"; once is enough.
function plain(text) {
  return text.replace(/^(refused: )+/, "refused: ");
}

export const get = (route) => call("GET", route);
export const post = (route, body = {}) => call("POST", route, body);
