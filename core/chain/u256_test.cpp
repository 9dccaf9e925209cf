/*
 * Checks the 256-bit number helpers. Operands come from u256_dec over the named powers of two, and
 * results are compared through to_decimal or U256 equality, so parsing and printing are tested
 * first and then relied on. Table tests report the failing input with each expectation, and the
 * arithmetic tests sit where values cross 64-bit limbs or 256 bits.
 */
#include "core/chain/u256.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orv {
namespace {

// Decimal forms of 2^256 - 1, the largest value, and of powers of two that sit on limb and
// overflow boundaries; kTwoTo256 is one past what fits.
const std::string kU256Max = "115792089237316195423570985008687907853269984665640564039457584007913129639935";
const std::string kTwoTo256 = "115792089237316195423570985008687907853269984665640564039457584007913129639936";
const std::string kTwoTo64 = "18446744073709551616";
const std::string kTwoTo128 = "340282366920938463463374607431768211456";
const std::string kTwoTo255 = "57896044618658097711785492504343953926634992332820282019728792003956564819968";

// Shorthand for operands the test knows to be valid; it reads the value without checking for an
// error.
U256 u256_dec(const std::string& text) { return parse_decimal(text).value(); }

TEST(U256, ParseDecimal) {
    struct Case {
        std::string text;
        std::string value;  // empty: fails with `error`
        std::string error;
    };
    // Failure texts echo the input unchanged after a fixed prefix, so empty input ends in ": " and
    // the lone 0xff byte comes back as is; kTwoTo256 and kU256Max + "0" fail on size, not syntax.
    const std::vector<Case> cases = {
        {" 42 ", "42", ""},
        {"007", "7", ""},
        {"0", "0", ""},
        {"\u00a042\u3000", "42", ""},  // Unicode white space is trimmed too
        {kU256Max, kU256Max, ""},
        {"", "", "not a decimal number: "},
        {"   ", "", "not a decimal number:    "},
        {"+1", "", "not a decimal number: +1"},
        {"-1", "", "not a decimal number: -1"},
        {"1_000", "", "not a decimal number: 1_000"},
        {"1.5", "", "not a decimal number: 1.5"},
        {"1e3", "", "not a decimal number: 1e3"},
        {" 0x10", "", "not a decimal number:  0x10"},
        {"4 2", "", "not a decimal number: 4 2"},
        {"\xff", "", "not a decimal number: \xff"},
        {kTwoTo256, "", "number does not fit 256 bits"},
        {kU256Max + "0", "", "number does not fit 256 bits"},
    };
    for (const Case& c : cases) {
        auto v = parse_decimal(c.text);
        if (c.value.empty()) {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().kind, ErrorKind::Input);
            EXPECT_EQ(v.error().text, c.error);
        } else {
            // The streamed message is only evaluated when the assertion fails, so error() is read
            // only when v holds one.
            ASSERT_TRUE(v) << c.text << ": " << v.error().text;
            EXPECT_EQ(to_decimal(*v), c.value);
        }
    }
}

TEST(U256, ToDecimal) {
    EXPECT_EQ(to_decimal(U256{}), "0");
    EXPECT_EQ(to_decimal(from_u64(1)), "1");
    EXPECT_EQ(to_decimal(from_u64(UINT64_MAX)), "18446744073709551615");
    U256 max;
    max.bytes.fill(0xff);
    EXPECT_EQ(to_decimal(max), kU256Max);
    EXPECT_EQ(kU256Max.size(), 78u);
}

TEST(U256, FromQuantity) {
    struct Case {
        std::string text;
        std::string value;
        std::string error;
    };
    // Hex is taken without a prefix too ("abc" is 2748), and 64 zeros still fit; the size limit
    // counts digits, not value, so 66 zeros fail as 33 bytes, and "1" plus 64 zeros, 65 digits,
    // rounds up to 33 bytes.
    const std::vector<Case> cases = {
        {"0x1", "1", ""},
        {"0x0", "0", ""},
        {" 0X0a ", "10", ""},
        {"abc", "2748", ""},
        {"0x" + std::string(64, 'f'), kU256Max, ""},
        {"0x" + std::string(64, '0'), "0", ""},
        {"0x", "", "empty quantity"},
        {"0x" + std::string(66, '0'), "", "number of 33 bytes does not fit 256 bits"},
        {"0x1" + std::string(64, '0'), "", "number of 33 bytes does not fit 256 bits"},
        {"0xzz", "", "not a hex digit: z"},
    };
    for (const Case& c : cases) {
        auto v = from_quantity(c.text);
        if (c.value.empty()) {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().kind, ErrorKind::Input);
            EXPECT_EQ(v.error().text, c.error);
        } else {
            ASSERT_TRUE(v) << c.text << ": " << v.error().text;
            EXPECT_EQ(to_decimal(*v), c.value);
        }
    }
}

