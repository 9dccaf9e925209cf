// The update state shown to the page, and the update checker's own clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mono_clock.hpp"

namespace orv::engine {

// The engine's own version.
inline constexpr std::string_view engine_version = "0.0.2";

// Written out in this order.
struct UpdateStatus {
    std::string status = "current";  // "current", "available", "downloading", "ready" or "error"
    std::string version;
    std::string directory;
    std::string package;
    std::string package_sha256;
    std::uint64_t size = 0;
    double progress = 0;
    std::string error;
    std::string notes;
    std::string file;  // the downloaded package once it is "ready"
    std::uint64_t checked_unix = 0;
    bool auto_ = true;  // downloads are allowed without asking
    std::string current{engine_version};
};

struct UpdateTiming {
    Instant started;  // when the state was built
    std::optional<Instant> last_check;
    std::optional<Instant> last_failure;
    bool check_requested = false;
};

}  // namespace orv::engine
