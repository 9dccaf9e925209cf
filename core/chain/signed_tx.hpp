// Reading a signed raw transaction back into the transaction and its signature: the tool checks
// what an envelope is about to send against what the envelope says, and the engine reads back a
// payment of which only its kept bytes are left.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"

namespace orv {

struct DecodedTx {
    Transaction tx;
    Signature signature;
};

// A legacy transaction with an EIP-155 chain id, or an EIP-1559 one without an access list. The
// bytes must be exactly those that the transaction and signature encode to.
Result<DecodedTx> decode_signed_tx(std::span<const std::uint8_t> raw);

}  // namespace orv
