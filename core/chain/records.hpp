// JSON forms of transactions and signatures, and the value readers that every core record shares.
#pragma once

#include <optional>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "core/chain/u256.hpp"

namespace orv {

// ---- value readers ----

// A string only: "0x"/"0X" as its first two characters means a quantity, else decimal text.
json::JResult<U256> read_u256(const json::Node& n);
// A hex string of exactly 32 bytes.
json::JResult<Bytes32> read_hex32(const json::Node& n);
// A hex string of any length.
json::JResult<Bytes> read_hex_bytes(const json::Node& n);
// null gives none; a string is parsed as an address.
json::JResult<std::optional<Address>> read_optional_address(const json::Node& n);
json::JResult<Address> read_address_value(const json::Node& n);

// ---- records ----

// Tagged by "type" ("legacy" or "eip1559"), in object or array form.
json::JResult<Transaction> read_transaction_value(const json::Node& n);
json::JResult<Signature> read_signature(const json::Node& n);

// The members in declared order; "type" first for a Transaction.
json::Ordered transaction_json(const Transaction& tx);
json::Ordered legacy_tx_json(const LegacyTx& tx);
json::Ordered eip1559_tx_json(const Eip1559Tx& tx);
json::Ordered signature_json(const Signature& sig);

// A field of record R read into one of its members by a value reader.
template <class R, class T, class Reader>
json::Field<R> member_field(std::string_view name, T R::*member, Reader reader,
                            json::Presence presence = json::Presence::Required) {
    return {name, presence, [member, reader](const json::Node& n, R& out) -> json::JResult<void> {
                auto value = reader(n);
                if (!value) return json::jfail(std::move(value.error()));
                out.*member = std::move(*value);
                return {};
            }};
}

}  // namespace orv
