/*
 * Guards actions behind a confirmation. `open_challenge` prunes expired entries and stores a
 * challenge with a fresh random nonce, its purpose, its detail and a reason clipped to one line.
 * Once the challenge's confirmation time is set, `use_confirmation` spends it if the purpose and
 * detail match and the confirmation is younger than `use_window`. Each refusal is a refused
 * `CoreError` whose text names the unlock method, either Touch ID or Windows Hello.
 */
#include "engine/confirm.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "core/text.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

// The refusals, one per kind; "{}" is the unlock method's name.
namespace confirm_text {
constexpr std::string_view not_found = "confirm with {} first";
constexpr std::string_view timed_out = "the {} request timed out; try again";
constexpr std::string_view not_confirmed = "{} did not confirm this; try again";
constexpr std::string_view too_old = "the {} confirmation is older than {} s; confirm again";
constexpr std::string_view used = "that {} confirmation was already used; confirm again";
constexpr std::string_view mismatch = "the {} confirmation was for something else; confirm again";
constexpr std::string_view touch_id = "Touch ID";
constexpr std::string_view windows_hello = "Windows Hello";
constexpr std::string_view ellipsis = "\u2026";
}  // namespace confirm_text

constexpr std::size_t kLineChars = 80;

// Wraps the refusal text, with the method's name filled in, as a refused error.
Status refuse(const EngineState& state, ConfirmFailure failure) {
    return fail(CoreError::refused(confirm_failure_text(failure, unlock_method_name(state))));
}

}  // namespace

std::string confirm_failure_text(ConfirmFailure failure, std::string_view method) {
    switch (failure) {
        case ConfirmFailure::NotFound: return fill(confirm_text::not_found, {method});
        case ConfirmFailure::TimedOut: return fill(confirm_text::timed_out, {method});
        case ConfirmFailure::NotConfirmed: return fill(confirm_text::not_confirmed, {method});
        case ConfirmFailure::TooOld:
            // The too-old text also gives the use window in seconds.
            return fill(confirm_text::too_old, {method, std::to_string(use_window.count())});
        case ConfirmFailure::Used: return fill(confirm_text::used, {method});
        case ConfirmFailure::Mismatch: return fill(confirm_text::mismatch, {method});
    }
    // Reached only by a stored value outside the listed failures.
    return fill(confirm_text::not_found, {method});
}

std::string unlock_method_name(const EngineState& state) {
    // Any kind other than "touchid" is named Windows Hello.
    return std::string(state.biometric.kind == "touchid" ? confirm_text::touch_id : confirm_text::windows_hello);
}

std::string random_nonce() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    // Sixteen random bytes are 32 hex digits; the two-character prefix of the encoding is dropped.
    return hex_encode(bytes).substr(2);
}

std::string clip_line(std::string_view text) {
    // Characters are counted rather than bytes. Cutting at the 80th character's lead byte keeps 79
    // whole characters, and the ellipsis makes 80. For example, 100 ASCII characters become the
    // first 79 plus "…".
    if (count_chars(text) <= kLineChars) return std::string(text);
    // Cut before the lead byte of the 80th character.
    std::size_t chars = 0;
    std::size_t cut = 0;
    for (; cut < text.size(); ++cut) {
        const auto c = static_cast<unsigned char>(text[cut]);
        // A byte of the form 10xxxxxx continues a UTF-8 character, so only lead bytes are counted.
        if ((c & 0xC0) != 0x80 && chars++ == kLineChars - 1) break;
    }
    return std::string(text.substr(0, cut)) + std::string(confirm_text::ellipsis);
}

bool at_least(Instant now, Instant since, std::chrono::seconds limit) {
    // A now earlier than since, such as after the clock moves back, never counts as reached.
    return now >= since && now - since >= limit;
}

void prune_challenges(EngineState& state, Instant now) {
    // Challenges older than challenge_life are dropped, and a held enrolment older than
    // enrolment_life is dropped too.
    std::erase_if(state.challenges, [&](const Challenge& c) { return at_least(now, c.created, challenge_life); });
    if (state.held_enrolment && at_least(now, state.held_enrolment->created, enrolment_life))
        state.held_enrolment.reset();
}

std::string open_challenge(EngineState& state, std::string_view purpose, std::string_view detail,
                           std::string_view reason, Instant now) {
    prune_challenges(state, now);
    Challenge c{random_nonce(), std::string(purpose), std::string(detail), clip_line(reason), now, std::nullopt, false};
    state.challenges.push_back(std::move(c));
    return state.challenges.back().nonce;
}

Status use_confirmation(EngineState& state, std::string_view nonce, std::string_view purpose,
                        std::string_view detail, Instant now) {
    const auto it = std::find_if(state.challenges.begin(), state.challenges.end(),
                                 [&](const Challenge& c) { return c.nonce == nonce; });
    // The checks run in order: unknown nonce, already used, not confirmed, then mismatch. An
    // unconfirmed challenge reads as timed out once confirmation_window has passed since it was
    // created, and otherwise as still awaiting confirmation. A mismatch does not spend the
    // challenge.
    if (it == state.challenges.end()) return refuse(state, ConfirmFailure::NotFound);
    Challenge& c = *it;
    if (c.used) return refuse(state, ConfirmFailure::Used);
    if (!c.confirmed_at)
        return refuse(state, at_least(now, c.created, confirmation_window) ? ConfirmFailure::TimedOut
                                                                           : ConfirmFailure::NotConfirmed);
    if (c.purpose != purpose || c.detail != detail) return refuse(state, ConfirmFailure::Mismatch);
    // The challenge is marked used before the age check, so a confirmation refused as too old
    // cannot be tried again.
    c.used = true;  // spent whether it is fresh or too old
    if (at_least(now, *c.confirmed_at, use_window)) return refuse(state, ConfirmFailure::TooOld);
    return {};
}

}  // namespace orv::engine
