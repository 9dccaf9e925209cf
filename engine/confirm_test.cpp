/*
 * Tests the confirmation flow kept in the engine state: open_challenge records a challenge with a
 * fresh nonce, its purpose, its detail and a reason clipped to one line; the test then sets
 * confirmed_at as the window host would, and use_confirmation spends it once for the matching
 * action. Every test passes explicit Instants as offsets from t0, so each age limit is checked at
 * its exact boundary without waiting. Refusals are compared as formatted error text, which names
 * the state's unlock method.
 */
#include "engine/confirm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/secret.hpp"
#include "engine/data_files.hpp"
#include "engine/state.hpp"

namespace orv::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The folder path does not exist, so the state starts from default settings; its unlock method
// then reads as "Windows Hello", which the refusal texts below rely on.
EngineState fresh_state() { return initial_engine_state("/nonexistent", default_settings()); }

// Turns a Status into one comparable string: "ok" on success, otherwise the formatted error, such
// as "refused: confirm with Windows Hello first".
std::string refusal(const Status& s) { return s ? std::string("ok") : format_error(s.error()); }

TEST(Confirm, TextsNameTheUnlockMethod) {
    EngineState state = fresh_state();
    EXPECT_EQ(unlock_method_name(state), "Windows Hello");
    state.biometric.kind = "touchid";
    EXPECT_EQ(unlock_method_name(state), "Touch ID");
    const struct {
        ConfirmFailure failure;
        const char* text;
    } cases[] = {
        {ConfirmFailure::NotFound, "confirm with Touch ID first"},
        {ConfirmFailure::TimedOut, "the Touch ID request timed out; try again"},
        {ConfirmFailure::NotConfirmed, "Touch ID did not confirm this; try again"},
        {ConfirmFailure::TooOld, "the Touch ID confirmation is older than 30 s; confirm again"},
        {ConfirmFailure::Used, "that Touch ID confirmation was already used; confirm again"},
        {ConfirmFailure::Mismatch, "the Touch ID confirmation was for something else; confirm again"},
    };
    // Each failure text embeds whatever method name is passed, here "Touch ID" once the biometric
    // kind is "touchid".
    for (const auto& c : cases) EXPECT_EQ(confirm_failure_text(c.failure, unlock_method_name(state)), c.text);
}

TEST(Confirm, NonceIs32LowerHexDigitsAndFresh) {
    const std::string a = random_nonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, random_nonce());
}

TEST(Confirm, ClipLineCountsCharactersNotBytes) {
    const std::string e = "\u00e9";  // two bytes, one character
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {std::string(80, 'a'), std::string(80, 'a')},
        {std::string(81, 'a'), std::string(79, 'a') + "\u2026"},
        {[&] { std::string s; for (int i = 0; i < 80; ++i) s += e; return s; }(),
         [&] { std::string s; for (int i = 0; i < 80; ++i) s += e; return s; }()},
        {[&] { std::string s; for (int i = 0; i < 81; ++i) s += e; return s; }(),
         [&] { std::string s; for (int i = 0; i < 79; ++i) s += e; return s + "\u2026"; }()},
    };
    // Lines of up to 80 characters pass unchanged; longer ones become 79 characters plus an
    // ellipsis, so 81 two-byte "é" give 79 of them (158 bytes) followed by the ellipsis character.
    for (const auto& c : cases) EXPECT_EQ(clip_line(c.in), c.out) << c.in;
}

TEST(Confirm, OpenedChallengeIsKeptWithItsClippedReason) {
    EngineState state = fresh_state();
    const Instant t0 = mono_now();
    const std::string nonce = open_challenge(state, "send", "send:0xab:1:0:1337", std::string(90, 'r'), t0);
    ASSERT_EQ(state.challenges.size(), 1u);
    const Challenge& c = state.challenges.front();
    EXPECT_EQ(c.nonce, nonce);
    EXPECT_EQ(c.purpose, "send");
    EXPECT_EQ(c.detail, "send:0xab:1:0:1337");
    // The 90-character reason is clipped to 79 'r' plus the ellipsis; the nonce, purpose and
    // detail are stored unchanged.
    EXPECT_EQ(c.reason, std::string(79, 'r') + "\u2026");
    EXPECT_EQ(c.created, t0);
    EXPECT_FALSE(c.confirmed_at);
    EXPECT_FALSE(c.used);
}

