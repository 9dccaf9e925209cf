// The marks of payments told "not sent": an empty file per payment ("history.refused-" and its
// hash) beside history.json, made (synced with its folder) when the node refused the payment, before
// the journal's line and before the page or the site is told. A record can be cut, lose a byte or
// be forgotten; the mark stands beside it, so that a start never reads the payment as one to send.
// The same bytes sent again on purpose take their mark away first. A mark goes only once no record
// on disk names its payment and its signed bytes are gone, and never in a run whose start did not
// read the history whole.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "engine/data/records.hpp"
#include "engine/data/signed_bytes.hpp"

namespace orv::engine {

class DataFileWriter;
struct StagedFile;

namespace mark_text {
// While the journal is held unread, nothing is sent: a payment recorded now could be lost with it.
inline constexpr std::string_view journal_held =
    "history.journal is open in another program; the wallet sends nothing until it can read it.";
// A payment taken back whose mark could not be made: its turn waits for the mark.
inline constexpr std::string_view turn_unmarked =
    "the wallet could not yet mark its refused payment {} as not sent ({}); nothing is sent in that payment's turn "
    "(nonce {}) until it can";
}  // namespace mark_text

std::filesystem::path refused_mark_path(const std::filesystem::path& data_dir, std::string_view hash);
// The hashes whose marks are in the folder.
std::unordered_set<std::string> refused_marks(const std::filesystem::path& data_dir);
// Makes the payment's mark (empty, synced with its folder); one already there is kept. A record
// that names no hash a file may bear is not marked.
Status mark_refused(const std::filesystem::path& data_dir, std::string_view hash);
// Takes the payment's mark away, synced with its folder; none there is no failure.
Status unmark_refused(const std::filesystem::path& data_dir, std::string_view hash);
// A record that carries a mark on disk: taken back, not come back.
bool needs_refused_mark(const Sent& sent);

// ---- the history's writes, with their turn taken ----
// What making a mark came to, by the payment's hash; on failure, where it was refused and whether
// what stands there is not the plain file the wallet makes.
struct MarkOutcome {
    std::string hash;
    Status done;
    std::filesystem::path refused;
    bool in_the_way = false;
};
// Makes the payment's mark and says what that came to.
MarkOutcome make_refused_mark(const std::filesystem::path& data_dir, const std::string& hash);
// Before a history text is written: the marks of the payments it holds taken back. A journal line
// marks only when it is the newest word on its payment (`newest_line`), a whole history only the
// payments no later line (`later`) speaks of: the same bytes may have been sent anew since.
std::vector<MarkOutcome> place_refused_marks(const StagedFile& staged, bool newest_line, const LaterLines& later);
// Before a journal line of payments on their way to the node: the marks of the same bytes, sent
// again on purpose, taken away; a failure sends nothing (`failed_at` names the mark).
Status unmark_sent_anew(const StagedFile& staged, std::filesystem::path& failed_at);
// After a whole history was written: the marks of payments that neither it nor a journal line
// appended after it names, and whose signed bytes are gone, go. A mark that cannot go stays, and
// with its bytes still there a start reads their payment as taken back.
void remove_unheld_marks(const StagedFile& staged, const LaterLines& later);

// Why nothing may be sent now in `payment`'s turn: the journal is held unread by another program,
// or a payment taken back of the same sender, chain and nonce (these bytes themselves included)
// still lacks its mark. None: it may go.
std::optional<CoreError> sending_held(DataFileWriter& files, const std::map<std::string, Sent>& taken_back,
                                      const Sent& payment);

}  // namespace orv::engine
