#include "engine/data_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/chain/chain.hpp"
#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/records.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "engine/mono_clock.hpp"
#include "engine/text_fill.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_read.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

using json::Field;
using json::jfail;
using json::JResult;
using json::Node;
using json::Ordered;
using json::Presence;

namespace {

// The files hold the user's history and sites: only the user reads them.
constexpr mode_t kFileMode = 0600;
// A signed-bytes file: "0x" and two hex digits a byte.
constexpr std::uint64_t kMostSignedFileBytes = 2 + 2 * std::uint64_t{kMostSignedTxBytes};
// The last pass's tries end this long before its deadline, so that what is still kept is named in
// the data folder before it; between rounds a short breath.
constexpr std::chrono::milliseconds kNamingRoom{600};
constexpr std::chrono::milliseconds kKeptRoundPause{250};

Status put_staged(const StagedFile& s, std::string_view text);

JResult<std::vector<json::Value>> read_tokens(const Node& n) {
    if (!n.is_array()) return jfail(json::invalid_type(n, "a sequence"));
    std::vector<json::Value> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) out.push_back(json::to_value(item));
    return out;
}

const std::array<Field<Settings>, 8> kSettingsFields = {
    member_field("rpc", &Settings::rpc, json::read_string),
    member_field("rpc_named", &Settings::rpc_named, json::read_bool, Presence::Default),
    member_field("idle_lock_min", &Settings::idle_lock_min, json::read_u64),
    member_field("ask_on_open", &Settings::ask_on_open, json::read_bool, Presence::Default),
    member_field("auto_update", &Settings::auto_update, json::read_bool, Presence::Default),
    member_field("theme", &Settings::theme, json::read_string),
    member_field("bridge_on", &Settings::bridge_on, json::read_bool, Presence::Default),
    member_field("tokens", &Settings::tokens, read_tokens, Presence::Default),
};

const std::array<Field<WatchFile>, 3> kWatchFields = {
    member_field("watch_only", &WatchFile::watch_only, json::read_bool),
    member_field("address", &WatchFile::address, read_address_value),
    member_field("created_unix", &WatchFile::created_unix, json::read_u64),
};

constexpr std::array<std::string_view, 5> kPaymentStates = {"sending", "open", "included", "reverted", "dropped"};

JResult<PaymentState> read_payment_state(const Node& n) {
    if (!n.is_string()) return jfail(json::invalid_type(n, "a string"));
    for (std::size_t i = 0; i < kPaymentStates.size(); ++i)
        if (n.str == kPaymentStates[i]) return static_cast<PaymentState>(i);
    return jfail(json::invalid_value(n, "a payment state"));
}

const std::array<Field<Sent>, 15> kSentFields = {
    member_field("hash", &Sent::hash, json::read_string),
    member_field("to", &Sent::to, read_address_value),
    member_field("value", &Sent::value, read_u256),
    member_field("sent_unix", &Sent::sent_unix, json::read_u64),
    member_field("sentences", &Sent::sentences, json::read_string_list),
    member_field("chain_id", &Sent::chain_id, json::read_u64, Presence::Default),
    member_field("genesis", &Sent::genesis, json::read_string, Presence::Default),
    member_field("from", &Sent::from, read_address_value, Presence::Default),
    member_field("nonce", &Sent::nonce, json::read_u64, Presence::Default),
    member_field("state", &Sent::state, read_payment_state, Presence::Default),
    member_field("block", &Sent::block, json::read_u64, Presence::Default),
    member_field("raw", &Sent::raw, json::read_string, Presence::Default),
    member_field("block_hash", &Sent::block_hash, json::read_string, Presence::Default),
    member_field("revision", &Sent::revision, json::read_u64, Presence::Default),
    member_field("taken_back", &Sent::taken_back, json::read_bool, Presence::Default),
};

const std::array<Field<Site>, 3> kSiteFields = {
    member_field("origin", &Site::origin, json::read_string),
    member_field("connected_unix", &Site::connected_unix, json::read_u64),
    member_field("last_seen_unix", &Site::last_seen_unix, json::read_u64),
};

template <class R, std::size_t N>
JResult<R> read_one(const Node& n, std::string_view name, const std::array<Field<R>, N>& fields, R out) {
    if (auto r = json::read_record<R>(n, name, fields, out); !r) return jfail(std::move(r.error()));
    return out;
}

