// Reading the data folder's documents once at start-up: history.json with its journal folded in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/file_aside.hpp"
#include "engine/data/records.hpp"

namespace orv::engine {

// ---- reading: never fails ----
// A missing file gives the default. A file that is there but does not read as a whole is moved
// aside as "<name>.unreadable-<unix time>" (one "engine: " line on standard error), so that the
// next save cannot destroy it, and the default is used.

Settings read_settings(const std::filesystem::path& data_dir);
std::optional<WatchFile> read_watch_file(const std::filesystem::path& data_dir);
// A followed payment whose signed bytes were to be in their file and are not: the file is missing,
// or does not hold bytes that hash to the payment.
struct LostBytes {
    std::string hash;
    bool missing = false;
    bool operator==(const LostBytes&) const = default;
};

// What reading the history found wrong with its files.
struct HistoryDamage {
    // history.json (with its previous version when that did not read either) or the journal, moved
    // aside; history.json is then read as empty, and the previous version's records, the journal's
    // and the payments kept only as signed bytes are added.
    std::vector<FileAside> aside;
    // history.json, its previous version or the journal did not read whole (a line of the journal
    // included): a signed-bytes file may be all that is left of a payment, and none is removed.
    bool partial = false;
    // The journal is held open by another program and was not read (nor moved): it is no damage,
    // and it is read once let go.
    bool journal_held = false;
};

// history.json, then the journal's records, in journal order: a record of a hash already read
// takes its place when it is as far on (sending, then open, then final) or further, else it is
// appended; so a payment is one record, as it last stood. A journal line that does not read (a
// record torn by a crash) is passed over; the other lines still count. A payment not final yet
// takes its signed bytes from their own file when they hash to it (a file written before they
// were kept apart holds them in its records, and they are read from there); one whose file is
// missing or damaged reads with `bytes_lost` set, and is named in `lost` when given. The payments
// taken back are not among the records: they go to `taken_back` when given, with their bytes.
// When history.json does not read, or is missing beside its previous version (a stop between the
// renames of a save), the previous version's records come first, added as the journal's are.
// A signed-bytes file that no record names becomes a record of its own (an open payment read from
// its bytes: sender, nonce, recipient and amount, its sentences built again, `sent_unix` the file's
// time); it takes the place of a followed record of the same sender and nonce whose own file is not
// there (its hash damaged), else it is added.
// A payment marked refused (kRefusedPrefix) is taken back, whatever its record or its bytes say,
// unless its record says it came back or is in a block. A record whose check fails reads damaged
// (`hold_damaged`); one that says it is damaged keeps that, and its bytes are not read.
std::vector<Sent> read_history(const std::filesystem::path& data_dir, std::vector<LostBytes>* lost = nullptr,
                               std::vector<Sent>* taken_back = nullptr, HistoryDamage* damage = nullptr);
// The journal held open at start, once another program let go of it: its records folded into
// `held` (the history and the payments taken back, as the engine holds them) as a start folds
// them, the records and the payments taken back given apart again. None while it is still held.
std::optional<std::vector<Sent>> fold_journal_let_go(const std::filesystem::path& data_dir, std::vector<Sent> held,
                                                     std::vector<Sent>* taken_back = nullptr,
                                                     HistoryDamage* damage = nullptr);
// Whether the journal holds any record that reads.
bool history_journal_has_records(const std::filesystem::path& data_dir);
std::vector<Site> read_sites(const std::filesystem::path& data_dir);

}  // namespace orv::engine
