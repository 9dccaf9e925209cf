// What the last pass before an exit could not save. Standard error says it at once, but a wallet
// started from a desktop has nobody reading that: the pass also leaves it in the data folder, and
// the next start shows it on the page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/data/data_files.hpp"

namespace orv::engine {

inline constexpr std::string_view kUnsavedFile = "unsaved.json";

struct UnsavedChange {
    std::string file;    // "settings.json", "history.journal", ...
    std::string change;  // what it held, in a few words
    std::string error;   // why it could not be written
};

struct Unsaved {
    std::uint64_t ended_unix = 0;  // when that exit was
    std::vector<UnsavedChange> changes;
};

// Writes the file (mode 0600) into the failures' data folder for what the last pass answered;
// nothing when there are none.
Status record_unsaved(const std::vector<SaveFailure>& left, std::uint64_t ended_unix);
// The file an earlier exit left, read once and removed: the page shows it for this run. None when
// there is none or it does not read.
std::optional<Unsaved> take_unsaved(const std::filesystem::path& data_dir);

// {"changes": [{"change", "error", "file"}, ...], "ended_unix", "note"}; null when none.
json::Value unsaved_json(const std::optional<Unsaved>& unsaved);

}  // namespace orv::engine
