// Authority: a mining identity's bond and draw as the node sees them, the registry actions (each
// quoted by the engine and then reviewed and sent like a payment), and the check of a pool's
// receipts. The identity key is kept while the page runs, so the actions act on the key looked at.
import { post } from "./api.js";
import { el, replace, field, form, section } from "./dom.js";
import { showReview } from "./send.js";

let area;
let identity = "";   // the identity key last typed or drawn
let lastDraw = null; // the last draw view, shown again on the way back from a review

export function authorityView(app) {
  area = el("div", { class: "stack" });
  showScreen(app);
  return area;
}

function showScreen(app) {
  const sym = app.state.network.symbol || "ORV";
  const drawn = el("div", { "aria-live": "polite" });
  if (lastDraw) replace(drawn, drawFacts(lastDraw, sym));
  replace(area,
    app.state.network.authority ? null
      : el("p", { class: "warn", role: "note" }, app.state.network.name + " has no bond registry the wallet knows: the draw and the registry actions need an authority chain."),
    drawCard(sym, drawn),
    actionsCard(app, sym),
    receiptsCard());
}

function drawCard(sym, drawn) {
  const [keyWrap, key] = field("Identity key", { type: "text", autocomplete: "off", spellcheck: "false", placeholder: "0x…", value: identity },
    "32 bytes as hex. Leave it empty to look at the node's own bond key.");
  const [atWrap, at] = field("Height", { type: "text", inputmode: "numeric", autocomplete: "off" },
    "Leave it empty for the next height the node will seal.");
  key.addEventListener("input", () => { identity = key.value.trim(); });
  return section("Bond and draw",
    form({ "aria-label": "Bond and draw" }, [keyWrap, atWrap], "Show the draw", async () => {
      const body = { key: key.value.trim() };
      const height = at.value.trim();
      if (height !== "") {
        if (!/^\d+$/.test(height) || !Number.isSafeInteger(Number(height))) throw new Error("the height is a whole number");
        body.at = Number(height);
      }
      replace(drawn);
      lastDraw = null;
      lastDraw = await post("api/authority/draw", body);
      identity = lastDraw.key;
      key.value = identity;
      replace(drawn, drawFacts(lastDraw, sym));
    }),
    drawn);
}

function facts(rows) {
  return el("dl", { class: "facts" }, rows.filter(Boolean).map(([term, value, mono]) =>
    [el("dt", {}, term), el("dd", { class: mono ? "mono" : undefined }, value)]));
}

function text(value) {
  return value === null || value === undefined ? "—" : String(value);
}

function yesNo(value) {
  return value === true ? "yes" : value === false ? "no" : "—";
}

function when(unix) {
  return unix ? new Date(unix * 1000).toLocaleString() : "—";
}

function drawFacts(v, sym) {
  const now = v.bond_now || {};
  const snap = v.snapshot || {};
  const draw = v.draw || {};
  const rule = v.rule || {};
  return el("div", { class: "draw" },
    el("p", { class: "status-line", id: "eligible-words" }, v.eligible_words),
    el("h3", {}, "Bond"),
    facts([
      ["Key", v.key, true],
      ["Bond now", now.amount_orv + " " + sym],
      ["Bonded", yesNo(now.bonded)],
      ["Account", text(now.account), true],
      ["Signer", text(now.signer), true],
      ["Exit", text(now.exit), true],
      ["Bond at the snapshot", snap.bond_orv + " " + sym],
      ["Bonded total", snap.total_orv + " " + sym],
      ["Snapshot block", text(snap.block)],
      ["Epoch", text(snap.epoch)],
    ]),
    el("h3", {}, "Draw"),
    facts([
      ["Height", text(v.height)],
      ["First eligible round", v.eligible_round === null ? "unknown" : text(v.eligible_round)],
      ["Units", text(draw.units)],
      ["Share of the total", draw.share_percent + " %"],
      ["Round-0 chance", typeof draw.round0_chance === "number" ? (draw.round0_chance * 100).toFixed(4) + " %" : "—"],
      ["Round-0 heights per epoch", typeof draw.round0_heights_per_epoch === "number" ? draw.round0_heights_per_epoch.toFixed(2) : "—"],
      ["Blocks per epoch", text(draw.epoch_blocks)],
    ]),
    el("h3", {}, "Chain"),
    facts([
      ["Network", text(v.chain)],
      ["Registry", text(v.registry), true],
      ["Head", text(v.head) + (v.head_unix ? " (" + when(v.head_unix) + ")" : "")],
      ["Read at", when(v.read_unix)],
      ["Rule", "expected " + text(rule.expected) + ", rounds up to " + text(rule.max_round) + ", unbonded round " +
        text(rule.unbonded_round) + ", " + text(rule.delta_secs) + " s a round"],
      ["Sortition active", yesNo(rule.sortition_active)],
    ]));
}

