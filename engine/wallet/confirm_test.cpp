/*
 * Unit tests pin the confirmation rules to the second by passing instants derived from one
 * mono_now() reading. They cover the refusal texts, the nonce format, clipping, pruning edges, the
 * order of use_confirmation's checks, the host routes and reveal challenges. Most tests start from
 * fresh_state and compare formatted errors as whole strings. The ConfirmedPayment fixture then
 * quotes and sends a payment against a development node with a started signer, checking that the
 * 30 s use window counts from the host's confirmation.
 */
#include "engine/wallet/confirm.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/chain.hpp"
#include "core/secret.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/send/sending.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

using std::chrono::milliseconds;
using std::chrono::seconds;

// As the Windows host leaves it once it has reported: the texts name Windows Hello.
EngineState fresh_state() {
    EngineState state = initial_engine_state("/nonexistent", default_settings());
    // Kind "hello" makes every refusal text name Windows Hello, whichever platform the tests run
    // on.
    state.biometric.kind = "hello";
    return state;
}

// Turns a Status into "ok" or its formatted error, e.g. "refused: confirm with Windows Hello
// first", so expectations compare whole texts.
std::string refusal(const Status& s) { return s ? std::string("ok") : format_error(s.error()); }

TEST(Confirm, TextsNameTheUnlockMethod) {
    EngineState state = fresh_state();
#ifdef _WIN32
    // This matches own_method in confirm.cpp: the fallback name depends on the build target.
    const std::string own_method = "Windows Hello";
#else
    const std::string own_method = "system authentication";
#endif
    // The empty kind and the unrecognised kind "face" both fall back to own_method; the three
    // known kinds map to fixed names.
    const struct {
        const char* kind;
        std::string name;
    } names[] = {
        {"", own_method}, {"hello", "Windows Hello"}, {"touchid", "Touch ID"},
        {"system", "system authentication"}, {"face", own_method},
    };
    for (const auto& n : names) {
        state.biometric.kind = n.kind;
        EXPECT_EQ(unlock_method_name(state), n.name) << n.kind;
    }
    // With "touchid" set, each failure's text is checked in full, including the 30 that use_window
    // puts in TooOld.
    state.biometric.kind = "touchid";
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
    for (const auto& c : cases) EXPECT_EQ(confirm_failure_text(c.failure, unlock_method_name(state)), c.text);
}

TEST(Confirm, NonceIs32LowerHexDigitsAndFresh) {
    const std::string a = random_nonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two separate 16-byte draws are compared; equal results would mean the random source repeated
    // 128 bits.
    EXPECT_NE(a, random_nonce());
}

TEST(Confirm, ClipLineCountsCharactersNotBytes) {
    const std::string e = "\u00e9";  // two bytes, one character
    // The cases straddle the 80-character limit: 80 characters pass unchanged at one or two bytes
    // each, while 81 keep 79 plus the ellipsis, so the two-byte run is cut at a character
    // boundary, 158 bytes in.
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
    for (const auto& c : cases) EXPECT_EQ(clip_line(c.in), c.out) << c.in;
}

TEST(Confirm, OpenedChallengeIsKeptWithItsClippedReason) {
    EngineState state = fresh_state();
    const Instant t0 = mono_now();
    // A 90-character reason is over 80, so it is stored as 79 'r' and the ellipsis.
    const std::string nonce = open_challenge(state, "send", "send:0xab:1:0:1337", std::string(90, 'r'), t0);
    ASSERT_EQ(state.challenges.size(), 1u);
    const Challenge& c = state.challenges.front();
    EXPECT_EQ(c.nonce, nonce);
    EXPECT_EQ(c.purpose, "send");
    EXPECT_EQ(c.detail, "send:0xab:1:0:1337");
    EXPECT_EQ(c.reason, std::string(79, 'r') + "\u2026");
    // created is exactly the instant passed in, not a fresh clock reading.
    EXPECT_EQ(c.created, t0);
    EXPECT_FALSE(c.confirmed_at);
    EXPECT_FALSE(c.used);
}

