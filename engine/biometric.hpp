// What the window host reported about Windows Hello, and an enrolment waiting for it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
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

struct EngineState;

// Where the window host keeps the sealed password: "biometric.json" in the data folder. The
// engine only tests that it exists and deletes it.
std::filesystem::path sealed_file_path(const std::filesystem::path& data_dir);

// The routes that count time (declared without it in routes.hpp, where they read the monotonic
// clock). Begin holds the password once the signer accepted it; take prunes, then hands it over
// to the right token once; enrolled marks biometric unlock set up when the sealed file exists.
Result<json::Value> begin_enrolment(EngineState& state, const SecretString& password, Instant now);
Result<json::Value> take_enrolment(EngineState& state, std::string_view token, Instant now);
Result<json::Value> finish_enrolment(EngineState& state, std::string_view kind, Instant now);

// After the wallet was removed: when biometric unlock was set up, deletes the sealed file (a
// failure is ignored), clears `enrolled` and asks for a new enrolment.
void drop_sealed_file(EngineState& state);

}  // namespace orv::engine
