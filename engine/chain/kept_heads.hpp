// The recent heads saved beside the history scan's file, written with it, so that a start compares
// with the node what the last run read, as a refresh does: a block replaced while the wallet was
// closed takes its scanned rows with it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engine/chain/chain_state.hpp"

namespace orv::engine {

struct EngineState;
class SharedState;

inline constexpr std::string_view kKeptHeadsFile = "history-heads.json";

// The file's compact text: {"genesis":…,"heads":[{"number":…,"hash":…},…]}, then
// "walk":{"from":…,"unix":…,"depth":…} while a walk back goes on, "replaced":[hash,…] once
// kept heads were found replaced and "reorgs":[{"unix":…,"depth":…,"height":…},…] while a
// reorganisation of the last 7 days is kept.
std::string encode_kept_heads(const KeptHeads& kept);
// Members in any order (unknown ones skipped, one given twice refused); none for anything else,
// and for heads that are too many or not in increasing order, or too many replaced hashes.
std::optional<KeptHeads> decode_kept_heads(std::string_view text);
// None when the file is missing; one that does not read is kept aside (one "engine: " line),
// told in `aside` when given, and gives none too. One that another program holds open (still after
// a wait) is no damage: it gives none, stays, and `held` is set when given.
std::optional<KeptHeads> read_kept_heads(const std::filesystem::path& data_dir, std::vector<FileAside>* aside = nullptr,
                                         bool* held = nullptr);

// The state's heads as the file holds them; none when there are none or the chain's genesis is
// not known (they could not be told from another chain's at the next start).
std::optional<std::string> kept_heads_text(const EngineState& state);

// What the history scan writes: its file's text and the heads' beside it, staged under the state
// lock and written after it, the heads first, so that the heads on disk are never older than the
// scan they check. The heads alone when a walk back moved without changing the scan.
struct ScanTexts {
    std::optional<std::string> scan;
    std::optional<std::string> heads;
};
ScanTexts stage_scan_texts(const EngineState& state, std::optional<std::string> scan_text);
// Creates the folder when it is missing and replaces both files whole.
Status save_scan_texts(const std::filesystem::path& data_dir, const ScanTexts& texts);
// The same, done by the refresher after the state lock: a failure is ignored (the next save tries
// again), but while the last save of a file failed, the state holds it for the page to name.
void save_scan_texts(SharedState& shared, const std::filesystem::path& data_dir, const ScanTexts& texts);

}  // namespace orv::engine
