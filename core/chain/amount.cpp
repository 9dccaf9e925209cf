/*
 * Converts amounts in base units to decimal ORV text with 18 decimals, and back. format_amount
 * divides by 10^18, pads the remainder to 18 digits, cuts it to the digits asked for and drops
 * trailing zeros. The other formatters choose the digits, round up or fall back to every decimal,
 * and then call it. parse_amount splits the text at the point, scales the whole part by 10^18 and
 * adds the fraction padded on the right, reporting overflow of either step.
 */
#include "core/chain/amount.hpp"

#include <algorithm>

#include "core/chain/hex.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// 10^18 is below the 64-bit limit, so from_u64 can build it.
const U256 kOneOrv = from_u64(1'000'000'000'000'000'000ULL);

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string format_amount(const U256& amount, unsigned digits) {
    const U256Division parts = *div_rem(amount, kOneOrv);
    std::string fraction = to_decimal(parts.remainder);
    // Zeros in front put the remainder back in its place: a remainder of 5·10^17 needs none, while
    // a remainder of 1 needs 17.
    fraction.insert(0, kOrvDecimals - fraction.size(), '0');
    // This cuts and never rounds; any digits above 18 are treated as 18.
    fraction.resize(std::min(digits, kOrvDecimals));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    std::string whole = to_decimal(parts.quotient);
    if (fraction.empty()) return whole;
    return whole + "." + fraction;
}

std::string format_amount_up(const U256& amount, unsigned digits) {
    if (digits >= kOrvDecimals) return format_amount(amount, kOrvDecimals);
    std::uint64_t unit = 1;
    // unit is 10^(18 − digits) base units, the size of the last decimal shown. With digits 0 it is
    // 10^18, which still fits 64 bits.
    for (unsigned i = digits; i < kOrvDecimals; ++i) unit *= 10;
    const U64Division parts = div_rem_u64(amount, unit);
    if (parts.remainder == 0) return format_amount(amount, digits);
    // For 21000000147000 with 6 digits, unit is 10^12, the quotient 21 and the remainder 147000.
    // So 22·10^12 is formatted, giving "0.000022".
    const auto steps = checked_add(parts.quotient, from_u64(1));
    const auto up = steps ? checked_mul(*steps, from_u64(unit)) : std::nullopt;
    // Only an amount within one step of the largest number has no larger one to show: all of it.
    if (!up) return format_amount(amount, kOrvDecimals);
    return format_amount(*up, digits);
}

std::string format_amount_exact(const U256& amount) { return format_amount(amount, kOrvDecimals); }

std::string format_amount_short(const U256& amount, unsigned digits) {
    std::string text = format_amount(amount, digits);
    // A dust amount must never read as nothing.
    if (text == "0" && !is_zero(amount)) return format_amount_exact(amount);
    return text;
}

std::string format_amount_brief(const U256& amount) { return format_amount_short(amount, 4); }

Result<U256> parse_amount(std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return fail(CoreError::input("no amount"));
    std::string_view whole = trimmed, fraction;
    if (const auto dot = trimmed.find('.'); dot != std::string_view::npos) {
        whole = trimmed.substr(0, dot);
        fraction = trimmed.substr(dot + 1);
        // ".5" gets "0" as its whole part, while "5." leaves the fraction empty, which pads to
        // zero.
        if (whole.empty()) whole = "0";
    }
    if (fraction.size() > kOrvDecimals)
        return fail(CoreError::input("ORV has " + std::to_string(kOrvDecimals) + " decimals; " +
                                     std::to_string(fraction.size()) + " given"));
    // Signs and other characters in the whole part are left to parse_decimal, whose error names
    // that part alone, as in "not a decimal number: 1x".
    if (!all_digits(fraction)) return fail(CoreError::input("not an amount: " + std::string(text)));
    // A lone point (or a sign and a point) names no amount at all, not nothing.
    if (std::none_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(CoreError::input("not an amount: " + std::string(text)));
    auto whole_units = parse_decimal(whole);
    if (!whole_units) return fail(std::move(whole_units.error()));
    std::string padded(fraction);
    // Right-padding makes the fraction count base units: "5" becomes 5 followed by 17 zeros, which
    // is 5·10^17.
    padded.resize(kOrvDecimals, '0');
    const U256 fraction_units = *parse_decimal(padded);  // 18 digits always fit
    // Both the product and the sum are checked, so a whole part that fits 256 bits can still fail
    // here.
    auto scaled = checked_mul(*whole_units, kOneOrv);
    auto total = scaled ? checked_add(*scaled, fraction_units) : std::nullopt;
    if (!total) return fail(CoreError::input("amount too large"));
    return *total;
}

std::string format_token_amount(const Address& token, const U256& amount) {
    if (token == Address{}) return format_amount_exact(amount) + " ORV";
    return to_decimal(amount) + " units of the token at " + short_address(token);
}

std::string shorten_hash(const Bytes32& bytes) {
    const std::string text = hex_encode(bytes);
    // hex_encode's text starts with "0x", so the first 6 characters keep four digits.
    return text.substr(0, 6) + "\u2026" + text.substr(text.size() - 4);
}

}  // namespace orv
