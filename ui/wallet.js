// The home view: balance, the node and what it can see, and the history.
import { get, nodeTrouble, ownWords } from "./api.js";
import { el, replace, section, details, copyButton } from "./dom.js";

const parts = {};

export function walletView(app) {
  parts.balance = el("div", { class: "balance", "aria-live": "polite" });
  parts.backup = el("div");
  parts.node = el("dl", { class: "facts" });
  parts.history = el("ol", { class: "history", "aria-label": "Wallet history" });
  return el("div", { class: "stack" },
    parts.backup,
    section("Balance", parts.balance),
    section("Node", parts.node),
    section("History", parts.history));
}

// The network the node in use serves: the engine keeps the last one it matched while another node
// is asked, so until the node in use has told its chain (its chain id is 0 until then) the name
// would be the old node's.
function networkLine(s) {
  if (!s.node.chain_id) return "not known until the node answers";
  // A name may carry its own parentheses ("anvil (local)"): the chain id follows after a comma.
  return s.network.name.startsWith("chain ") ? s.network.name : s.network.name + ", chain " + s.network.chain_id;
}

function fact(term, value) {
  return [el("dt", {}, term), el("dd", {}, value)];
}

function when(unix) {
  if (!unix) return "";
  return new Date(unix * 1000).toLocaleString();
}

// What each sent transaction became, as the engine last told it; kept only while the page runs,
// and only for the node and chain that told it: another node judges every row again.
const outcomes = new Map();
let judgedBy = "";

function judgeOf(s) {
  return JSON.stringify([s.node.endpoint, s.node.chain_id, s.network.genesis]);
}

// When each sent row was last asked about, so that every row gets its turn.
const asked = new Map();

async function track(hash, judge) {
  asked.set(hash, Date.now());
  try {
    const t = await get("api/tx/" + hash);
    if (judge === judgedBy) outcomes.set(hash, t);
  } catch {
    // the next refresh asks again
  }
}

// Settled or failed: the node will not change it any more. A dropped payment is asked again now
// and then, since the node may yet show it.
function isFinal(t) {
  const st = t && t.state && t.state.state;
  return st === "reverted" || !!(t && t.view && t.view.met);
}

// How long a row rests between asks: an open payment is asked at every turn, an included one
// (waiting to settle) or one whose turn passed (waiting for the chain to settle that) less often, a
// dropped one seldom.
function restFor(row) {
  if (row.state === "dropped" || row.state === "taken_back") return 30000;
  if (row.state === "included" || row.state === "passed") return 10000;
  return 0;
}

// The row's state word and its text: the node's latest answer where it has one that says more,
// else the state the engine keeps for its own payment.
function outcome(row) {
  const seen = paymentOutcome(row, outcomes.get(row.hash));
  return [seen.state, seen.text];
}

// One payment's state, its words and its block, from its row in api/state and the node's latest
// answer on it (`t`, from api/tx; may be absent). The engine's own record says what became of the
// payment: the node's answer speaks beside it only once the record has come as far, so every view
// of the payment (History, the Send view's tracking) says one state at a time.
export function paymentOutcome(row, t) {
  const said = (state, text, block) => ({ state, text, block });
  if (row.from_scan && row.outcome === "unknown") return said("unknown", "in block " + row.block + ", outcome unknown", row.block);
  if (row.from_scan) return row.ok ? said("included", "in block " + row.block, row.block) : said("reverted", "failed in block " + row.block, row.block);
  if (t && t.elsewhere) return said("elsewhere", t.elsewhere);
  const st = t && t.state ? t.state.state : "";
  const word = t && t.view && t.view.word ? t.view.word : "";
  // The row's sentence says what the engine's own record holds ("Sending …", "Sent …"): the node's
  // answer of a block speaks beside it only once the record has that block too.
  if (st === "included" && row.state === "included")
    return said(st, "included in block " + t.state.block + (word && word !== "included" ? " · " + word : ""), t.state.block);
  if (st === "reverted" && row.state === "reverted") return said(st, "failed in block " + t.state.block, t.state.block);
  if (row.state === "included") return said("included", "included in block " + row.block, row.block);
  if (row.state === "reverted") return said("reverted", "failed in block " + row.block, row.block);
  // Refused by the node: not sent, unless its bytes reach the network after all.
  if (row.state === "taken_back") return said("dropped", "the node refused it; the wallet keeps watching for it");
  // A payment another of this wallet's replaced names that one; only a turn taken from elsewhere,
  // and only once the chain made that final, reads as not sent.
  if (row.state === "dropped") return said("dropped", (t && (t.replaced_by || t.turn_taken)) || "not sent");
  // The node said another payment used its turn: most likely not sent, until the chain shows which
  // payment used it (the engine sends these words only until then, its turn passed meanwhile or not).
  if (row.turn_used) return said("submitted", row.turn_used);
  if (row.state === "passed") return said("submitted", (t && (t.replaced_by || t.turn_passed)) || "its turn has passed; the wallet keeps looking for it");
  // Refused at first, then seen waiting in the node's pool: it may still be mined.
  if (row.seen_waiting) return said("submitted", row.seen_waiting);
  if (row.state === "sending") return said("submitted", "on its way");
  if (t && t.replaced_by) return said("submitted", t.replaced_by);
  if (t && t.not_taken) return said("submitted", t.not_taken);
  if (t && t.unseen) return said("submitted", "not shown by the node yet; the wallet is sending it again");
  if (t && t.waits_for) return said("submitted", t.waits_for);
  // The verdict's word for an open payment is "sent", which the page keeps for one in a block.
  return said("submitted", "on its way, waiting for a block");
}

