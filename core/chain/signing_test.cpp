/*
 * Tests sign_transaction with keys from a shared test data file, using ProbeSigner to count how
 * often a signer is asked to sign and to make it fail or claim another address. The tests check a
 * good signature with its raw bytes and hash. They check that each refusal (wrong sender, edited
 * sentences, a legacy chain id whose v would wrap) comes before any signing. They also check that
 * a signer's error passes through and that a signature from the wrong key is caught by recovery.
 */
#include "core/chain/signing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/sentences.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

// The first two keys of the test data (see the file's "source").
WalletKey fixture_signing_key(std::size_t i) {
    // Reads and parses the file again for each key asked for.
    const auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/keys.json"))).value();
    return key_from_hex(doc["cases"][i]["private_key"].get<std::string>()).value();
}

// A signer that counts what it is asked to sign, and can claim another address or fail.
class ProbeSigner : public TxSigner {
public:
    // key_ is a reference, so the WalletKey passed in must outlive the ProbeSigner; each test here
    // declares the key as a local before the signer.
    explicit ProbeSigner(const WalletKey& key) : key_(key), claimed_(key.address()) {}
    Address address() const override { return claimed_; }
    Result<Signature> sign_hash(const Bytes32& hash) const override {
        // Counts before the failure check, so a failing signer still registers one call.
        ++signed_;
        if (failure_) return fail(*failure_);
        return key_.sign_hash(hash);
    }
    void claim(const Address& a) { claimed_ = a; }
    void fail_with(CoreError e) { failure_ = std::move(e); }
    int signed_count() const { return signed_; }

private:
    const WalletKey& key_;
    Address claimed_;
    std::optional<CoreError> failure_;
    // mutable because sign_hash overrides a const method.
    mutable int signed_ = 0;
};

const Address kSigningTo = parse_address("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();
const std::string kNetwork = "Orvane devnet";
// EIP-1559 on chain id 7310 with nonce 3, a priority fee of 10^9 under a max fee of 2×10^9, 21000
// gas and a value of 1.5×10^18.
const Transaction kSigningTx = Eip1559Tx{7310, 3, from_u64(1'000'000'000), from_u64(2'000'000'000), 21000, kSigningTo,
                                         from_u64(1'500'000'000'000'000'000ULL), {}};

TEST(Signing, SignsWhatWasShown) {
    const WalletKey key = fixture_signing_key(0);
    const std::vector<std::string> shown = transaction_sentences(kSigningTx, key.address(), kNetwork);
    // The key itself serves as the TxSigner, and the sentences are exactly as built, so every
    // check passes.
    auto signed_tx = sign_transaction(key, kSigningTx, key.address(), kNetwork, shown);
    ASSERT_TRUE(signed_tx) << format_error(signed_tx.error());

    const Bytes32 digest = keccak256(encode_signing_payload(kSigningTx));
    EXPECT_EQ(recover_address(signed_tx->signature, digest).value(), key.address());
    EXPECT_EQ(signed_tx->raw, encode_signed_tx(kSigningTx, signed_tx->signature));
    EXPECT_EQ(signed_tx->hash, keccak256(signed_tx->raw));
    EXPECT_NE(signed_tx->hash, digest);  // the hash names the raw bytes, not what was signed

    // The nonce is deterministic: the same transaction signs to the same bytes.
    EXPECT_EQ(sign_transaction(key, kSigningTx, key.address(), kNetwork, shown).value(), *signed_tx);
}

TEST(Signing, AnotherSenderIsRefusedFirst) {
    const WalletKey key = fixture_signing_key(0), other = fixture_signing_key(1);
    // The signer holds key 1, while the transaction names key 0's address as its sender.
    ProbeSigner signer(other);
    // The sentences are wrong too: the sender check comes first.
    const std::vector<std::string> shown = {"something else"};
    auto r = sign_transaction(signer, kSigningTx, key.address(), kNetwork, shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Refused);
    // Both addresses appear in short form, the sender first and then the signer.
    EXPECT_EQ(format_error(r.error()), "refused: the transaction is from 0x7E5F45…5Bdf but this signer is 0x9d8A62…5A4F");
    // Zero calls shows that the refusal came before any signing.
    EXPECT_EQ(signer.signed_count(), 0);
}

TEST(Signing, EditedSentencesAreRefused) {
    const WalletKey key = fixture_signing_key(0);
    const std::vector<std::string> built = transaction_sentences(kSigningTx, key.address(), kNetwork);
    ASSERT_EQ(built.size(), 3U);
    const auto edited = [&](auto change) {
        std::vector<std::string> s = built;
        change(s);
        return s;
    };
    struct Case {
        const char* what;
        std::vector<std::string> shown;
    };
    // Each case differs from the built sentences by one edit, down to one added space or a
    // replaced first character; "none" and "one less" show that a shorter list is refused, and the
    // last shows that the network name is part of the sentences.
    const std::vector<Case> cases = {
        {"one trailing space", edited([](auto& s) { s[0] += " "; })},
        {"letter case", edited([](auto& s) { s[0][0] = 'y'; })},
        {"order", edited([](auto& s) { std::swap(s[0], s[1]); })},
        {"one more", edited([](auto& s) { s.push_back(""); })},
        {"one less", edited([](auto& s) { s.pop_back(); })},
        {"none", {}},
        {"another network's words", transaction_sentences(kSigningTx, key.address(), "Orvane devnet4")},
    };
    for (const Case& c : cases) {
        ProbeSigner signer(key);
        auto r = sign_transaction(signer, kSigningTx, key.address(), kNetwork, c.shown);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(format_error(r.error()),
                  "refused: what was shown is not what would be signed; the request was changed after it was displayed")
            << c.what;
        EXPECT_EQ(signer.signed_count(), 0) << c.what;
    }
}

TEST(Signing, SignerFailuresPassOnAndRecoveryIsChecked) {
    const WalletKey key = fixture_signing_key(0), other = fixture_signing_key(1);
    const std::vector<std::string> shown = transaction_sentences(kSigningTx, key.address(), kNetwork);

    // The failing signer is asked once, and its CoreError comes back with its kind and text
    // unchanged.
    ProbeSigner failing(key);
    failing.fail_with(CoreError::key("signing failed: test"));
    auto r = sign_transaction(failing, kSigningTx, key.address(), kNetwork, shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Key);
    EXPECT_EQ(r.error().text, "signing failed: test");

    // A signer that claims an address its key does not have.
    ProbeSigner impostor(other);
    // Claims key 0's address, so the sender check passes, but signs with key 1, so recovery names
    // a different address.
    impostor.claim(key.address());
    r = sign_transaction(impostor, kSigningTx, key.address(), kNetwork, shown);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Key);
    EXPECT_EQ(r.error().text, "the signature does not recover to the signer's address");
    // One call: this refusal comes after signing, from the recovery check.
    EXPECT_EQ(impostor.signed_count(), 1);
}

