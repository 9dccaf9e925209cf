#include "engine/send/open_sum.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/signed_tx.hpp"
#include "engine/send/payments.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

constexpr unsigned kMostDigits = 9;

U256 most_u256() {
    U256 max;
    max.bytes.fill(0xFF);
    return max;
}

// A sum that cannot wrap: past 256 bits it stays at the top, which no balance covers.
U256 add_up(const U256& a, const U256& b) { return checked_add(a, b).value_or(most_u256()); }

// The heaviest a nonce can weigh: the largest amount and the highest fee among its payments.
struct Weight {
    U256 value;
    U256 fee;
    void take(const U256& v, const U256& f) {
        value = std::max(value, v);
        fee = std::max(fee, f);
    }
};

}  // namespace

std::optional<U256> signed_fee(std::string_view raw_hex) {
    const auto raw = hex_decode(raw_hex);
    if (!raw) return std::nullopt;
    const auto decoded = decode_signed_tx(*raw);
    if (!decoded) return std::nullopt;
    return max_fee_of(decoded->tx);
}

U256 open_sum(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
              const Spend& review) {
    // Below the count read with the balance, a payment is in the balance already, or never will be.
    const std::uint64_t count = state.balance_count.value_or(0);
    std::map<std::uint64_t, Weight> nonces;
    const auto weigh = [&](std::uint64_t nonce, const U256& value, const U256& fee) {
        if (nonce >= count) nonces[nonce].take(value, fee);
    };
    // A record without its bytes counts its amount alone: its fee cannot be read back.
    const auto weigh_sent = [&](const Sent& s) { weigh(s.nonce, s.value, signed_fee(s.raw).value_or(U256{})); };
    for (const auto& [nonce, i] : state.history.open_of(from)) {
        const Sent& s = state.history[i];
        if (payment_open(s.state) && same_sender_chain(s, from, chain_id, genesis)) weigh_sent(s);
    }
    for (const auto& [hash, back] : state.taken_back) {
        if (back.passed_unix == 0 && back.dropped_unix == 0 && same_sender_chain(back, from, chain_id, genesis))
            weigh_sent(back);
    }
    const std::string from_text = to_checksum(from);
    for (const NonceHold& h : state.nonce_holds) {
        if (h.from == from_text && h.chain_id == chain_id && h.genesis == genesis) weigh(h.nonce, h.value, h.fee);
    }
    U256 sum;
    const U256 own = add_up(review.value, review.fee);
    for (auto& [nonce, w] : nonces) {
        if (nonce != review.nonce) {
            sum = add_up(sum, add_up(w.value, w.fee));
            continue;
        }
        // The nonce under review weighs what its heaviest payment may take beyond this one.
        w.take(review.value, review.fee);
        sum = add_up(sum, checked_sub(add_up(w.value, w.fee), own).value_or(U256{}));
    }
    return sum;
}

Coverage coverage(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                  const Spend& review) {
    Coverage c;
    if (!state.balance_known) return c;
    const U256 total = add_up(review.value, review.fee);
    c.open = open_sum(state, from, chain_id, genesis, review);
    c.enough = state.balance >= total;
    const std::optional<U256> left = checked_sub(state.balance, c.open);
    c.covered = left && *left >= total;
    if (left) {
        if (auto most = checked_sub(*left, review.fee); most && !is_zero(*most)) c.most = *most;
    }
    return c;
}

std::optional<std::string> most_text(const Coverage& c) {
    if (!c.most) return std::nullopt;
    std::string text = format_amount(*c.most, kMostDigits);
    if (text == "0") return std::nullopt;
    return text;
}

void add_cover_keys(json::Value& answer, const Coverage& c) {
    const std::optional<std::string> most = most_text(c);
    answer["covered"] = c.covered;
    answer["most_orv"] = most ? json::Value(*most) : json::Value(nullptr);
    answer["open_orv"] = format_amount_up(c.open, kMostDigits);
}

std::string uncovered_words(const Coverage& c) {
    std::string words = is_zero(c.open) ? std::string(cover_text::short_of_total)
                                        : fill(cover_text::not_covered, {format_amount_up(c.open, kMostDigits)});
    const std::optional<std::string> most = most_text(c);
    return words + " " + (most ? fill(cover_text::most, {*most}) : std::string(cover_text::nothing));
}

}  // namespace orv::engine
