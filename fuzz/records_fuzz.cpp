// The records inside envelopes and answers (transactions, signatures, 256-bit numbers, hex,
// addresses): whatever reads writes back to a text that reads as the same record. The first byte
// picks the reader, the rest is the JSON text.
#include "core/chain/address.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/records.hpp"
#include "core/chain/u256.hpp"
#include "core/json.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace orv;

// Writes the record in compact JSON and parses that text back, so each round trip goes through
// text as an envelope or answer would; a writer whose output does not parse fails the run.
json::Node reparse(const json::Ordered& v) {
    auto n = json::parse_node(json::write_compact(v));
    ORV_FUZZ_CHECK(n.has_value());
    return std::move(*n);
}

// Quantity, hex and checksum texts are bare strings, so they are wrapped as a JSON string value
// before the round trip.
json::Node reparse_string(const std::string& s) {
    return reparse(json::Ordered(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto node = json::parse_node(fuzz::as_text(data + 1, size - 1));
    if (!node) return 0;
    // The first byte modulo 7 picks the reader: a first byte of 9 gives 2, the 256-bit number
    // case, and only a remainder of 6 reaches the default case.
    switch (data[0] % 7) {
    case 0:
        if (auto tx = read_transaction_value(*node)) {
            // A transaction that reads must read back from its own JSON as an equal transaction.
            auto again = read_transaction_value(reparse(transaction_json(*tx)));
            ORV_FUZZ_CHECK(again.has_value() && *again == *tx);
            (void)check_legacy_chain_id(*tx);
            (void)encode_signing_payload(*tx);
        }
        break;
    case 1:
        if (auto sig = read_signature(*node)) {
            auto again = read_signature(reparse(signature_json(*sig)));
            ORV_FUZZ_CHECK(again.has_value() && *again == *sig);
        }
        break;
    case 2:
        if (auto v = read_u256(*node)) {
            // Both texts of a 256-bit number must come back to it: the hex quantity written as a
            // JSON string, and the decimal text through parse_decimal.
            auto again = read_u256(reparse_string(to_quantity(v->bytes)));
            ORV_FUZZ_CHECK(again.has_value() && *again == *v);
            auto dec = parse_decimal(to_decimal(*v));
            ORV_FUZZ_CHECK(dec.has_value() && *dec == *v);
        }
        break;
    case 3:
        if (auto v = read_hex32(*node)) {
            auto again = read_hex32(reparse_string(hex_encode(*v)));
            ORV_FUZZ_CHECK(again.has_value() && *again == *v);
        }
        break;
    case 4:
        if (auto v = read_hex_bytes(*node)) {
            auto again = read_hex_bytes(reparse_string(hex_encode(*v)));
            ORV_FUZZ_CHECK(again.has_value() && *again == *v);
        }
        break;
    case 5:
        if (auto a = read_address_value(*node)) {
            // The checksum form is the written text here, so an address read in any accepted
            // spelling must read back equal from it.
            auto again = read_address_value(reparse_string(to_checksum(*a)));
            ORV_FUZZ_CHECK(again.has_value() && *again == *a);
            (void)short_address(*a);
        }
        break;
    default:
        (void)read_optional_address(*node);
        break;
    }
    return 0;
}
