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

// A form whose submit runs `action` with its button disabled, showing a failure beside it.
export function form(attrs, children, submitLabel, action) {
  const error = el("p", { class: "error", role: "alert" });
  const submit = el("button", { type: "submit", class: "primary" }, submitLabel);
  const f = el("form", { ...attrs, novalidate: true }, children, el("div", { class: "actions" }, submit), error);
  f.addEventListener("submit", async (event) => {
    event.preventDefault();
    error.textContent = "";
    submit.disabled = true;
    try {
      await action();
    } catch (e) {
      error.textContent = e.message;
    } finally {
      submit.disabled = false;
    }
  });
  return f;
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
