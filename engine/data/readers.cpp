#include "engine/data/readers.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/text.hpp"
#include "engine/data/forms.hpp"
#include "engine/data/signed_bytes.hpp"
#include "engine/data/writer.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

using json::Node;

namespace {

// `unreadable`, when given, is set when the file was there but did not read (and was kept aside).
template <class T, class Reader>
std::optional<T> read_document(const fs::path& data_dir, std::string_view name, Reader reader,
                               bool* unreadable = nullptr) {
    const fs::path p = data_dir / name;
    bool missing = false;
    std::optional<std::string> text = forms::read_whole(p, missing);
    if (missing) return std::nullopt;
    if (text && is_valid_utf8(*text)) {
        if (auto node = json::parse_node(*text)) {
            if (auto r = reader(*node)) return std::move(*r);
        }
    }
    forms::keep_aside(p);
    if (unreadable) *unreadable = true;
    return std::nullopt;
}

// The journal's records that read, in order, each once. A journal that cannot be read at all is
// kept aside, so that it is never emptied unread.
std::vector<Sent> read_journal(const fs::path& data_dir) {
    const fs::path p = data_dir / kHistoryJournal;
    bool missing = false;
    std::optional<std::string> text = forms::read_whole(p, missing);
    if (missing) return {};
    if (!text) {
        forms::keep_aside(p);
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
        auto sent = forms::read_sent_record(*node);
        if (!sent) continue;
        // A line whose sync failed is appended again when the save is tried again: the same
        // record twice is one payment; but after a take-back of its hash, the same bytes were sent
        // anew.
        bool again = false;
        for (auto r = records.rbegin(); r != records.rend() && !again; ++r) {
            if (r->hash == sent->hash && r->state == PaymentState::taken_back && sent->state != PaymentState::taken_back) break;
            again = *r == *sent;
        }
        if (!again) records.push_back(std::move(*sent));
    }
    return records;
}

}  // namespace

Settings read_settings(const fs::path& data_dir) {
    bool unreadable = false;
    auto s = read_document<Settings>(
        data_dir, kSettingsFile, forms::read_settings_record, &unreadable);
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
    return read_document<WatchFile>(data_dir, kWatchFile, forms::read_watch_record);
}

std::vector<Sent> read_history(const fs::path& data_dir, std::vector<LostBytes>* lost, std::vector<Sent>* taken_back) {
    auto list = read_document<std::vector<Sent>>(data_dir, kHistoryFile, forms::read_sent_list);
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
        if ((row.state == PaymentState::taken_back && sent.state == PaymentState::sending) || further(sent, row)) {
            row = std::move(sent);
            from_journal.insert(row.hash);
        }
    }
    // A journal line holds a payment's bytes while it keeps them; a row of history.json never
    // does, and takes them from their file.
    const std::unordered_set<std::string> kept_bytes = signed_bytes_files(data_dir);
    for (Sent& s : history) {
        // One being sent when the engine stopped may have reached the node: it is followed as open.
        if (s.state == PaymentState::sending) s.state = PaymentState::open;
        // The record says its bytes are in their file; one written before records said so is
        // judged by the file being there, and counts as lost only while it is open (a file left
        // beside a final record by a crash held bytes nobody needs).
        const bool said = s.bytes_lost;
        const bool there = kept_bytes.contains(s.hash);
        s.bytes_lost = false;
        if (s.raw.empty() && (said || (there && !from_journal.contains(s.hash)))) {
            if (there) s.raw = read_signed_bytes(data_dir, s.hash);
            if (s.raw.empty() && (said || payment_open(s.state))) {
                s.bytes_lost = true;
                if (lost && s.state != PaymentState::taken_back) lost->push_back(LostBytes{s.hash, !there});
            }
        }
        // Earlier files wrote a payment whose turn passed as dropped, telling the final drop only
        // by its bytes being gone; one whose nonce was lent they wrote so without a block.
        if (s.state == PaymentState::dropped && !s.raw.empty()) {
            s.lent = s.lent || s.block == 0;
            s.state = s.block != 0 ? PaymentState::passed : PaymentState::open;
        }
    }
    std::vector<Sent> records;
    records.reserve(history.size());
    for (Sent& s : history) {
        if (s.state != PaymentState::taken_back) records.push_back(std::move(s));
        else if (taken_back) taken_back->push_back(std::move(s));
    }
    return records;
}

bool history_journal_has_records(const fs::path& data_dir) { return !read_journal(data_dir).empty(); }

std::vector<Site> read_sites(const fs::path& data_dir) {
    auto list = read_document<std::vector<Site>>(data_dir, kSitesFile, forms::read_site_list);
    return list ? std::move(*list) : std::vector<Site>{};
}

}  // namespace orv::engine
