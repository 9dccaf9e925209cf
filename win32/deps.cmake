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

# libpsl with its built-in list and no IDNA library, as its own build makes it when none is
# configured: the built-in list holds each international rule both in UTF-8 and in punycode, so its
# lookups need none (only psl_str_to_utf8lower is left to ASCII names). The list (in sources.cmake)
# is compiled into the header psl.c includes by the source's own psl-make-dafsa; config.h and
# libpsl.h are written as its meson build writes them for a static Windows library.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(STRINGS ${ORVANE_PSL_SOURCE}/version.txt LIBPSL_VERSION LIMIT_COUNT 1)
string(REPLACE "." ";" psl_parts "${LIBPSL_VERSION}")
list(GET psl_parts 0 LIBPSL_VERSION_MAJOR)
list(GET psl_parts 1 LIBPSL_VERSION_MINOR)
list(GET psl_parts 2 LIBPSL_VERSION_PATCH)
# 0xMMmmpp, two hex digits each.
math(EXPR psl_number "0x1000000 | (${LIBPSL_VERSION_MAJOR} << 16) | (${LIBPSL_VERSION_MINOR} << 8) | ${LIBPSL_VERSION_PATCH}"
  OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x1" "0x" LIBPSL_VERSION_NUMBER "${psl_number}")
set(psl_generated ${CMAKE_BINARY_DIR}/psl)
configure_file(${ORVANE_PSL_SOURCE}/include/libpsl.h.in ${psl_generated}/include/libpsl.h @ONLY)
file(CONFIGURE OUTPUT ${psl_generated}/src/config.h
  CONTENT "#define PACKAGE_VERSION \"${LIBPSL_VERSION}\"\n#define ENABLE_BUILTIN 1\n")
add_custom_command(OUTPUT ${psl_generated}/src/suffixes_dafsa.h
  COMMAND ${Python3_EXECUTABLE} ${ORVANE_PSL_SOURCE}/src/psl-make-dafsa --output-format=cxx+
    ${ORVANE_PUBLIC_SUFFIX_LIST} ${psl_generated}/src/suffixes_dafsa.h
  DEPENDS ${ORVANE_PSL_SOURCE}/src/psl-make-dafsa ${ORVANE_PUBLIC_SUFFIX_LIST}
  COMMENT "Compiling the Public Suffix List into libpsl's built-in data"
  VERBATIM)
add_library(psl STATIC
  ${ORVANE_PSL_SOURCE}/src/psl.c ${ORVANE_PSL_SOURCE}/src/lookup_string_in_fixed_set.c
  ${psl_generated}/src/suffixes_dafsa.h)
# Seen as a system header, as the native build sees Debian's /usr/include/libpsl.h.
target_include_directories(psl SYSTEM PUBLIC ${psl_generated}/include)
target_include_directories(psl PRIVATE ${psl_generated}/src)
# PSL_STATIC: libpsl.h declares its functions as plain ones rather than imported from a DLL.
target_compile_definitions(psl PUBLIC PSL_STATIC)
target_compile_definitions(psl PRIVATE HAVE_CONFIG_H BUILDING_PSL)
target_compile_options(psl PRIVATE ${deps_flags})
# Its address check (psl_is_cookie_domain_acceptable) parses addresses with Winsock.
target_link_libraries(psl PUBLIC ws2_32)