// One bad element drops the whole list.
template <class R, std::size_t N>
JResult<std::vector<R>> read_list(const Node& n, std::string_view name, const std::array<Field<R>, N>& fields) {
    if (!n.is_array()) return jfail(json::invalid_type(n, "a sequence"));
    std::vector<R> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        auto r = read_one(item, name, fields, R{});
        if (!r) return jfail(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

// The bound of a file by its name: the history and its journal grow with the payments.
std::uint64_t file_bound(std::string_view name) {
    return name == kHistoryFile || name == kHistoryJournal ? kMostHistoryBytes : kMostFileBytes;
}

// The whole file; none with `missing` set when there is no file, none alone when it cannot be
// read. Only a regular file within its bound reads: opening it never waits (a FIFO would wait for
// a writer forever) and it is read no further than the bound (a link to /dev/zero never ends).
std::optional<std::string> read_whole(const fs::path& p, bool& missing,
                                      std::uint64_t bound = 0) {
    if (bound == 0) bound = file_bound(path_to_utf8(p.filename()));
    auto text = platform::read_regular_file(p, bound);
    missing = !text && text.error().kind == platform::FileReadError::Kind::missing;
    if (!text) return std::nullopt;
    return std::move(*text);
}

fs::path unreadable_path(const fs::path& p) {
    const std::string base = path_to_utf8(p.filename()) + ".unreadable-" + std::to_string(unix_now());
    fs::path candidate = p.parent_path() / path_from_utf8(base);
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = p.parent_path() / path_from_utf8(base + "-" + std::to_string(n));
    return candidate;
}

// The next save would overwrite the file, and with it the user's history, sites or node choice:
// it is kept under another name first.
void keep_aside(const fs::path& p) {
    const fs::path aside = unreadable_path(p);
    const std::string name = path_to_utf8(p.filename());
    if (auto moved = platform::rename_durably(p, aside)) {
        std::fprintf(stderr, "engine: %s does not read; kept as %s, the defaults are used\n", name.c_str(),
                     path_to_utf8(aside.filename()).c_str());
    } else {
        const std::string why = format_error(moved.error());
        std::fprintf(stderr, "engine: %s does not read and cannot be kept aside (%s); the defaults are used\n",
                     name.c_str(), why.c_str());
    }
}

// `unreadable`, when given, is set when the file was there but did not read (and was kept aside).
template <class T, class Reader>
std::optional<T> read_document(const fs::path& data_dir, std::string_view name, Reader reader,
                               bool* unreadable = nullptr) {
    const fs::path p = data_dir / name;
    bool missing = false;
    std::optional<std::string> text = read_whole(p, missing);
    if (missing) return std::nullopt;
    if (text && is_valid_utf8(*text)) {
        if (auto node = json::parse_node(*text)) {
            if (auto r = reader(*node)) return std::move(*r);
        }
    }
    keep_aside(p);
    if (unreadable) *unreadable = true;
    return std::nullopt;
}

// The journal's records that read, in order, each once. A journal that cannot be read at all is
// kept aside, so that it is never emptied unread.
std::vector<Sent> read_journal(const fs::path& data_dir) {
    const fs::path p = data_dir / kHistoryJournal;
    bool missing = false;
    std::optional<std::string> text = read_whole(p, missing);
    if (missing) return {};
    if (!text) {
        keep_aside(p);
        return {};
    }
    std::vector<Sent> records;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty() || !is_valid_utf8(line)) continue;
        auto node = json::parse_node(line);
        if (!node) continue;
        auto sent = read_one(*node, "Sent", kSentFields, Sent{});
        if (!sent) continue;
        // A line whose sync failed is appended again when the save is tried again: the same
        // record twice is one payment; but after a take-back of its hash, the same bytes were sent
        // anew.
        bool again = false;
        for (auto r = records.rbegin(); r != records.rend() && !again; ++r) {
            if (r->hash == sent->hash && r->taken_back && !sent->taken_back) break;
            again = *r == *sent;
        }
        if (!again) records.push_back(std::move(*sent));
    }
    return records;
}

