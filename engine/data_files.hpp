// The engine's own documents in the data folder: settings.json, watch.json, history.json and
// sites.json. Read once at start-up; rewritten whole from their records after every change, except
// that a payment sent is first appended to history.json's journal and folded into the file later.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/u256.hpp"
#include "engine/sent_list.hpp"

namespace orv::engine {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kWatchFile = "watch.json";
inline constexpr std::string_view kHistoryFile = "history.json";
inline constexpr std::string_view kSitesFile = "sites.json";
// One history record per line, each synced before its payment is reported sent; folded into
// history.json when it is next rewritten.
inline constexpr std::string_view kHistoryJournal = "history.journal";
// The signed bytes of a payment that is not final yet, in a file of its own beside history.json
// ("history.signed-" and the payment's hash; "0x" hex), so that the history's size never carries
// them: the journal's record holds them until history.json takes it in, and the file is removed
// once the payment is final.
inline constexpr std::string_view kSignedBytesPrefix = "history.signed-";
// The largest signed transaction the wallet keeps or sends: nodes refuse larger ones.
inline constexpr std::size_t kMostSignedTxBytes = 131072;
// The most a data file may hold: the reader reads no more, so the writer writes no more either.
// history.json grows with every payment (100,000 records are far inside); the others stay small.
inline constexpr std::uint64_t kMostHistoryBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMostFileBytes = std::uint64_t{16} << 20;

// The members are in the order the file holds them; the initial values are those a file may leave
// out (`rpc`, `idle_lock_min` and `theme` it must hold).
struct Settings {
    std::string rpc;
    bool rpc_named = false;
    std::uint64_t idle_lock_min = 5;
    bool ask_on_open = true;
    bool auto_update = true;
    std::string theme = "system";
    bool bridge_on = true;
    std::vector<json::Value> tokens;  // each kept as the JSON value it is
};

// A token a website asked the wallet to show; stored in `Settings::tokens` as a JSON object.
struct WatchedToken {
    Address address;
    std::string origin;
    std::string symbol;
};

struct WatchFile {
    bool watch_only = true;
    Address address;
    std::uint64_t created_unix = 0;
};

// Where one of the engine's own payments stands, as the engine last followed it. `sending`: its
// record is on disk and its bytes are on their way to the node; `open`: the node took it, or may
// have, and it is not in a block yet. The other three are followed on until they are final on the
// node (the record's bytes cleared): a block may be replaced, a dropped payment may still be mined.
enum class PaymentState : std::uint8_t { sending, open, included, reverted, dropped };
std::string_view payment_state_name(PaymentState state);
inline bool payment_open(PaymentState state) { return state == PaymentState::sending || state == PaymentState::open; }

// One payment the engine broadcast.
struct Sent {
    std::string hash;
    Address to;
    U256 value;
    std::uint64_t sent_unix = 0;
    std::vector<std::string> sentences;
    // The chain it was sent on, judged only there: 0 and empty in records written before they
    // were kept (judged by any node), an empty genesis when the node gave none.
    std::uint64_t chain_id = 0;
    std::string genesis;
    // Who sent it with which nonce, so that a payment the node never showed counts as dropped
    // only once the sender's nonce has passed it: the zero address in records written before.
    Address from;
    std::uint64_t nonce = 0;
    // Records written before these were kept read as open, without bytes.
    PaymentState state = PaymentState::open;
    // Included or reverted: in this block (its hash in `block_hash`); dropped: the head at which its
    // nonce was first seen passed without it (0: not yet).
    std::uint64_t block = 0;
    // The signed bytes as "0x" hex until the payment is final on the node (its block, or the
    // block at which its nonce was seen passed without it, deep enough), so that the engine can
    // send the same payment again and reads it on; empty once it is final. On disk they are a
    // file of their own (kSignedBytesPrefix), never a member of history.json's records.
    std::string raw;
    // The hash of the block it is in, as the receipt gave it; empty in records written before.
    std::string block_hash;
    // Moves on with every change of the record after its first, so that the newest of its journal
    // lines wins whatever order they were read in; 0 in records written before it was kept.
    std::uint64_t revision = 0;
    // A payment the node refused for itself, taken back: a journal line written as `dropped` with
    // this mark, so that a reader that knows the mark removes the payment and one that does not
    // reads it as final; never in history.json.
    bool taken_back = false;
    bool operator==(const Sent&) const = default;
};
// A payment the engine still reads: open, or in a block or dropped but not yet final on the node
// (its bytes still kept).
bool payment_followed(const Sent& sent);

// A website the user let connect.
struct Site {
    std::string origin;
    std::uint64_t connected_unix = 0;
    std::uint64_t last_seen_unix = 0;
};

// rpc: the first node URL of the devnet5 preset; everything else as a file may leave it out.
Settings default_settings();

// ---- reading: never fails ----
// A missing file gives the default. A file that is there but does not read as a whole is moved
// aside as "<name>.unreadable-<unix time>" (one "engine: " line on standard error), so that the
// next save cannot destroy it, and the default is used.

Settings read_settings(const std::filesystem::path& data_dir);
std::optional<WatchFile> read_watch_file(const std::filesystem::path& data_dir);
// history.json, then the journal's records, in journal order: a record of a hash already read
// takes its place when it is as far on (sending, then open, then final) or further, else it is
// appended; so a payment is one record, as it last stood. A journal line that does not read (a
// record torn by a crash) is passed over; the other lines still count. A payment not final yet
// takes its signed bytes from their own file when they hash to it (a file written before they
// were kept apart holds them in its records, and they are read from there).
std::vector<Sent> read_history(const std::filesystem::path& data_dir);
// Removes the signed-bytes files of the payments that `history` holds as final (a crash between a
// payment's last record and the removal leaves one).
void remove_settled_bytes(const std::filesystem::path& data_dir, const SentList& history);
// Whether the journal holds any record that reads.
bool history_journal_has_records(const std::filesystem::path& data_dir);
std::vector<Site> read_sites(const std::filesystem::path& data_dir);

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

class DataFileWriter;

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
    // Whether the journal, or a record kept because it could not be appended, holds payments
    // that history.json may lack.
    bool journal_pending();
    // Writes again what was kept after a failed write, but the texts numbered in `just_tried`
    // (their write failed a moment ago); answers the first failure. One caller at a time does it:
    // another that comes meanwhile returns at once.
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
    // With the mutex held: what a write's outcome changes in what is kept (`refused` and
    // `in_the_way` as in SaveFailure, for a failed one). True when a failure was kept that was not
    // kept before.
    bool note_outcome(const StagedFile& staged, const Status& done, const std::filesystem::path& refused = {},
                      bool in_the_way = false);
    static SaveFailure failure_of(const Kept& kept);
    // The kept texts to write again, whole texts first (a record that one of them holds is then
    // not appended as well); with the mutex held.
    std::vector<StagedFile> kept_texts() const;
    std::atomic<std::uint64_t> last_number_{0};
    std::atomic<std::uint64_t> failure_changes_{0};
    // Guards the members below, never a write: a writer marks its file's turn busy and lets go.
    std::mutex mutex_;
    std::condition_variable turn_free_;
    std::array<Turn, 4> turns_;
    std::uint64_t journal_last_ = 0;  // the highest record number appended to the journal
    bool journal_holds_ = false;      // records appended since it was last emptied
    std::array<std::optional<Kept>, 4> kept_files_;  // whole texts that failed, by file
    std::vector<Kept> kept_records_;                 // journal records that failed, oldest first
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

// ---- value forms for the API: objects with their keys in ascending order ----

// {"address": EIP-55 text, "origin": ..., "symbol": ...}
json::Value watched_token_json(const WatchedToken& token);
// The eight settings members; `tokens` as stored.
json::Value encode_settings_json(const Settings& settings);
// [{"connected_unix", "last_seen_unix", "origin"}, ...] in list order.
json::Value encode_sites_json(const std::vector<Site>& sites);
json::Value encode_string_json(std::string_view text);
// null when absent.
json::Value encode_opt_string_json(const std::optional<std::string>& text);

}  // namespace orv::engine
