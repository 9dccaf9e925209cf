// Writing the data folder's documents: whole files replaced atomically, payments appended to
// history.json's journal, and changes staged under the state lock and written after it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "engine/data/records.hpp"
#include "engine/data/refused_marks.hpp"
#include "engine/data/signed_bytes.hpp"
#include "engine/sent_list.hpp"

namespace orv::engine {

// ---- writing: pretty JSON in declaration order, no final line feed ----
// Each file is replaced through a temporary file beside it (flushed, renamed over, folder synced),
// so an interrupted write leaves the old file or the new one, never a part. A text larger than its
// file's bound is refused, and so is a journal record that would take the journal past it. The
// history's open payments have their signed-bytes files written before history.json without
// them.

Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);
Status save_history(const std::filesystem::path& data_dir, const std::vector<Sent>& history);
Status save_sites(const std::filesystem::path& data_dir, const std::vector<Site>& sites);
Status save_watch_file(const std::filesystem::path& data_dir, const WatchFile& watch);
// The pretty text of watch.json.
Result<std::string> encode_watch_file_json(const WatchFile& watch);

// ---- writing while other threads work ----
// A change is staged while the state lock is held: the document's text (or, for a payment, its
// one history record), numbered in the order of the changes. It is written once the lock is let
// go. The writes of one file take turns, and a text numbered below the one already written is
// dropped, so an older state never replaces a newer one.
//
// A text that could not be written is kept (the newest per file, and every journal record) and
// written again at the next write and the refresher's next tick, until it is written or a newer
// text of its file is; meanwhile the failure is shown on the page. watch.json is not kept: it is
// written only as a step whose failure the route answers, and the wallet stays without it.

enum class DataFile : std::uint8_t { settings, watch, history, sites };
std::string_view data_file_name(DataFile file);

class DataFileWriter;

// What a history write does with the signed-bytes files, decided with its turn taken: a whole
// history places the bytes of what it follows and removes the rest, minding the journal lines
// appended after it was staged; a journal line removes its payment's file when it is the newest
// word on that payment and leaves it.
struct BytesPlan {
    LaterLines later;
    bool newest_line = false;
    bool keep_files = false;  // no file is removed (see `keep_bytes_files`)
};

// A save that failed and is kept to be written again: the file's name, the error's text, and
// what the system refused, so that the user can find it.
struct SaveFailure {
    std::string file;
    std::string error;
    // The temporary file's place when something stays there (a folder, a leftover that cannot be
    // removed), else the file or the journal itself.
    std::filesystem::path refused;
    bool in_the_way = false;  // what stands at `refused` is not the plain file the wallet writes
    // What the kept text holds that the file does not, in a few words (a setting's new value, a
    // payment's hash, a site connected or removed); filled in by the last pass only.
    std::string change;
    std::filesystem::path data_dir;  // the folder it belongs in
};

struct StagedFile {
    std::shared_ptr<DataFileWriter> writer;
    std::filesystem::path data_dir;
    DataFile file = DataFile::settings;
    std::uint64_t number = 0;
    std::string text;
    bool journal_record = false;  // history only: one record for the journal, not the whole file
    // History only: the records the text holds. For the whole file the text is left empty and
    // built from them at the write, away from the state lock, and the open payments' signed bytes
    // are placed in their files before it; for a journal record, its one record. The bytes of
    // those final are removed after the text is written.
    std::optional<SentList> records;
    // A payment's record before its bytes leave: a failed write is answered and never kept, since
    // nothing is sent then.
    bool must_land = false;
};