// Only a transaction hash names a file: a record's hash is read from disk.
bool hash_names_file(std::string_view hash) {
    if (hash.size() != 66 || !hash.starts_with("0x")) return false;
    return std::all_of(hash.begin() + 2, hash.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path signed_bytes_path(const fs::path& data_dir, std::string_view hash) {
    return data_dir / (std::string(kSignedBytesPrefix) + std::string(hash));
}

// The hashes whose signed-bytes files are in the folder.
std::unordered_set<std::string> signed_bytes_files(const fs::path& data_dir) {
    std::unordered_set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        if (name.starts_with(kSignedBytesPrefix)) out.insert(name.substr(kSignedBytesPrefix.size()));
    }
    return out;
}

// The bytes kept for a payment, when they are there and hash to it.
std::string read_signed_bytes(const fs::path& data_dir, const std::string& hash) {
    if (!hash_names_file(hash)) return {};
    bool missing = false;
    const std::optional<std::string> text = read_whole(signed_bytes_path(data_dir, hash), missing, kMostSignedFileBytes);
    if (!text) return {};
    const auto bytes = hex_decode(*text);
    if (!bytes || bytes->empty() || hex_encode(keccak256(*bytes)) != hash) return {};
    return *text;
}

namespace bound_text {
constexpr std::string_view too_large = "{} would be {} bytes, more than the {} the wallet reads back";
constexpr std::string_view journal_full = "{} would grow past the {} bytes the wallet reads back";
constexpr std::string_view turn_late = "another write of the file was still under way";
}  // namespace bound_text

// Replaces a file with the text, unless the text is more than the reader takes.
Status replace_bounded(const fs::path& p, std::string_view text) {
    const std::string name = path_to_utf8(p.filename());
    if (text.size() > file_bound(name))
        return fail(CoreError::refused(fill(bound_text::too_large,
                                            {name, std::to_string(text.size()), std::to_string(file_bound(name))})));
    return platform::replace_file(p, text, kFileMode);
}

Status save_document(const fs::path& data_dir, std::string_view name, const Ordered& doc) {
    return replace_bounded(data_dir / name, json::write_pretty(doc));
}

Ordered settings_doc(const Settings& s) {
    Ordered o = Ordered::object();
    o["rpc"] = s.rpc;
    o["rpc_named"] = s.rpc_named;
    o["idle_lock_min"] = s.idle_lock_min;
    o["ask_on_open"] = s.ask_on_open;
    o["auto_update"] = s.auto_update;
    o["theme"] = s.theme;
    o["bridge_on"] = s.bridge_on;
    Ordered tokens = Ordered::array();
    // Converted from sorted maps, so their members come out in ascending key order.
    for (const json::Value& t : s.tokens) tokens.push_back(Ordered(t));
    o["tokens"] = std::move(tokens);
    return o;
}

Ordered watch_doc(const WatchFile& w) {
    Ordered o = Ordered::object();
    o["watch_only"] = w.watch_only;
    o["address"] = to_checksum(w.address);
    o["created_unix"] = w.created_unix;
    return o;
}

// A record as history.json holds it: its signed bytes are a file of their own.
Ordered sent_doc(const Sent& s) {
    Ordered o = Ordered::object();
    o["hash"] = s.hash;
    o["to"] = to_checksum(s.to);
    o["value"] = to_quantity(s.value.bytes);
    o["sent_unix"] = s.sent_unix;
    Ordered sentences = Ordered::array();
    for (const std::string& line : s.sentences) sentences.push_back(line);
    o["sentences"] = std::move(sentences);
    // Left out when unknown, so that a record without them reads as it always did.
    if (s.chain_id != 0) o["chain_id"] = s.chain_id;
    if (!s.genesis.empty()) o["genesis"] = s.genesis;
    if (s.from != Address{}) {
        o["from"] = to_checksum(s.from);
        o["nonce"] = s.nonce;
    }
    // An open payment is what a record without a state reads as.
    if (s.state != PaymentState::open) o["state"] = payment_state_name(s.state);
    if (s.state == PaymentState::included || s.state == PaymentState::reverted ||
        (s.state == PaymentState::dropped && s.block != 0))
        o["block"] = s.block;
    if (!s.block_hash.empty()) o["block_hash"] = s.block_hash;
    if (s.revision != 0) o["revision"] = s.revision;
    if (s.taken_back) o["taken_back"] = true;
    return o;
}

// history.json's pretty text, one record at a time, so that no tree of the whole history is
// built: the same text as the whole array written pretty.
std::string history_text(const SentList& history) {
    if (history.empty()) return "[]";
    std::string out = "[";
    out.reserve(history.size() * 512);  // about a record's length
    for (const Sent& s : history) {
        out += out.size() == 1 ? "\n  " : ",\n  ";
        const std::string record = json::write_pretty(sent_doc(s));
        // One level deeper: each of its lines indented two more spaces.
        std::string_view rest = record;
        for (std::size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            out.append(rest.substr(0, nl + 1)).append("  ");
            rest.remove_prefix(nl + 1);
        }
        out.append(rest);
    }
    out += "\n]";
    return out;
}

Ordered site_doc(const Site& s) {
    Ordered o = Ordered::object();
    o["origin"] = s.origin;
    o["connected_unix"] = s.connected_unix;
    o["last_seen_unix"] = s.last_seen_unix;
    return o;
}

}  // namespace

bool payment_followed(const Sent& sent) { return payment_open(sent.state) || !sent.raw.empty(); }

std::string_view payment_state_name(PaymentState state) { return kPaymentStates.at(static_cast<std::size_t>(state)); }

Settings default_settings() {
    Settings s;
    s.rpc = devnet5_preset().rpc.front();
    return s;
}

Settings read_settings(const fs::path& data_dir) {
    bool unreadable = false;
    auto s = read_document<Settings>(
        data_dir, kSettingsFile, [](const Node& n) { return read_one(n, "Settings", kSettingsFields, Settings{}); },
        &unreadable);
    if (s) return std::move(*s);
    Settings defaults = default_settings();
    if (unreadable) {
        // The user's choice is unknown, and it may have been "off": websites stay off until the
        // user turns them on, at this start and the next (the file is written so at once).
        defaults.bridge_on = false;
        (void)save_settings(data_dir, defaults);
    }
    return defaults;
}

std::optional<WatchFile> read_watch_file(const fs::path& data_dir) {
    return read_document<WatchFile>(data_dir, kWatchFile, [](const Node& n) {
        return read_one(n, "WatchFile", kWatchFields, WatchFile{});
    });
}

