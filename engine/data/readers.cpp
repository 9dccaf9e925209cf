#include "engine/data/readers.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/sentences.hpp"
#include "core/chain/signed_tx.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "core/text.hpp"
#include "engine/data/forms.hpp"
#include "engine/data/refused_marks.hpp"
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
// set aside, so that it is never emptied unread; `damage` learns of it, and of a line that does not
// read.
std::vector<Sent> read_journal(const fs::path& data_dir, HistoryDamage* damage = nullptr) {
    const fs::path p = data_dir / kHistoryJournal;
    auto text = platform::read_regular_file(p, kMostHistoryBytes);
    if (!text) {
        const std::string why = forms::unread_why(text.error(), kMostHistoryBytes);
        if (why.empty()) return {};
        // Held by another program: no damage, and not moved; it is read once let go.
        if (text.error().held) {
            if (damage) {
                damage->partial = true;
                damage->journal_held = true;
            }
            return {};
        }
        FileAside aside = forms::set_aside(p, why);
        if (damage) {
            damage->partial = true;
            damage->aside.push_back(std::move(aside));
        }
        return {};
    }
    std::vector<Sent> records;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.empty()) continue;
        std::optional<Sent> sent;
        if (is_valid_utf8(line)) {
            if (auto node = json::parse_node(line)) {
                if (auto read = forms::read_sent_record(*node)) sent = std::move(*read);
            }
        }
        if (!sent) {
            if (damage) damage->partial = true;
            continue;
        }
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

// A history file as read: its records, or why it does not read; neither when it is missing.
struct HistoryFile {
    std::optional<std::vector<Sent>> records;
    std::string why;
};

HistoryFile read_history_file(const fs::path& p) {
    HistoryFile out;
    auto text = platform::read_regular_file(p, kMostHistoryBytes);
    if (!text) {
        out.why = forms::unread_why(text.error(), kMostHistoryBytes);
        return out;
    }
    if (is_valid_utf8(*text)) {
        if (auto node = json::parse_node(*text)) {
            if (auto list = forms::read_sent_list(*node)) {
                out.records = std::move(*list);
                return out;
            }
        }
    }
    out.why = forms::not_a_history;
    return out;
}

