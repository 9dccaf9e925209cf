/*
 * Checks personal-message digests and signatures against published vectors, the decimal length
 * prefix, and which v bytes and lengths parse_signature65 takes. The vector test signs each digest
 * with the file's key and compares the hex signature text. It then parses that text back and
 * recovers the signer.
 */
#include "core/chain/message_sig.hpp"

#include <gtest/gtest.h>

#include "core/chain/hex.hpp"
#include "core/json.hpp"
#include "core/crypto/keccak.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

Bytes unhex(std::string_view t) { return hex_decode(t).value(); }

// Digests and signatures published with ethers' signMessage (see the file's "source").
TEST(PersonalMessage, DigestsAndSignaturesMatchPublishedVectors) {
    auto doc = json::parse(orv::testing::read_file(orv::testing::source_path("core/testdata/personal_sign.json"))).value();
    auto key = key_from_hex(doc["private_key"].get<std::string>()).value();
    ASSERT_EQ(to_checksum(key.address()), doc["address"].get<std::string>());
    for (const auto& c : doc["cases"]) {
        Bytes message;
        // A case gives its message either as hex bytes or as UTF-8 text; the text's bytes are
        // hashed as they are.
        if (c.contains("message_hex")) message = unhex(c["message_hex"].get<std::string>());
        else {
            auto text = c["message_utf8"].get<std::string>();
            message.assign(text.begin(), text.end());
        }
        const Bytes32 digest = personal_message_hash(message);
        EXPECT_EQ(hex_encode(digest), c["digest"].get<std::string>());
        auto sig = sign_hash(key, digest).value();
        EXPECT_EQ(signature65_hex(sig), c["signature"].get<std::string>());
        auto parsed = parse_signature65(unhex(c["signature"].get<std::string>())).value();
        EXPECT_EQ(recover_address(parsed, digest).value(), key.address());
    }
}

TEST(PersonalMessage, LengthIsWrittenInDecimal) {
    Bytes thousand(1000, 'a');
    // A 1000-byte message puts the four digits 1000 after the prefix, not a single length byte.
    std::string expected = "\x19" "Ethereum Signed Message:\n1000" + std::string(1000, 'a');
    EXPECT_EQ(personal_message_hash(thousand), keccak256(as_bytes(expected)));
    // An empty message still hashes the prefix followed by the digit 0.
    EXPECT_EQ(personal_message_hash({}), keccak256(as_bytes("\x19" "Ethereum Signed Message:\n0")));
}

TEST(Signature65, VByteAndLength) {
    // Every byte is 0x11, so the checks on r[0] and s[31] show that r and s are copied from the
    // right offsets.
    Bytes base(65, 0x11);
    struct Case {
        std::uint8_t v;
        std::string error;  // empty: accepted
        std::uint8_t recovery_id;
    };
    // Only 0, 1, 27 and 28 pass; 2, 26 and 29 are the neighbours just outside.
    const Case cases[] = {{0, "", 0},  {27, "", 0}, {1, "", 1}, {28, "", 1},
                          {2, "bad v byte 2", 0}, {26, "bad v byte 26", 0}, {29, "bad v byte 29", 0}};
    for (const auto& c : cases) {
        base[64] = c.v;
        auto r = parse_signature65(base);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(r->recovery_id, c.recovery_id);
            EXPECT_EQ(r->r[0], 0x11);
            EXPECT_EQ(r->s[31], 0x11);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(format_error(r.error()), c.error);
        }
    }
    EXPECT_EQ(format_error(parse_signature65(Bytes(64, 0)).error()), "a signature has 65 bytes, not 64");
    EXPECT_EQ(format_error(parse_signature65({}).error()), "a signature has 65 bytes, not 0");
}

}  // namespace
}  // namespace orv
