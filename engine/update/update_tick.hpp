// One tick of the update thread, in three steps so that the lock is held only for the first and
// the last: decide and copy under the engine's lock, check or download without it, fold the
// outcome in under it again.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "engine/update/update_download.hpp"
#include "engine/update/update_status.hpp"

namespace orv::engine {

inline constexpr std::string_view check_failure_log = "engine: update check: {}\n";

// What a tick decided, with the values it copied out of the state.
struct UpdateTickPlan {
    bool due = false;           // run a check (and nothing else)
    bool may_download = false;  // "available", a package known, downloads allowed
    DownloadJob job;
};

// Under the lock.
UpdateTickPlan plan_update_tick(const UpdateStatus& s, const std::string& base, const std::filesystem::path& data_dir,
                                Instant now);
// Under the lock, with a check's outcome; answers the line to write on standard error ("" for a
// good check).
std::string record_check(UpdateStatus& s, const CheckResult& result, Instant now, std::uint64_t unix_seconds);

// Runs the function on the update record with the engine's lock held and answers true; answers
// false without running it when the lock is broken.
using WithUpdateStatus = std::function<bool(const std::function<void(UpdateStatus&)>&)>;

// One whole tick: plan under the lock, then a check or a download without it (progress and the
// outcome each under the lock again); log lines go to `log` once the lock is released.
void run_update_tick(const std::string& base, const std::filesystem::path& data_dir, const WithUpdateStatus& with_status,
                     std::ostream& log);

}  // namespace orv::engine
