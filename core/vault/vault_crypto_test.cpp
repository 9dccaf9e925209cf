/*
 * Tests the vault cryptography against stored vectors and against its own edge cases. Argon2id and
 * XChaCha20-Poly1305 results are compared with cases read from two JSON files under core/testdata,
 * converted by the small hex and span helpers at the top. The other tests trace derive_vault_key's
 * order of checks case by case, the lowest accepted costs, fresh salts and nonces, and that any
 * change to a sealed input fails to open. They also cover the plaintext size limit and unix_now
 * against the system clock.
 */
#include "core/vault/vault_crypto.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/mman.h>

#include <regex>

#include "core/json.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

// core/testdata/argon2id.json and core/testdata/xchacha20poly1305.json: tags and ciphertexts
// computed by the implementations that each file's "source" names; the first cipher case is
// the example of the XChaCha20 draft.
json::Value vectors(const std::string& name) {
    // A file that fails to parse fails the test and yields an empty object, so the case loops
    // below run zero times instead of crashing.
    auto v = json::parse(testing::read_file(testing::source_path("core/testdata/" + name)));
    EXPECT_TRUE(v.has_value());
    return v.value_or(json::Value::object());
}

std::vector<std::uint8_t> vector_bytes(std::string_view s) {
    std::vector<std::uint8_t> out(s.size() / 2);
    // Empty hex, such as an empty associated data or plaintext, gives an empty vector without
    // calling the decoder.
    if (out.empty()) return out;
    // sodium_hex2bin returns 0 when the text decoded into the buffer.
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, nullptr, nullptr), 0);
    return out;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Expects at least 32 bytes; the literal keys below all have 32.
std::span<const std::uint8_t, vault_key_size> key_span(const std::vector<std::uint8_t>& key) {
    return std::span<const std::uint8_t, vault_key_size>(key.data(), vault_key_size);
}

Nonce nonce_of(std::string_view hex) {
    Nonce n{};
    auto bytes = vector_bytes(hex);
    // Takes the first 24 decoded bytes, so the hex given must decode to at least that many.
    std::copy_n(bytes.begin(), n.size(), n.begin());
    return n;
}

TEST(Argon2id, Vectors) {
    const json::Value v = vectors("argon2id.json");
    for (const auto& c : v["cases"]) {
        SCOPED_TRACE(c.dump());
        const auto password = bytes_of(c["password"].get<std::string>());
        const auto salt_hex = c["salt_hex"].get<std::string>();
        const auto tag = vector_bytes(c["tag_hex"].get<std::string>());
        const auto m = c["m_kib"].get<std::uint32_t>(), t = c["t"].get<std::uint32_t>(), p = c["p"].get<std::uint32_t>();

        // The raw function takes the decoded salt, while derive_vault_key below gets the same salt
        // as 0x-prefixed text. Both must give the tag.
        auto raw = argon2id_key(password, vector_bytes(salt_hex), m, t, p);
        ASSERT_TRUE(raw.has_value()) << debug_error(raw.error());
        EXPECT_TRUE(std::equal(raw->begin(), raw->end(), tag.begin(), tag.end()));

        auto derived = derive_vault_key(password, {"argon2id", m, t, p, "0x" + salt_hex});
        ASSERT_TRUE(derived.has_value()) << debug_error(derived.error());
        EXPECT_EQ(*derived, *raw);
    }
}

TEST(Argon2id, SaltTextIsReadAsHex) {
    const auto password = bytes_of("password");
    auto expected = derive_vault_key(password, {"argon2id", 8, 1, 1, "0xfdbdc336392d727b"});
    ASSERT_TRUE(expected.has_value());
    // Unprefixed hex, an upper-case 0X with upper-case digits inside ASCII white space, and
    // non-ASCII spaces around the text must all read as the same 8 salt bytes.
    for (std::string salt : {"736f6d6573616c74", " \t0X736F6D6573616C74\n", "\u00a00x736f6D6573616c74\u3000"}) {
        auto key = derive_vault_key(password, {"argon2id", 8, 1, 1, salt});
        ASSERT_TRUE(key.has_value()) << salt;
        EXPECT_EQ(*key, *expected) << salt;
    }
}

