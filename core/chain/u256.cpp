/*
 * Implements 256-bit unsigned arithmetic for U256, whose value is held as 32 big-endian bytes.
 * Each operation converts to four 64-bit limbs, works on them with 128-bit intermediates to catch
 * carries and borrows, and converts back. Checked operations answer nullopt instead of wrapping,
 * and saturating_add clamps to the largest value. Decimal and quantity text are parsed here, and
 * decimal text is produced by repeated division by 10.
 */
#include "core/chain/u256.hpp"

#include <algorithm>

#include "core/chain/hex.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

__extension__ using u128 = unsigned __int128;

// Arithmetic works on four 64-bit limbs, least significant first.
using Limbs = std::array<std::uint64_t, 4>;

Limbs to_limbs(const U256& v) {
    Limbs l{};
    // Byte i goes to limb 3 - i/8, so bytes 0 to 7 fill the top limb, and each later byte in a
    // limb shifts the earlier ones up by 8 bits.
    for (std::size_t i = 0; i < 32; ++i) l[3 - i / 8] = (l[3 - i / 8] << 8) | v.bytes[i];
    return l;
}

U256 from_limbs(const Limbs& l) {
    U256 v;
    // The inverse: byte i takes the 8 bits starting at bit 8*(7 - i%8) of its limb, so byte 7 is
    // that limb's low byte.
    for (std::size_t i = 0; i < 32; ++i) v.bytes[i] = static_cast<std::uint8_t>(l[3 - i / 8] >> (8 * (7 - i % 8)));
    return v;
}

// a += b; answers the carry out of the top limb.
bool add_into(Limbs& a, const Limbs& b) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        u128 t = static_cast<u128>(a[i]) + b[i] + carry;
        a[i] = static_cast<std::uint64_t>(t);
        carry = static_cast<std::uint64_t>(t >> 64);
    }
    return carry != 0;
}

// a -= b modulo 2^256; answers the borrow out of the top limb.
bool sub_into(Limbs& a, const Limbs& b) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // An underflow wraps the 128-bit value and sets its high half to all ones; bit 64 alone is
        // taken as the borrow.
        u128 t = static_cast<u128>(a[i]) - b[i] - borrow;
        a[i] = static_cast<std::uint64_t>(t);
        borrow = static_cast<std::uint64_t>(t >> 64) & 1;
    }
    return borrow != 0;
}

bool less(const Limbs& a, const Limbs& b) {
    // Compares from the most significant limb down; equal values are not less.
    for (std::size_t i = 4; i-- > 0;)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

}  // namespace

Result<U256> parse_decimal(std::string_view text) {
    // Surrounding space is trimmed, but the error quotes the text as given; leading zeros are
    // accepted.
    const std::string_view digits = trim(text);
    const bool all_digits =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits) return fail(CoreError::input("not a decimal number: " + std::string(text)));
    const U256 ten = from_u64(10);
    U256 value;
    for (char c : digits) {
        auto times_ten = checked_mul(value, ten);
        // Each digit makes value * 10 + digit, with both steps checked, so the first overflow
        // fails; "42" builds 0, then 4, then 42.
        auto next = times_ten ? checked_add(*times_ten, from_u64(static_cast<std::uint64_t>(c - '0'))) : std::nullopt;
        if (!next) return fail(CoreError::input("number does not fit 256 bits"));
        value = *next;
    }
    return value;
}

std::string to_decimal(const U256& v) {
    if (is_zero(v)) return "0";
    std::string digits;
    U256 rest = v;
    while (!is_zero(rest)) {
        // Digits come out least significant first, hence the reverse: 120 gives "021" before it.
        auto [quotient, remainder] = div_rem_u64(rest, 10);
        digits += static_cast<char>('0' + remainder);
        rest = quotient;
    }
    std::reverse(digits.begin(), digits.end());
    return digits;
}

Result<U256> from_quantity(std::string_view text) {
    auto bytes = quantity_bytes(text);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() > 32)
        return fail(CoreError::input("number of " + std::to_string(bytes->size()) + " bytes does not fit 256 bits"));
    U256 v;
    // Right-aligns the bytes, so a shorter quantity keeps its value in the low bytes.
    std::copy(bytes->begin(), bytes->end(), v.bytes.end() - static_cast<std::ptrdiff_t>(bytes->size()));
    return v;
}

