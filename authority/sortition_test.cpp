/*
 * Checks the sortition code against fixed hashes, hand-traced draw cases and edge values. Lot
 * hashes and key derivations are compared as bare hex digits. The eligible-round tests pass the
 * same seed and key through compute_eligible_round and compare the result either with a table or
 * with first_passing_round applied to the lowest lot found through compute_lot. The reply, unit,
 * odds and secret tests are tables of inputs, each with the result or error text it must give.
 */
#include "authority/sortition.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "testing/support.hpp"

namespace orv::authority {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// Byte i is from + i, wrapping past 0xff; counting(0x20) gives 0x20 to 0x3f.
Bytes32 counting(std::uint8_t from) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

Bytes32 b32(std::string_view hex) {
    auto v = hex_decode(hex);
    // A bad string records a failure but still returns 32 zero bytes, so the test goes on to its
    // other checks.
    EXPECT_TRUE(v && v->size() == 32) << hex;
    Bytes32 out{};
    if (v && v->size() == 32) std::copy(v->begin(), v->end(), out.begin());
    return out;
}

// Drops the first two characters of hex_encode's output, its prefix, so results compare with bare
// digits as written in the tables.
std::string sortition_hex(std::span<const std::uint8_t> b) { return hex_encode(b).substr(2); }

U256 pow2(unsigned n) {
    U256 v;
    // The bytes run most significant first, so bit n lands in byte 31 - n / 8; pow2(32) sets byte
    // 27 to 1.
    v.bytes[31 - n / 8] = static_cast<std::uint8_t>(1u << (n % 8));
    return v;
}

// Expected hashes below were computed with b3sum over the message bytes laid out by hand; the
// seed is the bytes 0x00..0x1f, the key 0x20..0x3f.
TEST(Sortition, LotHashesTheTaggedLittleEndianInput) {
    const auto seed = counting(0x00);
    const auto key = counting(0x20);
    // Index 5 and height 0x0102030405060708 differ in every byte, so a wrong byte order or a
    // swapped index and height would change the hash.
    EXPECT_EQ(sortition_hex(compute_lot(seed, key, 5, 0x0102030405060708)),
              "a2da25ef856dcfa66bb49e8c89b2fbaf1dd2621df428cf27411291daaa57ac02");
    EXPECT_EQ(sortition_hex(compute_lot(seed, key, 0, 0)), "653f55c5d7dd205265e4b684a71b0f690d2a99885d0b525f6f78f7167542b802");
    EXPECT_EQ(sortition_hex(compute_lot(seed, key, 4, 1000)),
              "12f9564c0e8a8b948dc34b18c8681bdb6810d76c4966304198d3e842ddf5a720");
}

// The lots of indexes 0..7 at height 1000 begin ec3b, 572b, 9092, e600, 12f9, e1be, 28c7, 2e01, so
// the lowest of the first n lots begins ec3b (n = 1), 572b (n = 2..4) and 12f9 (n = 5..8).
TEST(Sortition, EligibleRoundOverRealLots) {
    struct Case {
        std::uint64_t expected, max_round, units, round;
    };
    // Each case sets only expected and max_round over the lots listed above at height 1000; the
    // last case hashes three lots, but with expected 0 only the cap of 64 ends the loop.
    const Case cases[] = {
        {1, 16, 1, 16},   // 0xec3b needs 2^16, where the threshold covers everything
        {1, 16, 2, 15},   // 0x572b < 0x8000
        {1, 16, 4, 15},
        {1, 16, 5, 13},   // 0x12f9 < 0x2000
        {1, 16, 8, 13},
        {3, 16, 5, 11},   // 0x12f9 < 3 * 2^11 = 0x1800
        {1, 10, 5, 11},   // rounds 0..10 all fail
        {1, 12, 5, 13},
        {0, 16, 8, 17},   // nothing ever passes
        {65536, 16, 1, 0},
        {1, 16, 0, 17},   // no units: nothing hashed
        {1, u64_max, 0, u64_max},  // one past the last round does not fit: held at 2^64 - 1
        {0, u64_max, 3, 64},
    };
    const auto seed = counting(0x00);
    const auto key = counting(0x20);
    for (const auto& c : cases) {
        SortitionParams p;
        p.expected = c.expected;
        p.max_round = c.max_round;
        EXPECT_EQ(compute_eligible_round(p, seed, key, c.units, 1000), c.round)
            << "expected " << c.expected << " max_round " << c.max_round << " units " << c.units;
    }
}

TEST(Sortition, EligibleRoundTakesLowestOfLotsZeroToUnitsMinusOne) {
    const auto seed = counting(0x40);
    const auto key = counting(0x60);
    SortitionParams p;
    p.expected = 1;
    p.max_round = 20;
    std::vector<Bytes32> lowest_of_first;  // [n - 1]: the lowest of lots 0..n-1
    for (std::uint64_t i = 0; i < 256; ++i) {
        const auto lot = compute_lot(seed, key, i, 77);
        // Keeps a running minimum by the same array comparison compute_eligible_round uses, so
        // lowest_of_first[n - 1] is the lot the function should reach with n units.
        lowest_of_first.push_back(i == 0 ? lot : std::min(lot, lowest_of_first.back()));
    }
    for (std::uint64_t n : {1, 2, 3, 5, 8, 13, 21, 34, 100, 255, 256})
        EXPECT_EQ(compute_eligible_round(p, seed, key, n, 77), first_passing_round(p, lowest_of_first[n - 1])) << n;
}

TEST(Sortition, FirstPassingRoundEdges) {
    struct Case {
        const char* what;
        std::uint64_t expected, max_round;
        const char* lot;
        std::uint64_t round;
    };
    // Thresholds put expected · 2^r in the first two bytes, so with expected 3 the round-1
    // threshold begins 0006; a lot equal to it fails there and passes at round 2, where the
    // threshold begins 000c.
    const Case cases[] = {
        {"below the round-0 threshold", 1, 16, "0000ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0},
        {"exactly at the threshold does not pass", 1, 16,
         "0001000000000000000000000000000000000000000000000000000000000000", 1},
        {"one below the threshold passes", 2, 16, "0001ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0},
        {"exactly at the round-1 threshold", 3, 16, "0006000000000000000000000000000000000000000000000000000000000000",
         2},
        {"expected 1 reaches round 16 where the threshold covers all", 1, 16,
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 16},
        {"expected 1 with more rounds still stops at 16", 1, 40,
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 16},
        {"expected 1 with max_round 15 closes before", 1, 15,
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 16},
        {"expected 1 with max_round 5", 1, 5, "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 6},
        {"expected 0x8000 covers everything at round 1", 0x8000, 16,
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1},
        {"expected 65535 passes all but the top lots at round 0", 65535, 16,
         "fffeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0},
        {"expected 65536 passes any lot at round 0", 65536, 16,
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0},
        {"expected 2^64 - 1 passes any lot at round 0", u64_max, 16,
         "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 0},
        {"max_round 0 tests round 0 only: failing gives 1", 1, 0,
         "0001000000000000000000000000000000000000000000000000000000000000", 1},
        {"max_round 0, passing", 1, 0, "0000000000000000000000000000000000000000000000000000000000000000", 0},
        {"expected 0, max_round 16", 0, 16, "0000000000000000000000000000000000000000000000000000000000000000", 17},
        {"expected 0, max_round 63", 0, 63, "0000000000000000000000000000000000000000000000000000000000000000", 64},
        {"expected 0, max_round 64 ends at the cap", 0, 64,
         "0000000000000000000000000000000000000000000000000000000000000000", 64},
        {"expected 0, max_round 2^64 - 1 ends at the cap", 0, u64_max,
         "0000000000000000000000000000000000000000000000000000000000000000", 64},
        {"max_round 2^64 - 1 with a passing round", 1, u64_max,
         "00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 8},
    };
    // With expected 0x8000, round 0 compares against 0x8000 and an all-0xff lot fails, while at
    // round 1 the product already exceeds 0xFFFF; with expected 1 and max_round 2^64 - 1, the lot
    // beginning 00ff passes at round 8, whose threshold begins 0100.
    for (const auto& c : cases) {
        SortitionParams p;
        p.expected = c.expected;
        p.max_round = c.max_round;
        EXPECT_EQ(first_passing_round(p, b32(c.lot)), c.round) << c.what;
    }
}

TEST(Sortition, ParamsFromNodeReply) {
    struct Case {
        const char* reply;
        SortitionParams params;
        std::uint64_t epoch_blocks;
    };
    // A fraction, a string, a negative number and exponent form each keep their default, and a
    // MaxRound of 2^64, one past 64 bits, keeps 16; an Expected of 2^64 - 1 is taken, and 0 is
    // accepted for every field that gives it.
    const Case cases[] = {
        {R"({"params":{"Expected":3,"MaxRound":8,"UnbondedRound":9,"Delta":12,"EpochBlocks":100}})", {3, 8, 9, 12}, 100},
        {R"({"head":5})", {1, 16, 17, 20}, 5760},
        {R"({"params":{}})", {1, 16, 17, 20}, 5760},
        {R"({"params":null,"Expected":3})", {1, 16, 17, 20}, 5760},
        {R"({"params":{"Expected":2.5,"MaxRound":"3","UnbondedRound":-1,"Delta":5.0,"EpochBlocks":1e3}})",
         {1, 16, 17, 20}, 5760},
        {R"({"params":{"Expected":18446744073709551615,"MaxRound":18446744073709551616}})", {u64_max, 16, 17, 20}, 5760},
        {R"({"params":{"Expected":0,"MaxRound":0,"EpochBlocks":0}})", {0, 0, 17, 20}, 0},
        {R"([1,2])", {1, 16, 17, 20}, 5760},
    };
    for (const auto& c : cases) {
        auto reply = json::parse(c.reply);
        ASSERT_TRUE(reply) << c.reply;
        const auto p = sortition_params_from_reply(*reply).value();
        EXPECT_EQ(p.expected, c.params.expected) << c.reply;
        EXPECT_EQ(p.max_round, c.params.max_round) << c.reply;
        EXPECT_EQ(p.unbonded_round, c.params.unbonded_round) << c.reply;
        EXPECT_EQ(p.delta, c.params.delta) << c.reply;
        // EpochBlocks is read from the same "params" object, so a missing or rejected value gives
        // 5760, just as the other fields fall back to their defaults.
        EXPECT_EQ(epoch_blocks_from_reply(*reply), c.epoch_blocks) << c.reply;
    }
    // A reply built in code holds signed integers.
    const json::Value built = {{"params", {{"Expected", 3}, {"MaxRound", -2}}}};
    EXPECT_EQ(sortition_params_from_reply(built).value().expected, 3u);
    EXPECT_EQ(sortition_params_from_reply(built).value().max_round, 16u);
}

// A MaxRound of 2^64 - 1 has no round after it to say "no bonded round"; the node is the only
// source of such parameters, so they are refused where they come in. One less still works.
TEST(Sortition, ParamsWithNoRoundAfterMaxRoundAreRefused) {
    auto refused = sortition_params_from_reply(json::parse(R"({"params":{"MaxRound":18446744073709551615}})").value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Rpc);
    // The leading "node: " is not in the sortition code's own text, which begins "the node's".
    EXPECT_EQ(format_error(refused.error()),
              "node: the node's sortition parameters are unusable: MaxRound 18446744073709551615 leaves no round "
              "after the last");

    auto last = sortition_params_from_reply(json::parse(R"({"params":{"MaxRound":18446744073709551614}})").value());
    ASSERT_TRUE(last);
    const std::array<std::uint8_t, 32> seed{}, key{};
    // With no units the draw returns max_round + 1, which for 2^64 - 2 is exactly 2^64 - 1, with
    // no saturation needed.
    EXPECT_EQ(compute_eligible_round(*last, seed, key, 0, 1), u64_max);  // no units: max_round + 1
}

TEST(Sortition, Units) {
    struct Case {
        const char* what;
        U256 bond, total;
        std::uint64_t units;
    };
    U256 all_ones;
    all_ones.bytes.fill(0xff);
    // 10^18 has 2^18 as a factor, so total >> 16 drops nothing and a bond equal to the total
    // divides to exactly 65536.
    const U256 eth = *parse_decimal("1000000000000000000");
    // Traced: a total of 65535 gives divisor 0; 1 wei over 2^32 is 1 / 65536 = 0; 2^254 over 2^255
    // >> 16 = 2^239 gives 2^15 = 32768; all ones over 1 does not fit 64 bits and is capped.
    const Case cases[] = {
        {"a total below 65536 wei", from_u64(65535), from_u64(65535), 0},
        {"a zero bond", from_u64(0), from_u64(1 << 20), 0},
        {"a zero total", from_u64(5), from_u64(0), 0},
        {"bond equal to a total of 65536", from_u64(65536), from_u64(65536), 65536},
        {"bond equal to a total of 10^18", eth, eth, 65536},
        {"bond twice the total is capped", from_u64(2 << 20), from_u64(1 << 20), 65536},
        {"a quotient beyond 64 bits is capped", all_ones, from_u64(65536), 65536},
        {"3 wei against 65536 * 2", from_u64(3), from_u64(131072), 1},
        {"65536 wei against 2^32", from_u64(65536), pow2(32), 1},
        {"1 wei against 2^32", from_u64(1), pow2(32), 0},
        {"half of 2^255", pow2(254), pow2(255), 32768},
    };
    for (const auto& c : cases) EXPECT_EQ(compute_units(c.bond, c.total), c.units) << c.what;
}

TEST(Sortition, DrawFigures) {
    struct Case {
        const char* what;
        U256 bond, total;
        std::uint64_t expected, epoch_blocks;
        DrawFigures figures;
    };
    // The row with 65536 wei of 2^32 is one unit, so its chance is 1/65536; the whole total gives
    // 65536 units and 1 - (1 - 1/65536)^65536; 100 units at expected 3 raise 1 - 3/65536 to the
    // 100th power.
    const Case cases[] = {
        {"zero total", from_u64(10), from_u64(0), 1, 5760, {0, 0.0, 0.0, 0.0}},
        {"65536 wei of 2^32", from_u64(65536), pow2(32), 1, 5760, {1, 1.0 / 65536, 1.0 / 65536, 0.087890625}},
        {"the whole total", pow2(20), pow2(20), 1, 5760, {65536, 1.0, 0.632123365543799, 3641.030585532282}},
        {"100 units at expected 3", from_u64(100), pow2(16), 3, 5760,
         {100, 100.0 / 65536, 0.004567279607164854, 26.307530537269557}},
    };
    for (const auto& c : cases) {
        const auto f = compute_draw(c.bond, c.total, c.expected, c.epoch_blocks);
        EXPECT_EQ(f.units, c.figures.units) << c.what;
        // EXPECT_DOUBLE_EQ allows a few units in the last place, so the figures need not match the
        // pow result to the last bit.
        EXPECT_DOUBLE_EQ(f.share, c.figures.share) << c.what;
        EXPECT_DOUBLE_EQ(f.round0_chance, c.figures.round0_chance) << c.what;
        EXPECT_DOUBLE_EQ(f.round0_heights_per_epoch, c.figures.round0_heights_per_epoch) << c.what;
    }
}

TEST(Sortition, ParseSecretHex) {
    const std::string digits = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // A leading space, "0x" and a trailing newline are stripped, and "0X" with upper-case "1F"
    // decodes to the same bytes as the plain digits; the empty string decodes to 0 bytes and fails
    // the length check, while 63 digits fail in the decoder itself.
    const Case cases[] = {
        {digits, ""},
        {" 0x" + digits + "\n", ""},
        {"0X" + digits.substr(0, 62) + "1F", ""},
        {digits.substr(0, 62), "a 32-byte secret has 32 bytes, not 31"},
        {digits + "20", "a 32-byte secret has 32 bytes, not 33"},
        {"", "a 32-byte secret has 32 bytes, not 0"},
        {digits.substr(0, 63), "hex of odd length (63)"},
        {"zz" + digits.substr(2), "not a hex digit: z"},
    };
    for (const auto& c : cases) {
        auto r = parse_secret_hex(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << format_error(r.error());
            EXPECT_EQ(sortition_hex(*r), digits) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().kind, ErrorKind::Input);
            EXPECT_EQ(format_error(r.error()), c.error) << c.text;
        }
    }
}

// RFC 8032 section 7.1, test 1 (copied into core/testdata/ed25519.json with its source).
TEST(Sortition, SigningKeyFromSeed) {
    auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/ed25519.json")));
    ASSERT_TRUE(doc);
    // Each case's seed goes through b32, which requires 32 bytes, and then through
    // derive_signing_key; the result is compared with its public key as bare hex.
    for (const auto& c : (*doc)["cases"])
        EXPECT_EQ(sortition_hex(derive_signing_key(b32(c["seed_hex"].get<std::string>()))), c["public_key_hex"]);
}

// Expected values computed with b3sum over the messages laid out by hand.
TEST(Sortition, IdentityKeyAndClaimMessage) {
    EXPECT_EQ(sortition_hex(derive_identity_key(counting(0x00))),
              "dfa0aa94bd29e0109932b4e2f47619ab6b0439df20f5cad19dbf66ea8572bcc8");

    const auto c = encode_claim_c(devnet_preset());
    EXPECT_EQ(sortition_hex(c.c), "0000000000001c8e");
    EXPECT_EQ(c.label, "the chain id as u64 big-endian (the envelope's C)");
    EXPECT_EQ(sortition_hex(encode_claim_c(devnet5_preset()).c), "0000000000001c93");
    // A chain id whose bytes are 01 to 08 shows the order plainly: the most significant byte comes
    // first.
    EXPECT_EQ(sortition_hex(encode_claim_c(unknown_chain_preset(0x0102030405060708, std::nullopt)).c), "0102030405060708");
    // 31337 is 0x7a69, so the last two bytes are 7a 69 and the six before them are zero.
    EXPECT_EQ(sortition_hex(claim_chain_part(31337)), "0000000000007a69");

    Address claimant;
    claimant.bytes.back() = 0xab;
    // The claim message hashes the devnet C from above, a key of bytes 0x20 to 0x3f, nonce 3 and
    // this claimant, so the expected hash depends on all four.
    EXPECT_EQ(sortition_hex(compute_claim_message(c.c, counting(0x20), 3, claimant)),
              "f54633d8f9f9fb49d68a3c17afecdb2a503026756409b428b9df51202c552427");
}

}  // namespace
}  // namespace orv::authority
