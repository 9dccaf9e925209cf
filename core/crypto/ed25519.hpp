// Ed25519 (RFC 8032) through libsodium: public keys from seeds, the check that 32 bytes encode a
// curve point, and signature verification.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orv {

// The public key of a 32-byte seed. The expanded secret never outlives the call.
std::array<std::uint8_t, 32> ed25519_public_from_seed(std::span<const std::uint8_t, 32> seed);

// Whether the bytes decode to a point of the curve: y below the field prime, a square root x of
// (y^2 - 1) / (d y^2 + 1), and a set sign bit only with a non-zero x. Points of small order and
// points outside the prime-order subgroup are accepted, since they are points; whether such a
// key can sign is for ed25519_verify to say.
bool ed25519_point_decompresses(std::span<const std::uint8_t, 32> public_key);

// Whether the signature is the key's over the message. Stricter than the bare equation: a key or
// a signature's R of small order, a non-canonical key encoding and a non-canonical s (not below
// the group order) are refused, so that no one signature can pass for many keys or messages.
bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

}  // namespace orv
