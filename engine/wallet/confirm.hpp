// Confirmations that the window host gives for one action (a payment, revealing the secret).
//
// A challenge is opened for one action, the host confirms it after the user proved presence, and
// the action spends the confirmation once. Every time is read from the monotonic clock by the
// caller and passed in, so that the limits can be tested to the second.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/mono_clock.hpp"
#include "engine/wallet/challenges.hpp"

namespace orv::engine {

struct EngineState;

// Why a confirmation was refused.
enum class ConfirmFailure { NotFound, TimedOut, NotConfirmed, TooOld, Used, Mismatch };

// The refusal's text with the unlock method's name in it.
std::string confirm_failure_text(ConfirmFailure failure, std::string_view method);
// The name of the method the host last reported: "Windows Hello" (hello), "Touch ID" (touchid),
// "system authentication" (system, the system's own through polkit); before a report, or for a
// kind it does not know, the one this system's window host uses.
std::string unlock_method_name(const EngineState& state);
// 16 bytes from the operating system's random source as 32 lower-case hex digits.
std::string random_nonce();
// The text itself when it has at most 80 characters, else its first 79 and "…".
std::string clip_line(std::string_view text);

// True when at least `limit` has passed from `since` to `now`; a clock that reads earlier than
// `since` tells nothing, so it counts as not yet.
bool at_least(Instant now, Instant since, std::chrono::seconds limit);

// Drops challenges 210 s old or older and a held enrolment 120 s old or older.
void prune_challenges(EngineState& state, Instant now);
// Prunes, then opens a challenge for one action; answers its nonce. Never fails.
std::string open_challenge(EngineState& state, std::string_view purpose, std::string_view detail,
                           std::string_view reason, Instant now);
// Spends the host's confirmation of `nonce` for this purpose and detail: it must be unused,
// confirmed less than 30 s ago and made for exactly this action. A refusal is a Refused error with
// the texts of `confirm_failure_text`.
Status use_confirmation(EngineState& state, std::string_view nonce, std::string_view purpose,
                        std::string_view detail, Instant now);
inline Status use_confirmation(EngineState& state, std::string_view nonce, std::string_view purpose,
                               std::string_view detail) {
    return use_confirmation(state, nonce, purpose, detail, mono_now());
}

// The routes (declared without the time in routes.hpp, where they read the monotonic clock):
// GET api/biometric/challenge answers {"ok","purpose","reason"} of the first unused challenge
// with this nonce, without pruning; POST api/biometric/confirm prunes, then records the host's
// confirmation unless the challenge is spent or 180 s old; POST api/biometric/challenge opens a
// "reveal" challenge on an open wallet.
Result<json::Value> confirm_challenge(EngineState& state, std::string_view nonce, Instant now);
Result<json::Value> open_reveal_challenge(EngineState& state, std::string_view purpose, Instant now);

}  // namespace orv::engine