TEST(Signing, LegacyChainIdsWhoseVWouldWrapAreRefused) {
    const WalletKey key = fixture_signing_key(0);
    struct Case {
        std::uint64_t chain_id;
        bool legacy;
        bool signs;
    };
    // Example: max_legacy_chain_id + 1 is 2^63 - 18, and with recovery id 1 v would be 2^64 - 36 +
    // 36 = 2^64, which wraps to 0.
    const std::vector<Case> cases = {
        {max_legacy_chain_id, true, true},  // 2^63 - 19: v is at most 2^64 - 2
        {max_legacy_chain_id + 1, true, false},
        {(std::uint64_t{1} << 63) - 17, true, false},  // v would wrap to 0 or 1
        {UINT64_MAX, true, false},
        {UINT64_MAX, false, true},  // EIP-1559 carries the chain id whole
    };
    for (const Case& c : cases) {
        // Both kinds are built from the same minimal fields, so only the chain id and the kind
        // decide the outcome.
        const Transaction tx = c.legacy ? Transaction{LegacyTx{c.chain_id, 0, from_u64(1), 21000, kSigningTo, from_u64(1), {}}}
                                        : Transaction{Eip1559Tx{c.chain_id, 0, from_u64(1), from_u64(1), 21000, kSigningTo,
                                                                from_u64(1), {}}};
        // The sentences are built from each transaction, so the shown-sentence check passes and
        // the chain id check is what gets tested.
        const auto shown = transaction_sentences(tx, key.address(), kNetwork);
        ProbeSigner signer(key);
        auto r = sign_transaction(signer, tx, key.address(), kNetwork, shown);
        if (c.signs) {
            ASSERT_TRUE(r) << c.chain_id << ": " << format_error(r.error());
            continue;
        }
        ASSERT_FALSE(r) << c.chain_id;
        EXPECT_EQ(r.error().kind, ErrorKind::Input);
        // The text holds the limit in decimal as well as the refused chain id.
        EXPECT_EQ(r.error().text, "chain id " + std::to_string(c.chain_id) +
                                      " is too large for a legacy transaction (at most 9223372036854775789); use an "
                                      "EIP-1559 transaction");
        EXPECT_EQ(signer.signed_count(), 0);
    }
}

}  // namespace
}  // namespace orv
