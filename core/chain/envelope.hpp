// Envelopes: an unsigned transaction travelling to where it is signed, with the sentences the user
// is shown, and the signed answer travelling back. Their JSON forms live here too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"

namespace orv {

// The only envelope version written and accepted.
inline constexpr std::uint32_t kEnvelopeVersion = 1;

struct UnsignedEnvelope {
    std::uint32_t version = kEnvelopeVersion;
    std::string network;  // a preset name
    std::uint64_t chain_id = 0;
    Address from;
    Transaction transaction;
    std::vector<std::string> sentences;  // what the user is shown, in order
    std::uint64_t created_unix = 0;

    bool operator==(const UnsignedEnvelope&) const = default;
};

struct SignedEnvelope {
    std::uint32_t version = kEnvelopeVersion;
    std::uint64_t chain_id = 0;
    Address from;
    Signature signature;  // over the digest of the signing payload
    Bytes raw;            // ready for eth_sendRawTransaction
    Bytes32 hash{};       // Keccak-256 of raw
    std::vector<std::string> sentences;

    bool operator==(const SignedEnvelope&) const = default;
};

// Describes the transaction and dates the envelope by the system clock.
UnsignedEnvelope build_unsigned_envelope(std::string network, const Address& from, Transaction tx);
// Version, chain id, then the sentences against the transaction; nothing looks at created_unix.
Status check_unsigned_envelope(const UnsignedEnvelope& envelope);
// Checks the envelope again, then signs through sign_transaction.
Result<SignedEnvelope> sign_unsigned_envelope(const UnsignedEnvelope& envelope, const TxSigner& signer);

// That the signed envelope answers the unsigned one: same chain and sender, a signature by the
// sender over that transaction, and raw bytes that are exactly that transaction so signed. Its
// version, hash and sentences are not compared.
Status verify_signed_envelope(const SignedEnvelope& signed_envelope, const UnsignedEnvelope& unsigned_envelope);

// ---- JSON forms ----

json::Ordered unsigned_envelope_json(const UnsignedEnvelope& envelope);
json::Ordered signed_envelope_json(const SignedEnvelope& envelope);
// Two spaces per level, no final line feed.
std::string write_unsigned_envelope(const UnsignedEnvelope& envelope);
std::string write_signed_envelope(const SignedEnvelope& envelope);

// From text (errors carry their position) or from an already parsed value (json::to_node; errors
// carry none). Object or array form.
json::JResult<UnsignedEnvelope> read_unsigned_envelope(std::string_view text);
json::JResult<UnsignedEnvelope> read_unsigned_envelope_value(const json::Node& n);
json::JResult<SignedEnvelope> read_signed_envelope(std::string_view text);
json::JResult<SignedEnvelope> read_signed_envelope_value(const json::Node& n);

}  // namespace orv