TEST(Confirm, PruningDropsChallengesAt210sAndAHeldEnrolmentAt120s) {
    EngineState state = fresh_state();
    const Instant t0 = mono_now();
    const std::string old = open_challenge(state, "send", "a", "r", t0);
    const std::string young = open_challenge(state, "send", "b", "r", t0 + seconds(1));
    state.held_enrolment = HeldEnrolment{"tok", SecretString("pw"), t0};

    // The held enrolment goes once 120 s have passed: it is still there at 119 s and gone at
    // exactly 120 s.
    prune_challenges(state, t0 + seconds(119));
    EXPECT_TRUE(state.held_enrolment);
    prune_challenges(state, t0 + seconds(120));
    EXPECT_FALSE(state.held_enrolment);
    prune_challenges(state, t0 + seconds(210) - milliseconds(1));
    EXPECT_EQ(state.challenges.size(), 2u);
    // At 210 s less 1 ms both challenges stay. At exactly 210 s only the one opened at t0 goes,
    // since the other was opened 1 s later.
    prune_challenges(state, t0 + seconds(210));
    ASSERT_EQ(state.challenges.size(), 1u);
    EXPECT_EQ(state.challenges.front().nonce, young);
    // After pruning, its nonce is unknown, so using it is refused as not found.
    EXPECT_EQ(refusal(use_confirmation(state, old, "send", "a", t0 + seconds(210))),
              "refused: confirm with Windows Hello first");
    // A clock that reads earlier than the creation keeps the challenge.
    prune_challenges(state, t0 - seconds(500));
    // A clock that reads earlier than the creation gives a negative age, which never reaches the
    // limit.
    EXPECT_EQ(state.challenges.size(), 1u);
}

TEST(Confirm, UseFollowsTheOrderOfItsChecks) {
    const Instant t0 = mono_now();
    const std::string detail = "send:0xab:1:0:1337";
    const struct {
        const char* name;
        std::optional<seconds> confirmed;  // after opening
        seconds used_at;                   // after opening
        const char* purpose;
        const char* detail;
        const char* answer;
        bool spent;
    } cases[] = {
        {"fresh", seconds(10), seconds(39), "send", "send:0xab:1:0:1337", "ok", true},
        {"30 s after confirming", seconds(10), seconds(40), "send", "send:0xab:1:0:1337",
         "refused: the Windows Hello confirmation is older than 30 s; confirm again", true},
        {"not confirmed", std::nullopt, seconds(179), "send", "send:0xab:1:0:1337",
         "refused: Windows Hello did not confirm this; try again", false},
        {"timed out", std::nullopt, seconds(180), "send", "send:0xab:1:0:1337",
         "refused: the Windows Hello request timed out; try again", false},
        {"another payment", seconds(10), seconds(11), "send", "send:0xab:2:0:1337",
         "refused: the Windows Hello confirmation was for something else; confirm again", false},
        {"another purpose", seconds(10), seconds(11), "reveal", "send:0xab:1:0:1337",
         "refused: the Windows Hello confirmation was for something else; confirm again", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineState state = fresh_state();
        const std::string nonce = open_challenge(state, "send", detail, "Send 1 ORV", t0);
        if (c.confirmed) state.challenges.front().confirmed_at = t0 + *c.confirmed;
        // With confirmation at 10 s, use at 39 s is 29 s later and passes, while use at 40 s is
        // exactly 30 s later and is too old. An unconfirmed challenge is reported as timed out
        // from 180 s after opening.
        EXPECT_EQ(refusal(use_confirmation(state, nonce, c.purpose, c.detail, t0 + c.used_at)), c.answer);
        // A too-old confirmation is still marked used, while a mismatch or a missing confirmation
        // leaves it unused.
        EXPECT_EQ(state.challenges.front().used, c.spent);
        if (c.spent) {
            // The second use is refused as already used, even in the too-old case, so the used
            // check comes before the age check.
            EXPECT_EQ(refusal(use_confirmation(state, nonce, "send", detail, t0 + c.used_at)),
                      "refused: that Windows Hello confirmation was already used; confirm again");
        }
    }
}

TEST(Confirm, AMismatchLeavesTheConfirmationForItsOwnActionAndAnEmptyNonceIsNotFound) {
    EngineState state = fresh_state();
    const Instant t0 = mono_now();
    const std::string nonce = open_challenge(state, "send", "send:0xab:1:0:1337", "r", t0);
    state.challenges.front().confirmed_at = t0 + seconds(1);
    // The detail differs in one field, so the call is refused and the challenge stays unspent,
    // which lets the next line succeed.
    EXPECT_FALSE(use_confirmation(state, nonce, "send", "send:0xab:1:1:1337", t0 + seconds(2)));
    EXPECT_TRUE(use_confirmation(state, nonce, "send", "send:0xab:1:0:1337", t0 + seconds(3)));
    // An empty nonce matches no challenge and is refused as not found.
    EXPECT_EQ(refusal(use_confirmation(state, "", "send", "", t0)), "refused: confirm with Windows Hello first");
    // A clock behind the confirmation counts it as fresh.
    const std::string other = open_challenge(state, "send", "d", "r", t0);
    state.challenges.back().confirmed_at = t0 + seconds(100);
    // Confirmed at 100 s but used at 50 s: the negative age is treated as fresh.
    EXPECT_TRUE(use_confirmation(state, other, "send", "d", t0 + seconds(50)));
}

}  // namespace
}  // namespace orv::engine
