/*
 * Tests the registry's call builders, the call decoder, the bond-record reader, identity-key
 * parsing and the claim-proof check. Each builder is compared byte for byte against a layout
 * assembled with concat, then fed back to decode_registry_call to confirm it returns as the
 * variant it was built for. Decoding and proof checks run from tables of cases, each carrying a
 * name that is printed when it fails. Words and addresses are filled with one repeated byte so it
 * is easy to see where each field lands.
 */
#include "core/chain/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain/hex.hpp"

namespace orv {
namespace {

// A word with every byte set to b, so its bytes are easy to spot in an encoding.
Bytes32 filled(std::uint8_t b) {
    Bytes32 w;
    w.fill(b);
    return w;
}

// An address made of 20 equal bytes.
Address addr(std::uint8_t b) {
    Address a;
    a.bytes.fill(b);
    return a;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes bytes_of(const Bytes32& w) { return Bytes(w.begin(), w.end()); }
// The 32-byte form of an address: 12 zero bytes, then the 20 bytes of addr(b).
Bytes address_word(std::uint8_t b) { return concat({Bytes(12, 0), Bytes(20, b)}); }

TEST(Registry, Builders) {
    const Bytes32 key = filled(0x11), other = filled(0x22);
    EXPECT_EQ(encode_bond_call(key), bytes_of(key));
    EXPECT_EQ(encode_bond_exit_call(key, addr(0x33)), concat({bytes_of(key), address_word(0x33)}));
    EXPECT_EQ(encode_set_signer_call(key, other), concat({bytes_of(key), bytes_of(other)}));
    EXPECT_EQ(encode_reveal_call(other, addr(0x44)), concat({bytes_of(other), address_word(0x44), Bytes(32, 0)}));

    // The proof starts with 2 so it passes the proof-system check, and it is far under the bound.
    const Bytes proof = {2, 9, 9};
    EXPECT_EQ(encode_claim_call(key, addr(0x55), other, proof).value(),
              concat({bytes_of(key), address_word(0x55), bytes_of(other), proof}));
}

TEST(Registry, BuildersReadBack) {
    const Bytes32 key = filled(0x11), other = filled(0x22);
    // Any nonzero value makes the call carry coins.
    const U256 coins = from_u64(1);
    EXPECT_EQ(decode_registry_call(encode_bond_call(key), coins), RegistryCall(registry::Bond{key, std::nullopt}));
    EXPECT_EQ(decode_registry_call(encode_bond_exit_call(key, addr(3)), coins), RegistryCall(registry::Bond{key, addr(3)}));
    EXPECT_EQ(decode_registry_call(encode_set_signer_call(key, other), U256{}), RegistryCall(registry::SetSigner{key, other}));
    EXPECT_EQ(decode_registry_call(encode_reveal_call(other, addr(4)), U256{}), RegistryCall(registry::RevealClaim{addr(4)}));
    // A 700-byte proof of all 2s is under the 2048 bound and decodes back with proof_len 700.
    EXPECT_EQ(decode_registry_call(encode_claim_call(key, addr(5), other, Bytes(700, 2)).value(), U256{}),
              RegistryCall(registry::Claim{key, addr(5), other, 700}));
}

TEST(Registry, Decode) {
    const Bytes32 key = filled(0x11), other = filled(0x22);
    const U256 zero{}, coins = from_u64(1);
    Bytes padding_dirty = concat({bytes_of(key), address_word(0x33)});
    // Byte 40 lies in the padding, bytes 32 to 43, of the address word.
    padding_dirty[40] = 1;
    Bytes reveal_tail_dirty = concat({bytes_of(key), address_word(0x44), Bytes(32, 0)});
    // Byte 95 is the last byte of the reveal's zero third word.
    reveal_tail_dirty[95] = 1;
    const Bytes claim97 = concat({bytes_of(key), address_word(0x55), bytes_of(other), Bytes{2}});
    Bytes claim97_system1 = claim97;
    // Byte 96 is the proof-system byte, here 1 instead of 2.
    claim97_system1[96] = 1;
    Bytes claim97_padding = claim97;
    // Byte 32 is the first padding byte of the claimant's word.
    claim97_padding[32] = 9;

    struct Case {
        const char* what;
        Bytes data;
        U256 value;
        RegistryCall expected;
    };
    // Without coins, 64 bytes decode as SetSigner with the whole second word, so the expected
    // signer is 12 zeros followed by twenty 0x33 bytes. A claim with coins still decodes as a
    // claim. The largest claim is 97 + 294911 = 295008 bytes with proof_len 294912; one more byte
    // makes 295009, which decodes as Unknown.
    const std::vector<Case> cases = {
        {"32 bytes without coins", bytes_of(key), zero, registry::ReadKey{key}},
        {"32 bytes with coins", bytes_of(key), coins, registry::Bond{key, std::nullopt}},
        {"64 bytes without coins, zero padding", concat({bytes_of(key), address_word(0x33)}), zero,
         registry::SetSigner{key, [] { Bytes32 w{}; std::fill(w.begin() + 12, w.end(), 0x33); return w; }()}},
        {"64 bytes with coins", concat({bytes_of(key), address_word(0x33)}), coins, registry::Bond{key, addr(0x33)}},
        {"64 bytes with coins, dirty padding", padding_dirty, coins, registry::Unknown{64}},
        {"96 bytes reveal", concat({bytes_of(key), address_word(0x44), Bytes(32, 0)}), zero, registry::RevealClaim{addr(0x44)}},
        {"96 bytes with coins", concat({bytes_of(key), address_word(0x44), Bytes(32, 0)}), coins, registry::Unknown{96}},
        {"96 bytes, dirty tail", reveal_tail_dirty, zero, registry::Unknown{96}},
        {"97 bytes claim", claim97, zero, registry::Claim{key, addr(0x55), other, 1}},
        {"97 bytes claim with coins", claim97, coins, registry::Claim{key, addr(0x55), other, 1}},
        {"97 bytes, proof system 1", claim97_system1, zero, registry::Unknown{97}},
        {"97 bytes, dirty padding", claim97_padding, zero, registry::Unknown{97}},
        {"largest claim", concat({claim97, Bytes(294'911, 0)}), zero, registry::Claim{key, addr(0x55), other, 294'912}},
        {"one byte over", concat({claim97, Bytes(294'912, 0)}), zero, registry::Unknown{295'009}},
        {"empty", {}, coins, registry::Unknown{0}},
        {"33 bytes", Bytes(33, 1), zero, registry::Unknown{33}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_registry_call(c.data, c.value), c.expected) << c.what;
}

TEST(Registry, BondRecord) {
    // The amount word is the U256's own bytes, so decoding must give back the same value.
    const Bytes amount = bytes_of(from_u64(5000).bytes);
    const Bytes account = concat({Bytes(12, 0xee), Bytes(20, 0xaa)});  // the padding is not checked
    const Bytes32 signer = filled(0x77);

    // 63 bytes is one short of the two required words.
    auto short_reply = decode_bond_record(Bytes(63, 0));
    ASSERT_FALSE(short_reply);
    EXPECT_EQ(short_reply.error().kind, ErrorKind::Rpc);
    // The formatted text of an Rpc error carries the "node: " prefix.
    EXPECT_EQ(format_error(short_reply.error()), "node: the registry returned 63 bytes, not a bond");

    // With two words no signer is reported, so it stays all zero, and there is no exit.
    EXPECT_EQ(decode_bond_record(concat({amount, account})).value(), (BondRecord{from_u64(5000), addr(0xaa), {}, std::nullopt}));
    EXPECT_EQ(decode_bond_record(concat({amount, account, bytes_of(signer)})).value(),
              (BondRecord{from_u64(5000), addr(0xaa), signer, std::nullopt}));
    // The five bytes after the fourth word are ignored.
    EXPECT_EQ(decode_bond_record(concat({amount, account, bytes_of(signer), address_word(0xbb), Bytes(5, 1)})).value(),
              (BondRecord{from_u64(5000), addr(0xaa), signer, addr(0xbb)}));
    Bytes dirty_exit = address_word(0xbb);
    dirty_exit[0] = 1;
    // Nonzero padding in the exit word drops only the exit; the rest of the record still decodes.
    EXPECT_EQ(decode_bond_record(concat({amount, account, bytes_of(signer), dirty_exit})).value().exit, std::nullopt);
}

TEST(Registry, IdentityKey) {
    const std::string digits(64, 'a');
    EXPECT_EQ(parse_identity_key(digits).value(), filled(0xaa));
    // Uppercase digits, an "0X" prefix and surrounding spaces are all accepted.
    EXPECT_EQ(parse_identity_key(" 0X" + std::string(64, 'A') + " ").value(), filled(0xaa));
    struct Case {
        std::string text;
        std::string error;
    };
    // 62 digits decode to 31 bytes and 66 digits to 33, and both are refused for their length; 63
    // digits fail earlier in hex_decode because the length is odd.
    const std::vector<Case> cases = {
        {std::string(62, 'a'), "an identity key has 32 bytes, not 31"},
        {"0x" + std::string(66, '0'), "an identity key has 32 bytes, not 33"},
        {std::string(63, 'a'), "hex of odd length (63)"},
    };
    for (const Case& c : cases) {
        auto r = parse_identity_key(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, ErrorKind::Input);
        EXPECT_EQ(r.error().text, c.error);
    }
}

TEST(Registry, ClaimProofCheck) {
    const std::string wire = "the proof is not proof system 2's wire form (u8(2) || receipt)";
    const std::string groth = " (a claim carries the Groth16 wrap, about 700 bytes, never the composite receipt)";
    // With tag byte 2, 2049 bytes is one over the 2048 bound, while exact sits on the bound and
    // passes.
    Bytes over(2049, 0);
    over[0] = 2;
    Bytes exact(2048, 0);
    exact[0] = 2;
    struct Case {
        Bytes proof;
        std::uint64_t bound;
        std::string error;  // empty: passes
    };
    // The Groth16 hint is added only when the bound is 2048, so the same proof against 1000 gets
    // the bare message. The one-byte proof {2} passes with bound 1 because its size equals the
    // bound. The empty proof and the wrong-tag proof both fail the wire-form check.
    const std::vector<Case> cases = {
        {{}, 2048, wire},
        {{1, 2, 3}, 2048, wire},
        {over, 2048, "the proof is 2049 bytes, over the bound of 2048" + groth},
        {over, 1000, "the proof is 2049 bytes, over the bound of 1000"},
        {exact, 2048, ""},
        {{2}, 1, ""},
    };
    for (const Case& c : cases) {
        auto r = check_claim_proof(c.proof, c.bound);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.proof.size();
        } else {
            ASSERT_FALSE(r) << c.proof.size();
            EXPECT_EQ(r.error().kind, ErrorKind::Input);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
    // The claim builder refuses what the check refuses, and builds nothing.
    EXPECT_EQ(encode_claim_call(filled(1), addr(2), filled(3), over).error().text,
              "the proof is 2049 bytes, over the bound of 2048" + groth);
    // {1, 2} fails on its tag, not on its length.
    EXPECT_EQ(encode_claim_call(filled(1), addr(2), filled(3), Bytes{1, 2}).error().text, wire);
}

}  // namespace
}  // namespace orv
