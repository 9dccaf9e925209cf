/*
 * Reads a sent payment's record into one refused standing, which `refused_words` turns into text
 * for the two cases that carry words and into nothing otherwise.
 */
#include "engine/chain/refused_standing.hpp"

namespace orv::engine {

RefusedStanding refused_standing(const Sent& payment) {
    const bool refused = payment.came_back || refused_first(payment);
    // Once in a block, a payment can only be sent after all, and only if it was refused.
    if (payment_in_block(payment.state)) return refused ? RefusedStanding::sent_after_all : RefusedStanding::none;
    const bool followed = payment_open(payment.state) || payment.state == PaymentState::passed;
    // Checked before seen-waiting, so recorded turn-used words win when both hold.
    if (!payment.turn_used.empty() && followed) return RefusedStanding::turn_used;
    if (payment.came_back && payment_open(payment.state)) return RefusedStanding::seen_waiting;
    return RefusedStanding::none;
}

std::optional<std::string> refused_words(const Sent& payment) {
    switch (refused_standing(payment)) {
        case RefusedStanding::turn_used: return payment.turn_used;
        case RefusedStanding::seen_waiting: return std::string(refused_text::seen_waiting);
        case RefusedStanding::none:
        case RefusedStanding::sent_after_all: break;
    }
    return std::nullopt;
}

}  // namespace orv::engine
