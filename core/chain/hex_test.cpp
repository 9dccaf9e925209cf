/*
 * Table tests for the hex encoder and decoders, the quantity conversions, and a random-input test.
 * The decoding table is run through both the plain and the wiped decoder to show they give the
 * same bytes and error texts. The last test feeds thousands of random strings to every text reader
 * of the chain code and accepts only a value or an Input error (or a Key error for key text).
 */
#include "core/chain/hex.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/u256.hpp"

namespace orv {
namespace {

using namespace std::string_literals;

TEST(Hex, Encode) {
    EXPECT_EQ(hex_encode(Bytes{}), "0x");
    EXPECT_EQ(hex_encode(Bytes{0x00, 0xff, 0x1a, 0xb0}), "0x00ff1ab0");
}

// Every decoder gives the same answers; the secret one keeps its bytes in wiped storage.
TEST(Hex, Decode) {
    struct Case {
        std::string text;
        std::string bytes;  // encoded answer; empty: fails with `error`
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0xAbCd", "0xabcd", ""},
        {"abcd", "0xabcd", ""},
        {"0XABCD", "0xabcd", ""},
        {"", "0x", ""},
        {"  ", "0x", ""},
        {"0x", "0x", ""},
        {"0X", "0x", ""},
        {" \t0x00ff\r\n", "0x00ff", ""},
        {"\u00a0ab\u2003", "0xab", ""},
        {"0x123", "", "hex of odd length (3)"},
        {"0xzzz", "", "hex of odd length (3)"},  // the length is looked at first
        {"12 34", "", "hex of odd length (5)"},
        {"0xzz", "", "not a hex digit: z"},
        {"0xaz", "", "not a hex digit: z"},
        {"0x0x12", "", "not a hex digit: x"},
        {"0x 12 ", "", "hex of odd length (3)"},
        {"ab\x01\x02", "", "not a hex digit: \x01"},
        {"ab\0c"s, "", "not a hex digit: \0"s},
        // A non-ASCII byte shows as the character of the same code point (its Latin-1 reading).
        {"0x\xc3\xa9", "", "not a hex digit: \xc3\x83"},
        {"ff\xff\xfe", "", "not a hex digit: \xc3\xbf"},
        {"0xg0", "", "not a hex digit: g"},
    };
    for (const Case& c : cases) {
        auto plain = hex_decode(c.text);
        auto secret = hex_decode_secret(c.text);
        if (c.bytes.empty()) {
            ASSERT_FALSE(plain) << c.text;
            ASSERT_FALSE(secret) << c.text;
            EXPECT_EQ(plain.error().kind, ErrorKind::Input);
            EXPECT_EQ(plain.error().text, c.error);
            EXPECT_EQ(secret.error().text, c.error);
        } else {
            ASSERT_TRUE(plain) << c.text << ": " << plain.error().text;
            ASSERT_TRUE(secret) << c.text;
            EXPECT_EQ(hex_encode(*plain), c.bytes);
            EXPECT_EQ(hex_encode(Bytes(secret->begin(), secret->end())), c.bytes);
        }
    }
}

TEST(Hex, ToQuantity) {
    struct Case {
        Bytes bytes;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{}, "0x0"},
        {{0x00}, "0x0"},
        {Bytes(32, 0), "0x0"},
        {{0x01, 0x00}, "0x100"},
        {{0x0a}, "0xa"},
        {{0x00, 0x00, 0x12, 0x34}, "0x1234"},
        {{0x00, 0x0f, 0xff}, "0xfff"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_quantity(c.bytes), c.text);
}

TEST(Hex, QuantityBytes) {
    struct Case {
        std::string text;
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0x1", "0x01", ""},
        {"0x0001", "0x0001", ""},
        {"ABC", "0x0abc", ""},
        {" 0x0 ", "0x00", ""},
        {"0x0x1f", "0x1f", ""},  // the prefix is dropped again when the digits are decoded
        {"0x", "", "empty quantity"},
        {"0X", "", "empty quantity"},
        {"", "", "empty quantity"},
        {" 0x ", "", "empty quantity"},
        {"0xg", "", "not a hex digit: g"},
        {"0x1 2", "", "not a hex digit:  "},
    };
    for (const Case& c : cases) {
        auto v = quantity_bytes(c.text);
        if (c.bytes.empty()) {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().kind, ErrorKind::Input);
            EXPECT_EQ(v.error().text, c.error);
        } else {
            ASSERT_TRUE(v) << c.text << ": " << v.error().text;
            EXPECT_EQ(hex_encode(*v), c.bytes);
        }
    }
}

template <class R>
bool ok_or(const R& result, ErrorKind kind) {
    // True when the reader succeeded or failed with the given kind, so any other error kind fails
    // the test.
    return result || result.error().kind == kind;
}

// Text from outside: whatever bytes come, every reader answers a value or an Input error.
TEST(Hex, ArbitraryTextNeverBreaksTheReaders) {
    // Mixes hex digits, prefix letters, signs, white space, a NUL and bytes that start or continue
    // UTF-8 sequences, to reach every reader's edge cases.
    const std::string alphabet = "0123456789abcdefABCDEFxXgz +-._ \t\n\x00\x80\xa0\xc2\xe2\x80\xa9\xff"s;
    // A fixed seed makes every run see the same 3000 strings, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        // Lengths 0 to 69, so empty and odd-length texts come up often.
        std::string text(rng() % 70, ' ');
        for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
        // Every third string gets a prefix so the paths after prefix removal are reached too.
        if (i % 3 == 0) text = "0x" + text;
        EXPECT_TRUE(ok_or(parse_decimal(text), ErrorKind::Input)) << text;
        EXPECT_TRUE(ok_or(from_quantity(text), ErrorKind::Input)) << text;
        EXPECT_TRUE(ok_or(hex_decode(text), ErrorKind::Input)) << text;
        EXPECT_TRUE(ok_or(quantity_bytes(text), ErrorKind::Input)) << text;
        EXPECT_TRUE(ok_or(parse_address(text), ErrorKind::Input)) << text;
        auto key = key_from_hex(text);
        // Key text may also fail as a Key error, for digits that decode but do not form a usable
        // key.
        EXPECT_TRUE(ok_or(key, ErrorKind::Input) || key.error().kind == ErrorKind::Key) << text;
    }
}

}  // namespace
}  // namespace orv