// The replacing payment's whole hash, to copy: its words shorten it.
function replacedBy(row) {
  const t = outcomes.get(row.hash);
  if (row.from_scan || !t || !t.replaced_by_hash) return null;
  // Labelled, since the row's own hash has a copy button beside it too.
  return el("span", { class: "muted" }, "Its replacement: ",
    copyButton(t.replaced_by_hash, "Copy the hash of the payment that replaced it", "The hash"));
}

let tracking = false;

// Each part is redrawn only when what it shows changed, so focus, an open "Details" and a press on
// a copy button survive the refreshes.
let shown = {};

function changed(name, value) {
  const key = JSON.stringify(value);
  if (shown[name] === key) return false;
  shown[name] = key;
  return true;
}

export function refreshWallet(app) {
  const s = app.state;
  const sym = s.network.symbol || "ORV";
  if (!parts.balance.firstChild) shown = {};
  if (changed("balance", [s.balance_known, s.balance_orv, sym, s.address, s.watch_only])) replace(parts.balance,
    el("p", { class: "amount" }, s.balance_known ? s.balance_orv : "—", " ", el("span", { class: "unit" }, sym)),
    el("p", { class: "mono muted", title: s.address || "" }, s.address_short || "", " ",
      s.address ? copyButton(s.address, "Copy the address", "The address") : null),
    s.watch_only ? el("p", { class: "hint" }, "Watch only: this wallet shows the address and cannot send.") : null,
    s.balance_known ? null : el("p", { class: "hint" }, "The balance is not known yet."));

  if (changed("backup", s.backed_up)) replace(parts.backup, !s.backed_up
    ? el("p", { class: "warn", role: "note" }, "Your recovery words are not backed up yet. Open Settings, show them, and write them down.")
    : null);

  const n = s.node;
  if (changed("node", [n, s.network])) replace(parts.node,
    fact("State", n.state === "ok" ? "following the chain" : details(nodeTrouble(n.error), ownWords(n.error))),
    // Block 0 is a block like any other once the node has answered.
    fact("Block", n.state === "ok" || n.block ? String(n.block) : "—"),
    fact("Network", networkLine(s)),
    fact("Node", n.endpoint),
    fact("What it sees", n.trust),
    n.scan ? fact("History", n.scan) : null);

  if (judgeOf(s) !== judgedBy) {
    judgedBy = judgeOf(s);
    outcomes.clear();
  }
  const rows = s.history;
  if (!changed("history", [rows, rows.map((r) => outcome(r)), rows.map((r) => (outcomes.get(r.hash) || {}).replaced_by_hash)])) {
    // nothing new
  } else if (rows.length === 0) {
    replace(parts.history, el("li", { class: "muted" }, "Nothing yet."));
  } else {
    replace(parts.history, rows.map((row) => el("li", { class: "row", "data-hash": row.hash },
      el("div", { class: "row-main" },
        row.sentences.map((t, i) => el("p", { class: i ? "more" : undefined }, t)),
        // A website's payment names the site that asked for it (its words as text only).
        row.site ? el("p", { class: "more site" }, "Asked by " + row.site) : null,
        // Refused by the node at first (or answered "nonce too low"), then in a block: it was paid.
        row.came_back ? el("p", { class: "more" }, "Sent after all: the node refused it at first, but it reached the network.") : null),
      el("div", { class: "row-side" },
        el("span", { class: "status", "data-state": outcome(row)[0] }, outcome(row)[1]),
        replacedBy(row),
        el("span", { class: "muted" }, when(row.sent_unix)),
        copyButton(row.hash, "Copy the transaction hash", "The hash")))));
  }
  // The sent rows' words come from the node, a few at a time, the longest unasked first; final
  // ones are not asked again.
  if (!tracking) {
    const now = Date.now();
    const open = rows
      .filter((r) => !r.from_scan && !isFinal(outcomes.get(r.hash)) && now - (asked.get(r.hash) || 0) >= restFor(r))
      .sort((a, b) => (asked.get(a.hash) || 0) - (asked.get(b.hash) || 0))
      .slice(0, 5);
    if (open.length) {
      tracking = true;
      Promise.all(open.map((r) => track(r.hash, judgedBy))).finally(() => { tracking = false; });
    }
  }
}
