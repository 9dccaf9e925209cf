/*
 * Keeps the engine state's list of confirmation challenges and decides whether the window host may
 * confirm each one and whether an action may spend it. The caller passes in every monotonic
 * instant. open_challenge prunes expired entries and appends a new one with a random nonce.
 * confirm_challenge stamps confirmed_at if the challenge is unused and under 180 s old.
 * use_confirmation then spends it once, only for the same purpose and detail and within 30 s of
 * that stamp. Every refusal text names the unlock method taken from state.biometric.kind, and
 * every age test goes through at_least, so a clock reading earlier than the start never counts as
 * expired.
 */
#include "engine/wallet/confirm.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/chain/hex.hpp"
#include "core/crypto/random.hpp"
#include "core/text.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

// The refusals, one per kind; "{}" is the unlock method's name.
namespace confirm_text {
// fill() in confirm_failure_text puts the unlock method's name in the first "{}"; for too_old the
// use window in seconds fills the second.
constexpr std::string_view not_found = "confirm with {} first";
constexpr std::string_view timed_out = "the {} request timed out; try again";
constexpr std::string_view not_confirmed = "{} did not confirm this; try again";
constexpr std::string_view too_old = "the {} confirmation is older than {} s; confirm again";
constexpr std::string_view used = "that {} confirmation was already used; confirm again";
constexpr std::string_view mismatch = "the {} confirmation was for something else; confirm again";
constexpr std::string_view touch_id = "Touch ID";
constexpr std::string_view windows_hello = "Windows Hello";
constexpr std::string_view system_authentication = "system authentication";
// What this system's window host verifies with, before it has said.
#ifdef _WIN32
constexpr std::string_view own_method = windows_hello;
#else
constexpr std::string_view own_method = system_authentication;
#endif
// clip_line appends this after the cut, so a clipped reason is 79 characters plus this one, 80 in
// all.
constexpr std::string_view ellipsis = "\u2026";
constexpr std::string_view unknown = "unknown or used challenge";
constexpr std::string_view unlock_first = "unlock first";
constexpr std::string_view purpose_is_reveal = "purpose is reveal";
constexpr std::string_view reveal = "reveal";
constexpr std::string_view reveal_reason = "Show your recovery words";
}  // namespace confirm_text

// The most characters, not bytes, a reason keeps unclipped; clip_line counts UTF-8 lead bytes
// against it.
constexpr std::size_t kLineChars = 80;

// Confirmation refusals from use_confirmation and confirm_challenge go through here, so their text
// names the method the host last reported, e.g. "confirm with Windows Hello first" when
// biometric.kind is "hello".
CoreError refusal(const EngineState& state, ConfirmFailure failure) {
    return CoreError::refused(confirm_failure_text(failure, unlock_method_name(state)));
}

// Linear search by exact nonce; it returns end() when the nonce is absent, which callers turn into
// NotFound.
ChallengeList::iterator find_challenge(EngineState& state, std::string_view nonce) {
    return std::find_if(state.challenges.begin(), state.challenges.end(),
                        [&](const Challenge& c) { return c.nonce == nonce; });
}

// Watch-only, or the signer last said it is unlocked.
bool open_for_reveal(const EngineState& state) {
    if (state.watch) return true;
    const json::Value& status = state.cached_signer_status;
    // A status that is not an object, lacks "unlocked" or holds a non-boolean there counts as
    // locked; only a boolean true opens the wallet.
    if (!status.is_object()) return false;
    const auto it = status.find("unlocked");
    return it != status.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// The switch covers every enumerator, so the return after it runs only for a value outside the
// enum and falls back to the NotFound text; for TooOld, use_window.count() makes the second
// argument "30".
std::string confirm_failure_text(ConfirmFailure failure, std::string_view method) {
    switch (failure) {
        case ConfirmFailure::NotFound: return fill(confirm_text::not_found, {method});
        case ConfirmFailure::TimedOut: return fill(confirm_text::timed_out, {method});
        case ConfirmFailure::NotConfirmed: return fill(confirm_text::not_confirmed, {method});
        case ConfirmFailure::TooOld:
            return fill(confirm_text::too_old, {method, std::to_string(use_window.count())});
        case ConfirmFailure::Used: return fill(confirm_text::used, {method});
        case ConfirmFailure::Mismatch: return fill(confirm_text::mismatch, {method});
    }
    return fill(confirm_text::not_found, {method});
}

// Unrecognised kinds, including an empty kind before any report, fall through to own_method, which
// depends on the build target.
std::string unlock_method_name(const EngineState& state) {
    const std::string& kind = state.biometric.kind;
    if (kind == "touchid") return std::string(confirm_text::touch_id);
    if (kind == "hello") return std::string(confirm_text::windows_hello);
    if (kind == "system") return std::string(confirm_text::system_authentication);
    return std::string(confirm_text::own_method);
}

std::string random_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    // 16 bytes encode to 32 hex digits, and hex_encode puts two characters before them; dropping
    // those leaves the 32 digits of a nonce.
    return hex_encode(bytes).substr(2);
}

std::string clip_line(std::string_view text) {
    // Text of up to 80 characters comes back unchanged, so only longer text gets the ellipsis.
    if (count_chars(text) <= kLineChars) return std::string(text);
    // Cut before the lead byte of the 80th character.
    std::size_t chars = 0;
    std::size_t cut = 0;
    for (; cut < text.size(); ++cut) {
        const auto c = static_cast<unsigned char>(text[cut]);
        // Only lead bytes are counted; the && short-circuit means chars advances only on them. The
        // loop stops at the lead byte of the 80th character, keeping 79 whole characters. Example:
        // 81 copies of the two-byte "é" stop at byte 158, keeping 79 characters, and the ellipsis
        // makes 80.
        if ((c & 0xC0) != 0x80 && chars++ == kLineChars - 1) break;
    }
    return std::string(text.substr(0, cut)) + std::string(confirm_text::ellipsis);
}

