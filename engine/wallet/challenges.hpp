// The challenges the window host confirms, one per action, and their time limits. Plain values
// the state holds; engine/wallet/confirm.hpp opens, confirms and spends them.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/mono_clock.hpp"

namespace orv::engine {

struct Challenge {
    std::string nonce;    // 32 lower-case hex digits
    std::string purpose;  // "send" or "reveal"
    std::string detail;   // binds the confirmation to one action; empty for "reveal"
    std::string reason;   // what the window host shows, clipped to one line
    Instant created;
    std::optional<Instant> confirmed_at;  // unset until the host confirms
    bool used = false;
};

using ChallengeList = std::vector<Challenge>;

// The time limits, all counted from an instant on the monotonic clock.
inline constexpr std::chrono::seconds challenge_life{210};      // then the next prune drops it
inline constexpr std::chrono::seconds enrolment_life{120};      // a held enrolment, likewise
inline constexpr std::chrono::seconds confirmation_window{180};  // from opening to confirming
inline constexpr std::chrono::seconds use_window{30};           // from confirming to spending

}  // namespace orv::engine
