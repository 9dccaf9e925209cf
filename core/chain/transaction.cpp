/*
 * Builds the RLP byte forms of legacy and EIP-1559 transactions. A kind's field list is built once
 * and shared by its signing payload and its signed form. The legacy payload appends the chain id
 * and two empty items, and the signed form appends v, r and s. encode puts the EIP-1559 type byte
 * before the RLP list, and tx_hash hashes the signed form with that byte included.
 */
#include "core/chain/transaction.hpp"

#include <string>

#include "core/crypto/keccak.hpp"
#include "core/chain/rlp.hpp"

namespace orv {

namespace {

constexpr std::uint8_t kEip1559Type = 0x02;

// Integers travel as their minimal big-endian bytes: zero is the empty string.
RlpItem number(const U256& v) { return RlpItem::bytes(trim_leading_zeros(v)); }
RlpItem number(std::uint64_t v) { return number(from_u64(v)); }

RlpItem recipient(const std::optional<Address>& to) {
    // A contract creation encodes its recipient as the empty string, 0x80.
    if (!to) return RlpItem::bytes({});
    return RlpItem::bytes(Bytes(to->bytes.begin(), to->bytes.end()));
}

// eip1559_fields uses this every time, so an EIP-1559 list here carries only an empty access list.
RlpItem empty_access_list() { return RlpItem::list({}); }

// The fields that the payload and the signed form share, in their order.
RlpItem::List legacy_fields(const LegacyTx& tx) {
    // Legacy lists start with the nonce; the chain id enters the payload only after these six
    // fields.
    return {
        number(tx.nonce), number(tx.gas_price), number(tx.gas_limit),
        recipient(tx.to), number(tx.value),     RlpItem::bytes(tx.data),
    };
}

RlpItem::List eip1559_fields(const Eip1559Tx& tx) {
    // EIP-1559 puts the chain id first and the access list last.
    return {
        number(tx.chain_id),        number(tx.nonce),        number(tx.max_priority_fee_per_gas),
        number(tx.max_fee_per_gas), number(tx.gas_limit),    recipient(tx.to),
        number(tx.value),           RlpItem::bytes(tx.data), empty_access_list(),
    };
}

Bytes encode(RlpItem::List items, std::optional<std::uint8_t> type) {
    Bytes out;
    if (type) out.push_back(*type);
    rlp_encode(RlpItem::list(std::move(items)), out);
    return out;
}

}  // namespace

std::uint64_t chain_id(const Transaction& tx) {
    return std::visit([](const auto& t) { return t.chain_id; }, tx);
}

Status check_legacy_chain_id(const Transaction& tx) {
    const auto* legacy = std::get_if<LegacyTx>(&tx);
    // Only legacy transactions are limited; EIP-1559 passes at any chain id.
    if (legacy == nullptr || legacy->chain_id <= max_legacy_chain_id) return {};
    return fail(CoreError::input("chain id " + std::to_string(legacy->chain_id) +
                                 " is too large for a legacy transaction (at most " +
                                 std::to_string(max_legacy_chain_id) + "); use an EIP-1559 transaction"));
}

Bytes encode_signing_payload(const Transaction& tx) {
    if (const auto* legacy = std::get_if<LegacyTx>(&tx)) {
        RlpItem::List items = legacy_fields(*legacy);
        // EIP-155 payload: the chain id, then two empty items.
        items.push_back(number(legacy->chain_id));
        items.push_back(RlpItem::bytes({}));
        items.push_back(RlpItem::bytes({}));
        return encode(std::move(items), std::nullopt);
    }
    return encode(eip1559_fields(std::get<Eip1559Tx>(tx)), kEip1559Type);
}

Bytes encode_signed_tx(const Transaction& tx, const Signature& sig) {
    if (const auto* legacy = std::get_if<LegacyTx>(&tx)) {
        // EIP-155: v carries the chain id. It wraps modulo 2^64 above max_legacy_chain_id, which
        // is why signing and the envelope checks refuse such chain ids first.
        const std::uint64_t v = sig.recovery_id + 2 * legacy->chain_id + 35;
        RlpItem::List items = legacy_fields(*legacy);
        // Example: chain id 7310 with recovery id 1 gives v = 1 + 14620 + 35 = 14656.
        items.push_back(number(v));
        // r and s are trimmed like numbers, so a leading zero byte shortens their encoding.
        items.push_back(number(U256{sig.r}));
        items.push_back(number(U256{sig.s}));
        return encode(std::move(items), std::nullopt);
    }
    RlpItem::List items = eip1559_fields(std::get<Eip1559Tx>(tx));
    // EIP-1559 stores the bare recovery id as its y parity; 0 encodes as 0x80.
    items.push_back(number(std::uint64_t{sig.recovery_id}));
    items.push_back(number(U256{sig.r}));
    items.push_back(number(U256{sig.s}));
    return encode(std::move(items), kEip1559Type);
}

Bytes32 tx_hash(const Transaction& tx, const Signature& sig) { return keccak256(encode_signed_tx(tx, sig)); }

}  // namespace orv
