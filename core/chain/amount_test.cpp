/*
 * Tests the amount formatters and parse_amount with tables of base units, digit counts and texts.
 * The tables cover cutting against rounding up, dust, the largest 256-bit value, and accepted and
 * rejected texts with their exact errors. A round trip and the token and hash short forms are
 * checked as well.
 */
#include "core/chain/amount.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv {
namespace {

U256 dec(const char* text) { return parse_decimal(text).value(); }

// The largest value a U256 holds: the parse table shows that one more digit no longer fits 256
// bits.
const std::string kMax = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

TEST(Amount, Format) {
    struct Case {
        const char* units;
        unsigned digits;
        const char* text;
    };
    // With 0 digits only the whole part shows, cut, so 1999999999999999999 gives "1".
    // 999999999999999999 with 17 digits keeps seventeen nines, and the eighteenth is cut.
    const std::vector<Case> cases = {
        {"1234567890000000000", 4, "1.2345"},  // cut, not rounded up to 1.2346
        {"1234567890000000000", 6, "1.234567"},
        {"1500000000000000000", 4, "1.5"},
        {"2000000000000000000", 4, "2"},
        {"0", 4, "0"},
        {"0", 18, "0"},
        {"1", 4, "0"},
        {"1", 18, "0.000000000000000001"},
        {"1", 40, "0.000000000000000001"},  // more than 18 asks for all 18
        {"1999999999999999999", 0, "1"},
        {"123000000000000000000", 0, "123"},
        {"999999999999999999", 17, "0.99999999999999999"},
        {kMax.c_str(), 18, "115792089237316195423570985008687907853269984665640564039457.584007913129639935"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_amount(dec(c.units), c.digits), c.text) << c.units << " " << c.digits;
}

// A bound (the highest fee) shown with fewer digits than it has never reads below itself.
TEST(Amount, FormatRoundedUp) {
    struct Case {
        const char* units;
        unsigned digits;
        const char* text;
    };
    // Rounding up adds one step of the last shown decimal whenever anything is cut.
    // 1999999999999999999 at 6 digits is 1999999 steps of 10^12 and a rest, so it becomes 2000000
    // steps and reads "2". For the largest value that extra step overflows, so all 18 decimals are
    // shown instead.
    const std::vector<Case> cases = {
        {"21000000147000", 6, "0.000022"},  // 0.000021000147
        {"21000000000000", 6, "0.000021"},  // exact at 6 digits: as it is
        {"21000", 6, "0.000001"},           // dust never reads as nothing
        {"0", 6, "0"},
        {"1999999999999999999", 6, "2"},
        {"1234567890000000000", 4, "1.2346"},
        {"1", 18, "0.000000000000000001"},
        {"1", 0, "1"},
        {kMax.c_str(), 6, "115792089237316195423570985008687907853269984665640564039457.584007913129639935"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_amount_up(dec(c.units), c.digits), c.text) << c.units << " " << c.digits;
}

TEST(Amount, FormatBrief) {
    struct Case {
        const char* units;
        const char* text;
    };
    // Four decimals cut 5·10^13 and 99999999999999 to "0", so both fall back to all their
    // decimals. 10^14 is exactly 0.0001 and stays short.
    const std::vector<Case> cases = {
        {"1", "0.000000000000000001"},
        {"0", "0"},
        {"50000000000000", "0.00005"},
        {"99999999999999", "0.000099999999999999"},
        {"100000000000000", "0.0001"},
        {"1234567890000000000", "1.2345"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_amount_brief(dec(c.units)), c.text) << c.units;
}

// What a person confirms names every digit; a figure keeps its digits and never reads 0 above 0.
TEST(Amount, FormatExactAndShort) {
    struct Case {
        const char* units;
        const char* exact;
        const char* short6;  // format_amount_short with 6 decimals
    };
    // 1000000900000000000 cut to 6 decimals is "1.000000", and dropping trailing zeros leaves "1";
    // that is not "0", so there is no fallback. 900000000000 cuts to "0" and so shows 0.0000009 in
    // full.
    const std::vector<Case> cases = {
        {"0", "0", "0"},
        {"1", "0.000000000000000001", "0.000000000000000001"},
        {"50000000000000", "0.00005", "0.00005"},
        {"190000000000000", "0.00019", "0.00019"},
        {"1234567000000000000", "1.234567", "1.234567"},
        {"1000000900000000000", "1.0000009", "1"},
        {"900000000000", "0.0000009", "0.0000009"},
        {"1000000000000000000000000000000", "1000000000000", "1000000000000"},
        {"1500000000000000000", "1.5", "1.5"},
        {kMax.c_str(), "115792089237316195423570985008687907853269984665640564039457.584007913129639935",
         "115792089237316195423570985008687907853269984665640564039457.584007"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_amount_exact(dec(c.units)), c.exact) << c.units;
        EXPECT_EQ(format_amount_short(dec(c.units), 6), c.short6) << c.units;
    }
}

TEST(Amount, Parse) {
    struct Case {
        std::string text;
        std::string units;  // empty when an error is expected
        std::string error;
    };
    // Errors come in this order: empty text, more than 18 decimals, a bad fraction, a text without
    // any digit, then parse_decimal on the whole part. That is why "+1", "1,5" and "1x.5" report
    // that function's message about the whole part only. Messages about the fraction or a missing
    // digit quote the text as given, untrimmed.
    const std::vector<Case> cases = {
        {"1.5", "1500000000000000000", ""},
        {".5", "500000000000000000", ""},
        {"5.", "5000000000000000000", ""},
        {" 2 ", "2000000000000000000", ""},
        {"\u00a02\t", "2000000000000000000", ""},  // Unicode white space is trimmed too
        {".", "", "not an amount: ."},  // no digit at all is no amount, not nothing
        {" +. ", "", "not an amount:  +. "},
        {"+1", "", "not a decimal number: +1"},
        {"0.000000000000000001", "1", ""},
        {"007.250", "7250000000000000000", ""},
        {"1.1234567890123456789", "", "ORV has 18 decimals; 19 given"},
        {"1.2.3", "", "not an amount: 1.2.3"},
        {" 1.2.3 ", "", "not an amount:  1.2.3 "},  // the text as given, untrimmed
        {"1.5x", "", "not an amount: 1.5x"},
        {"1,5", "", "not a decimal number: 1,5"},
        {"-1", "", "not a decimal number: -1"},
        {"1e18", "", "not a decimal number: 1e18"},
        {"1x.5", "", "not a decimal number: 1x"},
        {"", "", "no amount"},
        {"   ", "", "no amount"},
        {kMax.substr(0, 60) + "." + kMax.substr(60), kMax, ""},
        {kMax.substr(0, 60) + ".584007913129639936", "", "amount too large"},    // the sum overflows
        {kMax.substr(0, 59) + "8", "", "amount too large"},                       // the product overflows
        {kMax + "0", "", "number does not fit 256 bits"},                          // the whole part itself
    };
    // Of the last three rows, the first keeps kMax's 60 whole digits with a fraction one above its
    // own, so the sum overflows. The second has 60 whole digits ending in 8, so the product
    // overflows. kMax followed by 0 is already too large for parse_decimal.
    for (const Case& c : cases) {
        auto r = parse_amount(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text;
            EXPECT_EQ(*r, dec(c.units.c_str())) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().kind, ErrorKind::Input);
            EXPECT_EQ(r.error().text, c.error) << c.text;
        }
    }
}

TEST(Amount, ParseFormatRoundTrip) {
    for (const char* units : {"1", "1500000000000000000", "123456789012345678901234567890"}) {
        // With 18 digits nothing is cut, so the text parses back to the same units.
        EXPECT_EQ(parse_amount(format_amount(dec(units), 18)).value(), dec(units)) << units;
    }
}

// Only the zero address counts as ORV with decimals; any other token shows its raw unit count and
// short address.
TEST(Amount, TokenAmountAndShortHash) {
    const Address token = parse_address("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();
    EXPECT_EQ(format_token_amount(Address{}, dec("1000000000000000000")), "1 ORV");
    EXPECT_EQ(format_token_amount(Address{}, dec("1")), "0.000000000000000001 ORV");
    EXPECT_EQ(format_token_amount(token, dec("1000000")), "1000000 units of the token at 0xfB6916\u2026d359");

    Bytes32 h{};
    // The bytes run from 0xa0 to 0xbf, so the hex starts a0a1 and ends bebf.
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xa0 + i);
    EXPECT_EQ(shorten_hash(h), "0xa0a1\u2026bebf");
    EXPECT_EQ(shorten_hash(Bytes32{}), "0x0000\u20260000");
}

}  // namespace
}  // namespace orv