class DataFileWriter {
public:
    // The next number; taken with the state lock held, so numbers follow the changes.
    std::uint64_t next_number() { return last_number_.fetch_add(1) + 1; }
    // Writes a staged text unless a newer one of the same file was written already. A journal
    // record is appended and synced; a whole history.json written empties the journal when every
    // record in it was staged before that text.
    // With `turn_until`, a write of the same file under way is waited for no later than that.
    Status write(const StagedFile& staged, std::optional<std::chrono::steady_clock::time_point> turn_until = std::nullopt);
    // From now on no signed-bytes file, and no mark of a payment told "not sent", is removed: the
    // history's files did not read whole at start, and a file may be all that is left of a payment.
    void keep_bytes_files();
    // The journal is held open by another program and was not read: nothing is appended to it, nor
    // is it emptied, until it is let go (once read).
    void hold_journal();
    void let_go_journal();
    bool journal_held();
    // Why the mark of a payment taken back could not be made, while it is still missing; none when
    // it was made (or never tried). Marks are tried again with every save.
    std::optional<std::string> unmarked(const std::string& hash);
    // Whether the journal, or a record kept because it could not be appended, holds payments
    // that history.json may lack.
    bool journal_pending();
    // Writes again what was kept after a failed write, but the texts numbered in `just_tried`
    // (their write failed a moment ago), and makes the marks still missing; answers the first
    // failure. One caller at a time does it: another that comes meanwhile returns at once.
    Status write_kept(const std::vector<std::uint64_t>& just_tried = {});
    // The last pass before the process ends: writes every kept text once more, and again, round
    // after round, until a little before `deadline` (a pass under way, a write of the same file
    // and a held file are waited for only until then); answers what is still kept and holds a
    // change the disk lacks, oldest first, with that change, in time to name it before the
    // deadline. No pass starts after it; a second last pass waits for the first for as long as
    // the process lives.
    std::vector<SaveFailure> write_kept_last(std::chrono::steady_clock::time_point deadline);
    // The newest failure among the texts still kept; none when every save went through.
    std::optional<SaveFailure> failure();
    // Moves on whenever `failure` may have changed, so a document built from it can tell.
    std::uint64_t failure_changes() const { return failure_changes_.load(); }

private:
    struct Turn {
        bool busy = false;          // a write of this file is under way
        std::uint64_t written = 0;  // the number of the last whole text written
    };
    // A staged text whose write failed (its writer left out), and why.
    struct Kept {
        StagedFile staged;
        std::string error;
        std::filesystem::path refused;
        bool in_the_way = false;
    };
    // A payment's mark that could not be made: the number of the text that first tried, and why.
    struct Unmarked {
        std::uint64_t number = 0;
        std::filesystem::path data_dir;
        std::string error;
        std::filesystem::path refused;
        bool in_the_way = false;
    };
    // With the mutex held: what a write's outcome changes in what is kept (`refused` and
    // `in_the_way` as in SaveFailure, for a failed one). True when a failure was kept that was not
    // kept before.
    bool note_outcome(const StagedFile& staged, const Status& done, const std::filesystem::path& refused = {},
                      bool in_the_way = false);
    static SaveFailure failure_of(const Kept& kept);
    static SaveFailure failure_of(const std::string& hash, const Unmarked& unmarked);
    // With the mutex held: what making marks came to; gives the marks newly missing (their file's
    // name and why).
    std::vector<std::pair<std::string, std::string>> note_marks(std::uint64_t number,
                                                                const std::filesystem::path& data_dir,
                                                                std::vector<MarkOutcome> outcomes);
    // Makes the marks still missing, with the history's turn (waited for no later than `turn_until`).
    Status write_marks(std::optional<std::chrono::steady_clock::time_point> turn_until = std::nullopt);
    // The kept texts to write again, whole texts first (a record that one of them holds is then
    // not appended as well); with the mutex held.
    std::vector<StagedFile> kept_texts() const;
    // With the mutex held and the history's turn taken: what the write does with the bytes files,
    // given the number of the last whole history written; and, once a journal line is written,
    // the line noted as what the disk now says of its payment.
    BytesPlan bytes_plan(const StagedFile& staged, std::uint64_t whole_written) const;
    void note_line(const StagedFile& staged, std::uint64_t whole_written);
    // A journal line appended after the last whole history written: its number, and whether it
    // still follows its payment.
    struct LineMark {
        std::uint64_t number = 0;
        bool follows = false;
    };
    std::atomic<std::uint64_t> last_number_{0};
    std::atomic<std::uint64_t> failure_changes_{0};
    // Guards the members below, never a write: a writer marks its file's turn busy and lets go.
    std::mutex mutex_;
    std::condition_variable turn_free_;
    std::array<Turn, 4> turns_;
    std::uint64_t journal_last_ = 0;  // the highest record number appended to the journal
    // The number of the whole history that history.prev.json holds: 0 for one written before this
    // run (which may lack what the journal held at start) or none.
    std::uint64_t prev_written_ = 0;
    bool keep_bytes_files_ = false;
    bool journal_held_ = false;       // held open by another program, unread
    bool journal_holds_ = false;      // records appended since it was last emptied
    std::array<std::optional<Kept>, 4> kept_files_;  // whole texts that failed, by file
    std::vector<Kept> kept_records_;                 // journal records that failed, oldest first
    std::map<std::string, Unmarked> unmarked_;       // marks still missing, by the payment's hash
    // The newest such line of each payment, by hash: with history.json, what the disk says of it.
    std::unordered_map<std::string, LineMark> lines_since_whole_;
    bool writing_kept_ = false;                      // a caller is writing the kept texts again
    bool last_pass_ = false;                         // the last pass began: no other pass starts
};

StagedFile stage_settings(std::shared_ptr<DataFileWriter> writer, const std::filesystem::path& data_dir,
                          const Settings& settings);
StagedFile stage_sites(std::shared_ptr<DataFileWriter> writer, const std::filesystem::path& data_dir,
                       const std::vector<Site>& sites);
StagedFile stage_watch_file(std::shared_ptr<DataFileWriter> writer, const std::filesystem::path& data_dir,
                            const WatchFile& watch);
// The whole of history.json, which takes in every journal record staged before it. Only the
// records are copied here; the text is built when it is written.
StagedFile stage_history(std::shared_ptr<DataFileWriter> writer, const std::filesystem::path& data_dir,
                         const SentList& history);
// The text a staged file writes (the whole history's built from its records).
std::string staged_text(const StagedFile& staged);
// One payment for the journal.
StagedFile stage_sent(std::shared_ptr<DataFileWriter> writer, const std::filesystem::path& data_dir, const Sent& sent);
// Writes each in turn, then what earlier failed writes kept; the first failure of the staged
// texts is answered, the others are still written.
Status write_staged(const std::vector<StagedFile>& staged);
inline Status write_staged(const StagedFile& staged) { return write_staged(std::vector<StagedFile>{staged}); }

}  // namespace orv::engine
