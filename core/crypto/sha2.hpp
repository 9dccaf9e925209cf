// SHA-256 and SHA-512, HMAC-SHA512 and PBKDF2-HMAC-SHA512. The digests are libsodium's; PBKDF2 is
// the few lines over its HMAC that BIP-39's seed needs.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <sodium.h>

#include "core/bytes.hpp"

namespace orv {

using Bytes64 = std::array<std::uint8_t, 64>;

Bytes32 sha256(std::span<const std::uint8_t> data);
Bytes64 sha512(std::span<const std::uint8_t> data);

// Incremental SHA-256: update with the data in any number of pieces, then finish once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::span<const std::uint8_t> data);
    Bytes32 finish();

private:
    crypto_hash_sha256_state state_;
};

// HMAC-SHA512 with a key of any length; `out` is 64 bytes.
void hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 64> out);

// PBKDF2 with HMAC-SHA512 (RFC 8018), filling all of `out`. `rounds` is at least 1.
void pbkdf2_hmac_sha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t rounds, std::span<std::uint8_t> out);

}  // namespace orv
