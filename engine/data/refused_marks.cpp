/*
 * Keeps one empty marker file per refused payment in the data folder, named by `kRefusedPrefix`
 * and the payment's hash, and decides when history writes place or remove it. Before a staged
 * history text is written, `place_refused_marks` marks its taken-back records and
 * `unmark_sent_anew` clears the marks of bytes being sent again. After a whole history is written,
 * `remove_unheld_marks` drops marks that no record, later journal line or signed-bytes file backs.
 * `sending_held` ties this to sending: nothing goes while the journal is held, or in a turn whose
 * taken-back payment still lacks its mark.
 */
#include "engine/data/refused_marks.hpp"

#include <unordered_set>

#include "core/paths.hpp"
#include "engine/data/forms.hpp"
#include "engine/data/writer.hpp"
#include "engine/text_fill.hpp"
#include "platform/atomic_file.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

fs::path refused_mark_path(const fs::path& data_dir, std::string_view hash) {
    return data_dir / (std::string(kRefusedPrefix) + std::string(hash));
}

std::unordered_set<std::string> refused_marks(const fs::path& data_dir) {
    std::unordered_set<std::string> out;
    std::error_code ec;
    // Iteration stops at the first error, so an unreadable folder yields the marks read so far,
    // possibly none.
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = path_to_utf8(it->path().filename());
        // Only names whose rest passes `hash_names_file` count, so other files with the prefix are
        // ignored.
        if (name.starts_with(kRefusedPrefix) && hash_names_file(name.substr(kRefusedPrefix.size())))
            out.insert(name.substr(kRefusedPrefix.size()));
    }
    return out;
}

Status mark_refused(const fs::path& data_dir, std::string_view hash) {
    // A hash that cannot name a file returns success with no mark made.
    if (!hash_names_file(hash)) return {};
    const fs::path p = refused_mark_path(data_dir, hash);
    std::error_code ec;
    // With `symlink_status`, a symlink at the path is not taken for the mark; a regular file
    // already there is kept.
    if (fs::is_regular_file(fs::symlink_status(p, ec))) return {};
    Status placed = platform::place_new_file(p, "", forms::kFileMode);
    // Made meanwhile by another write: the mark is there all the same.
    if (!placed && fs::is_regular_file(fs::symlink_status(p, ec))) return {};
    return placed;
}

Status unmark_refused(const fs::path& data_dir, std::string_view hash) {
    if (!hash_names_file(hash)) return {};
    return platform::remove_durably(refused_mark_path(data_dir, hash));
}

MarkOutcome make_refused_mark(const fs::path& data_dir, const std::string& hash) {
    // `done` carries `mark_refused`'s status; `refused` and `in_the_way` are filled only when it
    // failed.
    MarkOutcome out{hash, mark_refused(data_dir, hash), {}, false};
    if (out.done) return out;
    out.refused = refused_mark_path(data_dir, hash);
    std::error_code ec;
    const auto st = fs::symlink_status(out.refused, ec);
    // True when, for example, a directory stands at the path: every retry fails until it is
    // removed.
    out.in_the_way = fs::exists(st) && !fs::is_regular_file(st);
    return out;
}

bool needs_refused_mark(const Sent& sent) { return sent.state == PaymentState::taken_back && !sent.came_back; }

std::vector<MarkOutcome> place_refused_marks(const StagedFile& s, bool newest_line, const LaterLines& later) {
    std::vector<MarkOutcome> out;
    // A journal line that is not the newest word on its payments marks nothing.
    if (!s.records || (s.journal_record && !newest_line)) return out;
    for (const Sent& sent : *s.records) {
        // In a whole history, payments a later line speaks of are skipped, since their bytes may
        // have been sent anew.
        if (!needs_refused_mark(sent) || (!s.journal_record && later.contains(sent.hash))) continue;
        out.push_back(make_refused_mark(s.data_dir, sent.hash));
    }
    return out;
}

Status unmark_sent_anew(const StagedFile& s, fs::path& failed_at) {
    if (!s.records || !s.journal_record) return {};
    for (const Sent& sent : *s.records) {
        if (sent.state != PaymentState::sending) continue;
        // Stops at the first mark that cannot go and names its path, so the caller sends nothing.
        if (auto gone = unmark_refused(s.data_dir, sent.hash); !gone) {
            failed_at = refused_mark_path(s.data_dir, sent.hash);
            return gone;
        }
    }
    return {};
}

void remove_unheld_marks(const StagedFile& s, const LaterLines& later) {
    // Runs only for a whole history, and only when the folder holds marks.
    if (!s.records || s.journal_record) return;
    const std::unordered_set<std::string> marks = refused_marks(s.data_dir);
    if (marks.empty()) return;
    std::unordered_set<std::string> named;
    for (const Sent& sent : *s.records) named.insert(sent.hash);
    std::error_code ec;
    for (const std::string& hash : marks) {
        // Named by this history or by a later journal line: the mark stays.
        if (named.contains(hash) || later.contains(hash)) continue;
        // Its bytes still there (their removal failed): the mark stays beside them.
        if (fs::exists(fs::symlink_status(signed_bytes_path(s.data_dir, hash), ec))) continue;
        (void)unmark_refused(s.data_dir, hash);
    }
}

std::optional<CoreError> sending_held(DataFileWriter& files, const std::map<std::string, Sent>& taken_back,
                                      const Sent& payment) {
    if (files.journal_held()) return CoreError::refused(std::string(mark_text::journal_held));
    for (const auto& [hash, back] : taken_back) {
        if (back.nonce != payment.nonce || back.from != payment.from) continue;
        // Chains differ only when both ids are known; a 0 on either side matches any chain.
        if (back.chain_id != 0 && payment.chain_id != 0 && back.chain_id != payment.chain_id) continue;
        // The taken-back map may hold this payment's own hash, so the same bytes are held too; the
        // writer's reason and the nonce fill the refusal.
        if (auto why = files.unmarked(hash))
            return CoreError::refused(fill(mark_text::turn_unmarked, {hash, *why, std::to_string(back.nonce)}));
    }
    return std::nullopt;
}

}  // namespace orv::engine
