/*
 * Derives the 32-byte vault key with Argon2id and seals or opens bytes with libsodium's
 * XChaCha20-Poly1305. derive_vault_key checks the algorithm name and decodes the hex salt.
 * argon2id_key then bounds every cost, the input lengths, the machine's memory and the total work,
 * and only after that fills an argon2_context whose memory callbacks map pages straight from the
 * system. The key reaches xchacha_seal or xchacha_open through vault_key_view, and both first make
 * sure libsodium is initialized.
 */
#include "core/vault/vault_crypto.hpp"

#include <argon2.h>
#include <sodium.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "core/chain/hex.hpp"
#include "core/crypto/random.hpp"

namespace orv {

namespace {

// The texts of this module's errors.
constexpr std::string_view unknown_kdf_text = "unknown kdf ";
// kdf_parameters_text prefixes complaints about the cost numbers, and kdf_text prefixes those
// about inputs, memory and Argon2 itself, giving for example "kdf parameters: time cost is too
// small".
constexpr std::string_view kdf_parameters_text = "kdf parameters: ";
constexpr std::string_view kdf_text = "kdf: ";
constexpr std::string_view memory_too_small = "memory cost is too small";
constexpr std::string_view time_too_small = "time cost is too small";
constexpr std::string_view too_few_threads = "not enough threads";
constexpr std::string_view too_many_threads = "too many threads";
constexpr std::string_view too_much_work = "memory cost times time cost is too large";
constexpr std::string_view salt_too_short = "salt is too short";
constexpr std::string_view salt_too_long = "salt is too long";
constexpr std::string_view password_too_long = "password is too long";
constexpr std::string_view sealing_failed = "sealing failed";
constexpr std::string_view damaged = "wrong password, or the vault file is damaged";

CoreError vault_error(std::string_view templ, std::string_view inner) {
    return CoreError::vault(std::string(templ) + std::string(inner));
}

CoreError no_memory(std::uint32_t m_kib) {
    return vault_error(kdf_text, "not enough memory for " + std::to_string(m_kib) + " KiB");
}

constexpr std::uint32_t max_lanes = 0xFFFFFF;
// The most work (KiB of memory times passes) one derivation may take: 16 GiB-passes, some twenty
// times the standard setting (256 MiB, 3 passes). A doctored file could otherwise ask for
// billions of passes and hold the one-threaded signer for days.
constexpr std::uint64_t max_work_kib_passes = std::uint64_t{1} << 24;
constexpr std::uint64_t max_length = 0xFFFFFFFF;
constexpr std::size_t min_salt = 8;
// The cipher counts 64-byte blocks in 32 bits.
constexpr std::uint64_t plaintext_limit = (std::uint64_t{1} << 38) - 64;

void sodium_ready() {
    // sodium_init returns 0 on first success and 1 when already initialized, so calling it before
    // every seal or open initializes only once. Only a negative result stops the process.
    if (sodium_init() < 0) std::abort();
}

// Argon2's working memory comes straight from the system, so that a size that cannot be had
// is a refusal instead of an abort in the allocator. Argon2 wipes it before handing it back.
#ifdef _WIN32
int map_memory(std::uint8_t** memory, std::size_t size) {
    *memory = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    // A null mapping is reported as Argon2's allocation error, which argon2id_key turns into the
    // not-enough-memory message.
    return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void unmap_memory(std::uint8_t* memory, std::size_t) { VirtualFree(memory, 0, MEM_RELEASE); }

// More working memory than the machine has would only thrash.
bool memory_available(std::uint32_t m_kib) {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    // When the system cannot report its memory, the check passes, and the mapping itself becomes
    // the only limit.
    if (!GlobalMemoryStatusEx(&status)) return true;
    return std::uint64_t{m_kib} * 1024 <= status.ullTotalPhys;
}
#else
int map_memory(std::uint8_t** memory, std::size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *memory = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
    return *memory == nullptr ? ARGON2_MEMORY_ALLOCATION_ERROR : ARGON2_OK;
}

void unmap_memory(std::uint8_t* memory, std::size_t size) { munmap(memory, size); }

// More working memory than the machine has would only thrash, or wake the out-of-memory killer
// when the system overcommits.
bool memory_available(std::uint32_t m_kib) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return true;
    // Both sides are widened to 64 bits: 0xFFFFFFFF KiB is about 4 TiB, more bytes than 32 bits
    // can count.
    return std::uint64_t{m_kib} * 1024 <= static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}
#endif

}  // namespace

KdfParams new_kdf_params(std::uint32_t m_kib, std::uint32_t t) {
    std::array<std::uint8_t, salt_size> salt{};
    random_bytes(salt);
    return {std::string(kdf_algorithm), m_kib, t, 1, hex_encode(salt)};
}

KdfParams default_kdf_params() { return new_kdf_params(standard_m_kib, standard_t); }

Result<SecretBytes> derive_vault_key(std::span<const std::uint8_t> password, const KdfParams& kdf) {
    if (kdf.algorithm != kdf_algorithm) return fail(CoreError::vault(std::string(unknown_kdf_text) + kdf.algorithm));
    auto salt = hex_decode(kdf.salt);
    // A salt that is not valid hex fails here with the hex decoder's input error, before any cost
    // bound is looked at.
    if (!salt) return fail(salt.error());
    return argon2id_key(password, *salt, kdf.m_kib, kdf.t, kdf.p);
}

Result<SecretBytes> argon2id_key(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                 std::uint32_t m_kib, std::uint32_t t, std::uint32_t p) {
    // Argon2 needs 8 KiB per lane. The product is taken in 64 bits so that a lane count near 2^32
    // cannot wrap. For m_kib 15 and p 2, 15 < 16 fails.
    if (m_kib < 8 || m_kib < std::uint64_t{8} * p) return fail(vault_error(kdf_parameters_text, memory_too_small));
    if (t == 0) return fail(vault_error(kdf_parameters_text, time_too_small));
    if (p == 0) return fail(vault_error(kdf_parameters_text, too_few_threads));
    if (p > max_lanes) return fail(vault_error(kdf_parameters_text, too_many_threads));

    if (salt.size() < min_salt) return fail(vault_error(kdf_text, salt_too_short));
    // These two bounds let the lengths be cast to uint32_t below without truncation.
    if (salt.size() > max_length) return fail(vault_error(kdf_text, salt_too_long));
    if (password.size() > max_length) return fail(vault_error(kdf_text, password_too_long));
    // Checked before the work bound, so 0xFFFFFFFF KiB with one pass reports missing memory rather
    // than too much work.
    if (!memory_available(m_kib)) return fail(no_memory(m_kib));
    // The standard costs give 262144 × 3 = 786432. At that memory, 64 passes reach exactly 2^24
    // and are allowed, while 65 are refused.
    if (std::uint64_t{m_kib} * t > max_work_kib_passes) return fail(vault_error(kdf_parameters_text, too_much_work));

    SecretBytes key(vault_key_size);
    argon2_context ctx{};
    ctx.out = key.data();
    ctx.outlen = static_cast<std::uint32_t>(key.size());
    // Argon2 writes to these only when asked to clear them, which it is not.
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = t;
    ctx.m_cost = m_kib;
    ctx.lanes = p;
    ctx.threads = 1;  // every pass runs on the calling thread
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = map_memory;
    ctx.free_cbk = unmap_memory;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    int rc = argon2_ctx(&ctx, Argon2_id);
    // A mapping refused at this point gives the same message as the physical-memory check above.
    if (rc == ARGON2_MEMORY_ALLOCATION_ERROR) return fail(no_memory(m_kib));
    if (rc != ARGON2_OK) return fail(vault_error(kdf_text, argon2_error_message(rc)));
    return key;
}

Nonce new_nonce() {
    Nonce nonce{};
    random_bytes(nonce);
    return nonce;
}

std::optional<Nonce> to_nonce(std::span<const std::uint8_t> bytes) {
    // Any other length, including zero, yields no nonce, and the caller supplies its own error.
    if (bytes.size() != nonce_size) return std::nullopt;
    Nonce nonce{};
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    return nonce;
}

Result<std::vector<std::uint8_t>> xchacha_seal(std::span<const std::uint8_t, vault_key_size> key, const Nonce& nonce,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> associated) {
    sodium_ready();
    // The block counter covers 2^32 blocks of 64 bytes, which is 2^38 bytes. The refusal comes
    // before the output buffer is allocated or any plaintext byte is read.
    if (plaintext.size() >= plaintext_limit) return fail(CoreError::vault(std::string(sealing_failed)));
    std::vector<std::uint8_t> sealed(plaintext.size() + tag_size);
    unsigned long long len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &len, plaintext.data(), plaintext.size(),
                                                   associated.data(), associated.size(), nullptr, nonce.data(),
                                                   key.data()) != 0)
        return fail(CoreError::vault(std::string(sealing_failed)));
    return sealed;
}

Result<SecretBytes> xchacha_open(std::span<const std::uint8_t, vault_key_size> key, const Nonce& nonce,
                                 std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> associated) {
    sodium_ready();
    // Input shorter than a tag cannot hold one, and it reports the same message as a failed
    // authentication.
    if (sealed.size() < tag_size) return fail(CoreError::vault(std::string(damaged)));
    SecretBytes plaintext(sealed.size() - tag_size);
    unsigned long long len = 0;
    // The tag is checked over the ciphertext and the associated data. A wrong key, nonce or
    // associated data, or any changed byte, all land on the single damaged message.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plaintext.data(), &len, nullptr, sealed.data(), sealed.size(),
                                                   associated.data(), associated.size(), nonce.data(),
                                                   key.data()) != 0)
        return fail(CoreError::vault(std::string(damaged)));
    return plaintext;
}

}  // namespace orv
