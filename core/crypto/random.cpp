#include "core/crypto/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace orv {

void random_bytes(std::span<std::uint8_t> out) {
    // sodium_init is safe to call from any thread, any number of times; libsodium itself aborts
    // when the system's source fails.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(out.data(), out.size());
}

}  // namespace orv