TEST(Argon2id, ChecksInOrder) {
    const std::string salt8 = "0x0102030405060708";
    struct Case {
        KdfParams kdf;
        ErrorKind kind;
        std::string error;
    };
    // Each case fails at its first broken check, which fixes the order. The name is compared
    // exactly, so "Argon2id" fails, and a bad salt text is reported before zero costs. 262144 KiB
    // with 16777216 lanes fails because 8 × 16777216 exceeds it, while 0xFFFFFFFF KiB with the
    // same lanes passes that check and fails on the lane limit.
    const std::vector<Case> cases = {
        {{"Argon2id", 8, 1, 1, salt8}, ErrorKind::Vault, "unknown kdf Argon2id"},
        {{"argon2i", 8, 1, 1, salt8}, ErrorKind::Vault, "unknown kdf argon2i"},
        {{"", 0, 0, 0, "zz"}, ErrorKind::Vault, "unknown kdf "},
        {{"argon2id", 8, 1, 1, "0xabc"}, ErrorKind::Input, "hex of odd length (3)"},
        {{"argon2id", 0, 0, 0, "0xzz"}, ErrorKind::Input, "not a hex digit: z"},
        {{"argon2id", 8, 1, 1, "0x01\u00e9"}, ErrorKind::Input, "not a hex digit: \u00c3"},
        {{"argon2id", 7, 1, 1, salt8}, ErrorKind::Vault, "kdf parameters: memory cost is too small"},
        {{"argon2id", 15, 1, 2, salt8}, ErrorKind::Vault, "kdf parameters: memory cost is too small"},
        {{"argon2id", 262144, 1, 16777216, salt8}, ErrorKind::Vault, "kdf parameters: memory cost is too small"},
        {{"argon2id", 0, 0, 0, ""}, ErrorKind::Vault, "kdf parameters: memory cost is too small"},
        {{"argon2id", 8, 0, 0, ""}, ErrorKind::Vault, "kdf parameters: time cost is too small"},
        {{"argon2id", 8, 1, 0, ""}, ErrorKind::Vault, "kdf parameters: not enough threads"},
        {{"argon2id", 0xFFFFFFFF, 1, 16777216, ""}, ErrorKind::Vault, "kdf parameters: too many threads"},
        {{"argon2id", 8, 1, 1, "0x01020304050607"}, ErrorKind::Vault, "kdf: salt is too short"},
        {{"argon2id", 8, 1, 1, "0x"}, ErrorKind::Vault, "kdf: salt is too short"},
        // Work far beyond any setting this system writes is refused before deriving anything.
        {{"argon2id", 8192, 10000000, 1, salt8}, ErrorKind::Vault, "kdf parameters: memory cost times time cost is too large"},
        {{"argon2id", 262144, 65, 1, salt8}, ErrorKind::Vault, "kdf parameters: memory cost times time cost is too large"},
        {{"argon2id", 8, 0xFFFFFFFF, 1, salt8}, ErrorKind::Vault, "kdf parameters: memory cost times time cost is too large"},
        // Working memory that the machine cannot give is refused, not a crash.
        {{"argon2id", 0xFFFFFFFF, 1, 1, salt8}, ErrorKind::Vault, "kdf: not enough memory for 4294967295 KiB"},
    };
    const auto password = bytes_of("password");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto r = derive_vault_key(password, c.kdf);
        // Every case must fail, and the kind separates hex errors (Input) from the vault's own
        // checks.
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.error);
    }
}

TEST(Argon2id, LowestBoundsPass) {
    for (const std::string& salt : std::vector<std::string>{"0x0102030405060708", "0x" + std::string(64, 'a')}) {
        // The smallest accepted costs, with an empty password and salts of 8 and 32 bytes, must
        // still give a 32-byte key.
        auto key = derive_vault_key({}, {"argon2id", 8, 1, 1, salt});
        ASSERT_TRUE(key.has_value()) << debug_error(key.error());
        EXPECT_EQ(key->size(), vault_key_size);
    }
    // Two lanes need 16 KiB, the least that passes the 8 KiB per lane check.
    auto two_lanes = derive_vault_key(bytes_of("password"), {"argon2id", 16, 1, 2, "0x0102030405060708"});
    EXPECT_TRUE(two_lanes.has_value());
}

TEST(KdfParams, NewParamsHaveFreshSalts) {
    // New salts are 0x followed by 32 lower-case hex digits, which is 16 bytes.
    const std::regex salt_form("0x[0-9a-f]{32}");
    KdfParams a = new_kdf_params(8, 1);
    KdfParams b = new_kdf_params(8, 1);
    EXPECT_EQ(a.algorithm, "argon2id");
    EXPECT_EQ(a.m_kib, 8u);
    EXPECT_EQ(a.t, 1u);
    EXPECT_EQ(a.p, 1u);
    EXPECT_TRUE(std::regex_match(a.salt, salt_form)) << a.salt;
    // Two calls must draw different salts.
    EXPECT_NE(a.salt, b.salt);
    auto key = derive_vault_key(bytes_of("password"), a);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), vault_key_size);

    KdfParams standard = default_kdf_params();
    EXPECT_EQ(standard.algorithm, "argon2id");
    EXPECT_EQ(standard.m_kib, 262144u);
    EXPECT_EQ(standard.t, 3u);
    EXPECT_EQ(standard.p, 1u);
    EXPECT_TRUE(std::regex_match(standard.salt, salt_form)) << standard.salt;
}

