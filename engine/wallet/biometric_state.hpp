// What the window host reported about Windows Hello, and an enrolment waiting for it. Plain
// values the state holds; engine/wallet/biometric.hpp has the routes over them.
#pragma once

#include <cstdint>
#include <string>

#include "core/secret.hpp"
#include "engine/mono_clock.hpp"

namespace orv::engine {

struct BiometricState {
    bool available = false;    // the host reported Windows Hello usable
    std::string kind;          // the method kind as the host reported it
    bool enrolled = false;     // the sealed file exists
    std::string message;       // the host's explanation with its last status report
    std::string last_result;   // "ok", the host's failure code, or "failed"
    std::string last_op;
    double last_at = 0;        // Unix seconds of the last report
    bool idle_lock = false;    // copies of the idle-lock setting taken at start-up
    std::uint64_t idle_lock_min = 0;
    bool needs_enrol = false;  // the sealed file was dropped with the wallet
};

// The one enrolment waiting for the window host to take the password.
struct HeldEnrolment {
    std::string token;      // 32 lower-case hex digits
    SecretString password;  // accepted by the signer; handed out at most once
    Instant created;
};

}  // namespace orv::engine
