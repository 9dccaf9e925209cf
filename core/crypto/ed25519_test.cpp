/*
 * Tests the Ed25519 wrappers against the RFC 8032 vectors read from a JSON test file, then against
 * altered signatures, keys and messages, and against hand-made point encodings. Hex text becomes
 * fixed-size arrays through fixed(), and each rejection case checks that a change the verifier
 * must refuse makes verification fail.
 */
#include "core/crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view s) {
    std::vector<std::uint8_t> out;
    // Reads two hex digits at a time; an odd last digit is dropped.
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
    auto v = from_hex(hex);
    // A length mismatch is reported, yet a zero-padded or cut array is still returned so the test
    // goes on.
    EXPECT_EQ(v.size(), N) << hex;
    std::array<std::uint8_t, N> a{};
    std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
    return a;
}

struct Rfc8032Case {
    std::array<std::uint8_t, 32> seed;
    std::array<std::uint8_t, 32> public_key;
    std::vector<std::uint8_t> message;
    std::array<std::uint8_t, 64> signature;
};

std::vector<Rfc8032Case> rfc8032_cases() {
    auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/ed25519.json")));
    EXPECT_TRUE(doc.has_value());
    std::vector<Rfc8032Case> out;
    for (const auto& c : (*doc)["cases"])
        out.push_back({fixed<32>(c["seed_hex"].get<std::string>()), fixed<32>(c["public_key_hex"].get<std::string>()),
                       from_hex(c["message_hex"].get<std::string>()), fixed<64>(c["signature_hex"].get<std::string>())});
    return out;
}

TEST(Ed25519, PublicKeyFromSeed) {
    auto cases = rfc8032_cases();
    // Pins the number of vectors, so an emptied file cannot pass unchecked.
    ASSERT_EQ(cases.size(), 3u);
    for (const auto& c : cases) EXPECT_EQ(ed25519_public_from_seed(c.seed), c.public_key);
}

TEST(Ed25519, VerifiesPublishedSignaturesAndRefusesAnyFlippedBit) {
    for (const auto& c : rfc8032_cases()) {
        EXPECT_TRUE(ed25519_verify(c.public_key, c.message, c.signature));
        EXPECT_TRUE(ed25519_point_decompresses(c.public_key));

        auto longer = c.message;
        // Appending one zero byte changes the signed message, so the same signature must fail.
        longer.push_back(0);
        EXPECT_FALSE(ed25519_verify(c.public_key, longer, c.signature));
        for (std::size_t i = 0; i < c.message.size(); ++i) {
            auto m = c.message;
            m[i] ^= 0x01;
            EXPECT_FALSE(ed25519_verify(c.public_key, m, c.signature)) << "message byte " << i;
        }
        // A bit of R, a bit of s, and a bit that no canonical s has set.
        for (std::size_t bit : {0u, 300u, 509u}) {
            auto sig = c.signature;
            sig[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(ed25519_verify(c.public_key, c.message, sig)) << "signature bit " << bit;
        }
        auto key = c.public_key;
        // Flipping the low bit of the key's first byte changes y.
        key[0] ^= 0x01;
        EXPECT_FALSE(ed25519_verify(key, c.message, c.signature));
    }
}

// s + L satisfies the verification equation as well as s does; only the canonical s is taken.
TEST(Ed25519, RefusesNonCanonicalS) {
    // L, the group order, as little-endian bytes like s.
    const auto order = fixed<32>("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    for (const auto& c : rfc8032_cases()) {
        auto sig = c.signature;
        unsigned carry = 0;
        // Adds L to s byte by byte from the least significant end, carrying into the next byte.
        for (std::size_t i = 0; i < 32; ++i) {
            unsigned sum = sig[32 + i] + order[i] + carry;
            sig[32 + i] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
        // No carry out of the top byte: s + L still fits 32 bytes, so only the canonical-s rule
        // can refuse it.
        ASSERT_EQ(carry, 0u);
        EXPECT_FALSE(ed25519_verify(c.public_key, c.message, sig));
    }
}

// With the neutral point as key and as R and s = 0 the equation holds for every message: such a
// key is refused.
TEST(Ed25519, RefusesSmallOrderKeys) {
    const auto neutral = fixed<32>("0100000000000000000000000000000000000000000000000000000000000000");
    // R is the neutral point's encoding (byte 0 set to 1) and s is zero.
    std::array<std::uint8_t, 64> sig{};
    sig[0] = 1;
    const std::uint8_t message[] = {'h', 'i'};
    // The neutral point decodes as a point, so the refusal must come from verification itself.
    EXPECT_TRUE(ed25519_point_decompresses(neutral));
    EXPECT_FALSE(ed25519_verify(neutral, message, sig));
}

TEST(Ed25519, PointDecompression) {
    struct Case {
        const char* what;
        const char* hex;
        bool point;
    };
    // Each encoding is y in little-endian with the sign of x in the top bit of the last byte; the
    // false cases fail on three rules: no x exists, x would be -0, or y is not below p.
    const Case cases[] = {
        {"base point", "5866666666666666666666666666666666666666666666666666666666666666", true},
        {"base point negated (sign bit set)", "58666666666666666666666666666666666666666666666666666666666666e6", true},
        {"neutral point (small order)", "0100000000000000000000000000000000000000000000000000000000000000", true},
        {"y = 0, a point of order 4", "0000000000000000000000000000000000000000000000000000000000000000", true},
        {"y = p - 1, the point of order 2 (largest canonical y)",
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
        {"base point plus the point of order 2 (outside the prime-order subgroup)",
         "9599999999999999999999999999999999999999999999999999999999999999", true},
        {"y = 2, no x on the curve", "0200000000000000000000000000000000000000000000000000000000000000", false},
        {"y = 1 with the sign bit set (x would be -0)",
         "0100000000000000000000000000000000000000000000000000000000000080", false},
        {"y = p - 1 with the sign bit set (x would be -0)",
         "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
        {"y = p, a non-canonical 0", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
        {"y = 2^255 - 1, a non-canonical 18 (a valid y)",
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ed25519_point_decompresses(fixed<32>(c.hex)), c.point) << c.what;
}

}  // namespace
}  // namespace orv
