// The 256-bit unsigned number in which amounts, fees and gas prices travel.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace orv {

// 32 bytes, big-endian: byte order is numeric order, so comparison is byte-wise.
struct U256 {
    Bytes32 bytes{};

    auto operator<=>(const U256&) const = default;
    bool operator==(const U256&) const = default;
};

// Decimal digits with Unicode white space around them; leading zeros allowed.
Result<U256> parse_decimal(std::string_view text);
std::string to_decimal(const U256& v);
// A "0x" quantity (prefix optional, digits of either case, at most 32 bytes).
Result<U256> from_quantity(std::string_view text);

U256 from_u64(std::uint64_t v);
std::optional<std::uint64_t> to_u64(const U256& v);
bool is_zero(const U256& v);
// The minimal big-endian bytes; empty for zero.
Bytes trim_leading_zeros(const U256& v);
// The value to within double precision, by Horner's rule over the bytes.
double to_f64(const U256& v);

struct U64Division {
    U256 quotient;
    std::uint64_t remainder = 0;
};
// The divisor must not be zero.
U64Division div_rem_u64(const U256& v, std::uint64_t divisor);

// ---- arithmetic ----

// 2^256 - 1: where a sum past 256 bits stays, above any balance.
U256 u256_max();

// None when the result does not fit 256 bits (or, for subtraction, would be negative).
std::optional<U256> checked_add(const U256& a, const U256& b);
std::optional<U256> checked_sub(const U256& a, const U256& b);
std::optional<U256> checked_mul(const U256& a, const U256& b);
// a + b, or `u256_max()` when the sum does not fit.
U256 saturating_add(const U256& a, const U256& b);

struct U256Division {
    U256 quotient;
    U256 remainder;
};
// Exact division; none when the divisor is zero.
std::optional<U256Division> div_rem(const U256& a, const U256& b);
// Shift towards the least significant end; 256 bits or more give zero.
U256 shift_right(const U256& v, unsigned bits);

}  // namespace orv
