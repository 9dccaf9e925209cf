/*
 * Tests RLP encoding of byte strings, nested lists and bare headers. Long encodings are checked by
 * their leading bytes and total length, and small ones by their full hex.
 */
#include "core/chain/rlp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain/hex.hpp"

namespace orv {
namespace {

Bytes encode(const RlpItem& item) {
    Bytes out;
    rlp_encode(item, out);
    return out;
}

RlpItem text(const std::string& s) { return RlpItem::bytes(Bytes(s.begin(), s.end())); }

// The leading bytes of an encoding, as hex.
std::string head(const Bytes& b, std::size_t n) {
    // n counts bytes, and hex_encode adds the "0x".
    return hex_encode(Bytes(b.begin(), b.begin() + static_cast<long>(n)));
}

TEST(Rlp, ByteStrings) {
    struct Case {
        Bytes bytes;
        std::string head;  // the first bytes of the encoding
        std::size_t size;  // the whole encoding's length
    };
    // 55 bytes is the last length with a one-byte header (0xb7). At 56 the long form starts: 0xb8,
    // then one length byte, 0x38.
    const std::vector<Case> cases = {
        {{}, "0x80", 1},
        {{0x00}, "0x00", 1},
        {{0x7f}, "0x7f", 1},
        {{0x80}, "0x8180", 2},
        {{0x05, 0x06}, "0x820506", 3},
        {Bytes(55, 0xaa), "0xb7aa", 56},
        {Bytes(56, 0xaa), "0xb838aa", 58},
        {Bytes(1024, 0xaa), "0xb90400aa", 1027},
    };
    for (const Case& c : cases) {
        const Bytes out = encode(RlpItem::bytes(c.bytes));
        EXPECT_EQ(out.size(), c.size) << c.head;
        // The byte count comes from the hex head: "0xb838aa" has 8 characters, so 8 / 2 - 1 = 3
        // bytes.
        EXPECT_EQ(head(out, c.head.size() / 2 - 1), c.head);
    }
}

// The examples that accompany the encoding's definition.
TEST(Rlp, Lists) {
    EXPECT_EQ(hex_encode(encode(RlpItem::list({}))), "0xc0");
    EXPECT_EQ(hex_encode(encode(text("dog"))), "0x83646f67");
    EXPECT_EQ(hex_encode(encode(RlpItem::list({text("cat"), text("dog")}))), "0xc88363617483646f67");
    // [ [], [[]], [ [], [[]] ] ]
    const RlpItem empty = RlpItem::list({});
    const RlpItem one = RlpItem::list({empty});
    const RlpItem two = RlpItem::list({empty, one});
    // Each [] is c0 and [[]] is c1 c0, so the third element is c3 c0 c1 c0. The outer payload
    // totals 7 bytes, giving c7.
    EXPECT_EQ(hex_encode(encode(RlpItem::list({empty, one, two}))), "0xc7c0c1c0c3c0c1c0");
    // A list whose payload is 56 bytes takes a long header.
    const Bytes long_list = encode(RlpItem::list({RlpItem::bytes(Bytes(55, 0x11))}));
    EXPECT_EQ(head(long_list, 3), "0xf838b7");
    EXPECT_EQ(long_list.size(), 58u);
}

TEST(Rlp, Headers) {
    struct Case {
        std::size_t length;
        std::uint8_t offset;
        std::string header;
    };
    // For 1 << 32 the length needs 5 bytes, 01 then four zeros, so the prefix is 0xc0 + 55 + 5 =
    // 0xfc.
    const std::vector<Case> cases = {
        {0, 0x80, "0x80"},
        {55, 0x80, "0xb7"},
        {55, 0xc0, "0xf7"},
        {56, 0x80, "0xb838"},
        {255, 0xc0, "0xf8ff"},
        {256, 0x80, "0xb90100"},
        {0x10000, 0x80, "0xba010000"},
        {std::size_t{1} << 32, 0xc0, "0xfc0100000000"},
    };
    for (const Case& c : cases) {
        Bytes out = {0xee};  // appends after what is there
        rlp_header(c.length, c.offset, out);
        EXPECT_EQ(hex_encode(Bytes(out.begin() + 1, out.end())), c.header) << c.length;
        EXPECT_EQ(out[0], 0xee);
    }
}

}  // namespace
}  // namespace orv
