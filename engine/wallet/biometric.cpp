/*
 * Records what the window host reports about biometric unlock, and runs the three-step enrolment
 * in which the engine hands that host the wallet password to seal. Begin checks the password with
 * the signer and holds it under a random token; take prunes expired entries and then gives the
 * password out once, to the matching token; finish marks enrolment only when the sealed file is on
 * disk. Status reports read that file again. Removal deletes it outside the state lock, then
 * clears both flags and any held enrolment. Wallet removal gets the path back from
 * drop_sealed_file and deletes it itself.
 */
#include "engine/wallet/biometric.hpp"

#include <cstdio>
#include <system_error>

#include "core/clock.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/wallet/confirm.hpp"
#include "engine/http/routes.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

namespace biometric_text {
constexpr std::string_view sealed_file = "biometric.json";
// The {} takes unlock_method_name, so kind "touchid" yields "Touch ID is not available on this
// machine".
constexpr std::string_view not_available = "{} is not available on this machine";
constexpr std::string_view nothing_waiting = "no enrolment is waiting (it may have timed out: start again)";
constexpr std::string_view not_written = "the sealed file was not written";
constexpr std::string_view wallet_changed = "the wallet changed while its password was checked; start again";
// Fields are the kind, "available" or "unavailable", and message_part; kind "touchid",
// unavailable, "no sensor" gives "engine: biometric host: touchid unavailable (no sensor)".
constexpr std::string_view status_line = "engine: biometric host: {} {}{}\n";
// Fields are the method name, the op, "ok" or the raw code, and message_part; a failure with an
// empty code leaves the third field blank.
constexpr std::string_view report_line = "engine: {} {}: {}{}\n";
constexpr std::string_view available = "available";
constexpr std::string_view unavailable = "unavailable";
constexpr std::string_view ok = "ok";
constexpr std::string_view failed = "failed";
}  // namespace biometric_text

json::Value ok_answer() { return json::Value{{"ok", true}}; }

// Any failure to read the file's metadata counts as no file.
bool sealed_file_exists(const EngineState& state) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a symbolic link counts as present even when its
    // target is gone; an error reported in ec counts as absent.
    return std::filesystem::exists(std::filesystem::symlink_status(sealed_file_path(state.data_dir), ec));
}

void delete_sealed_file(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove(sealed_file_path(data_dir), ec);  // never fails a request
}

// The held enrolment is cleared along with both flags, so a token begun before removal can no
// longer be taken.
RouteResult forget_biometric(EngineState& state) {
    state.held_enrolment.reset();
    state.biometric.enrolled = false;
    state.biometric.needs_enrol = false;
    return ok_answer();
}

// " (message)", or nothing for an empty message.
std::string message_part(std::string_view message) {
    // For example "no sensor" gives " (no sensor)".
    return message.empty() ? std::string() : " (" + std::string(message) + ")";
}

void log_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

}  // namespace

std::filesystem::path sealed_file_path(const std::filesystem::path& data_dir) {
    return data_dir / biometric_text::sealed_file;
}

RouteResult record_host_status(EngineState& state, bool available, std::string_view kind, std::string_view message) {
    BiometricState& b = state.biometric;
    b.available = available;
    b.kind = kind;
    b.message = message;
    // Enrolment is read from the disk on every status report, so a sealed file deleted by hand
    // clears enrolled at the next report.
    b.enrolled = sealed_file_exists(state);
    log_line(fill(biometric_text::status_line,
                  {kind, available ? biometric_text::available : biometric_text::unavailable, message_part(message)}));
    return ok_answer();
}

RouteResult record_host_report(EngineState& state, std::string_view op, bool ok, std::string_view code,
                               std::string_view message) {
    BiometricState& b = state.biometric;
    // Picks "ok" on success; on failure it picks the host's code, or "failed" when the code is
    // empty. A code sent with a success is ignored.
    b.last_result = ok ? biometric_text::ok : !code.empty() ? code : biometric_text::failed;
    b.last_op = op;
    // Stores whole Unix seconds, converted to a double.
    b.last_at = static_cast<double>(unix_now());
    log_line(fill(biometric_text::report_line,
                  {unlock_method_name(state), op, ok ? biometric_text::ok : code, message_part(message)}));
    return ok_answer();
}

Result<json::Value> begin_enrolment(EngineState& state, const SecretString& password, Instant now) {
    // Refuses before the signer is called when the host has not reported itself available. A
    // password the signer refuses returns before the assignment below, so an older held enrolment
    // stays.
    if (!state.biometric.available)
        return fail(CoreError::refused(fill(biometric_text::not_available, {unlock_method_name(state)})));
    json::Value params = json::Value::object();
    params["password"] = password.view();  // wiped by the call
    if (auto verified = signer_call(state.signer, "verify_password", std::move(params)); !verified)
        return fail(std::move(verified.error()));
    std::string token = random_nonce();
    state.held_enrolment = HeldEnrolment{token, password, now};  // replaces an older one
    return json::Value{{"ok", true}, {"token", std::move(token)}};
}

