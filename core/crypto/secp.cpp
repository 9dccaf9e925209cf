#include "core/crypto/secp.hpp"

#include <sodium.h>

#include <cstdlib>

namespace orv {

namespace {

secp256k1_context* make_context() {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
    // Blinding against side channels; a failing random source is fatal for the process.
    if (sodium_init() < 0) std::abort();
    unsigned char seed[32];
    randombytes_buf(seed, sizeof seed);
    if (!secp256k1_context_randomize(ctx, seed)) std::abort();
    sodium_memzero(seed, sizeof seed);
    return ctx;
}

}  // namespace

const secp256k1_context* secp_context() {
    static secp256k1_context* const ctx = make_context();
    return ctx;
}

}  // namespace orv