std::vector<Sent> read_history(const fs::path& data_dir) {
    auto list = read_document<std::vector<Sent>>(data_dir, kHistoryFile, [](const Node& n) {
        return read_list(n, "Sent", kSentFields);
    });
    std::vector<Sent> history;
    std::unordered_map<std::string, std::size_t> row_of;  // by hash
    std::unordered_set<std::string> from_journal;          // rows a journal line gave
    // One row per hash: a file written while a payment could be recorded twice keeps its first.
    for (Sent& sent : list ? *list : std::vector<Sent>{}) {
        if (row_of.emplace(sent.hash, history.size()).second) history.push_back(std::move(sent));
    }
    // How far on a record is: a later sending of the same bytes (a later `sent_unix`) is further
    // than an earlier one; within one sending, its revision, then its stage. So a journal line left
    // from before the file was last written (the engine stopped before emptying the journal) never
    // takes a payment back, a later revision may (its block replaced), and a take-back holds.
    const auto stage = [](const Sent& s) { return payment_open(s.state) ? static_cast<int>(s.state) : 2; };
    const auto further = [&](const Sent& a, const Sent& b) {
        if (a.sent_unix != b.sent_unix) return a.sent_unix > b.sent_unix;
        return a.revision != b.revision ? a.revision > b.revision : stage(a) >= stage(b);
    };
    for (Sent& sent : read_journal(data_dir)) {
        const auto known = row_of.find(sent.hash);
        if (known == row_of.end()) {
            row_of.emplace(sent.hash, history.size());
            from_journal.insert(sent.hash);
            history.push_back(std::move(sent));
            continue;
        }
        Sent& row = history[known->second];
        // A sending line is written only before bytes leave: after a take-back it is the same
        // bytes sent anew (signed again from the same quote).
        if ((row.taken_back && sent.state == PaymentState::sending) || further(sent, row)) {
            row = std::move(sent);
            from_journal.insert(row.hash);
        }
    }
    std::erase_if(history, [](const Sent& s) { return s.taken_back; });
    // A journal line holds a payment's bytes while it keeps them; a row of history.json never
    // does, and takes them from their file.
    const std::unordered_set<std::string> kept_bytes = signed_bytes_files(data_dir);
    for (Sent& s : history) {
        // One being sent when the engine stopped may have reached the node: it is followed as open.
        if (s.state == PaymentState::sending) s.state = PaymentState::open;
        if (s.raw.empty() && !from_journal.contains(s.hash) && kept_bytes.contains(s.hash))
            s.raw = read_signed_bytes(data_dir, s.hash);
    }
    return history;
}

void remove_settled_bytes(const fs::path& data_dir, const SentList& history) {
    const std::unordered_set<std::string> files = signed_bytes_files(data_dir);
    if (files.empty()) return;
    std::error_code ec;
    std::unordered_set<std::string> settled;
    for (const Sent& s : history)
        if (!payment_followed(s) && files.contains(s.hash)) settled.insert(s.hash);
    for (const std::string& hash : settled) fs::remove(signed_bytes_path(data_dir, hash), ec);
}

bool history_journal_has_records(const fs::path& data_dir) { return !read_journal(data_dir).empty(); }

std::vector<Site> read_sites(const fs::path& data_dir) {
    auto list = read_document<std::vector<Site>>(data_dir, kSitesFile, [](const Node& n) {
        return read_list(n, "Site", kSiteFields);
    });
    return list ? std::move(*list) : std::vector<Site>{};
}

Status save_settings(const fs::path& data_dir, const Settings& settings) {
    return save_document(data_dir, kSettingsFile, settings_doc(settings));
}

Status save_history(const fs::path& data_dir, const std::vector<Sent>& history) {
    StagedFile whole;
    whole.data_dir = data_dir;
    whole.file = DataFile::history;
    whole.records = SentList(history);
    return put_staged(whole, staged_text(whole));
}

Status save_sites(const fs::path& data_dir, const std::vector<Site>& sites) {
    Ordered list = Ordered::array();
    for (const Site& s : sites) list.push_back(site_doc(s));
    return save_document(data_dir, kSitesFile, list);
}

Status save_watch_file(const fs::path& data_dir, const WatchFile& watch) {
    return save_document(data_dir, kWatchFile, watch_doc(watch));
}

Result<std::string> encode_watch_file_json(const WatchFile& watch) { return json::write_pretty(watch_doc(watch)); }

