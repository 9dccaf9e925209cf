// The two tagged messages of the bond and claim protocol. Their bytes are shared with the chain
// and the prover, so the layouts are fixed to the byte: a length byte, the 22-byte tag, then the
// fields back to back.
#pragma once

#include <cstdint>
#include <span>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/secret.hpp"

namespace orv {

inline constexpr std::size_t bond_pk_message_len = 55;

// 0x16 · "OrvaneHash/R0A/bond-pk" · sk (32): the message whose hash is a bond's identity key.
// It holds the bond's secret, so it lives in wiped storage.
SecretBytes encode_bond_pk_message(std::span<const std::uint8_t, 32> sk);

// 0x16 · "OrvaneHash/R0A/hostile" · C · pk (32) · nonce_b (u64 little-endian) · claimant (20):
// the claim message, 83 bytes plus the length of C.
Bytes encode_hostile_message(std::span<const std::uint8_t> c, std::span<const std::uint8_t, 32> pk,
                             std::uint64_t nonce_b, const Address& claimant);

}  // namespace orv
