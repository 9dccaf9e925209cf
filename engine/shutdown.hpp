// The way out of the engine. Every save is written when its change is made, but one that failed
// (another program held the file, something stood in the way) is kept in memory and tried again;
// before the process ends, whichever way it is asked to, that is tried again until a bound.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "engine/data/data_files.hpp"

namespace orv::engine {

namespace shutdown_text {
inline constexpr std::string_view not_saved =
    "engine: {} could not be saved before exiting ({}): {} (at {}); its change is lost\n";
inline constexpr std::string_view writes_stuck =
    "engine: the data files were still being written after {} s; exiting without waiting for them\n";
}  // namespace shutdown_text

// How long the way out waits for the last writes: a held file is tried again until then, and a
// stuck disk must not keep the process alive (the window host ends it by force after 45 s).
inline constexpr std::chrono::seconds last_writes_bound{20};

// Writes again what failed saves kept until they are written or the bound comes (without the
// state lock: the writer keeps them), names on standard error each one that still fails and
// leaves them in the data folder for the next start, and ends the process with `status`. A second
// way out taken meanwhile waits for the first.
[[noreturn]] void end_engine(const std::shared_ptr<DataFileWriter>& files, int status,
                             std::chrono::milliseconds bound = last_writes_bound);

}  // namespace orv::engine
