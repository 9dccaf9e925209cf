// Call data of the identity registry, which tells its operations apart by the data length and by
// whether the transaction carries coins, and the registry's answer to a bond query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/chain/u256.hpp"

namespace orv {

// Claims always carry the Groth16 wrap, which stays well under this many bytes.
inline constexpr std::uint64_t kClaimProofBound = 2048;

// The variants of RegistryCall.
namespace registry {

struct Bond {
    Bytes32 key{};
    std::optional<Address> exit;
    bool operator==(const Bond&) const = default;
};
// The key alone without coins: a read sent as a transaction.
struct ReadKey {
    Bytes32 key{};
    bool operator==(const ReadKey&) const = default;
};
struct SetSigner {
    Bytes32 key{};
    Bytes32 signer{};
    bool operator==(const SetSigner&) const = default;
};
// The bond secret itself is not kept.
struct RevealClaim {
    Address to;
    bool operator==(const RevealClaim&) const = default;
};
struct Claim {
    Bytes32 key{};
    Address to;
    Bytes32 share{};
    std::uint64_t proof_len = 0;
    bool operator==(const Claim&) const = default;
};
struct Unknown {
    std::uint64_t len = 0;
    bool operator==(const Unknown&) const = default;
};

}  // namespace registry

using RegistryCall = std::variant<registry::Bond, registry::ReadKey, registry::SetSigner, registry::RevealClaim,
                                  registry::Claim, registry::Unknown>;

// A bond as the registry reports it.
struct BondRecord {
    U256 amount;
    Address account;  // owns the bond
    Bytes32 signer{};  // all zero when not reported
    std::optional<Address> exit;
    bool operator==(const BondRecord&) const = default;
};

Bytes encode_bond_call(const Bytes32& identity_key);
Bytes encode_bond_exit_call(const Bytes32& identity_key, const Address& exit);
Bytes encode_set_signer_call(const Bytes32& identity_key, const Bytes32& signing_key);
// The secret is published by this very call; the caller keeps its own copy wiped.
Bytes encode_reveal_call(std::span<const std::uint8_t, 32> bond_secret, const Address& claimant);
// Checks the proof against kClaimProofBound before building anything.
Result<Bytes> encode_claim_call(const Bytes32& identity_key, const Address& claimant, const Bytes32& share,
                                std::span<const std::uint8_t> proof);
Status check_claim_proof(std::span<const std::uint8_t> proof, std::uint64_t bound);
// The same checks for a proof read only as far as just past the bound: its first bytes and its
// whole length.
Status check_claim_proof_start(std::span<const std::uint8_t> start, std::uint64_t size, std::uint64_t bound);

// A value of zero means the transaction carries no coins.
RegistryCall decode_registry_call(std::span<const std::uint8_t> data, const U256& value);
Result<BondRecord> decode_bond_record(std::span<const std::uint8_t> reply);
// 64 hex digits, "0x" optional.
Result<Bytes32> parse_identity_key(std::string_view text);

}  // namespace orv
