/*
 * Checks both message layouts against hex written out in full, so any change to the tag, field
 * order, width or byte order shows up.
 */
#include "core/chain/claim_messages.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/chain/hex.hpp"

namespace orv {
namespace {

// Fills 32 bytes with consecutive values starting at `from`, e.g. 0x20 gives 20 21 … 3f, so
// misplaced bytes are easy to see.
Bytes32 counting(std::uint8_t from) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// Drops the "0x" prefix from the hex text.
std::string hex_of(std::span<const std::uint8_t> b) { return hex_encode(b).substr(2); }

TEST(ClaimMessages, BondPkMessageIsLengthByteTagAndSecret) {
    const auto sk = counting(0x00);
    const auto m = encode_bond_pk_message(sk);
    ASSERT_EQ(m.size(), 55u);
    EXPECT_EQ(m[0], 0x16);
    EXPECT_EQ(hex_of(m),
              "16"
              "4f7276616e65486173682f5230412f626f6e642d706b"  // "OrvaneHash/R0A/bond-pk"
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
}

TEST(ClaimMessages, HostileMessageLayout) {
    struct Case {
        const char* what;
        Bytes c;
        std::uint64_t nonce;
        std::size_t len;
        std::string expected;
    };
    const std::string tag = "16" "4f7276616e65486173682f5230412f686f7374696c65";  // "OrvaneHash/R0A/hostile"
    const std::string pk = hex_of(counting(0x20));
    Address claimant;
    // The expected text takes the other 19 bytes as zero.
    claimant.bytes.back() = 0xab;
    const std::string to = "00000000000000000000000000000000000000ab";
    const Case cases[] = {
        {"chain id 7310 big-endian, nonce little-endian", {0, 0, 0, 0, 0, 0, 0x1c, 0x8e}, 0x0102030405060708, 91,
         tag + "0000000000001c8e" + pk + "0807060504030201" + to},
        {"first claim", {0, 0, 0, 0, 0, 0, 0x1c, 0x93}, 0, 91, tag + "0000000000001c93" + pk + "0000000000000000" + to},
        {"C of another length is carried as it is", {0xff}, 1, 84, tag + "ff" + pk + "0100000000000000" + to},
    };
    for (const auto& c : cases) {
        // Every case uses the same pk as the shared pk text above.
        const auto m = encode_hostile_message(c.c, counting(0x20), c.nonce, claimant);
        EXPECT_EQ(m.size(), c.len) << c.what;
        EXPECT_EQ(hex_of(m), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace orv
