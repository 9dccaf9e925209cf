/*
 * Checks the verification code against FakeHostPlatform. Each availability and verification
 * outcome must give the build's expected text, the prompt must be cut to 80 UTF-16 units, and
 * configure_hello must queue exactly one worker that posts the status once. The expected texts are
 * written out literally, so any change in the host's texts fails here.
 */
#include "window_host/hello.hpp"

#include <gtest/gtest.h>

#include "testing/fake_host_platform.hpp"
#include "window_host/host_core.hpp"

namespace orv::host {
namespace {

using platform::VerificationOutcome;
using platform::VerifierAvailability;
using testing::FakeHostPlatform;

// The address is used as the engine base URL, so the status request's path is this address's path
// followed by "api/biometric/status".
const std::string hello_page_url = "http://127.0.0.1:5000/t/0123456789abcdef0123456789abcdef/";
// A HOST line's object: its token must come back in the X-Orvane-Host header of the status
// request.
const std::string host_object = R"({"biometric_file":"/data/biometric.json","token":"fedcba9876543210fedcba9876543210"})";
#ifdef _WIN32
// Must equal the build's texts::verifier_kind, which appears in the posted status body.
const std::string hello_kind = "hello";
#else
const std::string hello_kind = "system";
#endif

// Each build names the verification its system really has: Windows Hello on Windows, the
// system's own authentication through polkit elsewhere, where a system without polkit (or without
// the system bus) has none at all.
const struct AvailabilityCase {
    // The platform's answer fed to the fake. The other three fields are what
    // check_hello_availability must return for it.
    VerifierAvailability platform;
    bool available;
    const char* message;
    bool absent;
} availability_cases[] = {
#ifdef _WIN32
    {VerifierAvailability::available, true, "", false},
    {VerifierAvailability::device_not_present, false, "Windows Hello has no fingerprint or face sensor on this PC.", false},
    {VerifierAvailability::not_configured_for_user, false,
     "Windows Hello is not set up on this PC. Set it up in Settings > Accounts > Sign-in options.", false},
    {VerifierAvailability::disabled_by_policy, false, "Windows Hello is disabled by policy on this PC.", false},
    {VerifierAvailability::device_busy, false, "The Windows Hello sensor is busy.", false},
    {VerifierAvailability::other, false, "Windows Hello is not available on this PC.", false},
    {VerifierAvailability::error, false, "Windows Hello could not be checked on this PC.", false},
#else
    {VerifierAvailability::available, true, "", false},
    {VerifierAvailability::device_not_present, false, "This computer has no system authentication (polkit).", true},
    {VerifierAvailability::not_configured_for_user, false,
     "System authentication is not set up for Orvane Wallet on this computer: its polkit action is not installed.", false},
    {VerifierAvailability::disabled_by_policy, false, "System authentication is disabled by policy on this computer.", false},
    {VerifierAvailability::device_busy, false, "System authentication is busy.", false},
    {VerifierAvailability::other, false, "System authentication is not available on this computer.", false},
    {VerifierAvailability::error, false, "System authentication could not be reached on this computer.", true},
#endif
};

// A fresh fake per case, so no availability carries over from an earlier case.
TEST(HelloAvailability, EveryOutcomeHasItsText) {
    for (const auto& c : availability_cases) {
        FakeHostPlatform os;
        os.availability = c.platform;
        const auto a = check_hello_availability(os);
        // The message is streamed after the check so that a failure names the case it came from.
        EXPECT_EQ(a.available, c.available) << c.message;
        EXPECT_EQ(a.message, c.message);
        EXPECT_EQ(a.absent, c.absent) << c.message;
    }
}

// A verified user gives an empty string. Every other outcome gives a full result with ok false, a
// code and a message.
TEST(HelloVerification, EveryOutcomeHasItsCodeAndText) {
    const struct {
        platform::Verification platform;
        std::string result;  // empty: verified
    } cases[] = {
        {{VerificationOutcome::verified, ""}, ""},
#ifdef _WIN32
        {{VerificationOutcome::device_not_present, ""},
         R"({"ok":false,"code":"unavailable","message":"Windows Hello has no sensor on this PC."})"},
        {{VerificationOutcome::not_configured_for_user, ""},
         R"({"ok":false,"code":"not_set_up","message":"Windows Hello is not set up on this PC. Set it up in Settings > Accounts > Sign-in options."})"},
        {{VerificationOutcome::disabled_by_policy, ""},
         R"({"ok":false,"code":"unavailable","message":"Windows Hello is disabled by policy on this PC."})"},
        {{VerificationOutcome::device_busy, ""},
         R"({"ok":false,"code":"failed","message":"The Windows Hello sensor is busy; try again."})"},
        {{VerificationOutcome::retries_exhausted, ""},
         R"({"ok":false,"code":"locked","message":"Windows Hello is locked after too many tries. Use the password."})"},
        {{VerificationOutcome::canceled, ""}, R"({"ok":false,"code":"cancelled","message":"Windows Hello was cancelled."})"},
        {{VerificationOutcome::other, ""}, R"({"ok":false,"code":"failed","message":"Windows Hello did not succeed."})"},
        {{VerificationOutcome::platform_error, "The operation was \"canceled\"."},
         R"({"ok":false,"code":"failed","message":"Windows Hello failed: The operation was \"canceled\"."})"},
        {{VerificationOutcome::failure, "ignored"}, R"({"ok":false,"code":"failed","message":"Windows Hello failed."})"},
#else
        {{VerificationOutcome::device_not_present, ""},
         R"({"ok":false,"code":"unavailable","message":"This computer has no system authentication (polkit)."})"},
        // polkit refused while no agent could ask: nobody was there to ask for the password.
        {{VerificationOutcome::not_configured_for_user, ""},
         R"({"ok":false,"code":"not_set_up","message":"No authentication agent runs in this desktop session to ask for your password."})"},
        {{VerificationOutcome::disabled_by_policy, ""},
         R"({"ok":false,"code":"unavailable","message":"System authentication is disabled by policy on this computer."})"},
        {{VerificationOutcome::device_busy, ""},
         R"({"ok":false,"code":"failed","message":"System authentication is busy; try again."})"},
        {{VerificationOutcome::retries_exhausted, ""},
         R"({"ok":false,"code":"locked","message":"System authentication is locked after too many tries. Use the password."})"},
        {{VerificationOutcome::canceled, ""},
         R"({"ok":false,"code":"cancelled","message":"System authentication was cancelled."})"},
        {{VerificationOutcome::other, ""}, R"({"ok":false,"code":"failed","message":"System authentication did not succeed."})"},
        {{VerificationOutcome::platform_error, "The operation was \"canceled\"."},
         R"({"ok":false,"code":"failed","message":"System authentication failed: The operation was \"canceled\"."})"},
        {{VerificationOutcome::failure, "ignored"}, R"({"ok":false,"code":"failed","message":"System authentication failed."})"},
#endif
    };
    // A fresh fake per case means prompts holds only this case's prompt. At 18 characters, that
    // prompt passes through uncut.
    for (const auto& c : cases) {
        FakeHostPlatform os;
        os.verification = c.platform;
        EXPECT_EQ(verify_user(os, "Unlock your wallet"), c.result);
        EXPECT_EQ(os.prompts, std::vector<std::string>{"Unlock your wallet"});
    }
}

