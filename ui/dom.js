// Builds the document from plain values. Text always goes in as text nodes: words that a website,
// the node or the chain chose must never be read as markup.

// el("p", {class: "x", onclick: fn}, "text", otherNode, ...)
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith("on") && typeof value === "function") node.addEventListener(key.slice(2), value);
    else if (key === "text") node.textContent = String(value);
    else if (value === true) node.setAttribute(key, "");
    else node.setAttribute(key, String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function replace(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

let fieldCount = 0;

// A labelled input; returns [wrapper, input].
export function field(label, attrs = {}, hint) {
  const id = "f" + ++fieldCount;
  const input = el(attrs.tag || "input", { ...attrs, tag: undefined, id, "aria-describedby": hint ? id + "h" : undefined });
  const wrap = el("div", { class: "field" }, el("label", { for: id }, label), input,
    hint ? el("p", { class: "hint", id: id + "h" }, hint) : null);
  return [wrap, input];
}

// A form whose submit runs `action` with its button disabled, showing a failure beside it. With
// `busyText` (for work that takes seconds, such as the password's key derivation) a progress line
// says what is going on until the action ends.
export function form(attrs, children, submitLabel, action, busyText) {
  const error = el("p", { class: "error", role: "alert" });
  const submit = el("button", { type: "submit", class: "primary" }, submitLabel);
  const busy = busyText ? progressLine(busyText) : null;
  const f = el("form", { ...attrs, novalidate: true }, children, el("div", { class: "actions" }, submit), busy, error);
  f.addEventListener("submit", async (event) => {
    event.preventDefault();
    replace(error);
    submit.disabled = true;
    if (busy) busy.hidden = false;
    f.setAttribute("aria-busy", "true");
    try {
      await action();
    } catch (e) {
      replace(error, details(e.message, e.details));
    } finally {
      submit.disabled = false;
      if (busy) busy.hidden = true;
      f.removeAttribute("aria-busy");
    }
  });
  return f;
}

// A line with a moving bar, hidden until shown: for a wait whose length nobody knows.
export function progressLine(text) {
  return el("div", { class: "progress-line", role: "status", hidden: true },
    el("progress", { "aria-hidden": "true" }), el("span", {}, text));
}

// A button that copies `text`; without clipboard access it says how to copy by hand.
export function copyButton(text, label, what = "It") {
  const b = el("button", { type: "button", class: "quiet copy", "aria-label": label }, "Copy");
  b.addEventListener("click", async () => {
    try {
      await navigator.clipboard.writeText(text);
      notice(what + " is copied.");
    } catch {
      notice("The clipboard is closed to this page: select the text and press Ctrl+C.");
    }
  });
  return b;
}

// An address in full, checksummed as the engine wrote it, in groups of four for reading aloud and
// comparing: a look-alike that shares the first and last characters shows in the middle groups.
export function groupedAddress(address) {
  const a = String(address || "");
  if (!/^0x[0-9a-fA-F]{40}$/.test(a)) return a;
  return "0x " + a.slice(2).match(/.{4}/g).join(" ");
}

export function fullAddress(address, label = "Copy the address") {
  return el("span", { class: "full-address" },
    el("span", { class: "mono grouped", "data-address": address }, groupedAddress(address)),
    copyButton(address, label, "The address"));
}

// A text of the library's own behind a toggle: the summary says it in plain words.
export function details(summary, text) {
  if (!text) return el("span", {}, summary);
  return el("span", {}, summary, " ",
    el("details", { class: "inline-details" }, el("summary", {}, "Details"), el("span", { class: "mono small" }, text)));
}

export function button(label, action, attrs = {}) {
  const b = el("button", { type: "button", ...attrs }, label);
  b.addEventListener("click", async () => {
    b.disabled = true;
    try {
      await action();
    } catch (e) {
      notice(e.message, true);
    } finally {
      b.disabled = false;
    }
  });
  return b;
}

export function notice(text, isError = false) {
  const n = document.getElementById("notice");
  n.textContent = text;
  n.classList.toggle("bad", isError);
  clearTimeout(notice.timer);
  notice.timer = setTimeout(() => { n.textContent = ""; }, 6000);
}

export function section(title, ...children) {
  const id = "h" + ++fieldCount;
  return el("section", { class: "card", "aria-labelledby": id }, el("h2", { id }, title), children);
}

// How long ago a website asked, in whole seconds.
export function age(seconds) {
  const s = Math.max(0, seconds);
  return s < 60 ? "asked " + s + " s ago" : "asked " + Math.floor(s / 60) + " min " + (s % 60) + " s ago";
}
