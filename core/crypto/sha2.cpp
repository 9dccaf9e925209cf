/*
 * Computes SHA-256 and SHA-512 digests, incremental SHA-256, HMAC-SHA512 and PBKDF2-HMAC-SHA512
 * through libsodium. Each free function initialises libsodium before use, while the Sha256 class
 * does so once in its constructor. PBKDF2 keys an HMAC state once with the password and copies it
 * for every HMAC call. Key-bearing states and intermediate blocks are wiped with sodium_memzero.
 */
#include "core/crypto/sha2.hpp"

#include <algorithm>
#include <cstdlib>

namespace orv {

namespace {

// If initialisation fails, the process stops instead of hashing with libsodium uninitialised.
void ensure_sodium() {
    // Safe from any thread, any number of times; it picks the fastest code for this processor.
    if (sodium_init() < 0) std::abort();
}

}  // namespace

Bytes32 sha256(std::span<const std::uint8_t> data) {
    ensure_sodium();
    Bytes32 out{};
    crypto_hash_sha256(out.data(), data.data(), data.size());
    return out;
}

Bytes64 sha512(std::span<const std::uint8_t> data) {
    ensure_sodium();
    Bytes64 out{};
    crypto_hash_sha512(out.data(), data.data(), data.size());
    return out;
}

Sha256::Sha256() {
    ensure_sodium();
    crypto_hash_sha256_init(&state_);
}

// The state can hold hashed input, so it is wiped when the object is destroyed.
Sha256::~Sha256() { sodium_memzero(&state_, sizeof state_); }

void Sha256::update(std::span<const std::uint8_t> data) { crypto_hash_sha256_update(&state_, data.data(), data.size()); }

Bytes32 Sha256::finish() {
    Bytes32 out{};
    crypto_hash_sha256_final(&state_, out.data());
    return out;
}

void hmac_sha512(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                 std::span<std::uint8_t, 64> out) {
    ensure_sodium();
    crypto_auth_hmacsha512_state state;
    crypto_auth_hmacsha512_init(&state, key.data(), key.size());
    crypto_auth_hmacsha512_update(&state, data.data(), data.size());
    crypto_auth_hmacsha512_final(&state, out.data());
    // The HMAC state is keyed material, so it is wiped before returning.
    sodium_memzero(&state, sizeof state);
}

void pbkdf2_hmac_sha512(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t rounds, std::span<std::uint8_t> out) {
    ensure_sodium();
    // The password's keyed state is made once and copied for every round.
    crypto_auth_hmacsha512_state keyed, state;
    // Keying the state once lets each later HMAC start from a copy, instead of hashing the
    // password again for every round.
    crypto_auth_hmacsha512_init(&keyed, password.data(), password.size());
    Bytes64 u{}, t{};
    for (std::uint32_t block = 1; !out.empty(); ++block) {
        // The block number is written as 4 bytes, big-endian. Block 1 becomes 00 00 00 01.
        const std::uint8_t index[4] = {static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
                                       static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        state = keyed;
        crypto_auth_hmacsha512_update(&state, salt.data(), salt.size());
        crypto_auth_hmacsha512_update(&state, index, sizeof index);
        crypto_auth_hmacsha512_final(&state, u.data());
        // t collects the XOR of U1 through Urounds. With rounds = 1, or with 0, the loop below
        // does not run and t equals U1.
        t = u;
        for (std::uint32_t r = 1; r < rounds; ++r) {
            state = keyed;
            crypto_auth_hmacsha512_update(&state, u.data(), u.size());
            crypto_auth_hmacsha512_final(&state, u.data());
            for (std::size_t i = 0; i < t.size(); ++i) t[i] ^= u[i];
        }
        // The last block may be cut short. An 80-byte output takes all 64 bytes of block 1 and
        // then 16 bytes of block 2.
        const std::size_t n = std::min(out.size(), t.size());
        std::copy_n(t.begin(), n, out.begin());
        out = out.subspan(n);
    }
    // All four buffers derive from the password, so each is wiped.
    sodium_memzero(&keyed, sizeof keyed);
    sodium_memzero(&state, sizeof state);
    sodium_memzero(u.data(), u.size());
    sodium_memzero(t.data(), t.size());
}

}  // namespace orv