// One registry action: its own fields, the identity key from the draw card, the engine's quote,
// then the send screen's review here in the authority screen.
function actionForm(app, title, action, inputs, body) {
  return section(title, form({ "aria-label": title }, inputs, "Review", async () => {
    if (identity === "") throw new Error("name the identity key under Bond and draw first");
    const quote = await post("api/authority/quote", { action, key: identity, ...body() });
    showReview(app, quote, { area, back: () => showScreen(app), title: "Review: " + title.toLowerCase(), sent: { submitted: "On its way to the registry", included: "Sent to the registry", reverted: "Failed at the registry", dropped: "Not sent to the registry" }, again: "Back to Authority" });
  }));
}

function actionsCard(app, sym) {
  const [bondAmountWrap, bondAmount] = field("Amount (" + sym + ")", { type: "text", inputmode: "decimal", autocomplete: "off" });
  const [bondExitWrap, bondExit] = field("Exit address", { type: "text", autocomplete: "off", spellcheck: "false", placeholder: "0x…" },
    "Optional: where the bond goes when it is released.");
  const [exitWrap, exit] = field("Exit address", { type: "text", autocomplete: "off", spellcheck: "false", placeholder: "0x…" });
  const [exitAmountWrap, exitAmount] = field("Amount (" + sym + ")", { type: "text", inputmode: "decimal", autocomplete: "off" },
    "Leave it empty to send 0.001 " + sym + " with the change.");
  const [signerWrap, signer] = field("New signing key", { type: "text", autocomplete: "off", spellcheck: "false", placeholder: "0x…" },
    "32 bytes as hex.");
  const [claimantWrap, claimant] = field("Claimant address", { type: "text", autocomplete: "off", spellcheck: "false", placeholder: "0x…" });
  const [shareWrap, share] = field("Share", { type: "text", autocomplete: "off", spellcheck: "false", placeholder: "0x…" },
    "The claim's share value: 32 bytes as hex.");
  const [proofWrap, proof] = field("Proof file", { type: "text", autocomplete: "off", spellcheck: "false" },
    "The path of the file that holds the claim's proof, on this computer.");
  const amountOf = (input) => (input.value.trim() === "" ? {} : { amount: input.value.trim() });
  return el("div", { class: "columns" },
    actionForm(app, "Bond", "bond", [bondAmountWrap, bondExitWrap],
      () => ({ amount: bondAmount.value.trim(), exit: bondExit.value.trim() })),
    actionForm(app, "Set the exit", "set-exit", [exitWrap, exitAmountWrap],
      () => ({ exit: exit.value.trim(), ...amountOf(exitAmount) })),
    actionForm(app, "Set the signer", "set-signer", [signerWrap], () => ({ signer: signer.value.trim() })),
    actionForm(app, "Claim the exit", "claim-exit", [claimantWrap, shareWrap, proofWrap],
      () => ({ exit: claimant.value.trim(), share: share.value.trim(), pi_file: proof.value.trim() })));
}

function receiptsCard() {
  const [linesWrap, lines] = field("Receipts", { tag: "textarea", rows: 6, spellcheck: "false" },
    "As the pool sent them: one JSON receipt per line.");
  const [poolWrap, pool] = field("Pool key", { type: "text", autocomplete: "off", spellcheck: "false" },
    "The pool's Ed25519 public key.");
  const [memberWrap, member] = field("Member key", { type: "text", autocomplete: "off", spellcheck: "false" },
    "Your key, which every receipt must name.");
  const report = el("div", { "aria-live": "polite" });
  return section("Pool receipts",
    form({ "aria-label": "Pool receipts" }, [linesWrap, poolWrap, memberWrap], "Check the receipts", async () => {
      replace(report);
      const r = await post("api/receipts/verify", { lines: lines.value, pool_key: pool.value.trim(), member_key: member.value.trim() });
      replace(report, receiptsReport(r));
    }),
    report);
}

function receiptsReport(r) {
  const rows = r.verdicts || [];
  return el("div", {},
    el("p", { class: "status-line" }, r.verified + " of " + r.receipts + " verified" + (r.bad ? ", " + r.bad + " bad" : "")),
    facts([
      ["Weight counted", text(r.weight_counted)],
      ["Pool total", text(r.pool_total)],
      ["Last digest", text(r.last_digest), true],
    ]),
    rows.length ? el("ol", { class: "history", "aria-label": "Verdicts" }, rows.map((v) =>
      el("li", { class: "row verdict", "data-ok": v.ok ? "yes" : "no" },
        el("div", { class: "row-main" },
          el("p", {}, "Receipt " + v.seq + ": weight " + v.weight + ", total " + v.total),
          el("p", { class: "more mono" }, v.share_hash)),
        el("div", { class: "row-side" },
          el("span", { class: "status", "data-state": v.ok ? "included" : "reverted" }, v.ok ? "verified" : "bad: " + v.reason))))) : null);
}
