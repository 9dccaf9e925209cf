// No wallet yet: make one (the words shown once, then three of them asked back) or bring one.
// And the locked wallet's unlock, by password or, inside the app window, by Windows Hello.
import { post } from "./api.js";
import { el, field, form, section, notice } from "./dom.js";
import { helloUnlock } from "./hello.js";

export function welcomeScreen(app) {
  if (app.flow && app.flow.step === "words") return wordsScreen(app);
  if (app.flow && app.flow.step === "check") return checkScreen(app);
  return el("div", { class: "stack" },
    el("p", { class: "lead" }, "No wallet is on this machine yet. Make a new one, or bring one you already have."),
    el("div", { class: "columns" }, createCard(app), importCard(app)));
}

function passwordPair() {
  const [w1, p1] = field("Password", { type: "password", autocomplete: "new-password", required: true },
    "It locks the wallet on this machine.");
  const [w2, p2] = field("Password again", { type: "password", autocomplete: "new-password", required: true });
  const check = () => {
    if (p1.value === "") throw new Error("a password is needed");
    if (p1.value !== p2.value) throw new Error("the two passwords differ");
    return p1.value;
  };
  return [[w1, w2], check];
}

function createCard(app) {
  const [fields, password] = passwordPair();
  return section("Make a new wallet",
    el("p", {}, "You will be shown 24 words to write down. They are the only way to get the wallet back."),
    form({ "aria-label": "Make a new wallet" }, fields, "Make the wallet", async () => {
      const made = await post("api/create", { password: password() });
      app.startFlow(Array.isArray(made.words) ? made.words : String(made.words || "").split(" "));
    }, "Making the wallet: sealing it with your password takes a few seconds…"));
}

const importModes = [
  ["seed", "Recovery words", "The 12 or 24 words, separated by spaces"],
  ["key", "Private key", "64 hex digits, with or without 0x"],
  ["watch", "Address only (watch)", "An address: the wallet shows it but cannot send"],
];

function importCard(app) {
  const select = el("select", { id: "import-mode" },
    importModes.map(([v, label]) => el("option", { value: v }, label)));
  const [dataWrap, data] = field("Recovery words", { tag: "textarea", rows: 3, autocomplete: "off", spellcheck: "false" });
  const [pwFields, password] = passwordPair();
  const pwBox = el("div", {}, pwFields);
  const update = () => {
    const mode = importModes.find((m) => m[0] === select.value);
    dataWrap.querySelector("label").textContent = mode[1];
    data.placeholder = mode[2];
    pwBox.hidden = select.value === "watch";
  };
  select.addEventListener("change", update);
  update();
  return section("Bring a wallet",
    form({ "aria-label": "Bring a wallet" }, [
      el("div", { class: "field" }, el("label", { for: "import-mode" }, "What you have"), select),
      dataWrap, pwBox], "Bring it in", async () => {
      const body = { mode: select.value, data: data.value.trim() };
      if (select.value !== "watch") body.password = password();
      await post("api/import", body);
      data.value = "";
      notice("The wallet is on this machine.");
      await app.refresh();
    }, "Bringing the wallet in: sealing it with your password takes a few seconds…"));
}

function wordsScreen(app) {
  const words = app.flow.words;
  return section("Write down your 24 words",
    el("p", { class: "warn" }, "Write these words on paper, in order, and keep it safe. Anyone who has them can take the " +
      "coins. Settings shows them again after your password, but write them down now."),
    el("ol", { class: "words", "aria-label": "Your recovery words" }, words.map((w) => el("li", {}, w))),
    el("div", { class: "actions" },
      el("button", { type: "button", class: "primary", onclick: () => app.flowStep("check") }, "I have written them down")));
}

// Three distinct positions, in order.
function threePositions(n) {
  const picked = new Set();
  while (picked.size < 3) picked.add(Math.floor(Math.random() * n));
  return [...picked].sort((a, b) => a - b);
}

function checkScreen(app) {
  const positions = app.flow.positions || (app.flow.positions = threePositions(app.flow.words.length));
  const inputs = positions.map((i) => field("Word " + (i + 1), { type: "text", autocomplete: "off", spellcheck: "false",
    autocapitalize: "none", "data-index": i }));
  return section("Check three words",
    el("p", {}, "Type the words at these positions from your paper."),
    form({ "aria-label": "Check three words" }, inputs.map((f) => f[0]), "Check", async () => {
      const checks = inputs.map(([, input], k) => ({ index: positions[k], word: input.value.trim() }));
      await post("api/create/confirm", { checks });
      app.flow.words = null;
      notice("The words are checked. Your wallet is ready.");
      app.endFlow();
      await app.refresh();
    }),
    el("div", { class: "actions" },
      el("button", { type: "button", class: "quiet", onclick: () => app.flowStep("words") }, "Show the words again")));
}

export function unlockScreen(app) {
  const [w, password] = field("Password", { type: "password", autocomplete: "current-password", autofocus: true });
  return section("Unlock the wallet",
    app.state.address ? el("p", { class: "mono" }, app.state.address_short) : null,
    el("div", { id: "waiting" }),
    helloUnlock(app),
    form({ "aria-label": "Unlock" }, [w], "Unlock", async () => {
      try {
        await post("api/unlock", { password: password.value });
      } finally {
        // A refused password is not left in the field to be sent again.
        password.value = "";
      }
      app.unlocked();
      await app.refresh();
    }, "Opening the wallet: checking the password takes a few seconds…"));
}
