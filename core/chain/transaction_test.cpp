/*
 * Checks the encodings in three ways: against a file of signed transactions, against the EIP-155
 * example, and against small hand-built cases whose RLP headers can be counted by hand. The
 * hand-built cases cover v with the chain id folded in, empty and single-byte fields, the field
 * order in each kind, and a signature component shorter than 32 bytes. Each vector is signed again
 * with its key, so signing must be deterministic to match.
 */
#include "core/chain/transaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/json.hpp"
#include "core/crypto/keccak.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

// One case from the file; the hex strings stay as text and are compared with hex_encode output.
struct Vector {
    std::string label;
    std::string private_key;
    Transaction tx;
    std::string payload, digest, raw, hash;
    Signature sig;
};

U256 dec(const std::string& s) { return parse_decimal(s).value(); }

// The chain id and gas limit are decimal strings, parsed to U256 and then narrowed to 64 bits.
std::uint64_t u64(const json::Value& v) { return to_u64(dec(v.get<std::string>())).value(); }

// Copies the decoded bytes to the start of the word, so it expects exactly 32 of them.
Bytes32 word_of_hex(const std::string& hex) {
    Bytes b = hex_decode(hex).value();
    Bytes32 out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

Transaction tx_of(const json::Value& t) {
    std::optional<Address> to;
    // A null "to" stands for a contract creation.
    if (!t["to"].is_null()) to = parse_address(t["to"].get<std::string>()).value();
    const Bytes data = hex_decode(t["data"].get<std::string>()).value();
    // Type 0 is legacy; any other type is read as EIP-1559.
    if (t["type"] == 0)
        return LegacyTx{u64(t["chainId"]),
                        t["nonce"].get<std::uint64_t>(),
                        dec(t["gasPrice"].get<std::string>()),
                        u64(t["gasLimit"]),
                        to,
                        dec(t["value"].get<std::string>()),
                        data};
    return Eip1559Tx{u64(t["chainId"]),
                     t["nonce"].get<std::uint64_t>(),
                     dec(t["maxPriorityFeePerGas"].get<std::string>()),
                     dec(t["maxFeePerGas"].get<std::string>()),
                     u64(t["gasLimit"]),
                     to,
                     dec(t["value"].get<std::string>()),
                     data};
}

// Signed transactions made by an independent implementation (see the file's "source").
std::vector<Vector> vectors() {
    auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/transactions.json"))).value();
    std::vector<Vector> out;
    for (const auto& c : doc["cases"]) {
        out.push_back({c["label"].get<std::string>(), c["private_key"].get<std::string>(), tx_of(c["tx"]),
                       c["signing_payload"].get<std::string>(), c["signing_hash"].get<std::string>(),
                       c["raw"].get<std::string>(), c["hash"].get<std::string>(),
                       Signature{word_of_hex(c["r"].get<std::string>()), word_of_hex(c["s"].get<std::string>()),
                                 c["y_parity"].get<std::uint8_t>()}});
    }
    return out;
}

TEST(Transaction, PublishedVectors) {
    const auto cases = vectors();
    ASSERT_EQ(cases.size(), 6u);
    for (const Vector& v : cases) {
        SCOPED_TRACE(v.label);
        const Bytes payload = encode_signing_payload(v.tx);
        EXPECT_EQ(hex_encode(payload), v.payload);
        const Bytes32 digest = keccak256(payload);
        EXPECT_EQ(hex_encode(digest), v.digest);
        const WalletKey key = key_from_hex(v.private_key).value();
        // Matching the stored signature means signing is deterministic for a given key and digest.
        EXPECT_EQ(sign_hash(key, digest), v.sig);
        EXPECT_EQ(hex_encode(encode_signed_tx(v.tx, v.sig)), v.raw);
        EXPECT_EQ(hex_encode(tx_hash(v.tx, v.sig)), v.hash);
        // Recovery closes the loop: the signature names the key's own address.
        EXPECT_EQ(recover_address(v.sig, digest), key.address());
    }
}

// The example printed with EIP-155, byte for byte.
TEST(Transaction, ReplayProtectionExample) {
    const Transaction tx = LegacyTx{1,
                                    9,
                                    dec("20000000000"),
                                    21000,
                                    parse_address("0x3535353535353535353535353535353535353535").value(),
                                    dec("1000000000000000000"),
                                    {}};
    EXPECT_EQ(hex_encode(encode_signing_payload(tx)),
              "0xec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a764000080018080");
    EXPECT_EQ(hex_encode(keccak256(encode_signing_payload(tx))),
              "0xdaf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
    const WalletKey key = key_from_hex("0x4646464646464646464646464646464646464646464646464646464646464646").value();
    const Signature sig = sign_hash(key, keccak256(encode_signing_payload(tx))).value();
    EXPECT_EQ(hex_encode(encode_signed_tx(tx, sig)),
              "0xf86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd9"
              "39bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b29"
              "7fb1966a3b6d83");
    EXPECT_EQ(chain_id(tx), 1u);
}

TEST(Transaction, ChainIdInV) {
    struct Case {
        std::uint64_t chain_id;
        std::uint8_t recovery_id;
        std::string v;  // the RLP item of v
    };
    const std::vector<Case> cases = {
        {7310, 0, "82393f"},   // 14655
        {7310, 1, "823940"},   // 14656
        {31337, 0, "82f4f5"},  // 62709
        {31337, 1, "82f4f6"},  // 62710
        {1, 0, "25"},
        {0, 1, "24"},
        // Computed modulo 2^64, like the field.
        {UINT64_MAX, 0, "21"},  // 2 * (2^64 - 1) + 35 wraps to 33
    };
    // r = 1 and s = 2 encode as the single bytes 01 and 02, the last two items.
    const Signature sig{from_u64(1).bytes, from_u64(2).bytes, 0};
    for (const Case& c : cases) {
        Signature s = sig;
        s.recovery_id = c.recovery_id;
        // All fields empty: six 0x80 items, then v, r and s.
        const std::string raw = hex_encode(encode_signed_tx(LegacyTx{c.chain_id, 0, {}, 0, {}, {}, {}}, s));
        // Example: chain id 0 with recovery id 1 gives v = 36, or 0x24, a single byte below 0x80
        // that stands for itself.
        const std::string items = "808080808080" + c.v + "0102";
        // substr(4) drops "0x" and the one-byte list header; the payload stays under 56 bytes, so
        // the header is one byte.
        EXPECT_EQ(raw.substr(4), items) << c.chain_id << "/" << int(c.recovery_id);
    }
}

TEST(Transaction, FieldEncodings) {
    const Address to = parse_address("0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb").value();
    // Zero, an empty string and a creation are each 0x80; a single small byte stands for itself.
    EXPECT_EQ(hex_encode(encode_signing_payload(LegacyTx{0, 0, {}, 0, {}, {}, {}})), "0xc9808080808080808080");
    // The one-byte data 0x05 is encoded bare, in the data slot before the chain id and the two
    // empty items.
    EXPECT_EQ(hex_encode(encode_signing_payload(LegacyTx{0, 0, {}, 0, {}, {}, {0x05}})), "0xc9808080808005808080");
    // Type byte, then header 0xc9 for nine payload bytes: chain id 1, seven 0x80 fields and the
    // empty access list 0xc0.
    EXPECT_EQ(hex_encode(encode_signing_payload(Eip1559Tx{1, 0, {}, {}, 0, {}, {}, {}})), "0x02c90180808080808080c0");
    const std::string with_to = hex_encode(encode_signing_payload(Eip1559Tx{1, 0, {}, {}, 0, to, {}, {}}));
    // The recipient takes 21 bytes (0x94 and twenty address bytes), so the payload grows to 29 and
    // the header becomes 0xc0 + 29 = 0xdd.
    EXPECT_EQ(with_to,
              "0x02dd0180808080"
              "94d1220a0cf47c7b9be7a2e6ba89f429762e7b9adb"
              "8080c0");

    // The same numbers give different payloads in the two kinds.
    const Transaction legacy = LegacyTx{5, 1, from_u64(2), 3, to, from_u64(4), {}};
    const Transaction typed = Eip1559Tx{5, 1, from_u64(2), from_u64(2), 3, to, from_u64(4), {}};
    // Index 0 is the list header, so index 1 is the first field.
    EXPECT_EQ(encode_signing_payload(legacy)[1], 0x01);  // the nonce first
    EXPECT_EQ(encode_signing_payload(typed)[0], 0x02);
    // The type byte and the header come first, so index 2 is the first field.
    EXPECT_EQ(encode_signing_payload(typed)[2], 0x05);  // the chain id first
    EXPECT_EQ(chain_id(typed), 5u);
}

TEST(Transaction, SignatureEncodings) {
    Signature sig{from_u64(1).bytes, {}, 0};
    sig.s[0] = 0x00;
    sig.s[1] = 0x7f;  // a leading zero byte: 31 bytes, header 0x9f
    // Header 0xeb counts 43 payload bytes: eight one-byte fields, the access list, y parity and r
    // at one byte each, and 32 for s.
    const std::string typed = hex_encode(encode_signed_tx(Eip1559Tx{1, 0, {}, {}, 0, {}, {}, {}}, sig));
    // ... data, empty access list, y-parity 0 as 0x80, r, then s in 31 bytes.
    EXPECT_EQ(typed.substr(0, 6), "0x02eb");
    // The last 35 bytes are the access list, y parity and r at one byte each, then s as its header
    // plus 31 bytes.
    EXPECT_EQ(typed.substr(typed.size() - 2 * 35, 10), "c080019f7f");
    sig.recovery_id = 1;
    const std::string odd = hex_encode(encode_signed_tx(Eip1559Tx{1, 0, {}, {}, 0, {}, {}, {}}, sig));
    // Recovery id 1 replaces y parity's 0x80 with 0x01, and nothing else moves.
    EXPECT_EQ(odd.substr(odd.size() - 2 * 35, 10), "c001019f7f");
    // The hash covers the type byte.
    EXPECT_EQ(tx_hash(Eip1559Tx{}, sig), keccak256(encode_signed_tx(Eip1559Tx{}, sig)));
}

}  // namespace
}  // namespace orv
