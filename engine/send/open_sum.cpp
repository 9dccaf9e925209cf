#include "engine/send/open_sum.hpp"

#include <algorithm>
#include <map>
#include <span>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "engine/send/payments.hpp"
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

// Reads the head of one RLP item at `pos`: where its payload starts, how long it is, and whether it
// is a list. False when the bytes end early.
bool rlp_head(std::span<const std::uint8_t> in, std::size_t pos, std::size_t& start, std::size_t& length,
              bool& list) {
    if (pos >= in.size()) return false;
    const std::uint8_t b = in[pos];
    list = b >= 0xc0;
    if (b < 0x80) {
        start = pos;
        length = 1;
        return true;
    }
    const std::uint8_t base = list ? 0xc0 : 0x80;
    std::size_t n = b - base;
    start = pos + 1;
    if (n > 55) {
        const std::size_t size = n - 55;
        if (size > 8 || start + size > in.size()) return false;
        n = 0;
        for (std::size_t i = 0; i < size; ++i) n = (n << 8) | in[start + i];
        start += size;
    }
    length = n;
    return start <= in.size() && length <= in.size() - start;
}

}  // namespace

std::optional<U256> signed_fee(std::string_view raw_hex) {
    const auto raw = hex_decode(raw_hex);
    if (!raw || raw->empty()) return std::nullopt;
    std::span<const std::uint8_t> bytes(*raw);
    // A typed transaction names its type first: the fields before the gas differ by it.
    std::size_t price_field = 1;  // legacy: nonce, gas price, gas
    if (bytes[0] < 0x7f) {
        if (bytes[0] == 0x01) price_field = 2;       // chain id, nonce, gas price, gas
        else if (bytes[0] == 0x02) price_field = 3;  // chain id, nonce, tip, highest fee per gas, gas
        else return std::nullopt;
        bytes = bytes.subspan(1);
    }
    std::size_t start = 0, length = 0;
    bool list = false;
    if (!rlp_head(bytes, 0, start, length, list) || !list) return std::nullopt;
    const std::span<const std::uint8_t> fields = bytes.subspan(start, length);
    std::size_t pos = 0;
    U256 price, gas;
    for (std::size_t field = 0; field <= price_field + 1; ++field) {
        if (!rlp_head(fields, pos, start, length, list) || list || length > 32) return std::nullopt;
        if (field == price_field || field == price_field + 1) {
            U256& out = field == price_field ? price : gas;
            std::copy_n(fields.begin() + static_cast<std::ptrdiff_t>(start), length,
                        out.bytes.end() - static_cast<std::ptrdiff_t>(length));
        }
        pos = start + length;
    }
    return checked_mul(price, gas);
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