TEST(U256, SixtyFourBitValues) {
    const U256 v = from_u64(0x0102030405060708);
    // Big-endian layout: the 64-bit value lands in the last 8 of 32 bytes, and i - 23 expects 1 at
    // index 24 up to 8 at index 31.
    for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(v.bytes[i], 0) << i;
    for (std::size_t i = 24; i < 32; ++i) EXPECT_EQ(v.bytes[i], i - 23) << i;
    EXPECT_EQ(to_u64(v), 0x0102030405060708u);
    EXPECT_EQ(to_u64(u256_dec("18446744073709551615")), UINT64_MAX);
    EXPECT_EQ(to_u64(u256_dec(kTwoTo64)), std::nullopt);
}

TEST(U256, ZeroAndMinimalBytes) {
    EXPECT_TRUE(is_zero(U256{}));
    EXPECT_FALSE(is_zero(from_u64(1)));
    EXPECT_EQ(trim_leading_zeros(U256{}), Bytes{});
    EXPECT_EQ(trim_leading_zeros(from_u64(0x0100)), (Bytes{0x01, 0x00}));
    // 2^255 has its top bit set, so nothing is trimmed and all 32 bytes remain.
    EXPECT_EQ(trim_leading_zeros(u256_dec(kTwoTo255)).size(), 32u);
}

TEST(U256, Ordering) {
    EXPECT_LT(from_u64(1), from_u64(2));
    EXPECT_LT(u256_dec("18446744073709551615"), u256_dec(kTwoTo64));
    EXPECT_GT(u256_dec(kU256Max), u256_dec(kTwoTo255));
    EXPECT_EQ(u256_dec("007"), from_u64(7));
}

TEST(U256, DivRemU64) {
    struct Case {
        std::string value;
        std::uint64_t divisor;
        std::string quotient;
        std::uint64_t remainder;
    };
    const std::vector<Case> cases = {
        {"0", 7, "0", 0},
        {"100", 7, "14", 2},
        {kU256Max, 10, kU256Max.substr(0, 77), 5},
        {kU256Max, UINT64_MAX, "6277101735386680764176071790128604879584176795969512275969", 0},
        {kTwoTo128, 3, "113427455640312821154458202477256070485", 1},
    };
    for (const Case& c : cases) {
        auto [q, r] = div_rem_u64(u256_dec(c.value), c.divisor);
        EXPECT_EQ(r, c.remainder) << c.value;
        EXPECT_EQ(to_decimal(q), c.quotient) << c.value;
        // quotient * divisor + remainder gives the value back
        EXPECT_EQ(checked_add(*checked_mul(q, from_u64(c.divisor)), from_u64(r)), u256_dec(c.value)) << c.value;
    }
}

TEST(U256, ToF64) {
    EXPECT_EQ(to_f64(U256{}), 0.0);
    EXPECT_EQ(to_f64(from_u64(1000)), 1000.0);
    EXPECT_EQ(to_f64(u256_dec(kTwoTo64)), 18446744073709551616.0);
    // 2^256 - 1 needs 256 significant bits; a double keeps 53, so the result rounds up to exactly
    // 2^256.
    EXPECT_EQ(to_f64(u256_dec(kU256Max)), std::ldexp(1.0, 256));
}

