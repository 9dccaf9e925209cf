// The sortition draw of bonded mining identities, their keys, and the claim message a prover
// binds. Every hash is plain BLAKE3 over a tagged message whose bytes the chain and the prover
// share.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/chain/chain.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/chain/u256.hpp"

namespace orv::authority {

using Key32 = std::span<const std::uint8_t, 32>;

// The chain's draw rules; the defaults stand in for whatever the node leaves out.
struct SortitionParams {
    std::uint64_t expected = 1;         // round-0 lot threshold, in 65536ths of the lot range
    std::uint64_t max_round = 16;       // last round open to bonded identities
    std::uint64_t unbonded_round = 17;  // the round open to everyone
    std::uint64_t delta = 20;           // seconds between rounds
};

inline constexpr std::uint64_t default_epoch_blocks = 5760;

// The rules in the node's sortition answer: its "params" member's "Expected", "MaxRound",
// "UnbondedRound" and "Delta". A value that is missing or not a non-negative whole number that
// fits 64 bits keeps its default. A "MaxRound" of 2^64 - 1 is refused (Rpc): the round after it,
// which says "no bonded round", would not fit 64 bits and would read as the last round.
Result<SortitionParams> sortition_params_from_reply(const json::Value& reply);
// "EpochBlocks" of the same "params", read the same way; 5760 by default.
std::uint64_t epoch_blocks_from_reply(const json::Value& reply);

// The figures shown for one bond.
struct DrawFigures {
    std::uint64_t units = 0;                // lots the bond draws, 0 to 65536
    double share = 0;                       // bond over bonded total
    double round0_chance = 0;               // chance that a lot passes round 0 at a height
    double round0_heights_per_epoch = 0;    // round0_chance times the blocks of an epoch
};

// BLAKE3 of "OrvaneHash/R0A/lot" · seed · key · index (u64 LE) · height (u64 LE).
Bytes32 compute_lot(Key32 seed, Key32 key, std::uint64_t index, std::uint64_t height);

// The first round whose threshold lies above the lowest lot: max_round + 1 when no bonded round
// opens, 64 at the latest. max_round must be below 2^64 - 1, as sortition_params_from_reply makes
// sure; beyond it the answer is held at 2^64 - 1 rather than wrapping to round 0.
std::uint64_t first_passing_round(const SortitionParams& params, const Bytes32& lowest_lot);

// The round from which the identity may seal the height: the first round passed by the lowest
// of its lots 0 to units - 1; max_round + 1 (saturating) without units.
std::uint64_t compute_eligible_round(const SortitionParams& params, Key32 seed, Key32 key, std::uint64_t units,
                                     std::uint64_t height);

// The bond's lots: bond / (total >> 16), capped at 65536; 0 for a zero bond or a total below 65536.
std::uint64_t compute_units(const U256& bond, const U256& total);

DrawFigures compute_draw(const U256& bond, const U256& total, std::uint64_t expected, std::uint64_t epoch_blocks);

// 64 hex digits ("0x" and white space around allowed) as 32 bytes in wiped storage.
Result<SecretBytes> parse_secret_hex(std::string_view text);

// The Ed25519 public key of a 32-byte seed: the key that signs the identity's blocks.
Bytes32 derive_signing_key(Key32 seed);

// pk = BLAKE3 of the identity-key message of the bond's secret.
Bytes32 derive_identity_key(Key32 sk);

// The claim's chain part C: the chain id, 8 bytes big-endian.
std::array<std::uint8_t, 8> claim_chain_part(std::uint64_t chain_id);

// C for the preset's chain and the words shown beside its hex.
struct ClaimC {
    std::array<std::uint8_t, 8> c{};
    std::string_view label;
};
ClaimC encode_claim_c(const ChainPreset& preset);

// m0 = BLAKE3 of the claim message.
Bytes32 compute_claim_message(std::span<const std::uint8_t> c, Key32 pk, std::uint64_t nonce_b,
                              const Address& claimant);

}  // namespace orv::authority
