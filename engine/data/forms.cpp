#include "engine/data/forms.hpp"

#include <array>
#include <cstdio>

#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/records.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "core/paths.hpp"
#include "engine/text_fill.hpp"
#include "platform/file_read.hpp"

namespace orv::engine::forms {

namespace fs = std::filesystem;

using json::Field;
using json::jfail;
using json::JResult;
using json::Node;
using json::Ordered;
using json::Presence;

namespace {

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

// The state word alone; the marks beside it are read with the whole record.
JResult<PaymentState> read_payment_state(const Node& n) {
    if (!n.is_string()) return jfail(json::invalid_type(n, "a string"));
    if (auto state = payment_state_from_file(n.str, false, false)) return *state;
    return jfail(json::invalid_value(n, "a payment state"));
}

// A mark beside the state word: true, or absent. Anything else reads as absent, as an older
// reader passes over the member whatever it holds.
bool marked(const Node& record, std::string_view mark) {
    const Node* m = record.is_object() ? record.find(mark) : nullptr;
    return m != nullptr && m->type == Node::Type::Bool && m->boolean;
}

const std::array<Field<Sent>, 24> kSentFields = {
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
    member_field("site", &Sent::site, json::read_string, Presence::Default),
    member_field("broadcast_head", &Sent::broadcast_head, json::read_u64, Presence::Default),
    member_field("passed_unix", &Sent::passed_unix, json::read_u64, Presence::Default),
    member_field("passed_checked_unix", &Sent::passed_checked_unix, json::read_u64, Presence::Default),
    member_field("dropped_unix", &Sent::dropped_unix, json::read_u64, Presence::Default),
    member_field("refused_unix", &Sent::refused_unix, json::read_u64, Presence::Default),
    member_field("refusal", &Sent::refusal, json::read_string, Presence::Default),
    member_field("paid_again", &Sent::paid_again, json::read_string, Presence::Default),
    member_field("turn_used", &Sent::turn_used, json::read_string, Presence::Default),
    member_field("changed_unix", &Sent::changed_unix, json::read_u64, Presence::Default),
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
template <class R, class Read>
JResult<std::vector<R>> read_list(const Node& n, Read read_item) {
    if (!n.is_array()) return jfail(json::invalid_type(n, "a sequence"));
    std::vector<R> out;
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
        auto r = read_item(item);
        if (!r) return jfail(std::move(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

constexpr std::string_view too_large = "{} would be {} bytes, more than the {} the wallet reads back";

// The same value with its object members in ascending key order, as the check is taken of them.
json::Value sorted(const Ordered& o) {
    switch (o.type()) {
        case Ordered::value_t::object: {
            json::Value v = json::Value::object();
            for (const auto& [key, member] : o.items()) v[key] = sorted(member);
            return v;
        }
        case Ordered::value_t::array: {
            json::Value v = json::Value::array();
            for (const Ordered& item : o) v.push_back(sorted(item));
            return v;
        }
        case Ordered::value_t::string: return o.get<std::string>();
        case Ordered::value_t::boolean: return o.get<bool>();
        case Ordered::value_t::number_unsigned: return o.get<std::uint64_t>();
        case Ordered::value_t::number_integer: return o.get<std::int64_t>();
        case Ordered::value_t::number_float: return o.get<double>();
        default: return nullptr;
    }
}

// The record's members as the engine writes them, without its check.
Ordered sent_members(const Sent& s) {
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
    // Written for every state, open too: a record whose state member damage took reads damaged,
    // never as the open payment a record without one is.
    const PaymentStateRow& state = payment_state_row(s.state);
    o["state"] = state.file_word;
    if (!state.file_mark.empty()) o[std::string(state.file_mark)] = true;
    if (state.in_block || (s.block != 0 && !payment_open(s.state))) o["block"] = s.block;
    if (!s.block_hash.empty()) o["block_hash"] = s.block_hash;
    if (s.revision != 0) o["revision"] = s.revision;
    if (!s.site.empty()) o["site"] = s.site;
    // Each left out when unknown or unset, as records without them were written.
    if (s.broadcast_head != 0) o["broadcast_head"] = s.broadcast_head;
    if (s.lent) o["lent"] = true;
    if (s.passed_unix != 0) o["passed_unix"] = s.passed_unix;
    if (s.passed_checked_unix != 0) o["passed_checked_unix"] = s.passed_checked_unix;
    if (s.dropped_unix != 0) o["dropped_unix"] = s.dropped_unix;
    if (s.refused_unix != 0) o["refused_unix"] = s.refused_unix;
    if (!s.refusal.empty()) o["refusal"] = s.refusal;
    if (s.came_back) o["came_back"] = true;
    if (!s.paid_again.empty()) o["paid_again"] = s.paid_again;
    if (!s.turn_used.empty()) o["turn_used"] = s.turn_used;
    if (s.damaged) o["damaged"] = true;
    if (s.changed_unix != 0) o["changed_unix"] = s.changed_unix;
    // Its bytes are in their file while it is followed: a start that finds the file gone says so.
    if (!s.raw.empty() || s.bytes_lost) o["bytes_file"] = true;
    return o;
}

// The members with their check last.
Ordered with_check(Ordered members) {
    members["check"] = record_check(sorted(members));
    return members;
}

// Whether a record read holds what the engine wrote: its check, when it has one, is that of its
// other members. A record written before checks were kept has none, and reads as it always did.
bool check_holds(const Node& record) {
    const Node* check = record.find("check");
    if (check == nullptr) return true;
    return check->is_string() && check->str == record_check(json::to_value(record));
}

Ordered site_doc(const Site& s) {
    Ordered o = Ordered::object();
    o["origin"] = s.origin;
    o["connected_unix"] = s.connected_unix;
    o["last_seen_unix"] = s.last_seen_unix;
    return o;
}

}  // namespace

fs::path unreadable_path(const fs::path& p) {
    const std::string base = path_to_utf8(p.filename()) + ".unreadable-" + std::to_string(unix_now());
    fs::path candidate = p.parent_path() / path_from_utf8(base);
    std::error_code ec;
    for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
        candidate = p.parent_path() / path_from_utf8(base + "-" + std::to_string(n));
    return candidate;
}

std::uint64_t file_bound(std::string_view name) {
    return name == kHistoryFile || name == kHistoryPrevFile || name == kHistoryJournal ? kMostHistoryBytes : kMostFileBytes;
}

std::optional<std::string> read_whole(const fs::path& p, bool& missing, std::uint64_t bound) {
    if (bound == 0) bound = file_bound(path_to_utf8(p.filename()));
    auto text = platform::read_regular_file(p, bound);
    missing = !text && text.error().kind == platform::FileReadError::Kind::missing;
    if (!text) return std::nullopt;
    return std::move(*text);
}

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

std::string unread_why(const platform::FileReadError& error, std::uint64_t bound) {
    using Kind = platform::FileReadError::Kind;
    switch (error.kind) {
        case Kind::missing: return {};
        case Kind::too_large: return fill("it is larger than the {} bytes the wallet reads", {std::to_string(bound)});
        case Kind::not_regular: return "it is not a regular file";
        case Kind::failed: break;
    }
    return fill("it cannot be read: {}", {format_error(error.error)});
}

FileAside set_aside(const fs::path& p, std::string why) {
    FileAside aside{path_to_utf8(p.filename()), std::move(why), {}, {}};
    const fs::path to = unreadable_path(p);
    if (auto moved = platform::rename_durably(p, to)) {
        aside.kept = to;
        std::fprintf(stderr, "engine: %s does not read (%s); kept as %s\n", aside.file.c_str(), aside.why.c_str(),
                     path_to_utf8(to.filename()).c_str());
    } else {
        aside.keep_error = format_error(moved.error());
        std::fprintf(stderr, "engine: %s does not read (%s) and cannot be kept aside (%s)\n", aside.file.c_str(),
                     aside.why.c_str(), aside.keep_error.c_str());
    }
    return aside;
}

Status replace_keeping_previous(const fs::path& p, const fs::path& previous, std::string_view text) {
    const std::string name = path_to_utf8(p.filename());
    if (text.size() > file_bound(name))
        return fail(CoreError::refused(fill(too_large, {name, std::to_string(text.size()), std::to_string(file_bound(name))})));
    const fs::path temp = platform::replace_temp_path(p);
    std::error_code ec;
    // What a failed step leaves there goes, unless it is a folder in the way, which the user is
    // told of.
    const auto drop_temp = [&] {
        if (!fs::is_directory(fs::symlink_status(temp, ec))) fs::remove(temp, ec);
    };
    if (auto written = platform::write_new_synced(temp, text, kFileMode); !written) {
        drop_temp();
        return written;
    }
    // Should the previous version not be kept, the file is not replaced either: a reader counts on
    // it holding what the file held before. It is kept as a second name of the file, so that the
    // file itself is never missing: the new version then takes its name in one rename. Where the
    // folder takes no second names, the file is moved aside, missing for that moment.
    if (fs::is_regular_file(fs::symlink_status(p, ec))) {
        const fs::path link = platform::replace_temp_path(previous);
        fs::remove(link, ec);
        fs::create_hard_link(p, link, ec);
        Status kept = ec ? platform::rename_durably(p, previous) : platform::rename_durably(link, previous);
        if (!kept) {
            fs::remove(link, ec);
            drop_temp();
            return kept;
        }
    }
    Status placed = platform::rename_durably(temp, p);
    if (!placed) drop_temp();
    return placed;
}

Status replace_bounded(const fs::path& p, std::string_view text) {
    const std::string name = path_to_utf8(p.filename());
    if (text.size() > file_bound(name))
        return fail(CoreError::refused(fill(too_large, {name, std::to_string(text.size()), std::to_string(file_bound(name))})));
    return platform::replace_file(p, text, kFileMode);
}

JResult<Settings> read_settings_record(const Node& n) { return read_one(n, "Settings", kSettingsFields, Settings{}); }
JResult<WatchFile> read_watch_record(const Node& n) { return read_one(n, "WatchFile", kWatchFields, WatchFile{}); }
JResult<Sent> read_sent_record(const Node& n) {
    auto sent = read_one(n, "Sent", kSentFields, Sent{});
    if (!sent) return sent;
    // Read into `bytes_lost`, which the history's reader settles once it looked for the file: a
    // record that says its bytes are in a file they are not in has lost them.
    sent->bytes_lost = marked(n, "bytes_file");
    sent->lent = marked(n, "lent");
    sent->came_back = marked(n, "came_back");
    sent->damaged = marked(n, "damaged");
    const bool passed = marked(n, payment_state_row(PaymentState::passed).file_mark);
    const bool taken_back = marked(n, payment_state_row(PaymentState::taken_back).file_mark);
    if (passed || taken_back) {
        if (auto state = payment_state_from_file(payment_state_row(sent->state).file_word, passed, taken_back))
            sent->state = *state;
    }
    if (!check_holds(n)) hold_damaged(*sent);
    return sent;
}
JResult<std::vector<Sent>> read_sent_list(const Node& n) { return read_list<Sent>(n, read_sent_record); }
JResult<std::vector<Site>> read_site_list(const Node& n) {
    return read_list<Site>(n, [](const Node& item) { return read_one(item, "Site", kSiteFields, Site{}); });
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

Ordered sent_doc(const Sent& s) { return with_check(sent_members(s)); }

Ordered sent_line_doc(const Sent& s) {
    Ordered o = sent_members(s);
    if (!s.raw.empty()) o["raw"] = s.raw;
    return with_check(std::move(o));
}

std::string record_check(json::Value members) {
    if (members.is_object()) members.erase("check");
    const std::string text = json::write_compact(members);
    const Bytes32 digest = keccak256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return std::string(drop_hex_prefix(hex_encode(digest))).substr(0, 16);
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

Ordered sites_doc(const std::vector<Site>& sites) {
    Ordered list = Ordered::array();
    for (const Site& s : sites) list.push_back(site_doc(s));
    return list;
}

}  // namespace orv::engine::forms
