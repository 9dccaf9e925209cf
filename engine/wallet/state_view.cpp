#include "engine/wallet/state_view.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/sentences.hpp"
#include "core/chain/u256.hpp"
#include "engine/wallet/confirm.hpp"
#include "engine/json_forms.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/state.hpp"
#include "engine/chain/ascii_text.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/chain/kept_heads.hpp"
#include "engine/chain/refused_standing.hpp"
#include "engine/chain/tx_tracking.hpp"
#include "engine/data/signed_bytes.hpp"
#include "engine/text_fill.hpp"
#include "engine/http/routes.hpp"
#include "engine/update/ssh_sig.hpp"
#include "engine/update/update_manifest.hpp"
#include "engine/update/update_status.hpp"

namespace orv::engine {

namespace {

namespace view_text {
constexpr std::string_view scan_started = "reading the chain for this address";
constexpr std::string_view scan_reading = "reading the chain: block {} of {} for this address";
constexpr std::string_view scan_done = "the chain read to block {} for this address";
constexpr std::string_view row_self = "Moved {} ORV to this address from itself";
constexpr std::string_view row_sealed = "Sealed block {}: the reward is credited by the chain's rule";
constexpr std::string_view row_received = "Received {} ORV from {}";
constexpr std::string_view row_sent = "Sent {} ORV to {}";
// A payment's review said what the user was about to do; its history row says what became of it,
// in the words of the scanned rows once it is in a block, and as on its way or not sent before.
constexpr std::string_view review_send = "You send ";
constexpr std::string_view row_outcome_unknown = "Whether it succeeded is not known: the node gave no receipt for it";
// Once the chain shows the payment in a block, its fee line says what it cost: the gas it used
// times the price it paid, in place of the highest fee it could have cost.
constexpr std::string_view row_fee_paid = "Fee paid: {} ORV";
// A payment whose record on disk was found damaged: followed by its hash, never sent again.
constexpr std::string_view row_damaged =
    "The wallet's record of this payment is damaged; it watches for it but will not send it again.";
// A scanned row's outcome, in the words the page uses for a payment's state.
constexpr std::string_view row_state_included = "included";
constexpr std::string_view row_state_reverted = "reverted";
constexpr std::string_view row_state_unknown = "unknown";
constexpr std::string_view trust_named = "the node you named sees your addresses; it cannot spend";
constexpr std::string_view trust_local =
    "a node on this machine serving this chain; it sees your addresses and cannot spend";
constexpr std::string_view trust_public =
    "the chain's public read-only endpoint: it sees your addresses and the requests of everyone who uses it; "
    "it cannot spend; sends are refused there until a write path opens";
constexpr std::string_view unknown_chain_prefix = "chain ";
constexpr std::string_view kind_watch_only = "watch_only";
constexpr std::string_view kind_none = "none";
// The note of a save that failed, shown on every screen: the file, the error, what the system
// refused and the data folder, so that the user finds what to move or free.
constexpr std::string_view save_in_the_way =
    "A record could not be saved in {}: {}. Something is in the way at {}: move or remove it, and the wallet "
    "saves the record again by itself (its data folder is {}). Keep the wallet open until this note goes.";
constexpr std::string_view save_refused =
    "A record could not be saved in {}: {}. The wallet could not write {}: close the program that has it open, "
    "or make it writable for you, and the wallet saves the record again by itself (its data folder is {}). "
    "Keep the wallet open until this note goes.";
// A followed payment of this wallet whose signed bytes their file lost, shown where a save failure
// is when none is: the file, what is wrong with it, the payment, how many more, the data folder.
constexpr std::string_view bytes_missing = "the file is missing";
constexpr std::string_view bytes_damaged = "the file does not hold the payment's signed bytes";
constexpr std::string_view bytes_lost_note =
    "The signed bytes of a payment are lost: {} ({}). The wallet cannot send the payment {} again if the node "
    "forgets it; it keeps following it. The file belongs in {}.";
constexpr std::string_view bytes_lost_more = " Other payments of this wallet in the same case: {}.";
// History scan files that did not read and were moved aside, shown where a save failure is when
// none is: each file, what is wrong with it and where it went, then what the scan did instead.
constexpr std::string_view scan_damaged = "The record of what the history scan found on the chain did not read.";
constexpr std::string_view scan_file_kept = " {} ({}) was kept as {}.";
constexpr std::string_view scan_file_stuck = " {} ({}) could not be kept aside: {}.";
constexpr std::string_view scan_from_previous = " The history goes on from its previous version, {}.";
constexpr std::string_view scan_from_zero = " The wallet reads the chain for this address again from block 0.";
constexpr std::string_view scan_from_block =
    " The wallet reads the chain for this address again from block {}: rows older than block {} may be missing from "
    "the history.";
constexpr std::string_view scan_folder = " The data folder is {}.";
// Data files that did not read at start and were moved aside, shown where a save failure is when
// none is: each file, what is wrong with it and where it went, then what the wallet read instead.
constexpr std::string_view file_kept = "{} did not read ({}) and was kept as {}. ";
constexpr std::string_view file_stuck = "{} did not read ({}) and could not be kept aside: {}. ";
constexpr std::string_view history_read_again =
    "The wallet read its payments from what else it keeps of them (history.prev.json, history.journal and the "
    "signed payments beside them): a payment read back from its signed bytes alone shows no website and its time is "
    "its file's. ";
constexpr std::string_view heads_read_again =
    "The wallet reads the recent blocks from the node again: a block replaced while it was closed may leave a row "
    "of the history until the scan reads it again. ";
constexpr std::string_view aside_folder = "The data folder is {}.";
// A file another program holds open, which is no damage.
constexpr std::string_view file_held = "{} is open in another program; the wallet reads it again at the next refresh";
constexpr std::string_view held_folder = ". The data folder is {}.";
}  // namespace view_text

constexpr std::size_t kMaxHistoryRows = 50;
constexpr std::uint64_t kDaySecs = 86400;
constexpr std::uint64_t kWeekSecs = 604800;
// The digits of a figure nobody confirms (a balance); amounts a person confirmed are whole.
constexpr unsigned kShownDigits = 6;

// A member of the cached signer status, when the status is an object holding it with that type.
const json::Value* status_member(const EngineState& state, std::string_view key) {
    const json::Value& s = state.cached_signer_status;
    if (!s.is_object()) return nullptr;
    auto it = s.find(key);
    return it == s.end() ? nullptr : &*it;
}

std::optional<bool> status_bool(const EngineState& state, std::string_view key) {
    const json::Value* v = status_member(state, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

std::optional<std::string> status_text(const EngineState& state, std::string_view key) {
    const json::Value* v = status_member(state, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string_view trust_sentence(EndpointKind kind) {
    switch (kind) {
        case EndpointKind::Named: return view_text::trust_named;
        case EndpointKind::Local: return view_text::trust_local;
        case EndpointKind::Public: return view_text::trust_public;
    }
    return view_text::trust_named;
}

std::string_view decided_by_name(NodeDecidedBy by) {
    switch (by) {
        case NodeDecidedBy::Option: return "option";
        case NodeDecidedBy::Environment: return "environment";
        case NodeDecidedBy::Setting: break;
    }
    return "setting";
}

std::string scan_text(const EngineState& state) {
    if (!state.history_scan) return {};
    const auto& to = state.history_scan->scanned_to;
    if (!to) return std::string(view_text::scan_started);
    const std::string s = std::to_string(*to);
    // Compared without adding, so a block number at the top of the range cannot wrap.
    if (*to < state.head_block && state.head_block - *to > 1)
        return fill(view_text::scan_reading, {s, std::to_string(state.head_block)});
    return fill(view_text::scan_done, {s});
}

json::Value node_json(const EngineState& state) {
    json::Value v = json::Value::object();
    const std::uint64_t now_day = unix_now();
    v["block"] = state.head_block;
    v["chain_id"] = state.node_chain_id;
    v["decided_by"] = decided_by_name(state.node_decided_by);
    v["deepest_reorg_24h"] = deepest_reorg(state.reorgs, now_day, kDaySecs);
    v["deepest_reorg_7d"] = deepest_reorg(state.reorgs, unix_now(), kWeekSecs);
    v["endpoint"] = state.endpoint_url;
    v["error"] = state.node_error;
    v["head_unix"] = state.head_unix;
    v["named"] = state.settings.rpc;
    // A reorganisation still being measured: its depth so far, and the height its walk back goes
    // on from (it and the kept blocks below are not compared with the chain yet).
    v["reorg_walk"] = state.reorg_walk ? json::Value{{"at_least", state.reorg_walk->depth}, {"to_compare", state.reorg_walk->from}}
                                       : json::Value(nullptr);
    v["scan"] = scan_text(state);
    v["source"] = endpoint_kind_name(state.endpoint_kind);
    v["state"] = state.node_ok ? "ok" : "lost";
    v["trust"] = trust_sentence(state.endpoint_kind);
    return v;
}

bool preset_pinned(const ChainPreset& chain) {
    if (!chain.genesis) return false;
    return !chain.name.starts_with(view_text::unknown_chain_prefix);
}

json::Value network_json(const EngineState& state) {
    const ChainPreset& c = state.chain;
    json::Value v = json::Value::object();
    if (c.authority) {
        json::Value a = json::Value::object();
        a["registry"] = to_checksum(c.authority->registry);
        a["registry_version"] = c.authority->registry_version;
        a["sortition"] = c.authority->sortition;
        v["authority"] = std::move(a);
        v["registry"] = to_checksum(c.authority->registry);
    } else {
        v["authority"] = nullptr;
        v["registry"] = nullptr;
    }
    v["chain_id"] = c.chain_id;
    v["genesis"] = state.genesis;
    v["genesis_pinned"] = c.genesis_pinned;
    v["name"] = c.name;
    v["pinned"] = preset_pinned(c);
    v["proposed"] = c.proposed;
    v["symbol"] = c.symbol;
    return v;
}

json::Value policy_json(const SettlementPolicy& policy) {
    json::Value bands = json::Value::array();
    for (const PolicyBand& b : policy.bands) {
        json::Value band = json::Value::object();
        band["blocks"] = b.blocks;
        band["note"] = b.note ? json::Value(*b.note) : json::Value(nullptr);
        band["up_to"] = b.up_to ? json::Value(to_quantity(b.up_to->bytes)) : json::Value(nullptr);
        band["work_minutes"] = b.work_minutes;
        bands.push_back(std::move(band));
    }
    json::Value v = json::Value::object();
    v["bands"] = std::move(bands);
    v["name"] = policy.name;
    v["source"] = policy.source;
    return v;
}

json::Value biometric_json(const BiometricState& b) {
    json::Value v = json::Value::object();
    v["available"] = b.available;
    v["enrolled"] = b.enrolled;
    v["idle_lock"] = b.idle_lock;
    v["idle_lock_min"] = b.idle_lock_min;
    v["kind"] = b.kind;
    v["last_at"] = b.last_at;
    v["last_op"] = b.last_op;
    v["last_result"] = b.last_result;
    v["message"] = b.message;
    v["needs_enrol"] = b.needs_enrol;
    return v;
}

json::Value bridge_json(const EngineState& state) {
    json::Value v = json::Value::object();
    // The sites whose connect waits in line for a place on the page, first to be shown first.
    v["connect_line"] = connect_line(*state.request_queue);
    v["listening"] = state.bridge_listening;
    v["on"] = state.settings.bridge_on;
    // What became of the website payments approved lately; all of the kept ones are at
    // api/bridge/outcomes.
    v["outcomes"] = encode_outcomes_json(payment_outcomes(state, mono_now()));
    // A payment card names the nonce the wallet gives it now, and says whether the balance covers it.
    renew_send_cards(state);
    const std::vector<PendingRequest> pending = pending_requests(*state.request_queue);
    v["pending"] = encode_pending_requests_json(pending, &state);
    // For the window host, which reads flat values: how many wait, and the newest one's id (ids
    // only grow, so a larger one is a new request).
    v["pending_count"] = pending.size();
    v["pending_newest"] = pending.empty() ? std::uint64_t{0} : pending.back().id;
    v["port"] = state.bridge_port;
    v["sites"] = encode_sites_json(state.sites);
    return v;
}

// A row of the merged history before it is built: its time, its place among the rows of that
// time, and where it stands in its own list.
struct ShownRow {
    std::uint64_t time = 0;
    std::size_t rank = 0;
    std::size_t index = 0;
    bool scanned = false;
    bool taken_back = false;  // one of the payments the node refused that the wallet keeps watching for
};

bool shown_before(const ShownRow& a, const ShownRow& b) { return a.time > b.time || (a.time == b.time && a.rank < b.rank); }

// Keeps the first rows of the merged order in a heap whose top is the last one kept.
void keep_if_shown(std::vector<ShownRow>& shown, ShownRow row) {
    if (shown.size() == kMaxHistoryRows) {
        if (!shown_before(row, shown.front())) return;
        std::pop_heap(shown.begin(), shown.end(), shown_before);
        shown.back() = row;
    } else {
        shown.push_back(row);
    }
    std::push_heap(shown.begin(), shown.end(), shown_before);
}

// The fee a payment paid, from the scan's row of its hash once that has its receipt; none before.
std::optional<U256> fee_paid(const EngineState& state, const std::vector<Entry>& entries, const Sent& s) {
    const std::vector<std::size_t>* same_hash = state.scan_match.entries_of(s.hash);
    if (same_hash == nullptr) return std::nullopt;
    for (const std::size_t e : *same_hash) {
        if (outcome_unknown(entries[e]) || entries[e].fee.empty()) continue;
        if (auto fee = parse_decimal(entries[e].fee)) return *fee;
    }
    return std::nullopt;
}

json::Value sent_row(const Sent& s, const std::optional<U256>& paid) {
    json::Value v = json::Value::object();
    v["from_scan"] = false;
    v["hash"] = s.hash;
    v["kind"] = "sent";
    v["sent_unix"] = s.sent_unix;
    json::Value sentences = json::Value::array();
    const PaymentStateRow& state = payment_state_row(s.state);
    // A record of an earlier version holds its amount cut short: the record's value says it whole.
    // The record keeps what the review said; the row says what the chain made of it.
    for (const std::string& line : restate_value(s.sentences, s.value)) {
        if (paid && is_fee_line(line))
            sentences.push_back(fill(view_text::row_fee_paid, {format_amount_exact(*paid)}));
        else
            sentences.push_back(line.starts_with(view_text::review_send)
                                    ? std::string(state.row_verb) + line.substr(view_text::review_send.size())
                                    : line);
    }
    if (s.bytes_lost) sentences.push_back(std::string(track_text::bytes_lost));
    if (s.damaged) sentences.push_back(std::string(view_text::row_damaged));
    v["sentences"] = std::move(sentences);
    // Where the engine's own follow of the payment has it: "sending", "open", "included",
    // "reverted", "passed" (its turn passed, not final) or "dropped" (for good), with its block once
    // in one.
    v["state"] = std::string(state.name);
    if (state.in_block) v["block"] = s.block;
    // The website that asked for it, as the record keeps it; none for the wallet's own payments.
    if (!s.site.empty()) v["site"] = s.site;
    // What became of a payment the node refused or answered "nonce too low", as its tracking and
    // its website outcome say it: sent after all once in a block; seen waiting in the node's pool;
    // the turn-used words until the chain shows which payment used its nonce.
    switch (refused_standing(s)) {
        case RefusedStanding::sent_after_all: v["came_back"] = true; break;
        case RefusedStanding::seen_waiting: v["seen_waiting"] = std::string(refused_text::seen_waiting); break;
        case RefusedStanding::turn_used: v["turn_used"] = s.turn_used; break;
        case RefusedStanding::none: break;
    }
    v["to"] = to_checksum(s.to);
    v["value_orv"] = format_amount_short(s.value, kShownDigits);
    return v;
}

std::string scanned_sentence(const Entry& e, const std::string& amount) {
    if (e.kind == entry_kind::self) return fill(view_text::row_self, {amount});
    if (e.kind == entry_kind::sealed) return fill(view_text::row_sealed, {std::to_string(e.block)});
    if (e.kind == entry_kind::received) return fill(view_text::row_received, {amount, display_address_text(e.from)});
    return fill(view_text::row_sent, {amount, display_address_text(e.to)});
}

json::Value scanned_row(const Entry& e) {
    const auto wei = parse_decimal(e.value);
    const U256 value = wei ? *wei : U256{};
    json::Value v = json::Value::object();
    v["block"] = e.block;
    v["from_scan"] = true;
    v["hash"] = e.hash;
    v["kind"] = e.kind;
    v["ok"] = e.ok;
    const bool unknown = outcome_unknown(e);
    v["outcome"] = unknown ? view_text::row_state_unknown : e.ok ? view_text::row_state_included : view_text::row_state_reverted;
    v["sent_unix"] = e.time;
    v["sentences"] = json::Value::array({scanned_sentence(e, format_amount_exact(value))});
    if (unknown) v["sentences"].push_back(view_text::row_outcome_unknown);
    v["to"] = e.to;
    v["value_orv"] = format_amount_short(value, kShownDigits);
    return v;
}

}  // namespace

std::string_view choose_phase(const EngineState& state) {
    if (state.watch) return phase_name::home;
    if (status_bool(state, "has_vault") != true) return phase_name::welcome;
    if (status_bool(state, "unlocked") == true) return phase_name::home;
    return phase_name::unlock;
}

bool wallet_is_open(const EngineState& state) {
    if (state.watch) return true;
    return status_bool(state, "unlocked").value_or(false);
}

std::string display_address_text(std::string_view text) {
    auto parsed = parse_address(text);
    if (!parsed) return std::string(text);
    return short_address(*parsed);
}

std::uint64_t deepest_reorg(const std::vector<ReorgRecord>& reorgs, std::uint64_t now, std::uint64_t window) {
    const std::uint64_t cutoff = now < window ? 0 : now - window;
    std::uint64_t deepest = 0;
    for (const ReorgRecord& r : reorgs)
        if (r.unix >= cutoff) deepest = std::max(deepest, r.depth);
    return deepest;
}

json::Value history_rows(const EngineState& state) {
    static const std::vector<Entry> no_entries;
    const std::optional<Address> wallet = wallet_address(state);
    // A scan of another address (the wallet before this one) shows nothing here.
    const bool scan_is_own = state.history_scan && wallet &&
                             same_ascii_folded(state.history_scan->address, to_checksum(*wallet));
    const std::vector<Entry>& entries = scan_is_own ? state.history_scan->entries : no_entries;
    const History& history = state.history;
    const std::size_t sent_count = history.size();
    // The merged list's order: newest first, also among the rows of one second (a busy wallet
    // records dozens in one). At one time the sent records come first, the last recorded first;
    // then the scanned entries in their list's order (greater block first), the last found of a
    // block first. `rank` is that order within a time.
    std::vector<ShownRow> shown;
    shown.reserve(kMaxHistoryRows + 1);
    const auto keep_record = [&](std::size_t i) { keep_if_shown(shown, {history[i].sent_unix, sent_count - i, i, false}); };
    // A data folder keeps the records of every wallet it held; only the wallet's own are shown,
    // found through the history's index so that a rebuild costs the rows shown, not the history.
    // A record written before senders were kept is its own when the scan of this address found
    // it sent from here. A scanned entry that one of the wallet's records stands for is not shown
    // again (the match is kept between rebuilds: only records added since are looked up).
    static const std::vector<bool> none_sent;
    const std::vector<bool>* sent_already = &none_sent;
    if (wallet) {
        if (*wallet != Address{})
            for (std::size_t i : history.newest_of(*wallet, kMaxHistoryRows)) keep_record(i);
        state.scan_match.update(entries, history, *wallet);
        for (std::size_t r : state.scan_match.found_records()) keep_record(r);
        sent_already = &state.scan_match.sent_already();
    }
    for (std::size_t run = 0; run < entries.size();) {
        std::size_t end = run + 1;
        while (end < entries.size() && entries[end].block == entries[run].block) ++end;
        for (std::size_t i = run; i < end; ++i)
            if (!(*sent_already)[i]) keep_if_shown(shown, {entries[i].time, sent_count + 1 + run + (end - 1 - i), i, true});
        run = end;
    }
    // The wallet's payments the node refused, while it watches for them: a row each, as not sent,
    // first among the rows of their time.
    std::vector<const Sent*> backs;
    if (wallet && *wallet != Address{}) {
        for (const auto& [hash, back] : state.taken_back) {
            if (back.from != *wallet) continue;
            keep_if_shown(shown, {back.sent_unix, 0, backs.size(), false, true});
            backs.push_back(&back);
        }
    }
    std::sort_heap(shown.begin(), shown.end(), shown_before);
    json::Value out = json::Value::array();
    for (const ShownRow& r : shown)
        out.push_back(r.taken_back ? sent_row(*backs[r.index], std::nullopt)
                      : r.scanned  ? scanned_row(entries[r.index])
                                   : sent_row(history[r.index], fee_paid(state, entries, history[r.index])));
    return out;
}

// The newest followed payment of the wallet in use whose signed bytes their file lost (what start-up
// found, as long as the payment is still followed without them), and how many there are.
std::pair<const LostBytes*, std::size_t> lost_bytes_of_wallet(const EngineState& state) {
    std::pair<const LostBytes*, std::size_t> out{nullptr, 0};
    const std::optional<Address> wallet = wallet_address(state);
    if (!wallet) return out;
    std::uint64_t newest = 0;
    for (const LostBytes& lost : state.lost_bytes) {
        const std::size_t i = state.history.find(lost.hash);
        if (i == History::npos) continue;
        const Sent& s = state.history[i];
        if (!s.bytes_lost || !payment_followed(s) || s.from != *wallet) continue;
        if (out.first == nullptr || s.sent_unix >= newest) {
            out.first = &lost;
            newest = s.sent_unix;
        }
        ++out.second;
    }
    return out;
}

// The words on history scan files moved aside in this run.
std::string scan_recovery_note(const ScanRecovery& recovery, const std::string& folder) {
    std::string note(view_text::scan_damaged);
    for (const ScanAside& a : recovery.aside) {
        note += a.kept.empty() ? fill(view_text::scan_file_stuck, {a.file, a.why, a.keep_error})
                               : fill(view_text::scan_file_kept, {a.file, a.why, path_to_utf8(a.kept.filename())});
    }
    if (recovery.from_previous) note += fill(view_text::scan_from_previous, {std::string(kScanPrevFile)});
    if (recovery.started_at) {
        const std::string block = std::to_string(*recovery.started_at);
        note += *recovery.started_at == 0 ? std::string(view_text::scan_from_zero)
                                          : fill(view_text::scan_from_block, {block, block});
    }
    return note + fill(view_text::scan_folder, {folder});
}

// The words on data files moved aside at start.
std::string data_aside_note(const std::vector<FileAside>& aside, const std::string& folder) {
    std::string note;
    bool history = false;
    bool heads = false;
    for (const FileAside& a : aside) {
        note += a.kept.empty() ? fill(view_text::file_stuck, {a.file, a.why, a.keep_error})
                               : fill(view_text::file_kept, {a.file, a.why, path_to_utf8(a.kept.filename())});
        (a.file == kKeptHeadsFile ? heads : history) = true;
    }
    if (history) note += view_text::history_read_again;
    if (heads) note += view_text::heads_read_again;
    return note + fill(view_text::aside_folder, {folder});
}

// What could not be saved: the newest save that failed and is kept to be written again (its
// error, file, path and note; null when every save of this run went through), else the history
// scan's or the recent heads' file whose last save failed, else a followed
// payment's signed-bytes file that start-up found lost, else the data files that did not read at
// start and were moved aside, else the history scan's files that did not read and were moved aside; and in `at_exit` what the last exit could not save and lost (null
// when it lost nothing). Null when none.
json::Value save_failure_json(const EngineState& state) {
    std::optional<SaveFailure> failure = state.files->failure();
    if (!failure && !state.scan_save_failures.empty()) failure = state.scan_save_failures.front();
    const auto [lost, lost_count] = failure ? std::pair<const LostBytes*, std::size_t>{} : lost_bytes_of_wallet(state);
    const ScanRecovery& scan = state.scan_recovery;
    json::Value at_exit = unsaved_json(state.unsaved_at_exit);
    const std::vector<FileAside>& aside = state.data_aside;
    const std::string_view held = state.files->journal_held() ? kHistoryJournal
                                  : state.scan_file_held       ? kScanFile
                                  : state.heads_file_held      ? kKeptHeadsFile
                                                               : "";
    if (!failure && !lost && aside.empty() && held.empty() && scan.aside.empty() && at_exit.is_null()) return nullptr;
    // Full paths: the user looks for them in a file manager, whatever folder the engine runs in.
    std::error_code ec;
    const auto full = [&](const std::filesystem::path& p) {
        const std::filesystem::path f = std::filesystem::absolute(p, ec);
        return path_to_utf8(ec ? p : f.lexically_normal());
    };
    const std::string folder = full(state.data_dir);
    if (lost) {
        const std::string file = std::string(kSignedBytesPrefix) + lost->hash;
        const std::string_view error = lost->missing ? view_text::bytes_missing : view_text::bytes_damaged;
        std::string note = fill(view_text::bytes_lost_note, {file, error, lost->hash, folder});
        if (lost_count > 1) note += fill(view_text::bytes_lost_more, {std::to_string(lost_count - 1)});
        return json::Value{{"at_exit", std::move(at_exit)}, {"error", std::string(error)}, {"file", file},
                           {"folder", folder}, {"note", note}, {"path", full(signed_bytes_path(state.data_dir, lost->hash))}};
    }
    if (!failure && !aside.empty()) {
        const FileAside& first = aside.front();
        const std::filesystem::path at = first.kept.empty() ? state.data_dir / path_from_utf8(first.file) : first.kept;
        return json::Value{{"at_exit", std::move(at_exit)}, {"error", first.why}, {"file", first.file},
                           {"folder", folder}, {"note", data_aside_note(aside, folder)}, {"path", full(at)}};
    }
    if (!failure && !held.empty()) {
        const std::string error = fill(view_text::file_held, {held});
        return json::Value{{"at_exit", std::move(at_exit)}, {"error", error}, {"file", std::string(held)},
                           {"folder", folder}, {"note", error + fill(view_text::held_folder, {folder})},
                           {"path", full(state.data_dir / held)}};
    }
    if (!failure && !scan.aside.empty()) {
        const ScanAside& first = scan.aside.front();
        const std::filesystem::path at = first.kept.empty() ? state.data_dir / path_from_utf8(first.file) : first.kept;
        return json::Value{{"at_exit", std::move(at_exit)}, {"error", first.why}, {"file", first.file},
                           {"folder", folder}, {"note", scan_recovery_note(scan, folder)}, {"path", full(at)}};
    }
    if (!failure)
        return json::Value{{"at_exit", std::move(at_exit)}, {"error", nullptr}, {"file", nullptr}, {"folder", folder},
                           {"note", nullptr}, {"path", nullptr}};
    const std::string refused = full(failure->refused);
    const std::string note = fill(failure->in_the_way ? view_text::save_in_the_way : view_text::save_refused,
                                  {failure->file, failure->error, refused, folder});
    return json::Value{{"at_exit", std::move(at_exit)}, {"error", failure->error}, {"file", failure->file},
                       {"folder", folder}, {"note", note}, {"path", refused}};
}

json::Value build_state_view(const EngineState& state) {
    const auto address = wallet_address(state);
    const bool watch_only = state.watch.has_value();
    json::Value v = json::Value::object();
    v["address"] = address ? json::Value(to_checksum(*address)) : json::Value(nullptr);
    v["address_short"] = address ? json::Value(short_address(*address)) : json::Value(nullptr);
    v["backed_up"] = watch_only || status_bool(state, "backed_up").value_or(false);
    v["balance_known"] = state.balance_known;
    v["balance_orv"] = state.balance_known ? format_amount_short(state.balance, kShownDigits) : std::string();
    v["balance_wei"] = state.balance_known ? json::Value(to_decimal(state.balance)) : json::Value(nullptr);
    v["biometric"] = biometric_json(state.biometric);
    v["biometric_enrol_pending"] = state.held_enrolment.has_value();
    v["biometric_what"] = unlock_method_name(state);
    v["bridge"] = bridge_json(state);
    v["history"] = history_rows(state);
    v["kind"] = watch_only ? std::string(view_text::kind_watch_only)
                           : status_text(state, "kind").value_or(std::string(view_text::kind_none));
    v["network"] = network_json(state);
    v["node"] = node_json(state);
    v["phase"] = choose_phase(state);
    v["policy"] = policy_json(state.policy);
    v["save_failure"] = save_failure_json(state);
    v["settings"] = encode_settings_json(state.settings);
    const auto pid = state.signer.pid();
    v["signer_pid"] = pid ? json::Value(static_cast<std::int32_t>(*pid)) : json::Value(nullptr);
    v["update"] = encode_update_status_json(state.update);
    // Why no update can be checked from this build at all, so that the page offers no check.
    v["update_unavailable"] =
        release_key_line().empty() ? json::Value(std::string(check_text::no_release_key)) : json::Value(nullptr);
    v["version"] = engine_version;
    v["watch_only"] = watch_only;
    return v;
}

RouteResult route_state(EngineState& state) { return build_state_view(state); }

}  // namespace orv::engine
