/*
 * Maps the platform's verifier answers onto the product's texts and page results.
 * check_hello_availability joins availability_text with none_here, which decides the absent flag
 * per build. verify_user cuts the prompt and then maps the outcome. report_hello_status runs the
 * availability check and posts the result to the engine through HostCore::engine_post, discarding
 * the engine's answer.
 */
#include "window_host/hello.hpp"

#include "window_host/host_core.hpp"
#include "window_host/host_text.hpp"
#include "window_host/host_texts.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/page_messages.hpp"

namespace orv::host {

using platform::VerificationOutcome;
using platform::VerifierAvailability;

namespace {

// Windows always has Windows Hello to speak of. Elsewhere the verification is polkit's, and a
// system without it (or without the system bus that reaches it) has none to offer.
bool none_here(VerifierAvailability a) {
#ifdef _WIN32
    (void)a;
    return false;
#else
    // Off Windows, a missing device or an error while checking means there is no verification to
    // offer, and the page shows none.
    return a == VerifierAvailability::device_not_present || a == VerifierAvailability::error;
#endif
}

HelloAvailability availability_text(VerifierAvailability a) {
    switch (a) {
    case VerifierAvailability::available: return {true, ""};
    case VerifierAvailability::device_not_present: return {false, texts::available_no_sensor};
    case VerifierAvailability::not_configured_for_user: return {false, texts::hello_not_set_up};
    case VerifierAvailability::disabled_by_policy: return {false, texts::hello_disabled};
    case VerifierAvailability::device_busy: return {false, texts::available_busy};
    case VerifierAvailability::other: return {false, texts::available_other};
    // An error, like any value not listed, falls through to texts::available_unknown.
    case VerifierAvailability::error: break;
    }
    return {false, texts::available_unknown};
}

}  // namespace

HelloAvailability check_hello_availability(platform::HostPlatform& os) {
    const auto platform_says = os.verifier_availability();
    HelloAvailability a = availability_text(platform_says);
    a.absent = none_here(platform_says);
    return a;
}

std::string verify_user(platform::HostPlatform& os, std::string_view prompt) {
    // The platform only ever sees the prompt cut to prompt_units UTF-16 units.
    const auto v = os.verify_user(cut_utf16_units(prompt, prompt_units));
    switch (v.outcome) {
    case VerificationOutcome::verified: return {};
    case VerificationOutcome::device_not_present: return op_result_json(false, "unavailable", texts::verify_no_sensor);
    case VerificationOutcome::not_configured_for_user: return op_result_json(false, "not_set_up", texts::verify_not_set_up);
    case VerificationOutcome::disabled_by_policy: return op_result_json(false, "unavailable", texts::hello_disabled);
    case VerificationOutcome::device_busy: return op_result_json(false, "failed", texts::verify_busy);
    case VerificationOutcome::retries_exhausted: return op_result_json(false, "locked", texts::verify_locked);
    case VerificationOutcome::canceled: return op_result_json(false, "cancelled", texts::verify_cancelled);
    case VerificationOutcome::other: return op_result_json(false, "failed", texts::verify_other);
    // Only a platform error carries the platform's own text, appended to a fixed prefix. A failure
    // ignores error_text and ends in texts::verify_failed.
    case VerificationOutcome::platform_error:
        return op_result_json(false, "failed", texts::verify_platform_error + v.error_text);
    case VerificationOutcome::failure: break;
    }
    return op_result_json(false, "failed", texts::verify_failed);
}

void report_hello_status(HostCore& host) {
    const auto a = check_hello_availability(host.os());
    // Only the message is escaped, since available and kind are fixed texts. An available verifier
    // gives "message":"" after the kind.
    const std::string body = std::string("{\"available\":") + (a.available ? "true" : "false") + ",\"kind\":\"" +
                             texts::verifier_kind + "\",\"message\":\"" + json_escape(a.message) + "\"}";
    (void)host.engine_post("api/biometric/status", body);
}

}  // namespace orv::host