TEST(Confirm, PruningDropsChallengesAt210sAndAHeldEnrolmentAt120s) {
    EngineState state = fresh_state();
    const Instant t0 = mono_now();
    const std::string old = open_challenge(state, "send", "a", "r", t0);
    // The second challenge is one second younger, so at t0+210 s it is 209 s old and survives the
    // prune that removes the first.
    const std::string young = open_challenge(state, "send", "b", "r", t0 + seconds(1));
    state.held_enrolment = HeldEnrolment{"tok", SecretString("pw"), t0};

    // The held enrolment is created at t0: it stays at 119 s, and the inclusive 120 s limit drops
    // it.
    prune_challenges(state, t0 + seconds(119));
    EXPECT_TRUE(state.held_enrolment);
    prune_challenges(state, t0 + seconds(120));
    EXPECT_FALSE(state.held_enrolment);
    // One millisecond short of 210 s both challenges remain, so the limit means "at least", not
    // "more than".
    prune_challenges(state, t0 + seconds(210) - milliseconds(1));
    EXPECT_EQ(state.challenges.size(), 2u);
    prune_challenges(state, t0 + seconds(210));
    ASSERT_EQ(state.challenges.size(), 1u);
    EXPECT_EQ(state.challenges.front().nonce, young);
    // Once pruned, the nonce is simply unknown, so the answer is NotFound rather than an age
    // refusal.
    EXPECT_EQ(refusal(use_confirmation(state, old, "send", "a", t0 + seconds(210))),
              "refused: confirm with Windows Hello first");
    // A clock that reads earlier than the creation keeps the challenge.
    prune_challenges(state, t0 - seconds(500));
    // at_least answers false for a negative span, so the challenge is not treated as expired.
    EXPECT_EQ(state.challenges.size(), 1u);
}

