/*
 * Signs a transaction only after checks that run in a fixed order: the signer's address must equal
 * the stated sender, the sentences built from the transaction must equal those shown, and a legacy
 * chain id must leave room for v. The Keccak-256 digest of the signing payload is then signed. The
 * signature must recover to the signer's own address before the raw bytes and hash are built.
 */
#include "core/chain/signing.hpp"

#include <algorithm>
#include <vector>

#include "core/crypto/keccak.hpp"
#include "core/chain/sentences.hpp"

namespace orv {

namespace {

constexpr std::string_view kOtherSender = "the transaction is from {} but this signer is {}";
constexpr std::string_view kNotWhatWasShown =
    "what was shown is not what would be signed; the request was changed after it was displayed";
constexpr std::string_view kNotRecovered = "the signature does not recover to the signer's address";

// Fills the two placeholders in turn: once the first is replaced, the next find meets the second.
std::string other_sender(const Address& from, const Address& signer) {
    std::string text(kOtherSender);
    text.replace(text.find("{}"), 2, short_address(from));
    text.replace(text.find("{}"), 2, short_address(signer));
    return text;
}

// The four-iterator form also compares lengths, so a missing or extra sentence counts as a
// mismatch.
bool same_sentences(const std::vector<std::string>& built, std::span<const std::string> shown) {
    return std::equal(built.begin(), built.end(), shown.begin(), shown.end());
}

}  // namespace

Result<SignedTx> sign_transaction(const TxSigner& signer, const Transaction& tx, const Address& from,
                                  std::string_view network, std::span<const std::string> shown) {
    const Address own = signer.address();
    if (own != from) return fail(CoreError::refused(other_sender(from, own)));
    if (!same_sentences(transaction_sentences(tx, from, network), shown))
        return fail(CoreError::refused(std::string(kNotWhatWasShown)));
    if (auto fits = check_legacy_chain_id(tx); !fits) return fail(std::move(fits.error()));
    const Bytes32 digest = keccak256(encode_signing_payload(tx));
    auto signature = signer.sign_hash(digest);
    if (!signature) return fail(std::move(signature.error()));
    auto recovered = recover_address(*signature, digest);
    if (!recovered) return fail(std::move(recovered.error()));
    // A mismatch here means the signer claims an address its key does not hold, so it is a Key
    // error rather than a refusal.
    if (*recovered != own) return fail(CoreError::key(std::string(kNotRecovered)));
    return SignedTx{*signature, encode_signed_tx(tx, *signature), tx_hash(tx, *signature)};
}

}  // namespace orv