namespace {

constexpr std::array<std::string_view, 4> kFileNames = {kSettingsFile, kWatchFile, kHistoryFile, kSitesFile};

// Where a failed write was refused, as SaveFailure says. Looked at after the write, without the
// writer's lock.
std::pair<fs::path, bool> refusal_of(const StagedFile& staged, const fs::path& path) {
    std::error_code ec;
    if (!staged.journal_record) {
        const fs::path temp = platform::replace_temp_path(path);
        if (fs::exists(fs::symlink_status(temp, ec))) return {temp, true};
    }
    const fs::path target = staged.journal_record ? staged.data_dir / kHistoryJournal : path;
    const auto st = fs::symlink_status(target, ec);
    return {target, fs::exists(st) && !fs::is_regular_file(st)};
}

StagedFile staged(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, DataFile file, std::string text) {
    const std::uint64_t number = writer->next_number();
    StagedFile s;
    s.writer = std::move(writer);
    s.data_dir = data_dir;
    s.file = file;
    s.number = number;
    s.text = std::move(text);
    return s;
}

// The signed bytes of the open payments in a whole history, each in its file before the history
// without them replaces the file and empties the journal that held them. A file already there of
// the same length holds them: its name is their hash.
Status place_signed_bytes(const StagedFile& s) {
    if (!s.records || s.journal_record) return {};
    for (const Sent& sent : *s.records) {
        if (sent.raw.empty() || !hash_names_file(sent.hash)) continue;
        const fs::path p = signed_bytes_path(s.data_dir, sent.hash);
        std::error_code ec;
        if (fs::is_regular_file(fs::symlink_status(p, ec)) && fs::file_size(p, ec) == sent.raw.size()) continue;
        if (auto placed = platform::replace_file(p, sent.raw, kFileMode); !placed) return placed;
    }
    return {};
}

// After the records were written: the bytes of the payments they hold as final, and of those
// taken back, are no longer needed.
void remove_spent_bytes(const StagedFile& s) {
    std::error_code ec;
    if (!s.records) return;
    if (s.journal_record) {
        for (const Sent& sent : *s.records)
            if ((!payment_followed(sent) || sent.taken_back) && hash_names_file(sent.hash))
                fs::remove(signed_bytes_path(s.data_dir, sent.hash), ec);
        return;
    }
    remove_settled_bytes(s.data_dir, *s.records);
}

}  // namespace

std::string staged_text(const StagedFile& s) {
    if (s.file == DataFile::history && !s.journal_record && s.records) return history_text(*s.records);
    return s.text;
}

namespace {

// One staged text onto the disk: the bytes it needs first, then the text (appended to the
// journal, or replacing its file), then the bytes it ends.
Status put_staged(const StagedFile& s, std::string_view text) {
    if (auto placed = place_signed_bytes(s); !placed) return placed;
    Status done;
    if (s.journal_record) {
        const fs::path journal = s.data_dir / kHistoryJournal;
        std::error_code ec;
        const std::uintmax_t size = fs::is_regular_file(journal, ec) ? fs::file_size(journal, ec) : 0;
        if (!ec && size + text.size() + 2 > kMostHistoryBytes)
            return fail(CoreError::refused(fill(bound_text::journal_full, {kHistoryJournal, std::to_string(kMostHistoryBytes)})));
        done = platform::append_line_synced(journal, text, kFileMode);
    } else {
        done = replace_bounded(s.data_dir / kFileNames.at(static_cast<std::size_t>(s.file)), text);
    }
    if (done) remove_spent_bytes(s);
    return done;
}

}  // namespace

Status DataFileWriter::write(const StagedFile& staged, std::optional<MonoClock::time_point> turn_until) {
    const fs::path path = staged.data_dir / kFileNames.at(static_cast<std::size_t>(staged.file));
    const bool history = staged.file == DataFile::history;
    // A whole history's text is built before its turn, so that a payment's record waits for the
    // disk only, not for the text of every payment.
    const bool built = history && !staged.journal_record && staged.records;
    const std::string built_text = built ? staged_text(staged) : std::string();
    std::unique_lock lock(mutex_);
    Turn& turn = turns_.at(static_cast<std::size_t>(staged.file));
    if (!turn_until) {
        turn_free_.wait(lock, [&] { return !turn.busy; });
    } else if (!turn_free_.wait_until(lock, *turn_until, [&] { return !turn.busy; })) {
        return fail(CoreError::refused(std::string(bound_text::turn_late)));
    }
    // A whole file written since holds this state or a newer one. (A record staged before a whole
    // history.json that was written is in that file.)
    if (staged.number <= turn.written) {
        note_outcome(staged, Status{});  // a kept text that one written since holds goes
        return {};
    }
    // The journal may be emptied only when every record in it is in the text written.
    const bool empty_journal = history && !staged.journal_record && journal_last_ < staged.number;
    turn.busy = true;
    lock.unlock();

    Status done = put_staged(staged, built ? std::string_view(built_text) : std::string_view(staged.text));
    bool emptied = false;
    if (done && empty_journal) emptied = platform::truncate_synced(staged.data_dir / kHistoryJournal).has_value();
    const auto [refused, in_the_way] = done ? std::pair<fs::path, bool>{} : refusal_of(staged, path);

    lock.lock();
    turn.busy = false;
    if (done && staged.journal_record) {
        journal_last_ = std::max(journal_last_, staged.number);
        journal_holds_ = true;
    } else if (done) {
        turn.written = staged.number;
        if (emptied) journal_holds_ = false;
    }
    const bool newly_kept = note_outcome(staged, done, refused, in_the_way);
    turn_free_.notify_all();
    lock.unlock();
    if (newly_kept) {
        const std::string name(staged.journal_record ? kHistoryJournal : kFileNames.at(static_cast<std::size_t>(staged.file)));
        const std::string why = format_error(done.error());
        std::fprintf(stderr, "engine: %s could not be saved (%s); it is kept and written again at the next save\n",
                     name.c_str(), why.c_str());
    }
    return done;
}