TEST(U256, CheckedArithmetic) {
    const U256 max = u256_dec(kU256Max), one = from_u64(1);
    EXPECT_EQ(checked_add(max, one), std::nullopt);
    EXPECT_EQ(checked_add(u256_dec("18446744073709551615"), one), u256_dec(kTwoTo64));  // carry across limbs
    EXPECT_EQ(checked_add(*checked_sub(max, one), one), max);
    EXPECT_EQ(checked_sub(one, from_u64(2)), std::nullopt);
    EXPECT_EQ(checked_sub(u256_dec(kTwoTo64), one), u256_dec("18446744073709551615"));  // borrow across limbs
    EXPECT_EQ(checked_sub(max, max), U256{});
    // A sum past 256 bits stays at the largest number, which is 2^256 - 1.
    EXPECT_EQ(u256_max(), max);
    EXPECT_EQ(saturating_add(max, one), max);
    // 2^255 + 2^255 is 2^256, one past the range, so the sum saturates.
    EXPECT_EQ(saturating_add(u256_dec(kTwoTo255), u256_dec(kTwoTo255)), max);
    // (max - 1) + 1 is max itself with no overflow, the boundary case just below saturation.
    EXPECT_EQ(saturating_add(*checked_sub(max, one), one), max);
    EXPECT_EQ(saturating_add(u256_dec("2000000000000000000"), one), u256_dec("2000000000000000001"));

    const U256 e18 = u256_dec("1000000000000000000");
    EXPECT_EQ(checked_mul(e18, e18), u256_dec("1000000000000000000000000000000000000"));
    EXPECT_EQ(checked_mul(max, one), max);
    EXPECT_EQ(checked_mul(max, U256{}), U256{});
    EXPECT_EQ(checked_mul(u256_dec(kTwoTo128), u256_dec(kTwoTo128)), std::nullopt);
    EXPECT_EQ(checked_mul(u256_dec(kTwoTo255), from_u64(2)), std::nullopt);
    EXPECT_EQ(checked_mul(max, from_u64(10)), std::nullopt);
    // (2^128 - 1)^2 = 2^256 - 2^129 + 1 fits.
    const U256 m128 = *checked_sub(u256_dec(kTwoTo128), one);
    // The expected side computes max - 2 * 2^128 + 2, which is 2^256 - 2^129 + 1.
    EXPECT_EQ(checked_mul(m128, m128),
              checked_add(*checked_sub(max, *checked_mul(u256_dec(kTwoTo128), from_u64(2))), from_u64(2)));
}

TEST(U256, Division) {
    struct Case {
        std::string a, b, quotient, remainder;
    };
    // Worked cases: 2^256 - 1 over 2^255 gives 1 with remainder 2^255 - 1; over 2^128 it gives
    // 2^128 - 1 for both, since 2^256 - 1 = (2^128 - 1) * 2^128 + (2^128 - 1); 10^36 over 10^18
    // gives 10^18 exactly.
    const std::vector<Case> cases = {
        {"100", "7", "14", "2"},
        {"5", "9", "0", "5"},
        {kU256Max, kU256Max, "1", "0"},
        {kU256Max, kTwoTo255, "1", "57896044618658097711785492504343953926634992332820282019728792003956564819967"},
        // A divisor with its top bit set exercises the bit shifted out of the running remainder.
        {kU256Max, "57896044618658097711785492504343953926634992332820282019728792003956564819969", "1",
         "57896044618658097711785492504343953926634992332820282019728792003956564819966"},
        {kU256Max, kTwoTo128, "340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},
        {"1000000000000000000000000000000000000", "1000000000000000000", "1000000000000000000", "0"},
    };
    for (const Case& c : cases) {
        auto d = div_rem(u256_dec(c.a), u256_dec(c.b));
        ASSERT_TRUE(d) << c.a << " / " << c.b;
        EXPECT_EQ(to_decimal(d->quotient), c.quotient) << c.a << " / " << c.b;
        EXPECT_EQ(to_decimal(d->remainder), c.remainder) << c.a << " / " << c.b;
    }
    EXPECT_EQ(div_rem(from_u64(1), U256{}), std::nullopt);
}

TEST(U256, ShiftRight) {
    const U256 top = u256_dec(kTwoTo255);
    EXPECT_EQ(shift_right(top, 0), top);
    // Shifting 2^255 by 16 gives 2^239; by 255, 1; by 256, every bit is shifted out.
    EXPECT_EQ(shift_right(top, 16), u256_dec("883423532389192164791648750371459257913741948437809479060803100646309888"));
    EXPECT_EQ(shift_right(top, 255), from_u64(1));
    EXPECT_EQ(shift_right(top, 256), U256{});
    EXPECT_EQ(shift_right(u256_dec(kTwoTo128), 64), u256_dec(kTwoTo64));
    EXPECT_EQ(shift_right(u256_dec(kU256Max), 70), u256_dec("98079714615416886934934209737619787751599303819750539263"));
}

}  // namespace
}  // namespace orv
