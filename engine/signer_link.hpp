// The engine's end of the line protocol with the signer child: one compact JSON request per line
// out, one answer line back, one request at a time under the link's own mutex (never held while
// the engine-state lock is taken).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace orv::engine {

struct EngineState;

// The texts of the link's own failures, in one place.
namespace signer_text {
inline constexpr std::string_view stopped = "the signer stopped";
inline constexpr std::string_view lock = "signer lock";
inline constexpr std::string_view error = "signer error";
inline constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view no_stdin = "signer stdin";
inline constexpr std::string_view no_stdout = "signer stdout";
inline constexpr std::string_view starting = "starting the signer {}: {}";
inline constexpr std::string_view no_answer = "the signer did not answer in time; restart the wallet";
inline constexpr std::string_view wrong_answer = "the signer answered another request";
inline constexpr std::string_view stale_line = "engine: dropped a signer answer to request {} while waiting for {}\n";
}  // namespace signer_text

// How long one answer may take. It covers unlocking with the standard key derivation on a slow
// machine; a signer that takes longer is taken for hung.
inline constexpr std::chrono::milliseconds signer_answer_limit{120'000};

class SignerLink {
public:
    // A link without a child: every call fails with "the signer stopped".
    SignerLink();
    SignerLink(SignerLink&&) noexcept;
    SignerLink& operator=(SignerLink&&) noexcept;
    SignerLink(const SignerLink&) = delete;
    SignerLink& operator=(const SignerLink&) = delete;
    // Kills the child and waits for it.
    ~SignerLink();

    // The child's process id; none without a child. Fixed at start, so reading it waits for no
    // call in flight.
    std::optional<pid_t> pid() const { return pid_; }
    // The id the next request will carry: 1 in a new link.
    std::uint64_t next_id() const;
    void set_answer_limit(std::chrono::milliseconds limit);

    struct Core;

private:
    friend Result<SignerLink> start_signer(const std::filesystem::path&, bool);
    friend Result<json::Value> signer_call(SignerLink&, std::string_view, json::Value, std::uint64_t*);
    std::unique_ptr<Core> core_;
    std::optional<pid_t> pid_;
};

// Starts the signer with no arguments, an environment of only PATH (when ours is set and valid
// UTF-8) and, with the light flag, ORVANE_SIGNER_LIGHT_KDF=1; its standard input and output on
// pipes, its standard error shared with ours.
Result<SignerLink> start_signer(const std::filesystem::path& program, bool light_kdf);

// Sends one request (the params object with `id` and `op` set, keys in ascending order) and
// waits for its answer: the answer's `result` (null when absent) when `ok` is true, else a
// Refused error with the signer's text. An answer to an earlier request is dropped with one
// "engine: " line; an answer to another request fails the call. No answer within the limit fails
// the call and every later one.
// `sent_id`, when given, receives the request's id (ids grow with every call).
Result<json::Value> signer_call(SignerLink& link, std::string_view op, json::Value params,
                                std::uint64_t* sent_id = nullptr);

// `status` with no parameters; its answer replaces the cached status, a failure leaves it.
Status refresh_signer_status(EngineState& state);

// A `status` answer and the id of its request, read without the state lock.
struct SignerStatusReading {
    std::uint64_t id = 0;
    json::Value status;
};
Result<SignerStatusReading> read_signer_status(SignerLink& link);
// Keeps the answer unless a later request's answer is kept already. Another address is another
// wallet (`wallet_changed`); a wallet that was open and is not moves the wallet epoch on.
void fold_signer_status(EngineState& state, SignerStatusReading reading);

}  // namespace orv::engine
