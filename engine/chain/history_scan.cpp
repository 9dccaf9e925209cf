// The history scan: whole blocks read a few at a time from 2000 below the head, the rows that
// touch the wallet's address kept newest first, and the position saved so a restart goes on
// where it stopped.
#include "engine/chain/history_scan.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

#include "core/chain/records.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "engine/chain/ascii_text.hpp"
#include "engine/chain/chain_reads.hpp"
#include "engine/chain/kept_heads.hpp"
#include "engine/json_forms.hpp"
#include "engine/state.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/data/forms.hpp"
#include "engine/text_fill.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

namespace {

using json::Value;

// The rows say what the address paid and received: only the user reads them.
constexpr mode_t kFileMode = 0600;

json::JResult<std::optional<std::uint64_t>> read_scanned_to(const json::Node& n) {
    return json::read_optional<std::uint64_t>(n, json::read_u64);
}

json::JResult<std::vector<Entry>> read_entries(const json::Node& n) {
    if (!n.is_array()) return json::jfail(json::invalid_type(n, "a sequence"));
    std::vector<Entry> out;
    out.reserve(n.items.size());
    for (const json::Node& item : n.items) {
        auto entry = decode_scan_entry_json(item);
        if (!entry) return json::jfail(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    return out;
}

// `start` last, so that the array form of a file without it reads as before.
const std::array<json::Field<Scan>, 5> kScanFields = {
    member_field("genesis", &Scan::genesis, json::read_string),
    member_field("address", &Scan::address, json::read_string),
    member_field("scanned_to", &Scan::scanned_to, read_scanned_to, json::Presence::Optional),
    member_field("entries", &Scan::entries, read_entries),
    member_field("start", &Scan::start, read_scanned_to, json::Presence::Default),
};

// What is wrong with a scan file, as the page and the log name it.
namespace file_text {
constexpr std::string_view too_large = "it is larger than 8 MiB";
constexpr std::string_view not_regular = "it is not a regular file";
constexpr std::string_view unreadable = "it cannot be read: {}";
constexpr std::string_view not_a_scan = "it does not hold a history scan";
constexpr std::string_view held_log = "engine: {} is open in another program; the wallet reads it again at the next refresh\n";
constexpr std::string_view too_large_to_save = "{} would be {} bytes, more than the {} the wallet reads back";
}  // namespace file_text

// One scan file as read: its scan, or why it does not read; neither when it is missing.
struct OneFile {
    std::optional<Scan> scan;
    std::string why;
    bool held = false;  // another program holds it open: nothing is known of it
};

OneFile read_one_file(const fs::path& p) {
    OneFile out;
    auto text = platform::read_regular_file(p, kMostScanFileBytes);
    if (!text) {
        using Kind = platform::FileReadError::Kind;
        switch (text.error().kind) {
            case Kind::missing: break;
            case Kind::too_large: out.why = file_text::too_large; break;
            case Kind::not_regular: out.why = file_text::not_regular; break;
            case Kind::failed:
                if (text.error().held) out.held = true;
                else out.why = fill(file_text::unreadable, {format_error(text.error().error)});
                break;
        }
        return out;
    }
    out.scan = decode_scan_file(*text);
    if (!out.scan) out.why = file_text::not_a_scan;
    return out;
}

// Letters and digits only, at most `most` of them: a part of a file name made of what a file
// said.
std::string name_part(std::string_view text, std::size_t most) {
    std::string out;
    for (const char c : text) {
        if (out.size() == most) break;
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) out.push_back(c);
    }
    return out.empty() ? std::string("unknown") : out;
}

// A scan of another chain or address, which the next saves replace: copied to a name of its own.
void keep_other_scan(const fs::path& data_dir, const Scan& scan) {
    std::string_view genesis = scan.genesis;
    if (genesis.size() >= 2 && genesis[0] == '0' && (genesis[1] == 'x' || genesis[1] == 'X')) genesis.remove_prefix(2);
    const std::string name = "history-scan." + name_part(scan.address, 42) + "." + name_part(genesis, 8) + ".json";
    if (auto copied = platform::replace_file(data_dir / path_from_utf8(name), encode_scan_file(scan), kFileMode); !copied) {
        std::fprintf(stderr, "engine: the history scan of another wallet or chain cannot be kept as %s (%s)\n",
                     name.c_str(), format_error(copied.error()).c_str());
    }
}

// The order of the list: greater block first, then greater time.
bool newer_first(const Entry& a, const Entry& b) {
    if (a.block != b.block) return a.block > b.block;
    return a.time > b.time;
}

// ---- reading the node's members: anything missing or malformed gives the default ----

const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::string string_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

U256 quantity_member(const Value& v, std::string_view key) {
    const Value* m = member(v, key);
    if (m == nullptr || !m->is_string()) return U256{};
    auto n = from_quantity(m->get<std::string>());
    return n ? *n : U256{};
}

// What the block says about every row it gives.
struct BlockFacts {
    std::uint64_t number = 0;
    std::string hash;
    std::uint64_t time = 0;
};

BlockFacts block_facts(const Value& block, std::uint64_t number) {
    BlockFacts f;
    f.number = number;
    f.hash = string_member(block, "hash");
    f.time = to_u64(quantity_member(block, "timestamp")).value_or(0);
    return f;
}

// The receipt's verdict and fee: a receipt without a status counts as success, and a fee that
// cannot be computed as 0.
void apply_receipt(const Value& receipt, Entry& entry) {
    // Read as a quantity, as tracking reads it: "0x01" is success too.
    const Value* status = member(receipt, "status");
    if (status == nullptr || !status->is_string()) {
        entry.ok = true;
    } else {
        const auto q = from_quantity(status->get_ref<const std::string&>());
        entry.ok = q && *q == from_u64(1);
    }
    const U256 gas = quantity_member(receipt, "gasUsed");
    const U256 price = quantity_member(receipt, "effectiveGasPrice");
    std::optional<U256> fee;
    if (to_u64(gas)) fee = checked_mul(price, gas);
    entry.fee = to_decimal(fee.value_or(U256{}));
}

// The row of one transaction that touches the address, or none. Its verdict and fee wait for
// its receipt, which is read only for such rows.
std::optional<Entry> transaction_row(const Value& tx, const BlockFacts& block, std::string_view address) {
    Entry e;
    e.from = ascii_lowercase(string_member(tx, "from"));
    e.to = ascii_lowercase(string_member(tx, "to"));
    const bool sent = e.from == address;
    const bool received = e.to == address;
    if (!sent && !received) return std::nullopt;
    e.hash = string_member(tx, "hash");
    e.kind = std::string(sent && received ? entry_kind::self : sent ? entry_kind::sent : entry_kind::received);
    e.block = block.number;
    e.block_hash = block.hash;
    e.value = to_decimal(quantity_member(tx, "value"));
    e.time = block.time;
    return e;
}

// The receipt's verdict and fee on a row; without a receipt both stay unknown (`outcome_unknown`),
// never a success. False when there was none.
bool take_receipt(const Value& receipt, Entry& entry) {
    if (receipt.is_null()) {
        entry.ok = false;
        entry.fee.clear();
        return false;
    }
    apply_receipt(receipt, entry);
    return true;
}

Entry sealed_entry(const BlockFacts& block, std::string_view address) {
    Entry e;
    e.hash = "sealed-" + std::to_string(block.number);
    e.kind = std::string(entry_kind::sealed);
    e.block = block.number;
    e.block_hash = block.hash;
    e.to = std::string(address);
    e.ok = true;
    e.time = block.time;
    return e;
}

// A block's rows in the order they are merged: its transactions (the first `waiting`, each
// waiting for its receipt), then its seal.
struct BlockRows {
    std::uint64_t number = 0;
    std::string hash;
    std::vector<Entry> rows;
    std::size_t waiting = 0;
};

BlockRows block_rows(const Value& block, std::uint64_t number, std::string_view address) {
    const BlockFacts facts = block_facts(block, number);
    BlockRows out{number, facts.hash, {}, 0};
    if (const Value* txs = member(block, "transactions"); txs != nullptr && txs->is_array()) {
        for (const Value& tx : *txs) {
            if (auto e = transaction_row(tx, facts, address)) out.rows.push_back(std::move(*e));
        }
    }
    out.waiting = out.rows.size();
    if (same_ascii_folded(string_member(block, "miner"), address)) out.rows.push_back(sealed_entry(facts, address));
    return out;
}

bool scan_matches(const Scan& scan, std::string_view genesis, std::string_view address) {
    return same_ascii_folded(scan.genesis, genesis) && scan.address == address;
}

// Where a scan starts again when damaged files gave none for the wallet: the whole of a young
// chain; else below every block the wallet's own payments are in on this chain, and at least
// `scan_start_depth` below the head.
std::uint64_t start_after_damage(const EngineState& state) {
    const std::uint64_t head = state.head_block;
    if (head < scan_whole_chain_below) return 0;
    std::uint64_t start = head - scan_start_depth;
    const std::optional<Address> wallet = followed_address(state);
    if (!wallet) return start;
    for (const auto& [nonce, i] : state.history.in_block_of(*wallet)) {
        const Sent& s = state.history[i];
        if (!s.genesis.empty() && !same_ascii_folded(s.genesis, state.genesis)) continue;
        start = std::min(start, s.block);
    }
    return start;
}

// The held scan when it is for this chain and address; else the file's when it is, as read for
// them; else a new one. None when the file was not read for them (the next step reads it).
Scan* current_scan(EngineState& state, std::string_view address, const std::optional<ScanFileRead>& file) {
    if (state.history_scan && scan_matches(*state.history_scan, state.genesis, address)) return &*state.history_scan;
    if (!file || file->need.genesis != state.genesis || file->need.address != address) return nullptr;
    ScanRecovery& recovery = state.scan_recovery;
    if (file->scan && scan_matches(*file->scan, state.genesis, address)) {
        state.history_scan = file->scan;
        if (recovery.pending) recovery.from_previous = file->from_previous;
    } else {
        state.history_scan = Scan{state.genesis, std::string(address), std::nullopt, {}};
        if (recovery.pending) {
            state.history_scan->start = start_after_damage(state);
            recovery.started_at = state.history_scan->start;
        }
    }
    recovery.pending = false;
    return &*state.history_scan;
}

// The address the scan reads for, lower-case; none without a node read or a wallet.
std::optional<std::string> scan_address(const EngineState& state) {
    if (!state.node_ok || state.genesis.empty()) return std::nullopt;
    const std::optional<Address> wallet = followed_address(state);
    if (!wallet) return std::nullopt;
    return ascii_lowercase(to_checksum(*wallet));
}

std::string position_text(const std::optional<std::uint64_t>& scanned_to) {
    return scanned_to ? "Some(" + std::to_string(*scanned_to) + ")" : std::string("None");
}

// The wait of a pass that found the block without every receipt of its rows.
ReceiptWait one_more_pass(const std::optional<ReceiptWait>& wait, const BlockRows& block) {
    const bool again = wait && wait->block == block.number && wait->block_hash == block.hash;
    return ReceiptWait{block.number, block.hash, again ? wait->passes + 1 : 1};
}

// The step ends without saving; the next one reads again from the block after `scanned_to`.
void log_stop(const Scan& scan, const CoreError& error) {
    std::fputs(fill(kScanStopped, {position_text(scan.scanned_to), format_error(error)}).c_str(), stderr);
}

}  // namespace

std::string encode_scan_file(const Scan& scan) {
    json::Ordered o = json::Ordered::object();
    o["genesis"] = scan.genesis;
    o["address"] = scan.address;
    o["scanned_to"] = scan.scanned_to ? json::Ordered(*scan.scanned_to) : json::Ordered(nullptr);
    json::Ordered entries = json::Ordered::array();
    for (const Entry& e : scan.entries) entries.push_back(encode_scan_entry_json(e));
    o["entries"] = std::move(entries);
    // Only while it means something; an earlier build passes over it.
    if (scan.start) o["start"] = *scan.start;
    return json::write_compact(o);
}

std::optional<Scan> decode_scan_file(std::string_view text) {
    if (!is_valid_utf8(text)) return std::nullopt;
    auto node = json::parse_node(text);
    if (!node) return std::nullopt;
    Scan scan;
    if (!json::read_record<Scan>(*node, "Scan", kScanFields, scan)) return std::nullopt;
    return scan;
}

std::optional<Scan> read_scan_file(const fs::path& data_dir) { return read_one_file(data_dir / kScanFile).scan; }

ScanFiles read_scan_files(const fs::path& data_dir) {
    ScanFiles out;
    for (const std::string_view name : {kScanFile, kScanPrevFile}) {
        const fs::path p = data_dir / name;
        OneFile file = read_one_file(p);
        // Held open by another program: neither it nor its previous version is judged now.
        if (file.held) {
            out.held = true;
            return out;
        }
        if (file.scan) {
            out.scan = std::move(file.scan);
            out.from_previous = name == kScanPrevFile && !out.aside.empty();
            return out;
        }
        // A file missing is no damage: a save stopped between its renames leaves only the previous one.
        if (!file.why.empty()) out.aside.push_back(forms::set_aside(p, std::move(file.why)));
    }
    return out;
}

Status save_scan_file(const fs::path& data_dir, const Scan& scan) { return save_scan_text(data_dir, encode_scan_file(scan)); }

void merge_scan_entry(std::vector<Entry>& entries, Entry entry) {
    std::erase_if(entries, [&](const Entry& e) { return same_ascii_folded(e.hash, entry.hash); });
    // In a list already newest first, the place after the rows of the same block and time is where
    // a stable sort would leave an appended row; a list read from elsewhere is sorted first.
    if (!std::is_sorted(entries.begin(), entries.end(), newer_first)) sort_scan_entries(entries);
    entries.insert(std::upper_bound(entries.begin(), entries.end(), entry, newer_first), std::move(entry));
    if (entries.size() > scan_max_entries) entries.resize(scan_max_entries);
}

std::optional<std::string> rewind_history_scan(EngineState& state, std::string_view genesis,
                                               std::uint64_t first_changed) {
    if (!state.history_scan || !same_ascii_folded(state.history_scan->genesis, genesis)) return std::nullopt;
    Scan& scan = *state.history_scan;
    const std::size_t dropped =
        std::erase_if(scan.entries, [&](const Entry& e) { return e.block >= first_changed; });
    const bool moved = scan.scanned_to && *scan.scanned_to >= first_changed;
    if (scan.receipt_wait && scan.receipt_wait->block >= first_changed) scan.receipt_wait.reset();
    if (moved) {
        scan.scanned_to = first_changed == 0 ? std::nullopt : std::optional<std::uint64_t>(first_changed - 1);
    }
    // Saved at once, so that a restart before the next step does not bring the replaced rows back.
    if (dropped > 0 || moved) return encode_scan_file(scan);
    return std::nullopt;
}

bool drop_replaced_rows(EngineState& state) {
    if (!state.history_scan || !same_ascii_folded(state.history_scan->genesis, state.genesis)) return false;
    const std::deque<RecentHead>& heads = state.recent_heads;
    std::optional<std::uint64_t> lowest;
    for (const Entry& e : state.history_scan->entries) {
        if (e.block_hash.empty() || (lowest && e.block >= *lowest)) continue;
        const auto kept = std::lower_bound(heads.begin(), heads.end(), e.block,
                                           [](const RecentHead& h, std::uint64_t n) { return h.number < n; });
        if (kept == heads.end() || kept->number != e.block || kept->hash.empty()) continue;
        if (!same_ascii_folded(kept->hash, e.block_hash)) lowest = e.block;
    }
    return lowest && rewind_history_scan(state, state.genesis, *lowest).has_value();
}

std::optional<ScanFileNeed> scan_file_needed(const EngineState& state) {
    const std::optional<std::string> address = scan_address(state);
    if (!address) return std::nullopt;
    if (state.history_scan && scan_matches(*state.history_scan, state.genesis, *address)) return std::nullopt;
    return ScanFileNeed{state.genesis, *address};
}

ScanFileRead read_scan_for(const fs::path& data_dir, ScanFileNeed need) {
    ScanFiles files = read_scan_files(data_dir);
    if (files.scan && !scan_matches(*files.scan, need.genesis, need.address)) keep_other_scan(data_dir, *files.scan);
    return ScanFileRead{std::move(need), std::move(files.scan), files.from_previous, std::move(files.aside), files.held};
}

std::optional<ScanStep> plan_scan_step(EngineState& state, const std::optional<ScanFileRead>& file) {
    // What the reading moved aside is told whatever comes of the step: the files are gone from
    // their place, and the next scan that starts anew makes up for them.
    if (file && !file->aside.empty()) {
        ScanRecovery& recovery = state.scan_recovery;
        recovery.aside.insert(recovery.aside.end(), file->aside.begin(), file->aside.end());
        recovery.pending = true;
        recovery.from_previous = false;
        recovery.started_at.reset();
    }
    // A file another program holds open is read again at the next step; meanwhile the scan
    // neither starts afresh nor saves.
    if (file) {
        if (file->held && !state.scan_file_held) std::fputs(fill(file_text::held_log, {std::string(kScanFile)}).c_str(), stderr);
        state.scan_file_held = file->held;
        if (file->held) return std::nullopt;
    }
    const std::optional<std::string> wallet = scan_address(state);
    if (!wallet) return std::nullopt;
    const std::string& address = *wallet;
    const Scan* held = current_scan(state, address, file);
    if (held == nullptr) return std::nullopt;
    const Scan& scan = *held;

    const std::uint64_t head = state.head_block;
    std::uint64_t from = 0;
    if (scan.scanned_to) {
        if (*scan.scanned_to >= head) return std::nullopt;
        from = *scan.scanned_to + 1;
    } else if (scan.start) {
        if (*scan.start > head) return std::nullopt;
        from = *scan.start;
    } else {
        from = head < scan_start_depth ? 0 : head - scan_start_depth;
    }
    const std::uint64_t to = head - from < scan_step_blocks - 1 ? head : from + (scan_step_blocks - 1);
    return ScanStep{state.endpoint_url, state.genesis, address, scan.scanned_to, from, to, scan.receipt_wait};
}

ScanRead read_scan_step(const ScanStep& step) {
    ScanRead read;
    auto client = rpc::new_rpc_client(step.node_url);
    // The window's blocks together, taken in order: one the node does not have yet ends the
    // window, a failure ends the step there.
    std::vector<rpc::Call> calls;
    for (std::uint64_t n = step.from; n <= step.to; ++n) calls.push_back(block_value_call(n));
    std::vector<Result<Value>> blocks = rpc::rpc_batch(client, calls);
    rpc::answers_for(calls, blocks);  // a block of another number fails the step there
    std::vector<BlockRows> found;
    std::optional<CoreError> block_stop;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        if (!blocks[i]) {
            block_stop = std::move(blocks[i].error());
            break;
        }
        if (blocks[i]->is_null()) break;
        found.push_back(block_rows(*blocks[i], step.from + i, step.address));
    }