// Plain ASCII prompts are cut by characters, and an exact 80 is kept whole.
TEST(HelloVerification, ThePromptIsCutToEightyUtf16Units) {
    FakeHostPlatform os;
    os.verification = {VerificationOutcome::verified, ""};
    verify_user(os, std::string(100, 'x'));
    verify_user(os, std::string(80, 'y'));
    // "é" is one unit in two bytes, "€" one in three.
    std::string accented;
    // Each pair is two UTF-16 units in five bytes, so cutting to 80 units keeps 40 pairs, which is
    // the 200 bytes checked at 790.
    for (int i = 0; i < 50; ++i) accented += "é€";
    verify_user(os, accented);
    // An empty prompt still reaches the platform, as an empty string.
    verify_user(os, "");
    ASSERT_EQ(os.prompts.size(), 4u);
    EXPECT_EQ(os.prompts[0], std::string(80, 'x'));
    EXPECT_EQ(os.prompts[1], std::string(80, 'y'));
    EXPECT_EQ(os.prompts[2], accented.substr(0, 40 * 5));
    EXPECT_EQ(os.prompts[3], "");
}

TEST(HelloStatus, EachHostLineReportsAvailabilityOnceOnAWorker) {
    for (const auto& c : availability_cases) {
        FakeHostPlatform os;
        os.availability = c.platform;
        HostCore core(os);
        core.configure_hello(host_object, hello_page_url);
        // Nothing is posted yet, because the report runs on a worker and not inside
        // configure_hello.
        EXPECT_TRUE(os.requests.empty());
        // One HOST line queues exactly one status worker.
        ASSERT_EQ(os.queued_workers(), 1u);
        os.run_workers();
        ASSERT_EQ(os.requests.size(), 1u);
        const auto& r = os.requests[0];
        EXPECT_EQ(r.method, "POST");
        // The base URL's path and the relative API path are joined with no slash added or dropped.
        EXPECT_EQ(r.path, "/t/0123456789abcdef0123456789abcdef/api/biometric/status");
        EXPECT_EQ(r.headers, "X-Orvane-Host: fedcba9876543210fedcba9876543210\r\nContent-Type: application/json\r\n");
        // The message goes into the expected body unescaped, which holds only while json_escape
        // leaves every one of these texts as it is.
        EXPECT_EQ(r.body, std::string("{\"available\":") + (c.available ? "true" : "false") +
                              ",\"kind\":\"" + hello_kind + "\",\"message\":\"" + c.message + "\"}");
    }
}

}  // namespace
}  // namespace orv::host