U256 from_u64(std::uint64_t v) { return from_limbs({v, 0, 0, 0}); }

std::optional<std::uint64_t> to_u64(const U256& v) {
    const Limbs l = to_limbs(v);
    if (l[1] != 0 || l[2] != 0 || l[3] != 0) return std::nullopt;
    return l[0];
}

bool is_zero(const U256& v) {
    return std::all_of(v.bytes.begin(), v.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

Bytes trim_leading_zeros(const U256& v) {
    auto first = std::find_if(v.bytes.begin(), v.bytes.end(), [](std::uint8_t b) { return b != 0; });
    return Bytes(first, v.bytes.end());
}

double to_f64(const U256& v) {
    double x = 0.0;
    // Horner's rule over the bytes; above 2^53 the result is rounded.
    for (std::uint8_t b : v.bytes) x = x * 256.0 + b;
    return x;
}

U64Division div_rem_u64(const U256& v, std::uint64_t divisor) {
    U64Division out;
    u128 r = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        // r < divisor at each step, so r << 8 fits in 128 bits and t / divisor stays below 256,
        // which fits one byte.
        u128 t = (r << 8) | v.bytes[i];
        out.quotient.bytes[i] = static_cast<std::uint8_t>(t / divisor);
        r = t % divisor;
    }
    out.remainder = static_cast<std::uint64_t>(r);
    return out;
}

U256 u256_max() {
    U256 max;
    max.bytes.fill(0xff);
    return max;
}

U256 saturating_add(const U256& a, const U256& b) { return checked_add(a, b).value_or(u256_max()); }

std::optional<U256> checked_add(const U256& a, const U256& b) {
    Limbs sum = to_limbs(a);
    if (add_into(sum, to_limbs(b))) return std::nullopt;
    return from_limbs(sum);
}

std::optional<U256> checked_sub(const U256& a, const U256& b) {
    Limbs diff = to_limbs(a);
    if (sub_into(diff, to_limbs(b))) return std::nullopt;
    return from_limbs(diff);
}

std::optional<U256> checked_mul(const U256& a, const U256& b) {
    const Limbs x = to_limbs(a), y = to_limbs(b);
    Limbs product{};
    for (std::size_t i = 0; i < 4; ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            if (i + j >= 4) {
                // Anything landing above the top limb is an overflow.
                if (x[i] != 0 && y[j] != 0) return std::nullopt;
                continue;
            }
            u128 t = static_cast<u128>(x[i]) * y[j] + product[i + j] + carry;
            product[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        // The carry left after the inner loop comes out of the top limb, so it is an overflow too.
        if (carry != 0) return std::nullopt;
    }
    return from_limbs(product);
}

std::optional<U256Division> div_rem(const U256& a, const U256& b) {
    if (is_zero(b)) return std::nullopt;
    const Limbs n = to_limbs(a), d = to_limbs(b);
    Limbs q{}, r{};
    // Binary long division from the most significant bit. r < d before each shift, so a bit
    // shifted out of r means r already exceeds d and the wrapping subtraction is exact.
    for (std::size_t bit = 256; bit-- > 0;) {
        const bool overflow = (r[3] >> 63) != 0;
        // Shifts r left by one bit and brings in bit `bit` of n; the old top bit was saved
        // beforehand as overflow.
        for (std::size_t i = 4; i-- > 1;) r[i] = (r[i] << 1) | (r[i - 1] >> 63);
        r[0] = (r[0] << 1) | ((n[bit / 64] >> (bit % 64)) & 1);
        if (overflow || !less(r, d)) {
            sub_into(r, d);
            q[bit / 64] |= std::uint64_t{1} << (bit % 64);
        }
    }
    return U256Division{from_limbs(q), from_limbs(r)};
}

U256 shift_right(const U256& v, unsigned bits) {
    if (bits >= 256) return U256{};
    const Limbs l = to_limbs(v);
    const std::size_t limbs = bits / 64, rest = bits % 64;
    Limbs out{};
    for (std::size_t i = 0; i + limbs < 4; ++i) {
        out[i] = l[i + limbs] >> rest;
        // Pulls the low bits of the next limb into the high end; rest == 0 is skipped because a
        // 64-bit shift is undefined.
        if (rest != 0 && i + limbs + 1 < 4) out[i] |= l[i + limbs + 1] << (64 - rest);
    }
    return from_limbs(out);
}

}  // namespace orv