    // Then the receipts of their rows together, in the same order, each block asked again beside
    // its rows' receipts: a load balancer sends a batch whole to one backend, so the receipts come
    // from a node that shows that block, and one missing is that node's word, not a replica's
    // that is behind. A failure ends the step at the block whose answer it was, so the blocks
    // before it still count; so does a block the second read does not show as the first did, and
    // a missing receipt, each to be read again at the next step (a missing receipt only until its
    // block's last pass: its row then goes in with its outcome unknown).
    calls.clear();
    for (const BlockRows& b : found) {
        if (b.waiting == 0) continue;
        calls.push_back(block_hashes_call(b.number));
        for (std::size_t j = 0; j < b.waiting; ++j) calls.push_back(receipt_value_call(b.rows[j].hash));
    }
    std::vector<Result<Value>> answers = rpc::rpc_batch(client, calls);
    rpc::answers_for(calls, answers);  // so does a receipt of another transaction
    std::size_t next = 0;
    // The next answer, or none after storing the failure that ends the step; a shorter list than
    // asked ends with its failure.
    const auto take_answer = [&]() -> const Value* {
        if (next < answers.size() && answers[next]) return &*answers[next++];
        read.stop = next < answers.size() ? std::move(answers[next].error())
                                           : rpc::rpc_error(calls[next].method, rpc::text::no_result);
        return nullptr;
    };
    for (BlockRows& b : found) {
        if (b.waiting > 0) {
            const Value* again = take_answer();
            if (again == nullptr) return read;
            if (again->is_null() || string_member(*again, "hash") != b.hash) return read;
            std::size_t missing = 0;
            for (std::size_t j = 0; j < b.waiting; ++j) {
                const Value* receipt = take_answer();
                if (receipt == nullptr) return read;
                if (!take_receipt(*receipt, b.rows[j])) ++missing;
            }
            if (missing > 0) {
                ReceiptWait wait = one_more_pass(step.receipt_wait, b);
                if (wait.passes < scan_receipt_passes) {
                    read.waiting = std::move(wait);
                    return read;
                }
            }
        }
        read.blocks.push_back({b.number, std::move(b.rows)});
    }
    read.stop = std::move(block_stop);
    return read;
}

