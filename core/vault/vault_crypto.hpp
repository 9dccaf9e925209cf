// The vault's cryptography: the Argon2id key derivation that turns a password into the 32-byte
// vault key, and the XChaCha20-Poly1305 seal of bytes under that key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace orv {

// How the vault key is derived; the salt is kept as the hex text of the file.
struct KdfParams {
    std::string algorithm;
    std::uint32_t m_kib = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    std::string salt;
};

inline constexpr std::string_view kdf_algorithm = "argon2id";
inline constexpr std::string_view cipher_algorithm = "xchacha20poly1305";
inline constexpr std::uint32_t standard_m_kib = 262144;
inline constexpr std::uint32_t standard_t = 3;
inline constexpr std::size_t vault_key_size = 32;
inline constexpr std::size_t salt_size = 16;
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t tag_size = 16;

using Nonce = std::array<std::uint8_t, nonce_size>;

// Argon2id with the given costs, one lane and a fresh 16-byte salt.
KdfParams new_kdf_params(std::uint32_t m_kib, std::uint32_t t);
// The standard setting: 256 MiB and 3 passes.
KdfParams default_kdf_params();

// The vault key of a password (its bytes as given). Checks, in order: the algorithm name, the
// salt's hex, the cost bounds, the memory the machine has, the work bound (KiB times passes at
// most 2^24, far above what this system writes), then what Argon2 itself refuses.
Result<SecretBytes> derive_vault_key(std::span<const std::uint8_t> password, const KdfParams& kdf);

// Argon2id, version 0x13, 32-byte output, from the cost bounds on: what derive_vault_key runs
// once the name and the salt's text are read.
Result<SecretBytes> argon2id_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                 std::uint32_t m_kib, std::uint32_t t, std::uint32_t p);

// 24 fresh random bytes; every seal gets its own.
Nonce new_nonce();
// The nonce of decoded bytes, when there are exactly 24 of them.
std::optional<Nonce> to_nonce(std::span<const std::uint8_t> bytes);

// A derived vault key as the cipher takes it.
inline std::span<const std::uint8_t, vault_key_size> vault_key_view(const SecretBytes& key) {
    return std::span<const std::uint8_t, vault_key_size>(key.data(), vault_key_size);
}

// The ciphertext followed by the 16-byte tag.
Result<std::vector<std::uint8_t>> xchacha_seal(std::span<const std::uint8_t, vault_key_size> key, const Nonce& nonce,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> associated);

// The plaintext of a ciphertext followed by its tag; any failure reads as a wrong password or
// a damaged file.
Result<SecretBytes> xchacha_open(std::span<const std::uint8_t, vault_key_size> key, const Nonce& nonce,
                                 std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associated);


}  // namespace orv
