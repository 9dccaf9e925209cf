/*
 * Reads and writes the JSON forms of transactions and signatures. Reading goes through field
 * tables, each binding a member to a value reader, which json::read_record applies to an object by
 * name or to an array by position, so a table's order is also its array order. A transaction's
 * variant is chosen by its "type" tag, found anywhere in an object or first in an array. The
 * remaining members form a body node, and errors from the body are moved to the value's end.
 * Writing emits members in table order.
 */
#include "core/chain/records.hpp"

#include <algorithm>
#include <array>

#include "core/chain/hex.hpp"

namespace orv {

using json::Field;
using json::jfail;
using json::JResult;
using json::Node;
using json::Ordered;
using json::Presence;

namespace {

constexpr std::string_view kTag = "type";
constexpr std::string_view kLegacy = "legacy";
constexpr std::string_view kEip1559 = "eip1559";
constexpr std::array<std::string_view, 2> kVariants = {kLegacy, kEip1559};

// Seven fields, in the order the array form lists them. Only "to" may be missing; a missing "to"
// leaves the member as the default-constructed record had it.
const std::array<Field<LegacyTx>, 7> kLegacyFields = {
    member_field("chain_id", &LegacyTx::chain_id, json::read_u64),
    member_field("nonce", &LegacyTx::nonce, json::read_u64),
    member_field("gas_price", &LegacyTx::gas_price, read_u256),
    member_field("gas_limit", &LegacyTx::gas_limit, json::read_u64),
    member_field("to", &LegacyTx::to, read_optional_address, Presence::Optional),
    member_field("value", &LegacyTx::value, read_u256),
    member_field("data", &LegacyTx::data, read_hex_bytes),
};

// As for legacy, but with two fee fields in place of gas_price, eight in all.
const std::array<Field<Eip1559Tx>, 8> kEip1559Fields = {
    member_field("chain_id", &Eip1559Tx::chain_id, json::read_u64),
    member_field("nonce", &Eip1559Tx::nonce, json::read_u64),
    member_field("max_priority_fee_per_gas", &Eip1559Tx::max_priority_fee_per_gas, read_u256),
    member_field("max_fee_per_gas", &Eip1559Tx::max_fee_per_gas, read_u256),
    member_field("gas_limit", &Eip1559Tx::gas_limit, json::read_u64),
    member_field("to", &Eip1559Tx::to, read_optional_address, Presence::Optional),
    member_field("value", &Eip1559Tx::value, read_u256),
    member_field("data", &Eip1559Tx::data, read_hex_bytes),
};

const std::array<Field<Signature>, 3> kSignatureFields = {
    member_field("r", &Signature::r, read_hex32),
    member_field("s", &Signature::s, read_hex32),
    member_field("recovery_id", &Signature::recovery_id, json::read_u8),
};

enum class TxKind { Legacy, Eip1559 };

// The tag must be a string naming a variant exactly, so "Legacy" fails; the unknown-variant error
// is placed at the tag's end.
JResult<TxKind> read_tag(const Node& tag) {
    if (!tag.is_string()) return jfail(json::invalid_type(tag, "variant identifier"));
    if (tag.str == kLegacy) return TxKind::Legacy;
    if (tag.str == kEip1559) return TxKind::Eip1559;
    return jfail(json::unknown_variant(tag.str, kVariants, tag.end));
}

std::size_t field_count(TxKind kind) { return kind == TxKind::Legacy ? kLegacyFields.size() : kEip1559Fields.size(); }

template <class R, std::size_t N>
JResult<Transaction> read_body(const Node& body, std::string_view name, const std::array<Field<R>, N>& fields) {
    R out;
    if (auto r = json::read_record<R>(body, name, fields, out); !r) return jfail(std::move(r.error()));
    return Transaction{std::move(out)};
}

JResult<Transaction> read_variant(TxKind kind, const Node& body) {
    if (kind == TxKind::Legacy) return read_body(body, "LegacyTx", kLegacyFields);
    return read_body(body, "Eip1559Tx", kEip1559Fields);
}

// Errors found inside the variant's fields are only known once the whole object has been read,
// so they stand at its end.
JResult<Transaction> at_end_of(const Node& n, JResult<Transaction> tx) {
    if (!tx) {
        // For an object on one line ending at column 120, a bad field anywhere inside it is
        // reported at column 120.
        tx.error().line = n.end.line;
        tx.error().column = n.end.column;
    }
    return tx;
}

// The tag may stand anywhere, so the other members are held back and read once it is known.
JResult<Transaction> read_tagged_object(const Node& n) {
    std::optional<TxKind> kind;
    Node body;
    body.type = Node::Type::Object;
    body.start = n.start;
    body.end = n.end;
    for (const json::Member& m : n.members) {
        // Non-tag members are copied in their own order, so a duplicate among them is still seen
        // by read_record.
        if (m.key != kTag) {
            body.members.push_back(m);
            continue;
        }
        // A second tag fails at the end of its key even if both tags name the same variant; an
        // error in the first tag returns before a duplicate can be seen.
        if (kind) return jfail(json::duplicate_field(kTag, m.key_end));
        auto tag = read_tag(m.value);
        if (!tag) return jfail(std::move(tag.error()));
        kind = *tag;
    }
    if (!kind) return jfail(json::missing_field(kTag, n.end));
    return at_end_of(n, read_variant(*kind, body));
}

// The first element is the tag, the rest the variant's fields in declared order.
JResult<Transaction> read_tagged_array(const Node& n) {
    // An empty array has no tag, and the error stands at the array's end.
    if (n.items.empty()) return jfail(json::missing_field(kTag, n.end));
    auto kind = read_tag(n.items[0]);
    if (!kind) return jfail(std::move(kind.error()));
    const std::size_t given = n.items.size() - 1, wanted = field_count(*kind);
    Node body;
    body.type = Node::Type::Array;
    body.start = n.start;
    body.end = n.end;
    // At most wanted items are handed on. For "eip1559" followed by 9 values, given is 9 and
    // wanted is 8, so the ninth is cut off and the eight are read first.
    body.items.assign(n.items.begin() + 1, n.items.begin() + 1 + static_cast<std::ptrdiff_t>(std::min(given, wanted)));
    auto tx = at_end_of(n, read_variant(*kind, body));
    // Values beyond the fields are noticed only after the fields have been read.
    if (tx && given > wanted)
        return jfail(json::invalid_length(given, std::to_string(wanted) + " elements in sequence", n.end));
    return tx;
}

Ordered optional_address_json(const std::optional<Address>& a) {
    // A missing address is written as JSON null, which read_optional_address reads back as none.
    if (!a) return nullptr;
    return to_checksum(*a);
}

// A quantity is 0x followed by the value's hex without leading zeros, as in 0x0 or 0x3b9aca00.
Ordered u256_json(const U256& v) { return to_quantity(v.bytes); }

}  // namespace

JResult<U256> read_u256(const Node& n) {
    if (!n.is_string()) return jfail(json::invalid_type(n, "a string"));
    // The prefix is looked for before any trimming: " 0x10" is decimal text, and fails as such.
    const bool quantity = n.str.size() >= 2 && n.str[0] == '0' && (n.str[1] == 'x' || n.str[1] == 'X');
    auto v = quantity ? from_quantity(n.str) : parse_decimal(n.str);
    if (!v) return jfail(json::custom(n, format_error(v.error())));
    return *v;
}

JResult<Bytes32> read_hex32(const Node& n) {
    auto bytes = read_hex_bytes(n);
    if (!bytes) return jfail(std::move(bytes.error()));
    // Any other length fails, 31 bytes included; shorter input is not padded.
    if (bytes->size() != 32) return jfail(json::custom(n, "expected 32 bytes"));
    Bytes32 out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

JResult<Bytes> read_hex_bytes(const Node& n) {
    if (!n.is_string()) return jfail(json::invalid_type(n, "a string"));
    auto bytes = hex_decode(n.str);
    if (!bytes) return jfail(json::custom(n, format_error(bytes.error())));
    return std::move(*bytes);
}

JResult<std::optional<Address>> read_optional_address(const Node& n) {
    return json::read_optional<Address>(n, read_address_value);
}

JResult<Address> read_address_value(const Node& n) {
    if (!n.is_string()) return jfail(json::invalid_type(n, "a string"));
    auto a = parse_address(n.str);
    if (!a) return jfail(json::custom(n, format_error(a.error())));
    return *a;
}

JResult<Transaction> read_transaction_value(const Node& n) {
    if (n.is_object()) return read_tagged_object(n);
    if (n.is_array()) return read_tagged_array(n);
    return jfail(json::invalid_type(n, "internally tagged enum Transaction"));
}

JResult<Signature> read_signature(const Node& n) {
    Signature sig;
    if (auto r = json::read_record<Signature>(n, "Signature", kSignatureFields, sig); !r)
        return jfail(std::move(r.error()));
    return sig;
}

Ordered legacy_tx_json(const LegacyTx& tx) {
    Ordered o = Ordered::object();
    o["chain_id"] = tx.chain_id;
    o["nonce"] = tx.nonce;
    o["gas_price"] = u256_json(tx.gas_price);
    o["gas_limit"] = tx.gas_limit;
    o["to"] = optional_address_json(tx.to);
    o["value"] = u256_json(tx.value);
    o["data"] = hex_encode(tx.data);
    return o;
}

Ordered eip1559_tx_json(const Eip1559Tx& tx) {
    Ordered o = Ordered::object();
    o["chain_id"] = tx.chain_id;
    o["nonce"] = tx.nonce;
    o["max_priority_fee_per_gas"] = u256_json(tx.max_priority_fee_per_gas);
    o["max_fee_per_gas"] = u256_json(tx.max_fee_per_gas);
    o["gas_limit"] = tx.gas_limit;
    o["to"] = optional_address_json(tx.to);
    o["value"] = u256_json(tx.value);
    o["data"] = hex_encode(tx.data);
    return o;
}

Ordered transaction_json(const Transaction& tx) {
    Ordered o = Ordered::object();
    Ordered fields;
    if (const auto* legacy = std::get_if<LegacyTx>(&tx)) {
        o[std::string(kTag)] = std::string(kLegacy);
        fields = legacy_tx_json(*legacy);
    } else {
        o[std::string(kTag)] = std::string(kEip1559);
        fields = eip1559_tx_json(std::get<Eip1559Tx>(tx));
    }
    // The tag is inserted first and the fields after it, so the ordered output starts with "type".
    for (auto& [key, value] : fields.items()) o[key] = std::move(value);
    return o;
}

Ordered signature_json(const Signature& sig) {
    Ordered o = Ordered::object();
    // hex_encode keeps every byte, so r and s are always 64 hex digits with leading zeros, unlike
    // quantities.
    o["r"] = hex_encode(sig.r);
    o["s"] = hex_encode(sig.s);
    o["recovery_id"] = sig.recovery_id;
    return o;
}

}  // namespace orv
