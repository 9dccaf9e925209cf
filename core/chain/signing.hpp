// The one road by which a transaction is signed: only for the named sender, only when what was
// shown is exactly what the transaction says, and only with a signature that recovers to the signer.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"

namespace orv {

struct SignedTx {
    Signature signature;  // over the digest of the signing payload
    Bytes raw;            // the signed transaction as the node receives it
    Bytes32 hash{};       // Keccak-256 of raw

    bool operator==(const SignedTx&) const = default;
};

// `shown` are the sentences the user saw, in order; they must equal, byte for byte, the sentences
// of `tx` from `from` on `network`.
Result<SignedTx> sign_transaction(const TxSigner& signer, const Transaction& tx, const Address& from,
                                  std::string_view network, std::span<const std::string> shown);

}  // namespace orv
