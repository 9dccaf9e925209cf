/*
 * Tests key parsing, public key and address derivation, deterministic low-s signing and address
 * recovery against published vectors, the curve generator and constructed failures. Most cases
 * start from the fixed key kKey46 and build hashes with digest_of. The U256 helpers turn the group
 * order into n - 1, n/2 and n - s, so range edges are tested numerically.
 */
#include "core/chain/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/json.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/u256.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

const std::string kOrderHex = "0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
const std::string kKey46 = "0x4646464646464646464646464646464646464646464646464646464646464646";

// Copies the decoded bytes to the front of the array; every input passed here has 32 bytes, so
// none is padded.
Bytes32 b32(const std::string& hex) {
    Bytes b = hex_decode(hex).value();
    Bytes32 out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

U256 n() { return U256{b32(kOrderHex)}; }

Bytes32 digest_of(const std::string& text) { return keccak256(as_bytes(text)); }

void expect_key_error(const Result<Address>& r, const std::string& text) {
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, ErrorKind::Key);
    EXPECT_EQ(r.error().text, text);
}

// Private keys and their addresses (see the file's "source"); the last key is n - 1.
TEST(Keys, PublishedAddresses) {
    auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/keys.json"))).value();
    // Asserting the count makes an empty or shortened vector file fail instead of passing with
    // fewer checks.
    ASSERT_EQ(doc["cases"].size(), 3u);
    for (const auto& c : doc["cases"]) {
        const std::string hex = c["private_key"].get<std::string>();
        auto key = key_from_hex(hex);
        ASSERT_TRUE(key) << hex << ": " << key.error().text;
        EXPECT_EQ(to_checksum(key->address()), c["address"].get<std::string>());
        // The file's keys must be in the exact form hex_encode writes, with the 0x prefix, for
        // this round trip to hold.
        EXPECT_EQ(hex_encode(key->secret()), hex);
        // Without the prefix and with white space around, the same key.
        EXPECT_EQ(key_from_hex("  " + hex.substr(2) + "\n").value().address(), key->address());
    }
}

TEST(Keys, KeyOneIsTheGenerator) {
    // Scalar 1 times the generator is the generator itself, so the public key must be 0x04
    // followed by its coordinates.
    const WalletKey key = key_from_hex("0x" + std::string(63, '0') + "1").value();
    const std::string gx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const std::string gy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
    EXPECT_EQ(hex_encode(key.public_key().bytes), "0x04" + gx + gy);
    const Bytes32 digest = keccak256(hex_decode(gx + gy).value());
    // subspan(12) leaves the last 20 digest bytes, the same ones address_of_public_key keeps.
    EXPECT_EQ(hex_encode(key.address().bytes), hex_encode(std::span<const std::uint8_t>(digest).subspan(12)));
    EXPECT_EQ(address_of_public_key(key.public_key()), key.address());
}

TEST(Keys, KeyErrors) {
    struct Case {
        std::string text;
        ErrorKind kind;
        std::string error;
    };
    const std::string one = std::string(63, '0') + "1";
    // 62 and 66 digits decode to 31 and 33 bytes and fail the length check as Key errors; odd
    // length and a bad digit fail in the hex decoder as Input errors; the last three decode to 32
    // bytes outside 1 to n - 1.
    const std::vector<Case> cases = {
        {std::string(62, '4'), ErrorKind::Key, "a private key has 32 bytes, not 31"},
        {std::string(66, '4'), ErrorKind::Key, "a private key has 32 bytes, not 33"},
        {"", ErrorKind::Key, "a private key has 32 bytes, not 0"},
        {std::string(63, '4'), ErrorKind::Input, "hex of odd length (63)"},
        {std::string(63, '4') + "q", ErrorKind::Input, "not a hex digit: q"},
        {std::string(64, '0'), ErrorKind::Key, "not a valid key: signature error"},
        {kOrderHex, ErrorKind::Key, "not a valid key: signature error"},
        {"0x" + std::string(64, 'f'), ErrorKind::Key, "not a valid key: signature error"},
    };
    for (const Case& c : cases) {
        auto key = key_from_hex(c.text);
        ASSERT_FALSE(key) << c.text;
        EXPECT_EQ(key.error().kind, c.kind) << c.text;
        EXPECT_EQ(key.error().text, c.error) << c.text;
    }
    // n - 1 is the largest key.
    const Bytes32 n_minus_1 = checked_sub(n(), from_u64(1)).value().bytes;
    EXPECT_TRUE(key_from_bytes(n_minus_1));
    EXPECT_FALSE(key_from_bytes(n().bytes));
}

