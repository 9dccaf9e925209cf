#include "core/crypto/ed25519.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "core/secret.hpp"

namespace orv {

namespace {

void ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

// y with its sign bit cleared, compared with p = 2^255 - 19 from the most significant byte.
bool y_below_prime(std::span<const std::uint8_t, 32> e) {
    if ((e[31] & 0x7F) != 0x7F) return true;
    if (!std::all_of(e.begin() + 1, e.begin() + 31, [](std::uint8_t b) { return b == 0xFF; })) return true;
    return e[0] < 0xED;
}

// The two encodings whose x is zero (y = 1 and y = p - 1) with the sign bit set: "-0" is no
// coordinate, so such an encoding names no point.
bool negative_zero_x(std::span<const std::uint8_t, 32> e) {
    if ((e[31] & 0x80) == 0) return false;
    std::array<std::uint8_t, 32> y;
    std::copy(e.begin(), e.end(), y.begin());
    y[31] &= 0x7F;
    std::array<std::uint8_t, 32> one{1};
    std::array<std::uint8_t, 32> minus_one;
    minus_one.fill(0xFF);
    minus_one[0] = 0xEC;
    minus_one[31] = 0x7F;
    return y == one || y == minus_one;
}

}  // namespace

std::array<std::uint8_t, 32> ed25519_public_from_seed(std::span<const std::uint8_t, 32> seed) {
    ensure_sodium();
    // libsodium expands the seed inside the secret-key buffer and then overwrites it with the
    // seed and the public key; the buffer is wiped when it goes.
    SecretBytes secret(crypto_sign_SECRETKEYBYTES);
    std::array<std::uint8_t, 32> public_key;
    if (crypto_sign_seed_keypair(public_key.data(), secret.data(), seed.data()) != 0) std::abort();
    return public_key;
}

bool ed25519_point_decompresses(std::span<const std::uint8_t, 32> public_key) {
    ensure_sodium();
    if (!y_below_prime(public_key) || negative_zero_x(public_key)) return false;
    // libsodium has no bare decoder for points of any order; adding the neutral point decodes
    // both operands and fails exactly when no x fits the y.
    static constexpr std::array<std::uint8_t, 32> neutral{1};
    std::array<std::uint8_t, 32> sum;
    return crypto_core_ed25519_add(sum.data(), public_key.data(), neutral.data()) == 0;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
    ensure_sodium();
    // libsodium's verification carries the refusals listed with the declaration.
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace orv