TEST(Confirm, UseFollowsTheOrderOfItsChecks) {
    const Instant t0 = mono_now();
    const std::string detail = "send:0xab:1:0:1337";
    // Each case opens a send challenge at t0, may set confirmed_at, and spends at used_at; spent
    // records whether used flipped. TooOld still spends, while the unconfirmed and mismatch
    // refusals leave the challenge unspent.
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
        // Setting confirmed_at directly skips confirm_challenge, so these cases test
        // use_confirmation alone, without its pruning or 180 s check.
        if (c.confirmed) state.challenges.front().confirmed_at = t0 + *c.confirmed;
        EXPECT_EQ(refusal(use_confirmation(state, nonce, c.purpose, c.detail, t0 + c.used_at)), c.answer);
        EXPECT_EQ(state.challenges.front().used, c.spent);
        // A spent challenge answers Used on any further attempt, even one with the right purpose
        // and detail.
        if (c.spent) {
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
    // The detail differs in one field, so this is a mismatch and nothing is spent; the exact
    // action then succeeds at t0+3 s.
    EXPECT_FALSE(use_confirmation(state, nonce, "send", "send:0xab:1:1:1337", t0 + seconds(2)));
    EXPECT_TRUE(use_confirmation(state, nonce, "send", "send:0xab:1:0:1337", t0 + seconds(3)));
    // An empty nonce never equals a 32-digit one, so it is NotFound.
    EXPECT_EQ(refusal(use_confirmation(state, "", "send", "", t0)), "refused: confirm with Windows Hello first");
    // A clock behind the confirmation counts it as fresh.
    const std::string other = open_challenge(state, "send", "d", "r", t0);
    // confirmed_at lies 50 s after the use instant, a negative span for at_least, so the use
    // window has not run out.
    state.challenges.back().confirmed_at = t0 + seconds(100);
    EXPECT_TRUE(use_confirmation(state, other, "send", "d", t0 + seconds(50)));
}


// Renders success as compact JSON and failure as its formatted error, so both compare as one
// string.
std::string answer_or_error(const Result<json::Value>& r) { return r ? json::write_compact(*r) : format_error(r.error()); }

TEST(Confirm, TheHostConfirmsWithin180SecondsAndTheUseWindowCountsFromItsConfirmation) {
    const Instant t0 = mono_now();
    // Each case confirms through confirm_challenge at `confirmed` after opening, then spends
    // `used` after that. A confirmation at 180 s is refused as timed out. The later use finds the
    // challenge still unconfirmed and 180 s old, so it gets the same text.
    const struct {
        const char* name;
        seconds confirmed;  // after opening
        seconds used;       // after confirming
        const char* confirm_answer;
        const char* use_answer;
    } cases[] = {
        {"at once", seconds(0), seconds(29), R"({"ok":true})", "ok"},
        {"used on the edge", seconds(0), seconds(30), R"({"ok":true})",
         "refused: the Windows Hello confirmation is older than 30 s; confirm again"},
        {"confirmed at 179 s", seconds(179), seconds(29), R"({"ok":true})", "ok"},
        {"confirmed at 180 s", seconds(180), seconds(0), "refused: the Windows Hello request timed out; try again",
         "refused: the Windows Hello request timed out; try again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineState state = fresh_state();
        const std::string nonce = open_challenge(state, "send", "d", "r", t0);
        const Instant at = t0 + c.confirmed;
        EXPECT_EQ(answer_or_error(confirm_challenge(state, nonce, at)), c.confirm_answer);
        EXPECT_EQ(refusal(use_confirmation(state, nonce, "send", "d", at + c.used)), c.use_answer);
    }
}

TEST(Confirm, ConfirmingFindsTheChallengeAfterPruningAndStampsTheActivity) {
    EngineState state = fresh_state();
    const Instant t0 = mono_now();
    const std::string nonce = open_challenge(state, "send", "d", "r", t0);
    // Neither the empty nonce nor the short "0123" matches, and both answer NotFound with the
    // method named.
    EXPECT_EQ(answer_or_error(confirm_challenge(state, "", t0)), "refused: confirm with Windows Hello first");
    EXPECT_EQ(answer_or_error(confirm_challenge(state, "0123", t0)), "refused: confirm with Windows Hello first");

    ASSERT_TRUE(confirm_challenge(state, nonce, t0 + seconds(5)));
    // A successful confirmation stamps last_activity with the instant it was given.
    EXPECT_EQ(state.last_activity, t0 + seconds(5));
    // A second confirmation starts the use window again.
    ASSERT_TRUE(confirm_challenge(state, nonce, t0 + seconds(100)));
    EXPECT_EQ(state.challenges.front().confirmed_at, t0 + seconds(100));
    // This use is 29 s after the re-confirmation at 100 s, so it passes; measured from the first
    // confirmation at 5 s it would be 124 s.
    EXPECT_TRUE(use_confirmation(state, nonce, "send", "d", t0 + seconds(129)));
    // Confirming a spent challenge is refused as Used; it does not reset the challenge.
    EXPECT_EQ(answer_or_error(confirm_challenge(state, nonce, t0 + seconds(130))),
              "refused: that Windows Hello confirmation was already used; confirm again");
    // Gone with the prune at 210 s.
    EXPECT_EQ(answer_or_error(confirm_challenge(state, nonce, t0 + seconds(210))),
              "refused: confirm with Windows Hello first");
    // The prune inside confirm_challenge at 210 s removed the only challenge, which was created at
    // t0.
    EXPECT_TRUE(state.challenges.empty());
}

TEST(Confirm, TheHostSeesPurposeAndReasonUntilTheChallengeIsSpentOrPruned) {
    EngineState state = fresh_state();
    state.biometric.kind = "touchid";
    const Instant t0 = mono_now();
    const std::string nonce = open_challenge(state, "send", "d", "Send 1 ORV to 0x7099…79C8", t0);
    // The answer carries the purpose and the stored, already clipped reason, but not the detail.
    EXPECT_EQ(answer_or_error(describe_challenge(state, nonce)),
              R"({"ok":true,"purpose":"send","reason":"Send 1 ORV to 0x7099…79C8"})");
    // The unknown-challenge text is fixed and does not name Touch ID, unlike the confirmation
    // refusals.
    EXPECT_EQ(answer_or_error(describe_challenge(state, "")), "refused: unknown or used challenge");
    // Too old to confirm but not yet pruned: still described, and its confirmation times out.
    prune_challenges(state, t0 + seconds(200));
    // At 200 s the prune keeps the challenge, since it is under 210 s old, so describing still
    // works.
    EXPECT_TRUE(describe_challenge(state, nonce));
    EXPECT_EQ(answer_or_error(confirm_challenge(state, nonce, t0 + seconds(200))),
              "refused: the Touch ID request timed out; try again");
    prune_challenges(state, t0 + seconds(210));
    EXPECT_EQ(answer_or_error(describe_challenge(state, nonce)), "refused: unknown or used challenge");
    // After the prune at 210 s the challenge is gone for describing and spending alike.
    EXPECT_EQ(refusal(use_confirmation(state, nonce, "send", "d", t0 + seconds(210))),
              "refused: confirm with Touch ID first");

    // Opened again at t0, so its prune drops nothing; confirming and using at the same instant is
    // 0 s into the use window.
    const std::string spent = open_challenge(state, "send", "d", "r", t0);
    ASSERT_TRUE(confirm_challenge(state, spent, t0));
    ASSERT_TRUE(use_confirmation(state, spent, "send", "d", t0));
    // A spent challenge is hidden from describe_challenge although it stays in the list until
    // pruned.
    EXPECT_EQ(answer_or_error(describe_challenge(state, spent)), "refused: unknown or used challenge");
}

TEST(Confirm, ARevealChallengeNeedsAnOpenWalletAndThePurposeReveal) {
    const Instant t0 = mono_now();
    const json::Value locked{{"unlocked", false}};
    const json::Value unlocked{{"unlocked", true}};
    // The cases show that the open-wallet check comes first: a locked signer refuses even "send",
    // and an object without "unlocked" counts as locked. Purpose must be exactly "reveal".
    // Watch-only opens it even with a locked status.
    const struct {
        const char* name;
        json::Value status;
        bool watch_only;
        const char* purpose;
        const char* answer;  // none: a new challenge
    } cases[] = {
        {"locked", locked, false, "send", "refused: unlock first"},
        {"locked, reveal", locked, false, "reveal", "refused: unlock first"},
        {"no status", json::Value::object(), false, "reveal", "refused: unlock first"},
        {"unlocked, send", unlocked, false, "send", "purpose is reveal"},
        {"unlocked, empty", unlocked, false, "", "purpose is reveal"},
        {"unlocked, Reveal", unlocked, false, "Reveal", "purpose is reveal"},
        {"unlocked", unlocked, false, "reveal", nullptr},
        {"watch-only", locked, true, "reveal", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineState state = fresh_state();
        state.cached_signer_status = c.status;
        // Any WatchFile present makes open_for_reveal true regardless of the signer status.
        if (c.watch_only) state.watch = WatchFile{};
        auto r = open_reveal_challenge(state, c.purpose, t0);
        if (c.answer != nullptr) {
            EXPECT_EQ(answer_or_error(r), c.answer);
            // A refusal of either kind opens no challenge.
            EXPECT_TRUE(state.challenges.empty());
            continue;
        }
        ASSERT_TRUE(r) << format_error(r.error());
        ASSERT_EQ(state.challenges.size(), 1u);
        const Challenge& ch = state.challenges.front();
        EXPECT_EQ(*r, (json::Value{{"nonce", ch.nonce}, {"ok", true}, {"purpose", "reveal"},
                                    {"reason", "Show your recovery words"}}));
        EXPECT_EQ(ch.purpose, "reveal");
        EXPECT_EQ(ch.detail, "");
        EXPECT_EQ(ch.created, t0);
        // What the reveal route spends: purpose "reveal", no detail.
        ASSERT_TRUE(confirm_challenge(state, ch.nonce, t0 + seconds(1)));
        // A mismatch does not spend, so the following use with "reveal" and an empty detail still
        // succeeds.
        EXPECT_EQ(refusal(use_confirmation(state, ch.nonce, "send", "", t0 + seconds(2))),
                  "refused: the Windows Hello confirmation was for something else; confirm again");
        EXPECT_EQ(refusal(use_confirmation(state, ch.nonce, "reveal", "", t0 + seconds(2))), "ok");
    }
}


// A payment with Windows Hello enrolled, on the development node with the real signer, the
// clock given to the second.
class ConfirmedPayment : public testing::DevNodeSuite {
protected:
    // Points the state at the development node and chain, then starts a signer. The signer opens a
    // vault in the temporary directory, imports the development key and unlocks it, and
    // refresh_signer_status caches that status. Enrolled biometrics with kind "hello" make
    // refusals name Windows Hello.
    void SetUp() override {
        DevNodeSuite::SetUp();
        state.settings.rpc = node_->url();
        state.settings.rpc_named = true;
        state.endpoint_url = node_->url();
        state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
        auto link = start_signer(testing::signer_program(), true);
        ASSERT_TRUE(link) << format_error(link.error());
        state.signer = std::move(*link);
        ASSERT_TRUE(signer_call(state.signer, "open", json::Value{{"path", (dir / "vault.json").string()}}));
        ASSERT_TRUE(signer_call(state.signer, "import_key",
                                json::Value{{"chain_id", testing::dev_chain_id},
                                            {"key", std::string(testing::dev_key_hex)},
                                            {"password", "correct horse battery"}}));
        ASSERT_TRUE(signer_call(state.signer, "unlock", json::Value{{"password", "correct horse battery"}}));
        ASSERT_TRUE(refresh_signer_status(state));
        state.biometric.enrolled = true;
        state.biometric.kind = "hello";
        refresh_chain(state);  // as start-up does: a quote asked before waits for it
        // A failed node connection stops the test here and prints the node's error text.
        ASSERT_TRUE(state.node_ok) << state.node_error;
    }
    // A quote through the page's road, counted as made at `made`.
    json::Value quote(Instant made) {
        // Builds a quote for 0.01 to a fixed address through build_quote.
        auto q = build_quote(state, parse_address("0x70997970C51812dc3A010C7d01b50e0d17dc79C8").value(),
                             parse_amount("0.01").value());
        EXPECT_TRUE(q) << format_error(q.error());
        if (!q) return json::Value::object();
        // The quote's created time is overwritten with `made`, so its age follows the test's clock
        // rather than the moment it was built.
        state.quotes.at((*q)["quote_id"].get<std::string>()).created = made;
        return *q;
    }
    // Passes the nonce, or none, to send_quoted at `now`, answering "sent" or the formatted error.
    std::string send(const json::Value& q, std::optional<std::string> nonce, Instant now) {
        auto r = send_quoted(state, q["quote_id"].get<std::string>(), nonce, now);
        return r ? std::string("sent") : format_error(r.error());
    }

    // dir is declared before state, so it is constructed first; state's initializer reads
    // dir.path().
    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
};

TEST_F(ConfirmedPayment, SendsWithin30SecondsOfTheHostsConfirmationOnly) {
    const Instant t0 = mono_now();
    const json::Value late = quote(t0);
    const std::string late_nonce = late["confirm_nonce"];
    // Without a nonce the send gets the NotFound text.
    EXPECT_EQ(send(late, std::nullopt, t0 + seconds(1)), "refused: confirm with Windows Hello first");
    ASSERT_TRUE(confirm_challenge(state, late_nonce, t0 + seconds(2)));
    // Confirmed at 2 s and sent at 32 s is exactly 30 s after confirming, so it is refused as too
    // old, and that attempt spends the confirmation.
    EXPECT_EQ(send(late, late_nonce, t0 + seconds(32)),
              "refused: the Windows Hello confirmation is older than 30 s; confirm again");
    // The same instant now answers Used, since the too-old attempt already spent the confirmation.
    EXPECT_EQ(send(late, late_nonce, t0 + seconds(32)),
              "refused: that Windows Hello confirmation was already used; confirm again");
    EXPECT_TRUE(state.quotes.contains(late["quote_id"].get<std::string>()));  // nothing was signed

    const json::Value fresh = quote(t0);
    const std::string nonce = fresh["confirm_nonce"];
    ASSERT_TRUE(confirm_challenge(state, nonce, t0 + seconds(2)));
    // Confirmed at 2 s and sent at 31 s is 29 s after the confirmation, so the payment goes
    // through.
    EXPECT_EQ(send(fresh, nonce, t0 + seconds(31)), "sent");
}

}  // namespace
}  // namespace orv::engine