// When the file was last written, in Unix seconds; now when that cannot be told.
std::uint64_t file_unix(const fs::path& p) {
    std::error_code ec;
    const auto written = fs::last_write_time(p, ec);
    if (ec) return unix_now();
    const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// A payment of which its signed-bytes file is all that is left, read back from its bytes as an
// open payment; none when the file does not hold a signed transaction that hashes to its name.
// `genesis_of` gives the genesis other records name for a chain id (empty when none does): the
// network its words name is told by it.
std::optional<Sent> record_from_bytes(const fs::path& data_dir, const std::string& hash,
                                      const std::function<std::string(std::uint64_t)>& genesis_of) {
    std::string raw = read_signed_bytes(data_dir, hash);
    if (raw.empty()) return std::nullopt;
    const auto bytes = hex_decode(raw);
    if (!bytes) return std::nullopt;
    const auto decoded = decode_signed_tx(*bytes);
    if (!decoded) return std::nullopt;
    const auto from = recover_address(decoded->signature, keccak256(encode_signing_payload(decoded->tx)));
    if (!from) return std::nullopt;
    Sent s;
    s.hash = hash;
    std::visit([&](const auto& tx) {
        s.to = tx.to.value_or(Address{});
        s.value = tx.value;
        s.nonce = tx.nonce;
        s.chain_id = tx.chain_id;
    }, decoded->tx);
    s.from = *from;
    s.sent_unix = file_unix(signed_bytes_path(data_dir, hash));
    s.genesis = genesis_of(s.chain_id);
    const auto genesis = s.genesis.empty() ? std::nullopt : std::optional<std::string_view>(s.genesis);
    s.sentences = transaction_sentences(decoded->tx, *from, find_chain_preset(s.chain_id, genesis).name);
    s.state = PaymentState::open;
    s.raw = std::move(raw);
    return s;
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

namespace {

// The history as its files and the journal give it: one row per hash, each as far on as any of its
// records is.
class HistoryRows {
public:
    // A row of history.json: of a hash written twice (by a build that could record a payment
    // twice) the first is kept.
    void first(Sent sent) {
        if (row_of_.emplace(sent.hash, rows_.size()).second) rows_.push_back(std::move(sent));
    }
    // A record of the previous version or a journal line: a record of a hash already read takes
    // its place when it is as far on (sending, then open, then final) or further, else it is appended.
    void add(Sent sent, bool journal_line, const std::unordered_set<std::string>& kept_bytes) {
        const auto known = row_of_.find(sent.hash);
        if (known == row_of_.end()) {
            // A damaged record of this very payment (its turn, recipient and value, and no bytes'
            // file of its own: damage changed its hash) gives way to it, rather than stay as a
            // second payment to watch for. A line of its sending anew carries a later time.
            const auto same = std::find_if(rows_.begin(), rows_.end(), [&](const Sent& r) {
                return r.damaged && r.from == sent.from && r.nonce == sent.nonce && r.to == sent.to &&
                       r.value == sent.value && !kept_bytes.contains(r.hash);
            });
            if (same != rows_.end()) {
                row_of_.erase(same->hash);
                row_of_.emplace(sent.hash, static_cast<std::size_t>(same - rows_.begin()));
                if (journal_line) from_journal_.insert(sent.hash);
                *same = std::move(sent);
                return;
            }
            row_of_.emplace(sent.hash, rows_.size());
            if (journal_line) from_journal_.insert(sent.hash);
            rows_.push_back(std::move(sent));
            return;
        }
        Sent& row = rows_[known->second];
        // A sending line is written only before bytes leave: after a take-back in the journal
        // before it, it is the same bytes sent anew (signed again from the same quote). A take-back
        // that history.json holds may be newer than the lines the journal keeps beside it (they go
        // only once history.prev.json holds them too): there the sending anew is a later revision.
        const bool anew = row.state == PaymentState::taken_back && sent.state == PaymentState::sending &&
                          (from_journal_.contains(row.hash) || sent.revision > row.revision);
        if (anew || further(sent, row)) {
            row = std::move(sent);
            if (journal_line) from_journal_.insert(row.hash);
            else from_journal_.erase(row.hash);
        }
    }
    // A payment no record names, read back from its bytes, in the place of a record of the same
    // turn whose file is not there (its hash damaged), else added.
    void add_orphan(Sent sent, const std::unordered_set<std::string>& kept_bytes) {
        const auto same_turn = std::find_if(rows_.begin(), rows_.end(), [&](const Sent& r) {
            return r.from == sent.from && r.nonce == sent.nonce && (r.chain_id == 0 || r.chain_id == sent.chain_id) &&
                   payment_followed(r) && !kept_bytes.contains(r.hash);
        });
        if (same_turn == rows_.end()) {
            row_of_.emplace(sent.hash, rows_.size());
            rows_.push_back(std::move(sent));
            return;
        }
        // A payment refused stays so: its bytes are not sent again on the word of a damaged record.
        if (same_turn->state == PaymentState::taken_back) sent.state = PaymentState::taken_back;
        row_of_.erase(same_turn->hash);
        row_of_.emplace(sent.hash, static_cast<std::size_t>(same_turn - rows_.begin()));
        *same_turn = std::move(sent);
    }
    bool names(const std::string& hash) const { return row_of_.contains(hash); }
    bool from_journal(const std::string& hash) const { return from_journal_.contains(hash); }
    std::vector<Sent>& rows() { return rows_; }

private:
    // How far on a record is: a later sending of the same bytes (a later `sent_unix`) is further
    // than an earlier one; within one sending, its revision, then its stage. So a journal line left
    // from before the file was last written (the engine stopped before emptying the journal) never
    // takes a payment back, a later revision may (its block replaced), and a take-back holds.
    static int stage(const Sent& s) { return payment_open(s.state) ? static_cast<int>(s.state) : 2; }
    static bool further(const Sent& a, const Sent& b) {
        if (a.sent_unix != b.sent_unix) return a.sent_unix > b.sent_unix;
        return a.revision != b.revision ? a.revision > b.revision : stage(a) >= stage(b);
    }

    std::vector<Sent> rows_;
    std::unordered_map<std::string, std::size_t> row_of_;  // by hash
    std::unordered_set<std::string> from_journal_;         // rows a journal line gave
};

// Each row as a start takes it: its bytes from their file, what earlier files meant by their words,
// the marks of payments told "not sent"; then the records, and apart the payments taken back.
std::vector<Sent> settle_rows(const fs::path& data_dir, HistoryRows& rows,
                              const std::unordered_set<std::string>& kept_bytes, std::vector<LostBytes>* lost,
                              std::vector<Sent>* taken_back) {
    const std::unordered_set<std::string> marks = refused_marks(data_dir);
    for (Sent& s : rows.rows()) {
        // One being sent when the engine stopped may have reached the node: it is followed as open.
        if (s.state == PaymentState::sending) s.state = PaymentState::open;
        if (s.damaged) {
            // Never sent again: its bytes are not read back.
            let_go_of_bytes(s);
        } else {
            // A journal line holds a payment's bytes while it keeps them; a row of history.json
            // never does, and takes them from their file. The record says its bytes are in their
            // file; one written before records said so is judged by the file being there, and
            // counts as lost only while it is open (a file left beside a final record by a crash
            // held bytes nobody needs).
            const bool said = s.bytes_lost;
            const bool there = kept_bytes.contains(s.hash);
            s.bytes_lost = false;
            if (s.raw.empty() && (said || (there && !rows.from_journal(s.hash)))) {
                if (there) s.raw = read_signed_bytes(data_dir, s.hash);
                if (s.raw.empty() && (said || payment_open(s.state))) {
                    s.bytes_lost = true;
                    if (lost && s.state != PaymentState::taken_back && !marks.contains(s.hash))
                        lost->push_back(LostBytes{s.hash, !there});
                }
            }
            // Earlier files wrote a payment whose turn passed as dropped, telling the final drop
            // only by its bytes being gone; one whose nonce was lent they wrote so without a block.
            if (s.state == PaymentState::dropped && !s.raw.empty()) {
                s.lent = s.lent || s.block == 0;
                s.state = s.block != 0 ? PaymentState::passed : PaymentState::open;
            }
        }
        // Told "not sent": so it stays, whatever its record came to say, unless the record says
        // the node showed it after all or it is in a block.
        if (marks.contains(s.hash) && !s.came_back && !payment_in_block(s.state)) {
            s.state = PaymentState::taken_back;
            s.lent = false;
        }
    }
    std::vector<Sent> records;
    records.reserve(rows.rows().size());
    for (Sent& s : rows.rows()) {
        if (s.state != PaymentState::taken_back) records.push_back(std::move(s));
        else if (taken_back) taken_back->push_back(std::move(s));
    }
    return records;
}

}  // namespace

std::vector<Sent> read_history(const fs::path& data_dir, std::vector<LostBytes>* lost, std::vector<Sent>* taken_back,
                               HistoryDamage* damage) {
    HistoryDamage found;
    const fs::path file = data_dir / kHistoryFile;
    const fs::path prev_file = data_dir / kHistoryPrevFile;
    HistoryFile main = read_history_file(file);
    HistoryFile prev = read_history_file(prev_file);
    // A damaged file is read as empty and moved out of the way of the next save; its previous
    // version is moved too when it is needed and does not read either.
    if (!main.why.empty()) found.aside.push_back(forms::set_aside(file, main.why));
    if (!prev.why.empty() && !main.records) found.aside.push_back(forms::set_aside(prev_file, prev.why));
    found.partial = !main.why.empty() || !prev.why.empty();
    HistoryRows rows;
    const std::unordered_set<std::string> kept_bytes = signed_bytes_files(data_dir);
    for (Sent& sent : main.records ? *main.records : std::vector<Sent>{}) rows.first(std::move(sent));
    if (!main.records) {
        for (Sent& sent : prev.records ? *prev.records : std::vector<Sent>{}) rows.add(std::move(sent), false, kept_bytes);
    }
    for (Sent& sent : read_journal(data_dir, &found)) rows.add(std::move(sent), true, kept_bytes);
    // A payment no record names but its signed bytes: read back from them.
    std::vector<std::string> orphans;
    for (const std::string& hash : kept_bytes)
        if (hash_names_file(hash) && !rows.names(hash)) orphans.push_back(hash);
    std::sort(orphans.begin(), orphans.end());
    for (const std::string& hash : orphans) {
        const auto genesis_of = [&](std::uint64_t chain_id) {
            for (const Sent& r : rows.rows())
                if (r.chain_id == chain_id && !r.genesis.empty()) return r.genesis;
            return std::string();
        };
        if (std::optional<Sent> sent = record_from_bytes(data_dir, hash, genesis_of))
            rows.add_orphan(std::move(*sent), kept_bytes);
    }
    if (damage) *damage = std::move(found);
    return settle_rows(data_dir, rows, kept_bytes, lost, taken_back);
}

std::optional<std::vector<Sent>> fold_journal_let_go(const fs::path& data_dir, std::vector<Sent> held,
                                                     std::vector<Sent>* taken_back, HistoryDamage* damage) {
    HistoryDamage found;
    std::vector<Sent> journal = read_journal(data_dir, &found);
    if (found.journal_held) return std::nullopt;
    HistoryRows rows;
    const std::unordered_set<std::string> kept_bytes = signed_bytes_files(data_dir);
    for (Sent& sent : held) rows.first(std::move(sent));
    for (Sent& sent : journal) rows.add(std::move(sent), true, kept_bytes);
    if (damage) *damage = std::move(found);
    return settle_rows(data_dir, rows, kept_bytes, nullptr, taken_back);
}

bool history_journal_has_records(const fs::path& data_dir) { return !read_journal(data_dir).empty(); }

std::vector<Site> read_sites(const fs::path& data_dir) {
    auto list = read_document<std::vector<Site>>(data_dir, kSitesFile, forms::read_site_list);
    return list ? std::move(*list) : std::vector<Site>{};
}

}  // namespace orv::engine
