// What the wallet says of a payment the node refused, or answered "nonce too low" at its first
// broadcast, as its record says: one answer for its history row, its tracking and its website
// outcome, so that none of them tells it on its way, or sent, before the others do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/data/records.hpp"

namespace orv::engine {

namespace refused_text {
// A payment the node refused that it then showed waiting: said until it is in a block.
inline constexpr std::string_view seen_waiting =
    "Refused at first, then seen waiting in the node's pool: it may still be mined.";
}  // namespace refused_text

// The turn-used words while the chain has not shown which payment used its nonce (it is followed,
// in no block, not given up); seen waiting in the node's pool after a refusal; sent after all once
// it is in a block; none for any other payment.
enum class RefusedStanding : std::uint8_t { none, turn_used, seen_waiting, sent_after_all };
RefusedStanding refused_standing(const Sent& payment);
// The words of the first two: the record's turn-used words, or `refused_text::seen_waiting`.
std::optional<std::string> refused_words(const Sent& payment);

}  // namespace orv::engine
