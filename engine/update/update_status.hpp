// The update record the page reads, the rules that say when a check is due, and how a check's or
// a download's outcome is folded into the record (always under the engine's lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/mono_clock.hpp"
#include "engine/update/update_manifest.hpp"

namespace orv::engine {


// The engine's own version, as --version and the state document show it.
inline constexpr std::string_view engine_version = own_version;

// Tick of the update thread, pause after a failed check or download, and the two delays'
// environment variables with their defaults.
inline constexpr std::chrono::seconds update_tick_interval{5};
inline constexpr std::uint64_t retry_after_failure_secs = 600;
inline constexpr const char* first_check_variable = "ORVANE_WALLET_UPDATE_FIRST_SECS";
inline constexpr std::uint64_t first_check_default_secs = 25;
inline constexpr const char* check_interval_variable = "ORVANE_WALLET_UPDATE_CHECK_SECS";
inline constexpr std::uint64_t check_interval_default_secs = 3600;

struct UpdateStatus {
    std::string status = "current";  // "current", "available", "downloading", "ready" or "error"
    std::string version;
    std::string directory;
    std::string package;
    std::string package_sha256;
    std::uint64_t size = 0;
    double progress = 0.0;
    std::string error;
    std::string notes;
    std::string file;
    std::uint64_t checked_unix = 0;
    bool auto_download = false;  // "auto" on the page: downloads are allowed
    std::string current = std::string(own_version);

    Instant started{};
    std::optional<Instant> last_check;
    std::optional<Instant> last_failure;
    bool check_requested = false;
};

// The record as start-up builds it: "current", nothing known, started now.
UpdateStatus initial_update_status(Instant now);

// The JSON object of the thirteen shown fields, keys in ascending order.
json::Value encode_update_status_json(const UpdateStatus& s);

// What the due rules look at.
struct UpdateTiming {
    Instant started{};
    std::optional<Instant> last_check;
    std::optional<Instant> last_failure;
    bool forced = false;  // a check was asked for
};

UpdateTiming update_timing(const UpdateStatus& s);

// The variable as a decimal number (an optional leading "+", digits only, within 64 bits), else
// the default; an absent, empty or non-UTF-8 value gives the default too.
std::uint64_t env_seconds(const char* name, std::uint64_t fallback);

// A requested check is due at once; the first one once ORVANE_WALLET_UPDATE_FIRST_SECS (25) have
// passed since start; after a failure 600 s after it; else ORVANE_WALLET_UPDATE_CHECK_SECS (3600)
// after the last check. Whole seconds only.
bool is_check_due(const UpdateTiming& t, Instant now);
bool is_check_due(const UpdateStatus& s, Instant now);

// The outcome of one check: the manifest and, for a newer version, this platform's package.
struct CheckSuccess {
    Latest latest;
    std::optional<FoundPackage> package;
};
using CheckResult = Result<CheckSuccess>;

// Folds a check's outcome (or a download's failure, as an error) into the record. `now` is the
// monotonic time, `unix_seconds` the wall clock.
void update_status_after_check(UpdateStatus& s, const CheckResult& result, Instant now, std::uint64_t unix_seconds);

}  // namespace orv::engine
