/*
 * Unit tests for the draw readers; each builds a node answer from JSON text and checks the value
 * read or the reason given. They pin the edge cases: which JSON numbers count as whole, saturation
 * of the next height, and hex matching that ignores case but is otherwise exact. Further cases
 * cover epoch changes applied in list order, bond records by reply length, each way a seed can
 * fail, and the text of shares and of large products.
 */
#include "authority/draw.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"

namespace orv::authority {
namespace {

// Dereferences the parse result without a check, so every text given here must be valid JSON.
json::Value parse(const std::string& text) { return *json::parse(text); }

// Byte i is from + i modulo 256, so filled(0xa0) runs a0 through bf and filled(0xa1) differs from
// it in every byte.
Bytes32 filled(std::uint8_t from) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

TEST(Draw, WholeNumbersOnly) {
    // 5.0 and 1e2 parse as floating values and 2^64 is beyond uint64, so only "a" and "f" are
    // whole; null, text and -1 count as absent as well.
    const json::Value reply = parse(R"({"a":5,"b":5.0,"c":"5","d":-1,"e":1e2,"f":18446744073709551615,
                                        "g":18446744073709551616,"h":null})");
    EXPECT_EQ(whole_number_member(reply, "a"), 5u);
    EXPECT_EQ(whole_number_member(reply, "f"), std::numeric_limits<std::uint64_t>::max());
    for (const char* absent : {"b", "c", "d", "e", "g", "h", "missing"})
        EXPECT_EQ(whole_number_member(reply, absent), std::nullopt) << absent;
    // An answer that is not an object yields nothing for any key.
    EXPECT_EQ(whole_number_member(parse("[1]"), "a"), std::nullopt);
}

TEST(Draw, NextHeight) {
    EXPECT_EQ(next_height_of(parse(R"({"next":1234,"head":99})"), 99), 1234u);
    // A "next" given as text is ignored, so the value that matches is the fallback 1233 + 1.
    EXPECT_EQ(next_height_of(parse(R"({"next":"1234"})"), 1233), 1234u);
    EXPECT_EQ(next_height_of(parse("{}"), 0), 1u);
    EXPECT_EQ(next_height_of(parse("{}"), std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
}

TEST(Draw, HexEqualityIgnoresOnlyLetterCase) {
    const Bytes32 key = filled(0xa0);
    const std::string lower = hex_encode(key);
    std::string upper = lower;
    // Upper-casing turns the prefix into "0X" as well; the reader lowers each text character
    // before comparing.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));  // "0X" and upper-case digits
    EXPECT_TRUE(hex_eq_ignore_case(key, lower));
    EXPECT_TRUE(hex_eq_ignore_case(key, upper));
    // Text without the prefix, with a leading space or with extra digits differs in length from
    // the encoded value, so each fails before any character is compared.
    EXPECT_FALSE(hex_eq_ignore_case(key, lower.substr(2)));
    EXPECT_FALSE(hex_eq_ignore_case(key, " " + lower));
    EXPECT_FALSE(hex_eq_ignore_case(key, lower + "00"));
    EXPECT_FALSE(hex_eq_ignore_case(filled(0xa1), lower));
}

TEST(Draw, EpochLengthInForce) {
    const std::string changes =
        R"("EpochChanges":[{"Height":100,"EpochBlocks":50},{"Height":200,"EpochBlocks":70}])";
    const json::Value s = parse(R"({"params":{"EpochBlocks":40,)" + changes + "}}");
    EXPECT_EQ(epoch_blocks_in_force(s, 150), 50u);
    EXPECT_EQ(epoch_blocks_in_force(s, 250), 70u);
    EXPECT_EQ(epoch_blocks_in_force(s, 99), 40u);
    // With no "params" at all, the default of 5760 blocks is used.
    EXPECT_EQ(epoch_blocks_in_force(parse("{}"), 1000), 5760u);
    // Entries without a height, without a whole-number length or not objects change nothing.
    EXPECT_EQ(epoch_blocks_in_force(parse(R"({"params":{"EpochChanges":[{"EpochBlocks":9},{"Height":1,
              "EpochBlocks":"9"},7,{"Height":1,"EpochBlocks":8}]}})"), 5), 8u);
}

TEST(Draw, BondRecordOrNone) {
    // A 128-byte reply whose byte 31 is 5, which reads as an amount of 5; the loop also cuts it to
    // its first 64 and its first 96 bytes.
    Bytes answer(128, 0);
    answer[31] = 5;
    EXPECT_EQ(bond_from_reply(Bytes(0)), std::nullopt);
    EXPECT_EQ(bond_from_reply(Bytes(63, 1)), std::nullopt);
    for (std::size_t len : {64u, 96u}) {
        auto r = bond_from_reply(Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(len)));
        ASSERT_TRUE(r) << len;
        EXPECT_EQ(r->exit, std::nullopt);
        EXPECT_EQ(r->amount, from_u64(5));
    }
    // With byte 127 set and bytes 96 to 107 still zero, the record carries an exit.
    answer[127] = 0xee;
    EXPECT_TRUE(bond_from_reply(answer)->exit);
    answer[96] = 1;  // the 12 bytes before the exit address are not zero: no exit
    EXPECT_EQ(bond_from_reply(answer)->exit, std::nullopt);
}

TEST(Draw, ASeedThatCannotBeReadLeavesTheRoundUnknown) {
    const std::string good = hex_encode(filled(3));
    struct Case {
        std::string reply;
        std::string text;
        std::string problem;
    };
    // Each case fails a different way: no seed, a seed that is not text, odd-length hex, hex of
    // the wrong length and a non-hex digit. The text kept is "0x0" only where no string seed
    // exists.
    const std::vector<Case> cases = {
        {"{}", "0x0", "the node gave no draw seed"},
        {R"({"seed":7})", "0x0", "the node gave no draw seed"},
        {R"({"seed":"0x0"})", "0x0", "the node's draw seed is not 32 bytes of hex (hex of odd length (1))"},
        {R"({"seed":"0x00ff"})", "0x00ff", "the node's draw seed is not 32 bytes of hex (2 bytes)"},
        {R"({"seed":"0xzz"})", "0xzz", "the node's draw seed is not 32 bytes of hex (not a hex digit: z)"},
    };
    for (const Case& c : cases) {
        const DrawSeed seed = read_draw_seed(parse(c.reply));
        EXPECT_EQ(seed.text, c.text);
        EXPECT_EQ(seed.bytes, std::nullopt);
        EXPECT_EQ(seed.problem, c.problem);
    }
    // A seed of 32 well-formed bytes yields those bytes and an empty problem.
    const DrawSeed seed = read_draw_seed(parse(R"({"seed":")" + good + "\"}"));
    EXPECT_EQ(seed.bytes, filled(3));
    EXPECT_EQ(seed.problem, "");
}

TEST(Draw, ShareInPerCentAndSecondsAfterTheParent) {
    EXPECT_EQ(share_percent(0.123456789), "12.3457");
    EXPECT_EQ(share_percent(0), "0.0000");
    // 3/65536 is about 0.00458 per cent, so it rounds up to 0.0046.
    EXPECT_EQ(share_percent(3.0 / 65536), "0.0046");
    EXPECT_EQ(share_percent(1), "100.0000");
    EXPECT_EQ(seconds_product(3, 20), "60");
    // Whole however large: no wrap to a small number of seconds.
    EXPECT_EQ(seconds_product(std::numeric_limits<std::uint64_t>::max(), 2), "36893488147419103230");
}

}  // namespace
}  // namespace orv::authority