TEST(XChaCha20Poly1305, Vectors) {
    const json::Value v = vectors("xchacha20poly1305.json");
    for (const auto& c : v["cases"]) {
        SCOPED_TRACE(c["label"].get<std::string>());
        const auto key = vector_bytes(c["key_hex"].get<std::string>());
        const Nonce nonce = nonce_of(c["nonce_hex"].get<std::string>());
        const auto aad = vector_bytes(c["aad_hex"].get<std::string>());
        const auto plaintext = vector_bytes(c["plaintext_hex"].get<std::string>());
        const auto sealed = vector_bytes(c["ciphertext_and_tag_hex"].get<std::string>());

        // Sealing must reproduce the vector byte for byte, and opening the expected bytes must
        // return the plaintext.
        auto s = xchacha_seal(key_span(key), nonce, plaintext, aad);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(*s, sealed);
        auto o = xchacha_open(key_span(key), nonce, sealed, aad);
        ASSERT_TRUE(o.has_value()) << debug_error(o.error());
        EXPECT_TRUE(std::equal(o->begin(), o->end(), plaintext.begin(), plaintext.end()));
    }
}

TEST(XChaCha20Poly1305, AnyChangeFailsToOpen) {
    const std::vector<std::uint8_t> key(32, 0x11);
    const std::vector<std::uint8_t> other_key(32, 0x12);
    const Nonce nonce = nonce_of("222222222222222222222222222222222222222222222222");
    const Nonce other_nonce = nonce_of("222222222222222222222222222222222222222222222223");
    const auto aad = bytes_of("{\"kind\":\"key\"}");
    const auto plaintext = bytes_of("{\"kind\":\"key\",\"text\":\"0xabab\"}");
    auto sealed = xchacha_seal(key_span(key), nonce, plaintext, aad);
    ASSERT_TRUE(sealed.has_value());

    // Returns a copy of the sealed bytes with the lowest bit of byte i flipped.
    auto flipped = [&](std::size_t i) {
        auto s = *sealed;
        s[i] ^= 0x01;
        return s;
    };
    struct Case {
        std::string what;
        const std::vector<std::uint8_t>* key;
        const Nonce* nonce;
        std::vector<std::uint8_t> sealed;
        std::vector<std::uint8_t> aad;
    };
    // Every case changes one input of an otherwise valid open, and all must fail with the one
    // damaged message. This includes truncations below the 16-byte tag length, which xchacha_open
    // refuses before decrypting.
    const std::vector<Case> cases = {
        {"ciphertext byte", &key, &nonce, flipped(0), aad},
        {"tag byte", &key, &nonce, flipped(sealed->size() - 1), aad},
        {"associated data", &key, &nonce, *sealed, bytes_of("{\"kind\":\"phrase\"}")},
        {"no associated data", &key, &nonce, *sealed, {}},
        {"key", &other_key, &nonce, *sealed, aad},
        {"nonce", &key, &other_nonce, *sealed, aad},
        {"cut short", &key, &nonce, {sealed->begin(), sealed->end() - 1}, aad},
        {"shorter than a tag", &key, &nonce, {sealed->begin(), sealed->begin() + 15}, aad},
        {"empty", &key, &nonce, {}, aad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = xchacha_open(key_span(*c.key), *c.nonce, c.sealed, c.aad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, ErrorKind::Vault);
        EXPECT_EQ(r.error().text, "wrong password, or the vault file is damaged");
    }
}

TEST(XChaCha20Poly1305, RefusesPlaintextBeyondTheCipherLimit) {
    // Address space only, never touched: the limit is checked before any byte is read.
    const std::size_t limit = (std::size_t{1} << 38) - 64;
    // PROT_NONE with MAP_NORESERVE reserves address space without backing memory, and any read
    // would fault. Reaching the assertions therefore shows that the size is checked first.
    void* region = mmap(nullptr, limit, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // Platforms that cannot reserve about 256 GiB of address space skip the test rather than fail
    // it.
    if (region == MAP_FAILED) GTEST_SKIP() << "no address space for the test";
    const std::vector<std::uint8_t> key(32, 0x11);
    // A plaintext of exactly the limit is refused, since the seal accepts only sizes below it.
    auto r = xchacha_seal(key_span(key), Nonce{}, {static_cast<const std::uint8_t*>(region), limit}, {});
    munmap(region, limit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::Vault);
    EXPECT_EQ(r.error().text, "sealing failed");
}

TEST(Nonce, FreshForEverySeal) {
    // Two nonces drawn in a row must differ.
    EXPECT_NE(new_nonce(), new_nonce());
}

TEST(Clock, UnixNowIsTheSystemClockInSeconds) {
    auto seconds = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    std::uint64_t before = seconds();
    // unix_now is bracketed by two direct readings of the system clock in whole seconds.
    std::uint64_t now = unix_now();
    std::uint64_t after = seconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    // A fixed lower bound rejects a zero or otherwise implausibly small reading.
    EXPECT_GT(now, 1700000000u);
}

}  // namespace
}  // namespace orv
