# The libraries the programs link statically, compiled from the Debian source trees that
# scripts/win32-sources unpacked (their paths come in sources.cmake): each is a handful of
# portable C files whose own build systems would need autotools for a cross build.
include(${ORVANE_WIN32_SOURCES}/sources.cmake)

set(deps_flags -O2 -w)

# libsecp256k1 with the modules Debian's package enables.
add_library(secp256k1 STATIC
  ${ORVANE_SECP256K1_SOURCE}/src/secp256k1.c
  ${ORVANE_SECP256K1_SOURCE}/src/precomputed_ecmult.c
  ${ORVANE_SECP256K1_SOURCE}/src/precomputed_ecmult_gen.c)
target_include_directories(secp256k1 PUBLIC ${ORVANE_SECP256K1_SOURCE}/include)
target_compile_definitions(secp256k1 PRIVATE
  ENABLE_MODULE_RECOVERY=1 ENABLE_MODULE_ECDH=1 ENABLE_MODULE_EXTRAKEYS=1 ENABLE_MODULE_SCHNORRSIG=1)
target_compile_options(secp256k1 PRIVATE ${deps_flags})

# libsodium's portable code paths (the CPU-specific ones compile to nothing without the configure
# script's HAVE_ macros); its randomness is the system's (RtlGenRandom in advapi32).
file(GLOB_RECURSE sodium_srcs ${ORVANE_SODIUM_SOURCE}/src/libsodium/*.c)
set(VERSION 1.0.18)
set(SODIUM_LIBRARY_VERSION_MAJOR 10)
set(SODIUM_LIBRARY_VERSION_MINOR 3)
set(SODIUM_LIBRARY_MINIMAL_DEF "")
# Where its configure script would write it: sodium.h and the header beside it name it so.
configure_file(${ORVANE_SODIUM_SOURCE}/src/libsodium/include/sodium/version.h.in
  ${ORVANE_SODIUM_SOURCE}/src/libsodium/include/sodium/version.h @ONLY)
add_library(sodium STATIC ${sodium_srcs})
target_include_directories(sodium PUBLIC ${ORVANE_SODIUM_SOURCE}/src/libsodium/include)
target_include_directories(sodium PRIVATE ${ORVANE_SODIUM_SOURCE}/src/libsodium/include/sodium)
target_compile_definitions(sodium PUBLIC SODIUM_STATIC)
target_compile_definitions(sodium PRIVATE CONFIGURED=1 NATIVE_LITTLE_ENDIAN=1 HAVE_TI_MODE=1)
target_compile_options(sodium PRIVATE ${deps_flags})
target_link_libraries(sodium PUBLIC advapi32)

# Argon2's reference implementation with its SSE2 rounds (every x86-64 processor has them).
add_library(argon2 STATIC
  ${ORVANE_ARGON2_SOURCE}/argon2.c ${ORVANE_ARGON2_SOURCE}/core.c ${ORVANE_ARGON2_SOURCE}/encoding.c
  ${ORVANE_ARGON2_SOURCE}/thread.c ${ORVANE_ARGON2_SOURCE}/opt.c ${ORVANE_ARGON2_SOURCE}/blake2/blake2b.c)
target_include_directories(argon2 PUBLIC ${ORVANE_ARGON2_SOURCE})
target_include_directories(argon2 PRIVATE ${ORVANE_ARGON2_SOURCE}/blake2)
target_compile_options(argon2 PRIVATE ${deps_flags})
# libsodium carries its own Argon2 under the same global names (a shared library hides them; two
# static ones meet): this copy's are renamed, the one entry the wallet calls for all its users.
target_compile_definitions(argon2 PUBLIC argon2_ctx=orvane_argon2_ctx)
foreach(name argon2_hash argon2i_hash_encoded argon2i_hash_raw argon2id_hash_encoded argon2id_hash_raw
    argon2_verify argon2i_verify argon2id_verify finalize fill_memory_blocks validate_inputs
    fill_first_blocks initial_hash initialize decode_string encode_string blake2b_long)
  target_compile_definitions(argon2 PRIVATE ${name}=orvane_${name})
endforeach()

# libpsl, as the native build makes it.
set(orvane_root ${root})
include(${orvane_root}/cmake/psl.cmake)