std::optional<std::string> fold_scan_step(EngineState& state, const ScanStep& step, ScanRead read) {
    // Another node, another chain or another wallet since the step began: what it read is not theirs.
    if (state.endpoint_url != step.node_url || state.genesis != step.genesis || !state.history_scan ||
        !scan_matches(*state.history_scan, step.genesis, step.address) || state.history_scan->scanned_to != step.base)
        return std::nullopt;
    Scan& scan = *state.history_scan;
    for (auto& [number, rows] : read.blocks) {
        for (Entry& e : rows) merge_scan_entry(scan.entries, std::move(e));
        scan.scanned_to = number;
    }
    // A start not reached yet is saved even by a step that failed: a restart begins there too.
    const bool start_unsaved = scan.start && !scan.scanned_to;
    if (scan.scanned_to) scan.start.reset();
    if (read.waiting) scan.receipt_wait = std::move(read.waiting);
    if (scan.receipt_wait && scan.scanned_to && *scan.scanned_to >= scan.receipt_wait->block) scan.receipt_wait.reset();
    // A block read from another chain than the kept heads' is not taken: it is read again.
    const bool swept = drop_replaced_rows(state);
    if (read.stop) {
        log_stop(scan, *read.stop);
        if (!swept && !start_unsaved) return std::nullopt;
    }
    return encode_scan_file(scan);
}