bool DataFileWriter::note_outcome(const StagedFile& staged, const Status& done, const fs::path& refused,
                                  bool in_the_way) {
    const bool kept_before = !kept_records_.empty() || std::any_of(kept_files_.begin(), kept_files_.end(),
                                                                   [](const auto& k) { return k.has_value(); });
    bool newly_kept = false;
    const std::size_t index = static_cast<std::size_t>(staged.file);
    if (!done && staged.file != DataFile::watch && !staged.must_land) {
        Kept kept{staged, format_error(done.error()), refused, in_the_way};
        kept.staged.writer.reset();  // the writer holding itself would never go
        if (staged.journal_record) {
            auto it = std::find_if(kept_records_.begin(), kept_records_.end(),
                                   [&](const Kept& k) { return k.staged.number == staged.number; });
            newly_kept = it == kept_records_.end();
            if (newly_kept) kept_records_.push_back(std::move(kept));
            else *it = std::move(kept);
        } else if (!kept_files_.at(index) || kept_files_.at(index)->staged.number <= staged.number) {
            newly_kept = !kept_files_.at(index) || kept_files_.at(index)->staged.number < staged.number;
            kept_files_.at(index) = std::move(kept);
        }
    } else if (done && staged.journal_record) {
        std::erase_if(kept_records_, [&](const Kept& k) { return k.staged.number == staged.number; });
    }
    // What a whole text written since holds is no longer kept.
    for (std::size_t i = 0; i < kept_files_.size(); ++i) {
        if (kept_files_[i] && kept_files_[i]->staged.number <= turns_[i].written) kept_files_[i].reset();
    }
    const std::uint64_t history_written = turns_.at(static_cast<std::size_t>(DataFile::history)).written;
    std::erase_if(kept_records_, [&](const Kept& k) { return k.staged.number <= history_written; });
    const bool kept_after = !kept_records_.empty() || std::any_of(kept_files_.begin(), kept_files_.end(),
                                                                  [](const auto& k) { return k.has_value(); });
    if (kept_before || kept_after) failure_changes_.fetch_add(1);
    return newly_kept;
}

bool DataFileWriter::journal_pending() {
    std::lock_guard lock(mutex_);
    return journal_holds_ || !kept_records_.empty();
}

std::vector<StagedFile> DataFileWriter::kept_texts() const {
    std::vector<StagedFile> out;
    for (const auto& k : kept_files_)
        if (k) out.push_back(k->staged);
    for (const Kept& k : kept_records_) out.push_back(k.staged);
    return out;
}

Status DataFileWriter::write_kept(const std::vector<std::uint64_t>& just_tried) {
    std::vector<StagedFile> again;
    {
        std::lock_guard lock(mutex_);
        if (writing_kept_ || last_pass_) return {};
        again = kept_texts();
        std::erase_if(again, [&](const StagedFile& s) {
            return std::find(just_tried.begin(), just_tried.end(), s.number) != just_tried.end();
        });
        if (again.empty()) return {};
        writing_kept_ = true;
    }
    Status first;
    for (const StagedFile& s : again) {
        if (auto w = write(s); !w && first) first = std::move(w);
    }
    std::lock_guard lock(mutex_);
    writing_kept_ = false;
    turn_free_.notify_all();  // a last pass may be waiting for this one
    return first;
}

namespace {

// The words of a change that the last pass could not save.
namespace change_text {
constexpr std::string_view setting = "{}: {}";
constexpr std::string_view payment = "the record of payment {}";
constexpr std::string_view site_connected = "site {} connected";
constexpr std::string_view site_removed = "site {} disconnected";
constexpr std::string_view sites_seen = "the sites' last visits";
constexpr std::string_view separator = ", ";
}  // namespace change_text

// A file's text as JSON; null when it is missing or does not read.
json::Value disk_json(const fs::path& p) {
    bool missing = false;
    const std::optional<std::string> text = read_whole(p, missing);
    if (!text) return nullptr;
    auto value = json::parse(*text);
    return value ? std::move(*value) : json::Value();
}

std::string string_member(const json::Value& v, const char* key) {
    if (!v.is_object()) return {};
    const auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The way out reads a block of a file (a line of the journal) at least, and more while it has time.
constexpr std::size_t kNamingBlock = std::size_t{1} << 20;

// Whether `file` holds `text`, read a block at a time while `until` has not passed: a file not
// read through by then, or not read at all, does not hold it.
bool file_holds_until(const fs::path& file, std::string_view text, MonoClock::time_point until) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
    std::ifstream in(file, std::ios::binary);
    std::string window;
    std::vector<char> block(kNamingBlock);
    for (bool first = true; in && (first || MonoClock::now() < until); first = false) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        window.append(block.data(), static_cast<std::size_t>(in.gcount()));
        if (window.find(text) != std::string::npos) return true;
        // What a match across the blocks' edge needs is kept.
        window.erase(0, window.size() - std::min(window.size(), text.size() - 1));
    }
    return false;
}