RouteResult begin_enrolment(EngineState& state, const SecretString& password) {
    return begin_enrolment(state, password, mono_now());
}

// Shared-state form. A read lock covers the availability check and copies wallet_generation. The
// slow signer call runs with no lock held. A write lock is then taken, and the password is held
// only if the generation has not changed meanwhile.
RouteResult begin_enrolment(SharedState& shared, const SecretString& password) {
    // Answered whenever either lock cannot be taken.
    const CoreError busy = CoreError::refused(std::string(router_text::engine_lock));
    std::uint64_t wallet = 0;
    {
        auto state = shared.lock_to_read();
        if (!state) return fail(busy);
        if (!(*state)->biometric.available)
            return fail(CoreError::refused(fill(biometric_text::not_available, {unlock_method_name(**state)})));
        wallet = (*state)->wallet_generation;
    }
    // The signer derives the key from the password (seconds): without the state lock.
    json::Value params = json::Value::object();
    params["password"] = password.view();  // wiped by the call
    if (auto verified = signer_call(shared.signer_link(), "verify_password", std::move(params)); !verified)
        return fail(std::move(verified.error()));
    std::string token = random_nonce();
    auto state = shared.lock();
    if (!state) return fail(busy);
    // The password opened the wallet of then; another one's unlock must never be sealed for it.
    if ((*state)->wallet_generation != wallet) return fail(CoreError::refused(std::string(biometric_text::wallet_changed)));
    (*state)->held_enrolment = HeldEnrolment{token, password, mono_now()};  // replaces an older one
    return json::Value{{"ok", true}, {"token", std::move(token)}};
}

Result<json::Value> take_enrolment(EngineState& state, std::string_view token, Instant now) {
    // Pruning runs first, so a hold that has passed its age limit is gone before the token is
    // compared. Tests show that at 119 s the token still works and at 120 s it is refused.
    prune_challenges(state, now);
    // A wrong token leaves the enrolment for the right one.
    if (!state.held_enrolment || !same_secret_text(token, state.held_enrolment->token))
        return fail(CoreError::refused(std::string(biometric_text::nothing_waiting)));
    json::Value answer = ok_answer();
    answer["secret"] = state.held_enrolment->password.view();  // the router wipes the answer once sent
    // Reset only after the password was copied into the answer; a second take with the same token
    // is refused.
    state.held_enrolment.reset();  // handed out once
    return answer;
}

RouteResult take_enrolment(EngineState& state, std::string_view token) {
    return take_enrolment(state, token, mono_now());
}

Result<json::Value> finish_enrolment(EngineState& state, std::string_view kind, Instant now) {
    // The refusal leaves enrolled, needs_enrol and kind unchanged, so a host that reports before
    // writing the file changes nothing.
    if (!sealed_file_exists(state)) return fail(CoreError::refused(std::string(biometric_text::not_written)));
    BiometricState& b = state.biometric;
    b.enrolled = true;
    b.needs_enrol = false;
    // An empty kind keeps the one last reported.
    if (!kind.empty()) b.kind = kind;
    // A finished enrolment counts as activity at the given instant.
    state.last_activity = now;
    return ok_answer();
}

RouteResult finish_enrolment(EngineState& state, std::string_view kind) {
    return finish_enrolment(state, kind, mono_now());
}

RouteResult remove_biometric(SharedState& shared) {
    const CoreError busy = CoreError::refused(std::string(router_text::engine_lock));
    std::filesystem::path data_dir;
    // The read lock is held only long enough to copy the data folder.
    if (auto state = shared.lock_to_read()) data_dir = (*state)->data_dir;
    else return fail(busy);
    // The disk is not touched under the lock.
    delete_sealed_file(data_dir);
    auto state = shared.lock();
    if (!state) return fail(busy);
    // The write lock is taken again only after the file is gone.
    return forget_biometric(**state);
}

// Returns the path instead of deleting, so the caller can touch the disk after releasing the lock.
// When not enrolled it returns nothing and leaves needs_enrol as it was.
std::optional<std::filesystem::path> drop_sealed_file(EngineState& state) {
    if (!state.biometric.enrolled) return std::nullopt;
    state.biometric.enrolled = false;
    state.biometric.needs_enrol = true;
    return sealed_file_path(state.data_dir);
}

}  // namespace orv::engine
