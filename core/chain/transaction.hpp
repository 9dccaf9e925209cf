// Legacy (EIP-155) and EIP-1559 transactions and their byte forms.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/u256.hpp"

namespace orv {

struct LegacyTx {
    std::uint64_t chain_id = 0;
    std::uint64_t nonce = 0;
    U256 gas_price;  // wei per unit of gas
    std::uint64_t gas_limit = 0;
    std::optional<Address> to;  // none: a contract creation
    U256 value;                 // wei
    Bytes data;

    bool operator==(const LegacyTx&) const = default;
};

struct Eip1559Tx {
    std::uint64_t chain_id = 0;
    std::uint64_t nonce = 0;
    U256 max_priority_fee_per_gas;
    U256 max_fee_per_gas;
    std::uint64_t gas_limit = 0;
    std::optional<Address> to;
    U256 value;
    Bytes data;

    bool operator==(const Eip1559Tx&) const = default;
};

using Transaction = std::variant<LegacyTx, Eip1559Tx>;

std::uint64_t chain_id(const Transaction& tx);

// The largest chain id whose legacy v (recovery id + 2 x chain id + 35) fits 64 bits for either
// recovery id: 2^63 - 19.
inline constexpr std::uint64_t max_legacy_chain_id = (UINT64_MAX - 36) / 2;
// A legacy transaction on a chain id above max_legacy_chain_id is refused: its v would wrap and
// name another chain and another sender. EIP-1559 transactions carry the chain id whole.
Status check_legacy_chain_id(const Transaction& tx);
// The bytes whose Keccak-256 digest is signed.
Bytes encode_signing_payload(const Transaction& tx);
// The raw signed transaction, as the node receives it.
Bytes encode_signed_tx(const Transaction& tx, const Signature& sig);
// Keccak-256 of the raw signed transaction (type byte included).
Bytes32 tx_hash(const Transaction& tx, const Signature& sig);

}  // namespace orv
