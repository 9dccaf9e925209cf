#include "engine/send/open_sum.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/signed_tx.hpp"
#include "engine/send/payments.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/send/turns.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

constexpr unsigned kMostDigits = 9;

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

Spend spend_of(const Transaction& tx) {
    const std::uint64_t nonce = std::visit([](const auto& t) { return t.nonce; }, tx);
    const U256 value = std::visit([](const auto& t) { return t.value; }, tx);
    return Spend{nonce, value, max_fee_of(tx).value_or(u256_max())};
}

U256 open_sum(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
              const Spend& review) {
    // Below the count read with the balance, a payment is in the balance already, or never will
    // be. Without a count, every payment on its way counts whatever its nonce, and a payment in a
    // block only above the block the balance was read at.
    const std::optional<std::uint64_t> count = state.balance_count;
    std::map<std::uint64_t, Weight> nonces;
    const auto counts = [&](std::uint64_t nonce) { return nonce != review.nonce && (!count || nonce >= *count); };
    // A record without its bytes counts its amount alone: its fee cannot be read back.
    const auto fee_of = [](const Sent& s) { return signed_fee(s.raw).value_or(U256{}); };
    const auto same = [&](const Sent& s) { return same_sender_chain(s, from, chain_id, genesis); };
    // A nonce a payment of the wallet's used in a block weighs that payment alone: no other of it
    // can be mined.
    std::set<std::uint64_t> taken;
    for (const auto& [nonce, i] : state.history.in_block_of(from)) {
        const Sent& s = state.history[i];
        if (!same(s)) continue;
        taken.insert(nonce);
        if (counts(nonce) && (count || s.block > state.head_block)) nonces[nonce].take(s.value, fee_of(s));
    }
    // The others on their way, whatever their state: being sent, open, or its turn passed.
    for (const std::size_t i : state.history.followed()) {
        const Sent& s = state.history[i];
        if (s.from != from || payment_in_block(s.state) || taken.contains(s.nonce) || !same(s) || !counts(s.nonce))
            continue;
        nonces[s.nonce].take(s.value, fee_of(s));
    }
    // Refused, unless another payment took its turn for good.
    for (const auto& [hash, back] : state.taken_back) {
        if (!same(back) || taken.contains(back.nonce) || !counts(back.nonce) ||
            turn_taker(state, back, nullptr) == TurnTaker::another)
            continue;
        nonces[back.nonce].take(back.value, fee_of(back));
    }
    const std::string from_text = to_checksum(from);
    for (const NonceHold& h : state.nonce_holds) {
        if (h.from == from_text && h.chain_id == chain_id && h.genesis == genesis && counts(h.nonce))
            nonces[h.nonce].take(h.value, h.fee);
    }
    // Each nonce once, at its heaviest; the nonce under review weighs the review alone, since only
    // one payment of a nonce can be mined.
    U256 sum;
    for (const auto& [nonce, w] : nonces) sum = saturating_add(sum, saturating_add(w.value, w.fee));
    return sum;
}

Coverage coverage(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                  const Spend& review) {
    Coverage c;
    if (!state.balance_known) return c;
    c.count_unread = !state.balance_count;
    const U256 total = saturating_add(review.value, review.fee);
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
    answer["enough"] = c.enough;
    answer["covered"] = c.covered;
    if (!c.covered) answer["uncovered"] = uncovered_lines(c);
    answer["most_orv"] = most ? json::Value(*most) : json::Value(nullptr);
    answer["open_orv"] = format_amount_up(c.open, kMostDigits);
    answer["count_unread"] = c.count_unread ? json::Value(std::string(cover_text::count_unread)) : json::Value(nullptr);
}

std::vector<std::string> uncovered_lines(const Coverage& c) {
    if (c.covered) return {};
    const std::optional<std::string> most = most_text(c);
    return {is_zero(c.open) ? std::string(cover_text::short_of_total)
                            : fill(cover_text::not_covered, {format_amount_up(c.open, kMostDigits)}),
            most ? fill(cover_text::most, {*most}) : std::string(cover_text::nothing)};
}

std::string uncovered_words(const Coverage& c) {
    std::string words;
    for (const std::string& line : uncovered_lines(c)) words += (words.empty() ? "" : " ") + line;
    return words;
}

}  // namespace orv::engine