bool at_least(Instant now, Instant since, std::chrono::seconds limit) {
    // Testing now >= since first avoids a negative span, so a clock behind since answers false;
    // e.g. since t0+100 s, now t0+50 s, limit 30 s gives false.
    return now >= since && now - since >= limit;
}

void prune_challenges(EngineState& state, Instant now) {
    // Both limits are inclusive: a challenge created at t0 is dropped by a prune at t0+210 s but
    // kept one millisecond earlier.
    std::erase_if(state.challenges, [&](const Challenge& c) { return at_least(now, c.created, challenge_life); });
    if (state.held_enrolment && at_least(now, state.held_enrolment->created, enrolment_life))
        state.held_enrolment.reset();
}

std::string open_challenge(EngineState& state, std::string_view purpose, std::string_view detail,
                           std::string_view reason, Instant now) {
    // Pruning on each open leaves only challenges younger than 210 s at that moment before the new
    // one is added.
    prune_challenges(state, now);
    // The reason is clipped to one line for the host; confirmed_at starts unset and used false.
    Challenge c{random_nonce(), std::string(purpose), std::string(detail), clip_line(reason), now, std::nullopt, false};
    state.challenges.push_back(std::move(c));
    // The nonce is read back from the vector because c was moved into it.
    return state.challenges.back().nonce;
}

Status use_confirmation(EngineState& state, std::string_view nonce, std::string_view purpose,
                        std::string_view detail, Instant now) {
    const auto it = find_challenge(state, nonce);
    // The checks run in a fixed order and the first failing one decides the text: absent, spent,
    // unconfirmed, other action, too old.
    if (it == state.challenges.end()) return fail(refusal(state, ConfirmFailure::NotFound));
    Challenge& c = *it;
    if (c.used) return fail(refusal(state, ConfirmFailure::Used));
    if (!c.confirmed_at)
        return fail(refusal(state, at_least(now, c.created, confirmation_window) ? ConfirmFailure::TimedOut
                                                                                 : ConfirmFailure::NotConfirmed));
    // A mismatch returns before used is set, so the confirmation stays available for the action it
    // was made for.
    if (c.purpose != purpose || c.detail != detail) return fail(refusal(state, ConfirmFailure::Mismatch));
    c.used = true;  // spent whether it is fresh or too old
    // Confirmed at t0+10 s and used at t0+39 s is 29 s, which passes; at t0+40 s it is 30 s and
    // fails, and the line above has already spent it.
    if (at_least(now, *c.confirmed_at, use_window)) return fail(refusal(state, ConfirmFailure::TooOld));
    return {};
}

RouteResult describe_challenge(EngineState& state, std::string_view nonce) {
    // No pruning and no age test: the host may still show a challenge that can no longer be
    // confirmed, and learns so when it confirms.
    for (const Challenge& c : state.challenges)
        if (c.nonce == nonce && !c.used) return json::Value{{"ok", true}, {"purpose", c.purpose}, {"reason", c.reason}};
    return fail(CoreError::refused(std::string(confirm_text::unknown)));
}

Result<json::Value> confirm_challenge(EngineState& state, std::string_view nonce, Instant now) {
    // Pruning first means a challenge 210 s old or older is gone and answers NotFound rather than
    // TimedOut.
    prune_challenges(state, now);
    const auto it = find_challenge(state, nonce);
    if (it == state.challenges.end()) return fail(refusal(state, ConfirmFailure::NotFound));
    if (it->used) return fail(refusal(state, ConfirmFailure::Used));
    // Between 180 s and 210 s after opening, the challenge still exists but can no longer be
    // confirmed.
    if (at_least(now, it->created, confirmation_window))
        return fail(refusal(state, ConfirmFailure::TimedOut));
    it->confirmed_at = now;  // a second confirmation starts the use window again
    state.last_activity = now;
    return json::Value{{"ok", true}};
}

// Route form: reads the monotonic clock once and passes it on.
RouteResult confirm_challenge(EngineState& state, std::string_view nonce) {
    return confirm_challenge(state, nonce, mono_now());
}

Result<json::Value> open_reveal_challenge(EngineState& state, std::string_view purpose, Instant now) {
    // The open-wallet check runs before the purpose check, so a locked wallet answers "unlock
    // first" whatever purpose was sent.
    if (!open_for_reveal(state)) return fail(CoreError::refused(std::string(confirm_text::unlock_first)));
    // The comparison is exact and case-sensitive: "Reveal" or an empty purpose is an input error,
    // and no challenge is opened.
    if (purpose != confirm_text::reveal) return fail(CoreError::input(std::string(confirm_text::purpose_is_reveal)));
    // A reveal challenge has an empty detail, so only use_confirmation with purpose "reveal" and
    // detail "" can spend it.
    std::string nonce = open_challenge(state, confirm_text::reveal, "", confirm_text::reveal_reason, now);
    return json::Value{{"nonce", std::move(nonce)},
                       {"ok", true},
                       {"purpose", confirm_text::reveal},
                       {"reason", confirm_text::reveal_reason}};
}

RouteResult open_reveal_challenge(EngineState& state, std::string_view purpose) {
    return open_reveal_challenge(state, purpose, mono_now());
}

}  // namespace orv::engine