// Whether history.json or the journal holds a record of this payment, looked for in their text
// rather than parsed whole, and only until `until`, so that the way out keeps its bound however
// large the history: a payment not found by then counts as unsaved. A journal line counts only
// when it reads (a line torn by a crash does not).
bool payment_saved(const fs::path& data_dir, const std::string& hash, MonoClock::time_point until) {
    if (file_holds_until(data_dir / kHistoryFile, "\"hash\": \"" + hash + "\"", until)) return true;
    const std::string compact = "\"hash\":\"" + hash + "\"";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(data_dir / kHistoryJournal, ec))) return false;
    std::ifstream journal(data_dir / kHistoryJournal, std::ios::binary);
    std::size_t read = 0;
    for (std::string line; std::getline(journal, line);) {
        if (line.find(compact) != std::string::npos) {
            if (auto record = json::parse(line); record && string_member(*record, "hash") == hash) return true;
        }
        read += line.size() + 1;
        if (read >= kNamingBlock && MonoClock::now() >= until) return false;
    }
    return false;
}

// A value as the note shows it: compact, and cut where it would fill the note.
std::string shown_value(const json::Value& v) {
    constexpr std::size_t kMost = 80;
    std::string text = json::write_compact(v);
    if (text.size() > kMost) text = text.substr(0, kMost) + "\u2026";
    return text;
}

// What a kept text holds that the data folder does not: the settings members that differ from
// the file's (or the defaults', when there is none), a journal record's payment when neither
// history.json nor the journal holds it, the sites connected or removed since the file was
// written. Empty when it holds nothing the folder lacks.
std::string change_of(const StagedFile& kept, MonoClock::time_point until) {
    // Every payment goes to the journal before anything else holds it, and a journal record that
    // could not be written is kept and named itself: a whole history.json kept holds nothing that
    // the disk (the file as last written and the journal) or a kept record does not.
    if (kept.file == DataFile::history && !kept.journal_record) return {};
    const auto text = json::parse(kept.text);
    if (!text) return {};
    std::vector<std::string> parts;
    if (kept.file == DataFile::history) {
        const std::string hash = string_member(*text, "hash");
        if (!payment_saved(kept.data_dir, hash, until)) parts.push_back(fill(change_text::payment, {hash}));
    } else if (kept.file == DataFile::settings && text->is_object()) {
        json::Value disk = disk_json(kept.data_dir / kSettingsFile);
        // Without a file the engine runs on the defaults.
        if (!disk.is_object()) disk = json::parse(json::write_pretty(settings_doc(default_settings()))).value_or(disk);
        for (const auto& [key, value] : text->items()) {
            if (disk.is_object() && disk.contains(key) && disk[key] == value) continue;
            parts.push_back(fill(change_text::setting, {key, shown_value(value)}));
        }
    } else if (kept.file == DataFile::sites && text->is_array()) {
        const json::Value disk = disk_json(kept.data_dir / kSitesFile);
        const auto origins = [](const json::Value& list) {
            std::vector<std::string> out;
            if (list.is_array())
                for (const json::Value& site : list) out.push_back(string_member(site, "origin"));
            return out;
        };
        const std::vector<std::string> now = origins(*text), before = origins(disk);
        for (const std::string& o : now)
            if (std::find(before.begin(), before.end(), o) == before.end())
                parts.push_back(fill(change_text::site_connected, {o}));
        for (const std::string& o : before)
            if (std::find(now.begin(), now.end(), o) == now.end())
                parts.push_back(fill(change_text::site_removed, {o}));
        if (parts.empty()) parts.emplace_back(change_text::sites_seen);
    }
    std::string out;
    for (const std::string& part : parts) out += (out.empty() ? "" : std::string(change_text::separator)) + part;
    return out;
}

}  // namespace

std::vector<SaveFailure> DataFileWriter::write_kept_last(MonoClock::time_point deadline) {
    const MonoClock::time_point tries_end = deadline - kNamingRoom;
    // The files are read to name what is unsaved for half the room left, the rest to write it.
    const MonoClock::time_point naming_until = deadline - kNamingRoom / 2;
    std::unique_lock lock(mutex_);
    if (last_pass_) {
        // A second way out: the first one ends the process.
        turn_free_.wait(lock, [] { return false; });
    }
    last_pass_ = true;  // for good: the process ends after this pass, and no other pass starts
    // A pass under way is waited for only while a try could still start; what it leaves kept is
    // named all the same.
    bool trying = turn_free_.wait_until(lock, tries_end, [&] { return !writing_kept_; });
    // Each try waits for a held file only as long as the tries may last.
    const platform::HeldFileWaitUntil held_wait(tries_end);
    // What another program holds (a backup tool, an indexer, a copy) is often let go within
    // seconds: each round tries every kept text, the first round whatever the time (a try then
    // does not wait), the others while time is left.
    for (bool first = true; trying; first = false) {
        const std::vector<StagedFile> again = kept_texts();
        if (again.empty()) break;
        if (!first) {
            if (MonoClock::now() + kKeptRoundPause >= tries_end) break;
            lock.unlock();
            std::this_thread::sleep_for(kKeptRoundPause);
            lock.lock();
        }
        for (const StagedFile& s : again) {
            trying = first || MonoClock::now() < tries_end;
            if (!trying) break;
            lock.unlock();
            (void)write(s, tries_end);
            lock.lock();
        }
    }
    std::vector<const Kept*> left;
    for (const auto& k : kept_files_)
        if (k) left.push_back(&*k);
    for (const Kept& k : kept_records_) left.push_back(&k);
    std::sort(left.begin(), left.end(),
              [](const Kept* a, const Kept* b) { return a->staged.number < b->staged.number; });
    std::vector<std::pair<SaveFailure, StagedFile>> out_kept;
    for (const Kept* k : left) out_kept.emplace_back(failure_of(*k), k->staged);
    lock.unlock();
    // The disk is read without the lock. A kept text that holds nothing the disk lacks lost
    // nothing, and is not named.
    std::vector<SaveFailure> out;
    for (auto& [failure, staged] : out_kept) {
        failure.change = change_of(staged, naming_until);
        if (!failure.change.empty()) out.push_back(std::move(failure));
    }
    return out;
}