TEST(Keys, SignAndRecover) {
    const WalletKey key = key_from_hex(kKey46).value();
    // Shifting right by one gives floor(n/2), the bound that the low-s rule keeps.
    const U256 half_n = shift_right(n(), 1);
    for (int i = 0; i < 64; ++i) {
        const Bytes32 hash = digest_of("message " + std::to_string(i));
        auto sig = sign_hash(key, hash);
        ASSERT_TRUE(sig);
        // Signing twice must give equal r, s and id, since the nonce is derived from the key and
        // the hash.
        EXPECT_EQ(sign_hash(key, hash).value(), *sig) << "deterministic";
        EXPECT_LE(U256{sig->s}, half_n) << "low s";
        // Ids 2 and 3 arise only when the x of r's curve point is n or more; the test expects none
        // over these 64 hashes.
        EXPECT_LE(sig->recovery_id, 1);
        EXPECT_EQ(recover_address(*sig, hash), key.address());
        // The other parity gives another address or no address, never the signer's.
        Signature other = *sig;
        // Flipping bit 0 picks the other point with the same x, the negation of the signer's, so
        // its address differs or recovery fails.
        other.recovery_id ^= 1;
        auto wrong = recover_address(other, hash);
        EXPECT_TRUE(!wrong || *wrong != key.address());
    }
}

TEST(Keys, WalletKeyIsATxSigner) {
    WalletKey key = key_from_hex(kKey46).value();
    const Address address = key.address();
    // Using the moved-to key checks that a move keeps the secret, public key and address intact.
    WalletKey moved = std::move(key);
    const TxSigner& signer = moved;
    EXPECT_EQ(signer.address(), address);
    const Bytes32 hash = digest_of("through the interface");
    auto sig = signer.sign_hash(hash);
    ASSERT_TRUE(sig);
    EXPECT_EQ(*sig, sign_hash(moved, hash).value());
    EXPECT_EQ(recover_address(*sig, hash), address);
}

TEST(Keys, HighSNeverRecovers) {
    const WalletKey key = key_from_hex(kKey46).value();
    const Bytes32 hash = digest_of("high s");
    const Signature sig = sign_hash(key, hash).value();
    Signature high = sig;
    // n - s is the other valid s for the same r; it lies above n/2 because the signer's s was at
    // most n/2.
    high.s = checked_sub(n(), U256{sig.s}).value().bytes;
    // With either parity: the flipped one is the mathematically equivalent signature.
    for (std::uint8_t id : {sig.recovery_id, static_cast<std::uint8_t>(sig.recovery_id ^ 1)}) {
        high.recovery_id = id;
        expect_key_error(recover_address(high, hash), "recovery failed: signature error");
    }
}

TEST(Keys, RecoverErrors) {
    const WalletKey key = key_from_hex(kKey46).value();
    const Bytes32 hash = digest_of("errors");
    const Signature good = sign_hash(key, hash).value();
    const Bytes32 zero{};
    struct Case {
        Bytes32 r, s;
        std::uint8_t id;
        std::string error;
    };
    // Each case breaks one part of a good signature. Zero, n and all-ones values lie outside 1 to
    // n - 1, and the range test runs before the id test.
    const std::vector<Case> cases = {
        {zero, good.s, good.recovery_id, "bad signature: signature error"},
        {good.r, zero, good.recovery_id, "bad signature: signature error"},
        {n().bytes, good.s, good.recovery_id, "bad signature: signature error"},
        {good.r, n().bytes, good.recovery_id, "bad signature: signature error"},
        {b32("0x" + std::string(64, 'f')), good.s, good.recovery_id, "bad signature: signature error"},
        {zero, good.s, 4, "bad signature: signature error"},  // the range test comes first
        {good.r, good.s, 4, "bad recovery id"},
        {good.r, good.s, 255, "bad recovery id"},
        // x = r + n lies beyond the field prime for this r.
        {good.r, good.s, static_cast<std::uint8_t>(good.recovery_id | 2), "recovery failed: signature error"},
        // 5 is not the x-coordinate of any point on the curve.
        {from_u64(5).bytes, good.s, 0, "recovery failed: signature error"},
    };
    for (const Case& c : cases) expect_key_error(recover_address(Signature{c.r, c.s, c.id}, hash), c.error);
}

}  // namespace
}  // namespace orv