Status save_scan_text(const fs::path& data_dir, const std::string& text) {
    if (text.size() > kMostScanFileBytes) {
        return fail(CoreError::refused(fill(file_text::too_large_to_save, {std::string(kScanFile), std::to_string(text.size()),
                                                                           std::to_string(kMostScanFileBytes)})));
    }
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec) return fail(CoreError::os_error(ec.value()));
    const fs::path p = data_dir / kScanFile;
    const fs::path temp = platform::replace_temp_path(p);
    if (auto written = platform::write_new_synced(temp, text, kFileMode); !written) {
        fs::remove(temp, ec);
        return written;
    }
    // The file becomes the previous version, then the new text takes its place: a stop between
    // the two leaves the previous version alone, which the reader takes.
    if (fs::is_regular_file(fs::symlink_status(p, ec))) (void)platform::rename_durably(p, data_dir / kScanPrevFile);
    Status placed = platform::rename_durably(temp, p);
    if (!placed) fs::remove(temp, ec);
    return placed;
}

void scan_history(SharedState& shared) {
    std::optional<ScanStep> step;
    std::optional<ScanFileNeed> need;
    fs::path data_dir;
    {
        auto state = shared.lock();
        if (!state) return;
        data_dir = (*state)->data_dir;
        need = scan_file_needed(**state);
        if (!need) step = plan_scan_step(**state);
    }
    // The scan of another chain or wallet than the one held is read from its file without the lock.
    if (need) {
        const ScanFileRead file = read_scan_for(data_dir, std::move(*need));
        if (auto state = shared.lock()) step = plan_scan_step(**state, file);
    }
    if (!step) return;
    ScanRead read = read_scan_step(*step);
    std::optional<ScanTexts> texts;
    if (auto state = shared.lock()) {
        if (auto text = fold_scan_step(**state, *step, std::move(read)))
            texts = stage_scan_texts(**state, std::move(*text));
    }
    // Only the refresher writes these files, so the texts reach them in order.
    if (texts) save_scan_texts(shared, data_dir, *texts);
}

}  // namespace orv::engine
