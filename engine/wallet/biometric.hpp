// The routes over what the window host reported about Windows Hello, and the sealed file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "engine/mono_clock.hpp"
#include "engine/wallet/biometric_state.hpp"

namespace orv::engine {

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

// After the wallet was removed: when biometric unlock was set up, clears `enrolled`, asks for a
// new enrolment and answers the sealed file, for the caller to delete once the lock is let go.
std::optional<std::filesystem::path> drop_sealed_file(EngineState& state);

}  // namespace orv::engine
