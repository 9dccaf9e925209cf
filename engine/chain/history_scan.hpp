// The history scan's file and the pieces of a scan step that the chain refresh also uses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chain/chain_follow.hpp"

namespace orv::engine {

inline constexpr std::string_view kScanFile = "history-scan.json";
// The file as it was before the last save: what the scan goes on from when the file does not read.
inline constexpr std::string_view kScanPrevFile = "history-scan.prev.json";
// The most either file holds: the reader reads no more, so the writer writes no more either.
inline constexpr std::uint64_t kMostScanFileBytes = std::uint64_t{8} << 20;
// A new scan starts this far below the head; a step reads at most this many blocks; the list
// keeps at most this many rows.
inline constexpr std::uint64_t scan_start_depth = 2000;
inline constexpr std::uint64_t scan_step_blocks = 40;
inline constexpr std::size_t scan_max_entries = 2000;
// A scan whose files were damaged starts again from block 0 on a chain below this head; above it,
// from the lowest block of the wallet's own payments or `scan_start_depth` below the head.
inline constexpr std::uint64_t scan_whole_chain_below = 100000;
// The steps that find a block the node shows without every receipt of its rows before the rows
// still lacking one are taken with their outcome unknown (a node that no longer indexes old
// transactions never gives them).
inline constexpr unsigned scan_receipt_passes = 3;

// The line written when a node error stops a step: the last block completed, and the error.
inline constexpr std::string_view kScanStopped = "engine: the history scan stopped at {}: {}\n";

// The file's compact text, members in their fixed order.
std::string encode_scan_file(const Scan& scan);
// An object with the members in any order (unknown ones skipped, one given twice refused), or an
// array of them in order. None for anything else.
std::optional<Scan> decode_scan_file(std::string_view text);
// None when the file is missing or does not read as a scan; nothing is moved.
std::optional<Scan> read_scan_file(const std::filesystem::path& data_dir);
// Replaces the file whole; creates the folder when it is missing.
Status save_scan_file(const std::filesystem::path& data_dir, const Scan& scan);

// Replaces the file whole with text already encoded, the file it replaces kept as the previous
// version; creates the folder when it is missing. A text larger than the reader takes is refused.
Status save_scan_text(const std::filesystem::path& data_dir, const std::string& text);

// The scan the files hold: the file's, else its previous version's. Either that does not read is
// moved aside ("<name>.unreadable-<unix time>", one "engine: " line) before the next save could
// replace it.
struct ScanFiles {
    std::optional<Scan> scan;
    bool from_previous = false;  // the previous version's, the file having not read
    std::vector<ScanAside> aside;
    bool held = false;  // another program holds a file open (still after a wait): nothing was read
};
ScanFiles read_scan_files(const std::filesystem::path& data_dir);

// A scan step in three parts, so that the node is read without the state lock: what to read
// (taken under it), the reading, and the fold back (under it again).
struct ScanStep {
    std::string node_url;
    std::string genesis;
    std::string address;                // lower-case
    std::optional<std::uint64_t> base;  // the scan's position when the step was planned
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    std::optional<ReceiptWait> receipt_wait = std::nullopt;  // the scan's wait when the step was planned
};
struct ScanRead {
    std::vector<std::pair<std::uint64_t, std::vector<Entry>>> blocks;  // rows per block read, in order
    // The block that ended it, shown without every receipt of its rows, and the passes that found
    // it so, this one included. At the last pass its rows are read as they are instead, those
    // still without a receipt of unknown outcome (`outcome_unknown`), and the step goes on.
    std::optional<ReceiptWait> waiting;
    std::optional<CoreError> stop;  // the node error that ended it
};
// The chain and address whose scan a step needs from the file, read without the state lock: none
// when the held scan is theirs, or when there is nothing to scan.
struct ScanFileNeed {
    std::string genesis;
    std::string address;  // lower-case
};
std::optional<ScanFileNeed> scan_file_needed(const EngineState& state);
struct ScanFileRead {
    ScanFileNeed need;
    std::optional<Scan> scan;  // the files', when one reads as a scan
    bool from_previous = false;
    std::vector<ScanAside> aside;
    bool held = false;
};
// The files read for a chain and address. A scan they hold for another is not damage: it is
// copied to a name of its chain and address ("history-scan.<address>.<genesis>.json"), since
// the next saves replace it.
ScanFileRead read_scan_for(const std::filesystem::path& data_dir, ScanFileNeed need);
// None when there is nothing to read (no node, no genesis, no address, nothing new), or when the
// held scan is not for the chain and address in use and `file` was not read for them. Takes the
// file's scan into the state when it is theirs, else starts a new one: from `scan_start_depth`
// below the head, or, when damaged files gave no scan for them, lower (`scan_whole_chain_below`).
// What the files' reading set aside is noted in the state either way.
std::optional<ScanStep> plan_scan_step(EngineState& state, const std::optional<ScanFileRead>& file = std::nullopt);
ScanRead read_scan_step(const ScanStep& step);
// Merges what was read when the node, chain, wallet and position are still those of the step;
// else drops it. Gives the file's new text when it is to be saved.
std::optional<std::string> fold_scan_step(EngineState& state, const ScanStep& step, ScanRead read);

// Adds one row: a row with the same hash (in either case) goes, the list is sorted newest first
// again (rows of one block and time keep their order) and cut to `scan_max_entries`.
void merge_scan_entry(std::vector<Entry>& entries, Entry entry);

// A reorganisation replaced the blocks from `first_changed` on: their rows go and the scan reads
// them again. Applies to the held scan only when it is for `genesis`; gives the file's new text
// when it changed, to be saved after the state lock.
std::optional<std::string> rewind_history_scan(EngineState& state, std::string_view genesis,
                                               std::uint64_t first_changed);
// A held row whose block hash is not the kept head's at its height was read from a block the chain
// no longer holds (a backend still on the old chain may serve one after the rewind): the scan
// rewinds to below the lowest such row, as for a reorganisation. True when it did.
bool drop_replaced_rows(EngineState& state);

}  // namespace orv::engine