SaveFailure DataFileWriter::failure_of(const Kept& kept) {
    const std::string_view name =
        kept.staged.journal_record ? kHistoryJournal : kFileNames.at(static_cast<std::size_t>(kept.staged.file));
    return SaveFailure{std::string(name), kept.error, kept.refused, kept.in_the_way, {}, kept.staged.data_dir};
}

std::optional<SaveFailure> DataFileWriter::failure() {
    std::lock_guard lock(mutex_);
    const Kept* newest = nullptr;
    for (const auto& k : kept_files_)
        if (k && (newest == nullptr || k->staged.number > newest->staged.number)) newest = &*k;
    for (const Kept& k : kept_records_)
        if (newest == nullptr || k.staged.number > newest->staged.number) newest = &k;
    if (newest == nullptr) return std::nullopt;
    return failure_of(*newest);
}

StagedFile stage_settings(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, const Settings& settings) {
    return staged(std::move(writer), data_dir, DataFile::settings, json::write_pretty(settings_doc(settings)));
}

StagedFile stage_sites(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, const std::vector<Site>& sites) {
    Ordered list = Ordered::array();
    for (const Site& s : sites) list.push_back(site_doc(s));
    return staged(std::move(writer), data_dir, DataFile::sites, json::write_pretty(list));
}

StagedFile stage_watch_file(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, const WatchFile& watch) {
    return staged(std::move(writer), data_dir, DataFile::watch, json::write_pretty(watch_doc(watch)));
}

StagedFile stage_history(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir,
                         const SentList& history) {
    StagedFile s = staged(std::move(writer), data_dir, DataFile::history, {});
    s.records = history;
    return s;
}

StagedFile stage_sent(std::shared_ptr<DataFileWriter> writer, const fs::path& data_dir, const Sent& sent) {
    // The journal's record keeps the payment's bytes until a whole history.json takes it in, so
    // that a payment costs one synced write; the journal is emptied then.
    Ordered record = sent_doc(sent);
    if (!sent.raw.empty()) record["raw"] = sent.raw;
    StagedFile s = staged(std::move(writer), data_dir, DataFile::history, json::write_compact(record));
    s.journal_record = true;
    s.records = SentList{sent};
    return s;
}

Status write_staged(const std::vector<StagedFile>& staged) {
    Status first;
    std::vector<DataFileWriter*> writers;
    std::vector<std::uint64_t> failed;  // not tried again at once: the cause is likely still there
    for (const StagedFile& s : staged) {
        if (auto w = s.writer->write(s); !w) {
            failed.push_back(s.number);
            if (first) first = std::move(w);
        }
        if (std::find(writers.begin(), writers.end(), s.writer.get()) == writers.end()) writers.push_back(s.writer.get());
    }
    for (DataFileWriter* w : writers) (void)w->write_kept(failed);
    return first;
}

json::Value watched_token_json(const WatchedToken& token) {
    json::Value v = json::Value::object();
    v["address"] = to_checksum(token.address);
    v["origin"] = token.origin;
    v["symbol"] = token.symbol;
    return v;
}

json::Value encode_settings_json(const Settings& s) {
    json::Value v = json::Value::object();
    v["ask_on_open"] = s.ask_on_open;
    v["auto_update"] = s.auto_update;
    v["bridge_on"] = s.bridge_on;
    v["idle_lock_min"] = s.idle_lock_min;
    v["rpc"] = s.rpc;
    v["rpc_named"] = s.rpc_named;
    v["theme"] = s.theme;
    v["tokens"] = json::Value::array();
    for (const json::Value& t : s.tokens) v["tokens"].push_back(t);
    return v;
}

json::Value encode_sites_json(const std::vector<Site>& sites) {
    json::Value list = json::Value::array();
    for (const Site& s : sites) {
        json::Value o = json::Value::object();
        o["connected_unix"] = s.connected_unix;
        o["last_seen_unix"] = s.last_seen_unix;
        o["origin"] = s.origin;
        list.push_back(std::move(o));
    }
    return list;
}

json::Value encode_string_json(std::string_view text) { return json::Value(std::string(text)); }

json::Value encode_opt_string_json(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    return json::Value(*text);
}

}  // namespace orv::engine
