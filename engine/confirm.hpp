// Confirmations that the window host gives for one action (a payment, revealing the secret).
#pragma once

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

}  // namespace orv::engine
