/*
 * Tests the wallet vault, which seals a secret under a key derived from a password, writes and
 * reads the vault file's JSON text, and opens the vault back. The helpers build a cheap kdf
 * setting, a fixed public record and vaults sealed either by seal_vault or by hand with
 * derive_vault_key and xchacha_seal. The hand-sealed vaults let open_vault be fed contents and
 * passwords that seal_vault would refuse. Most tests loop over a case table under SCOPED_TRACE,
 * and each case either round-trips or must give an exact error kind and formatted message. The
 * public record is the seal's associated data: changing its values, the salt, the nonce or the
 * sealed hex must give one damaged-vault message, while only reformatting it must not.
 */
#include "core/vault/vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <regex>

#include "core/chain/hex.hpp"
#include "core/vault/mnemonic.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

constexpr std::string_view dev_phrase = "test test test test test test test test test test test junk";
constexpr std::string_view dev_address = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr std::string_view other_address = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
constexpr std::string_view password = "correct horse";
// Both a wrong password and any tampering are expected to give this one text, so a failed open
// never says which of the two happened.
constexpr std::string_view damaged = "wrong password, or the vault file is damaged";
// The message for sealed content that decrypts but does not read as a secret. It quotes nothing
// from that content.
constexpr std::string_view not_a_secret = "the vault's sealed content is not a wallet secret";

// For literals known to parse. A parse failure is not handled here.
Address address(std::string_view text) { return parse_address(text).value(); }

// Light enough for a test: 8 MiB and one pass.
KdfParams light() { return new_kdf_params(8192, 1); }

// The creation time is fixed so that the encoded JSON can be compared as text. Passing
// std::nullopt gives a record with no chain hint.
Public dev_public(std::optional<std::uint64_t> hint = 31337) {
    return {address(dev_address), WalletKind::Phrase, 1700000000, hint};
}

Secret secret(WalletKind kind, std::string_view text) { return {kind, SecretString(text)}; }

// Uses EXPECT_TRUE rather than ASSERT_TRUE because gtest's fatal assertions can only be used in
// functions that return void.
VaultFile sealed_dev(const Public& pub = dev_public()) {
    auto v = seal_vault(secret(WalletKind::Phrase, dev_phrase), password, pub, light());
    EXPECT_TRUE(v.has_value()) << debug_error(v.error());
    return std::move(v.value());
}

// A seal made without seal_vault, for contents and passwords that seal_vault would not take.
VaultFile hand_sealed(std::string_view pass, std::string_view plaintext, const Public& pub) {
    // The nonce and the sealed bytes are filled in once sealing is done. The kdf, the cipher name
    // and the version match what open_vault accepts.
    VaultFile v{.version = 1, .kdf = light(), .cipher = {"xchacha20poly1305", ""}, .sealed = "", .public_ = pub};
    // Derives the key the same way open_vault must, so that the hand seal opens with the same
    // password.
    auto key = derive_vault_key(as_bytes(pass), v.kdf);
    EXPECT_TRUE(key.has_value());
    const Nonce nonce = new_nonce();
    // The associated data is the compact public JSON. SealedBytesAndAssociatedData checks that
    // this is what seal_vault binds.
    auto sealed = xchacha_seal(vault_key_view(*key), nonce, as_bytes(plaintext), as_bytes(encode_public_json(pub)));
    EXPECT_TRUE(sealed.has_value());
    v.cipher.nonce = hex_encode(nonce);
    v.sealed = hex_encode(*sealed);
    return v;
}

// Replaces only the first occurrence. If `from` is missing, the failure is recorded and the text
// comes back unchanged, so the case then fails on its own checks.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The position suffix of an error at the last byte of the first `needle` in a one-line text.
std::string at_end_of(std::string_view text, std::string_view needle) {
    // find gives the 0-based start, and adding the needle's size gives the 1-based column of its
    // last byte. For example, a needle of 8 bytes starting at offset 2 gives column 10.
    return " at line 1 column " + std::to_string(text.find(needle) + needle.size());
}

// ASSERT_FALSE returns only from this helper, so a calling loop goes on to its next case.
void expect_error(const Result<Secret>& r, ErrorKind kind, std::string_view text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(format_error(r.error()), text);
}

// ---- sealing and opening ----

TEST(Vault, SealThenOpen) {
    struct Case {
        std::string what;
        Secret secret;
        std::string password;
        Public pub;
    };
    // A record of the key kind with no chain hint, to check that both the kind and an absent hint
    // survive the round trip.
    Public key_public = dev_public(std::nullopt);
    key_public.kind = WalletKind::Key;
    std::vector<Case> cases;
    // Eight ASCII characters is the shortest password that PasswordLength accepts.
    cases.push_back({"phrase", secret(WalletKind::Phrase, dev_phrase), "12345678", dev_public()});
    // The password is eight characters but more than eight bytes. The text is sealed as given,
    // with no check that it is a valid key.
    cases.push_back({"key, no chain hint",
                     secret(WalletKind::Key, "0xa96c63994b28db34f2a83f2685318bef97bf9bc0a8089260553b72727189361a"),
                     "pässwörd", key_public});
    // Texts are sealed as given: nothing checks them, nor compares the two kinds.
    cases.push_back(
        {"unchecked text", secret(WalletKind::Key, "abandon abandon abandon"), std::string(password), dev_public()});
    // Covers characters JSON must escape: control bytes with and without short escapes, DEL, and
    // non-ASCII text. A hint of 0 must come back as 0, not as no hint.
    cases.push_back({"text needing escapes", secret(WalletKind::Phrase, "q\"b\\s/\b\t\n\f\r\x01\x1f\x7f é \u3000"),
                     std::string(password), dev_public(0)});
    // An empty secret must seal and open. UINT64_MAX tests the top of the hint's range.
    cases.push_back({"empty text", secret(WalletKind::Phrase, ""), std::string(password), dev_public(UINT64_MAX)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The kdf is kept so that the vault's salt can be compared with the one passed in. The
        // salt must be the one passed in, not one picked by seal_vault.
        const KdfParams kdf = light();
        auto v = seal_vault(c.secret, c.password, c.pub, kdf);
        ASSERT_TRUE(v.has_value()) << debug_error(v.error());
        EXPECT_EQ(v->version, 1u);
        EXPECT_EQ(v->kdf.salt, kdf.salt);
        EXPECT_EQ(v->kdf.m_kib, 8192u);
        EXPECT_EQ(v->cipher.algorithm, "xchacha20poly1305");
        // The nonce is 24 bytes, written as 48 lowercase hex digits after the 0x prefix.
        EXPECT_TRUE(std::regex_match(v->cipher.nonce, std::regex("0x[0-9a-f]{48}"))) << v->cipher.nonce;
        EXPECT_TRUE(std::regex_match(v->sealed, std::regex("0x[0-9a-f]+"))) << v->sealed;
        EXPECT_EQ(encode_public_json(v->public_), encode_public_json(c.pub));
        // A freshly sealed vault starts as not backed up.
        EXPECT_FALSE(v->backed_up);

        // Through the file's text and back.
        auto read = parse_vault_file_bytes(write_vault_file(*v));
        ASSERT_TRUE(read.has_value()) << debug_error(read.error());
        auto opened = open_vault(*read, c.password);
        ASSERT_TRUE(opened.has_value()) << debug_error(opened.error());
        EXPECT_EQ(opened->kind, c.secret.kind);
        EXPECT_EQ(opened->text.view(), c.secret.text.view());
    }
}

// The bytes under the seal and beside it, opened by hand with the key derived from the password.
TEST(Vault, SealedBytesAndAssociatedData) {
    Public pub = dev_public();
    // The expected associated data: compact JSON with members in a fixed order.
    const std::string with_hint =
        R"({"address":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","kind":"phrase","created_unix":1700000000,"chain_id_hint":31337})";
    EXPECT_EQ(encode_public_json(pub), with_hint);
    pub.chain_id_hint.reset();
    pub.kind = WalletKind::Key;
    // The address is parsed from upper case but encoded in its checksum case, so the associated
    // data does not depend on how the address was typed.
    pub.address = address("0xF39FD6E51AAD88F6F4CE6AB8827279CFFFB92266");
    // An absent hint is written as null, not left out.
    const std::string without_hint =
        R"({"address":"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","kind":"key","created_unix":1700000000,"chain_id_hint":null})";
    EXPECT_EQ(encode_public_json(pub), without_hint);

    auto v = seal_vault(secret(WalletKind::Key, "a\"b\\c\b\t\n\f\r\x01\x1f/\u00e9"), password, pub, light());
    ASSERT_TRUE(v.has_value());
    auto key = derive_vault_key(as_bytes(password), v->kdf);
    ASSERT_TRUE(key.has_value());
    auto nonce = to_nonce(hex_decode(v->cipher.nonce).value());
    ASSERT_TRUE(nonce.has_value());
    // Opening succeeds only if the associated data is exactly the compact encoding of the record
    // passed to seal_vault.
    auto plaintext = xchacha_open(vault_key_view(*key), *nonce, hex_decode(v->sealed).value(), as_bytes(without_hint));
    ASSERT_TRUE(plaintext.has_value()) << debug_error(plaintext.error());
    EXPECT_EQ(std::string(plaintext->begin(), plaintext->end()),
              R"({"kind":"key","text":"a\"b\\c\b\t\n\f\r\u0001\u001f/é"})");
}

// The same salt, password and secret are used twice. Only a fresh nonce per seal can make the two
// sealed texts differ.
TEST(Vault, EverySealHasItsOwnNonce) {
    const KdfParams kdf = light();
    auto a = seal_vault(secret(WalletKind::Phrase, dev_phrase), password, dev_public(), kdf);
    auto b = seal_vault(secret(WalletKind::Phrase, dev_phrase), password, dev_public(), kdf);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(a->cipher.nonce, b->cipher.nonce);
    EXPECT_NE(a->sealed, b->sealed);
}

// Always gives a different digit: 0 becomes 1, and any other digit becomes 0. Index 2 is the first
// digit after "0x".
std::string changed_digit(std::string hex, std::size_t i) {
    hex[i] = hex[i] == '0' ? '1' : '0';
    return hex;
}

// Cuts from the "public" key to the first closing brace after it. This works because the written
// public object holds no nested object.
std::string with_public(const std::string& file, std::string_view public_text) {
    const auto start = file.find("\"public\": ");
    const auto end = file.find('}', start) + 1;
    return file.substr(0, start) + "\"public\": " + std::string(public_text) + file.substr(end);
}

TEST(Vault, PublicRecordIsBoundToTheSeal) {
    const std::string file = write_vault_file(sealed_dev());
    const std::string no_hint_file = write_vault_file(sealed_dev(dev_public(std::nullopt)));
    const std::string sealed_hex = parse_vault_file_bytes(file).value().sealed;
    const std::string nonce_hex = parse_vault_file_bytes(file).value().cipher.nonce;
    // The kind is passed with its own quotes so that the object form can be supplied. The hint is
    // passed with its leading comma so that it can be left out.
    auto pub = [](std::string_view addr, std::string_view kind, std::string_view created, std::string_view hint) {
        return "{\"address\": \"" + std::string(addr) + "\", \"kind\": " + std::string(kind) +
               ", \"created_unix\": " + std::string(created) + std::string(hint) + "}";
    };
    const std::string lower = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
    struct Case {
        std::string what;
        std::string text;
        std::string pass;
        bool opens;
    };
    // Every case must parse, and the failing ones must fail only at opening, with the damaged
    // message. Cases that only reorder, respace or re-case the public record still open, because
    // the associated data is rebuilt from the values read, not from the file's bytes. backed_up is
    // not bound at all. "Sealed shorter than a tag" is 15 bytes, under the 16-byte Poly1305 tag.
    // "Other salt" makes the salt one byte longer.
    const std::vector<Case> cases = {
        {"as written", file, std::string(password), true},
        {"other address",
         with_public(file, pub(other_address, "\"phrase\"", "1700000000", ", \"chain_id_hint\": 31337")),
         std::string(password), false},
        {"other kind", with_public(file, pub(dev_address, "\"key\"", "1700000000", ", \"chain_id_hint\": 31337")),
         std::string(password), false},
        {"other time", with_public(file, pub(dev_address, "\"phrase\"", "1700000001", ", \"chain_id_hint\": 31337")),
         std::string(password), false},
        {"other chain hint", with_public(file, pub(dev_address, "\"phrase\"", "1700000000", ", \"chain_id_hint\": 1")),
         std::string(password), false},
        {"chain hint null",
         with_public(file, pub(dev_address, "\"phrase\"", "1700000000", ", \"chain_id_hint\": null")),
         std::string(password), false},
        {"chain hint removed", with_public(file, pub(dev_address, "\"phrase\"", "1700000000", "")),
         std::string(password), false},
        {"chain hint added",
         with_public(no_hint_file, pub(dev_address, "\"phrase\"", "1700000000", ", \"chain_id_hint\": 31337")),
         std::string(password), false},
        {"a changed byte of sealed", replaced(file, sealed_hex, changed_digit(sealed_hex, 2)), std::string(password),
         false},
        {"a changed last byte of sealed", replaced(file, sealed_hex, changed_digit(sealed_hex, sealed_hex.size() - 1)),
         std::string(password), false},
        {"a changed byte of the nonce", replaced(file, nonce_hex, changed_digit(nonce_hex, 2)), std::string(password),
         false},
        {"other salt", replaced(file, "\"salt\": \"0x", "\"salt\": \"0x00"), std::string(password), false},
        {"sealed shorter than a tag", replaced(file, sealed_hex, "0x00112233445566778899aabbccddee"),
         std::string(password), false},
        {"wrong password", file, "correct horsE", false},
        // The associated data is rebuilt from the values read.
        {"members reordered",
         with_public(file,
                     "{\"chain_id_hint\": 31337, \"created_unix\": 1700000000, \"kind\": \"phrase\", \"address\": \"" +
                         std::string(dev_address) + "\"}"),
         std::string(password), true},
        {"no white space",
         with_public(file, "{\"address\":\"" + std::string(dev_address) +
                               "\",\"kind\":\"phrase\",\"created_unix\":1700000000,\"chain_id_hint\":31337}"),
         std::string(password), true},
        {"address in lower case",
         with_public(file, pub(lower, "\"phrase\"", "1700000000", ", \"chain_id_hint\": 31337")), std::string(password),
         true},
        {"kind in object form",
         with_public(file, pub(dev_address, "{\"phrase\": null}", "1700000000", ", \"chain_id_hint\": 31337")),
         std::string(password), true},
        {"a note in public",
         with_public(file,
                     pub(dev_address, "\"phrase\"", "1700000000", ", \"chain_id_hint\": 31337, \"note\": \"mine\"")),
         std::string(password), true},
        {"backed up", replaced(file, "\"backed_up\": false", "\"backed_up\": true"), std::string(password), true},
    };
    // Parsing comes first and must succeed, so that each refusal below comes from open_vault.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = parse_vault_file_bytes(c.text);
        ASSERT_TRUE(v.has_value()) << debug_error(v.error());
        auto opened = open_vault(*v, c.pass);
        if (c.opens) {
            ASSERT_TRUE(opened.has_value()) << debug_error(opened.error());
            EXPECT_EQ(opened->text.view(), dev_phrase);
        } else {
            expect_error(opened, ErrorKind::Vault, damaged);
        }
    }
}

// Each case breaks several fields, and the error shows which check runs first. The expected order
// is: version, cipher name, kdf name, kdf salt and parameters, nonce, then the sealed hex. Hex
// decoding failures are Input errors, while the other failures are Vault errors.
TEST(Vault, OpeningChecksInOrder) {
    const VaultFile good = sealed_dev();
    // Each case gets its own copy of the good vault, so changes never leak between cases.
    auto with = [&](std::function<void(VaultFile&)> change) {
        VaultFile v = good;
        change(v);
        return v;
    };
    // Differs only in letter case, so the kdf name is expected to be compared with case counted.
    auto bad_kdf = [](VaultFile& v) { v.kdf.algorithm = "Argon2id"; };
    struct Case {
        std::string what;
        VaultFile vault;
        ErrorKind kind;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"version before cipher", with([&](VaultFile& v) {
             // The version is wrong, and the cipher and kdf are too. Only the version is reported.
             v.version = 2;
             v.cipher.algorithm = "aes";
             bad_kdf(v);
         }),
         ErrorKind::Vault, "vault version 2 is not supported"},
        {"version 0", with([](VaultFile& v) { v.version = 0; }), ErrorKind::Vault, "vault version 0 is not supported"},
        {"cipher before derivation", with([&](VaultFile& v) {
             v.cipher.algorithm = "XChaCha20Poly1305";
             bad_kdf(v);
         }),
         ErrorKind::Vault, "unknown cipher XChaCha20Poly1305"},
        {"derivation before nonce", with([&](VaultFile& v) {
             v.cipher.nonce = "0x00";
             bad_kdf(v);
         }),
         ErrorKind::Vault, "unknown kdf Argon2id"},
        {"salt not hex", with([](VaultFile& v) { v.kdf.salt = "0xzz"; }), ErrorKind::Input, "not a hex digit: z"},
        {"memory 0", with([](VaultFile& v) { v.kdf.m_kib = 0; }), ErrorKind::Vault,
         "kdf parameters: memory cost is too small"},
        {"passes 0", with([](VaultFile& v) { v.kdf.t = 0; }), ErrorKind::Vault,
         "kdf parameters: time cost is too small"},
        {"lanes 0", with([](VaultFile& v) { v.kdf.p = 0; }), ErrorKind::Vault, "kdf parameters: not enough threads"},
        {"short salt", with([](VaultFile& v) { v.kdf.salt = "0x01020304050607"; }), ErrorKind::Vault,
         "kdf: salt is too short"},
        // Memory that the machine cannot give is a refusal, not a crash.
        {"memory beyond the machine", with([](VaultFile& v) { v.kdf.m_kib = 0xFFFFFFFF; }), ErrorKind::Vault,
         "kdf: not enough memory for 4294967295 KiB"},
        {"nonce of 23 bytes", with([](VaultFile& v) { v.cipher.nonce = "0x" + std::string(46, 'a'); }),
         ErrorKind::Vault, "bad nonce"},
        {"nonce of 25 bytes", with([](VaultFile& v) { v.cipher.nonce = "0x" + std::string(50, 'a'); }),
         ErrorKind::Vault, "bad nonce"},
        {"nonce of odd length", with([](VaultFile& v) { v.cipher.nonce = "0x" + std::string(47, 'a'); }),
         ErrorKind::Input, "hex of odd length (47)"},
        {"sealed not hex", with([](VaultFile& v) { v.sealed = "0xgg"; }), ErrorKind::Input, "not a hex digit: g"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_error(open_vault(c.vault, password), c.kind, c.error);
    }
}

// The minimum of 8 is counted in characters, not bytes. Eight é characters are 16 bytes and seal,
// while four é characters are 8 bytes and are refused. The length is checked before the kdf name.
TEST(Vault, PasswordLength) {
    KdfParams unusable = light();
    unusable.algorithm = "scrypt";
    struct Case {
        std::string password;
        KdfParams kdf;
        std::string error;  // empty: seals
    };
    const std::vector<Case> cases = {
        {"12345678", light(), ""},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", light(), ""},
        {"1234567", light(), "the password needs at least 8 characters"},
        // Four characters of two bytes each: 8 bytes, but 4 characters.
        {"\u00e9\u00e9\u00e9\u00e9", light(), "the password needs at least 8 characters"},
        {"", light(), "the password needs at least 8 characters"},
        // The length is checked before the parameters.
        {"1234567", unusable, "the password needs at least 8 characters"},
        {"12345678", unusable, "unknown kdf scrypt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        auto v = seal_vault(secret(WalletKind::Phrase, dev_phrase), c.password, dev_public(), c.kdf);
        if (c.error.empty()) {
            ASSERT_TRUE(v.has_value()) << debug_error(v.error());
        } else {
            ASSERT_FALSE(v.has_value());
            // Every refusal here is a Vault error, whether it is the length or the kdf.
            EXPECT_EQ(v.error().kind, ErrorKind::Vault);
            EXPECT_EQ(v.error().text, c.error);
        }
    }
}

TEST(Vault, OpeningDoesNotCheckThePasswordLength) {
    // seal_vault would refuse the 5-character password "short", so the vault is sealed by hand.
    // open_vault must still accept it.
    const VaultFile v = hand_sealed("short", R"({"kind":"key","text":"0x01"})", dev_public());
    auto opened = open_vault(v, "short");
    ASSERT_TRUE(opened.has_value()) << debug_error(opened.error());
    EXPECT_EQ(opened->kind, WalletKind::Key);
    EXPECT_EQ(opened->text.view(), "0x01");
}

// Whatever the reader would say about a content that is not a secret could quote it.
TEST(Vault, ContentThatIsNotASecretIsNotQuoted) {
    // Each plaintext is wrong in some way: a bare string, a capitalised kind, an array of one, a
    // trailing word, a missing text, text that is not JSON, or nothing at all.
    const std::vector<std::string> plaintexts = {
        R"("abandon ability able about")",
        R"({"kind":"Phrase","text":"abandon ability able about"})",
        R"(["abandon ability able about"])",
        R"({"kind":"phrase","text":"abandon ability able about"} abandon)",
        R"({"kind":"phrase"})",
        "abandon ability able about",
        "",
    };
    for (const auto& p : plaintexts) {
        SCOPED_TRACE(p);
        auto opened = open_vault(hand_sealed(password, p, dev_public()), password);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, ErrorKind::Json);
        EXPECT_EQ(opened.error().json.line, 0u);
        EXPECT_EQ(format_error(opened.error()), not_a_secret);
    }
}

// A vault at the standard setting, made outside this code (see the file's "source").
TEST(Vault, OpensAtTheStandardSetting) {
    // The fixture holds the vault under "vault", with the password and the phrase beside it.
    const std::string text = testing::read_file(testing::source_path("core/testdata/vault_standard.json"));
    auto doc = json::parse_node(text);
    ASSERT_TRUE(doc.has_value());
    auto v = read_vault_file(*doc->find("vault"));
    ASSERT_TRUE(v.has_value()) << v.error().message;
    // The fixture uses the standard memory and pass counts, so this checks that the default
    // setting can be opened.
    EXPECT_EQ(v->kdf.m_kib, standard_m_kib);
    EXPECT_EQ(v->kdf.t, standard_t);

    auto opened = open_vault(*v, doc->find("password")->str);
    ASSERT_TRUE(opened.has_value()) << debug_error(opened.error());
    EXPECT_EQ(opened->kind, WalletKind::Phrase);
    EXPECT_EQ(opened->text.view(), doc->find("phrase")->str);
    // Derives the key at index 0 from the opened phrase. Its address matching the stored public
    // address ties the public record to the secret.
    auto key = key_from_phrase(opened->text.view(), 0);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->address(), v->public_.address);
}

// ---- the file's text ----

VaultFile fixed_vault() {
    // Sets every field to a known value, with the hint absent and backed_up true, so that the
    // written text can be compared byte for byte.
    return {
        .version = 1,
        .kdf = {"argon2id", 262144, 3, 1, "0x000102030405060708090a0b0c0d0e0f"},
        .cipher = {"xchacha20poly1305", "0x000102030405060708090a0b0c0d0e0f1011121314151617"},
        .sealed = "0xdeadbeef",
        .public_ = {address(dev_address), WalletKind::Key, 1700000000, std::nullopt},
        .backed_up = true,
    };
}

// Uses two-space indentation, a fixed member order and no final newline after the closing brace.
constexpr std::string_view fixed_text = R"({
  "version": 1,
  "kdf": {
    "algorithm": "argon2id",
    "m_kib": 262144,
    "t": 3,
    "p": 1,
    "salt": "0x000102030405060708090a0b0c0d0e0f"
  },
  "cipher": {
    "algorithm": "xchacha20poly1305",
    "nonce": "0x000102030405060708090a0b0c0d0e0f1011121314151617"
  },
  "sealed": "0xdeadbeef",
  "public": {
    "address": "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",
    "kind": "key",
    "created_unix": 1700000000,
    "chain_id_hint": null
  },
  "backed_up": true
})";

TEST(VaultFileText, ExactLayout) {
    const std::string text = write_vault_file(fixed_vault());
    EXPECT_EQ(text, fixed_text);
    // 22 lines and therefore 21 newlines, with '}' as the very last byte.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
    EXPECT_EQ(text.back(), '}');

    VaultFile v = fixed_vault();
    v.public_.kind = WalletKind::Phrase;
    // The largest hint must be written in full, as 18446744073709551615, with no rounding or float
    // form.
    v.public_.chain_id_hint = UINT64_MAX;
    v.backed_up = false;
    const std::string other = write_vault_file(v);
    EXPECT_NE(other.find("    \"kind\": \"phrase\",\n    \"created_unix\": 1700000000,\n"
                         "    \"chain_id_hint\": 18446744073709551615\n  },\n  \"backed_up\": false\n}"),
              std::string::npos)
        << other;
}

// One line, so that positions are easy to name.
const std::string kdf_text =
    R"({"algorithm":"argon2id","m_kib":8192,"t":1,"p":1,"salt":"0x000102030405060708090a0b0c0d0e0f"})";
// The cipher setting, on one line, for building file_text below.
const std::string cipher_text =
    R"({"algorithm":"xchacha20poly1305","nonce":"0x000102030405060708090a0b0c0d0e0f1011121314151617"})";
const std::string public_text = R"({"address":")" + std::string(dev_address) +
                                R"(","kind":"phrase","created_unix":1700000000,"chain_id_hint":31337})";
// A whole vault file on one line. Error columns in the refusing tests are byte offsets into this
// text.
const std::string file_text = R"({"version":1,"kdf":)" + kdf_text + R"(,"cipher":)" + cipher_text +
                              R"(,"sealed":"0xdeadbeef","public":)" + public_text + R"(,"backed_up":true})";

TEST(VaultFileText, Reading) {
    using Check = std::function<void(const VaultFile&)>;
    const std::string lower = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";
    // The positional form gives version, kdf, cipher, sealed and public in order, with backed_up
    // optional. The closing bracket is added by each case.
    const std::string array_file = "[1," + kdf_text + "," + cipher_text + ",\"0xdeadbeef\"," + public_text;
    struct Case {
        std::string what;
        std::string text;
        Check check;
    };
    const std::vector<Case> cases = {
        {"as written", file_text,
         [](const VaultFile& v) {
             EXPECT_EQ(v.kdf.salt, "0x000102030405060708090a0b0c0d0e0f");
             EXPECT_EQ(v.public_.chain_id_hint, 31337u);
             EXPECT_TRUE(v.backed_up);
         }},
        {"pretty", std::string(fixed_text), [](const VaultFile& v) { EXPECT_EQ(write_vault_file(v), fixed_text); }},
        {"no backed_up", replaced(file_text, R"(,"backed_up":true)", ""),
         [](const VaultFile& v) {
             // A file without backed_up reads as false, and writing it adds the member back
             // explicitly.
             EXPECT_FALSE(v.backed_up);
             EXPECT_TRUE(write_vault_file(v).ends_with("  },\n  \"backed_up\": false\n}"));
         }},
        {"chain hint null", replaced(file_text, "31337", "null"),
         [](const VaultFile& v) { EXPECT_FALSE(v.public_.chain_id_hint); }},
        {"chain hint absent", replaced(file_text, R"(,"chain_id_hint":31337)", ""),
         [](const VaultFile& v) {
             EXPECT_FALSE(v.public_.chain_id_hint);
             EXPECT_NE(write_vault_file(v).find("\"chain_id_hint\": null\n"), std::string::npos);
         }},
        {"address in lower case", replaced(file_text, dev_address, lower),
         [](const VaultFile& v) {
             // Read in lower case, the address is written back in its checksum case.
             EXPECT_NE(write_vault_file(v).find(std::string("\"address\": \"") + std::string(dev_address)),
                       std::string::npos);
         }},
        {"address in upper case", replaced(file_text, dev_address, "0XF39FD6E51AAD88F6F4CE6AB8827279CFFFB92266"),
         [](const VaultFile& v) { EXPECT_EQ(v.public_.address, address(dev_address)); }},
        {"unknown members", replaced(file_text, R"("version":1,)", R"("version":1,"note":{"by":["hand",1.5]},)"),
         [](const VaultFile& v) { EXPECT_EQ(write_vault_file(v).find("note"), std::string::npos); }},
        {"kind as an object", replaced(file_text, R"("kind":"phrase")", R"("kind":{"phrase":null})"),
         [](const VaultFile& v) { EXPECT_EQ(v.public_.kind, WalletKind::Phrase); }},
        {"key kind as an object", replaced(file_text, R"("kind":"phrase")", R"("kind":{"key":null})"),
         [](const VaultFile& v) { EXPECT_EQ(v.public_.kind, WalletKind::Key); }},
        {"memory 0", replaced(file_text, "8192", "0"), [](const VaultFile& v) { EXPECT_EQ(v.kdf.m_kib, 0u); }},
        {"version 2", replaced(file_text, R"("version":1)", R"("version":2)"),
         [](const VaultFile& v) { EXPECT_EQ(v.version, 2u); }},
        {"texts kept as read", replaced(replaced(file_text, "xchacha20poly1305", "aes"), "0xdeadbeef", "not hex"),
         [](const VaultFile& v) {
             EXPECT_EQ(v.cipher.algorithm, "aes");
             EXPECT_EQ(v.sealed, "not hex");
         }},
        {"array of 6", array_file + ",true]", [](const VaultFile& v) { EXPECT_TRUE(v.backed_up); }},
        {"array of 5", array_file + "]", [](const VaultFile& v) { EXPECT_FALSE(v.backed_up); }},
        {"records as arrays",
         replaced(replaced(file_text, kdf_text, R"(["argon2id",8192,1,1,"0x0001020304050607"])"), public_text,
                  "[\"" + std::string(dev_address) + "\",\"key\",5,null]"),
         [](const VaultFile& v) {
             EXPECT_EQ(v.kdf.salt, "0x0001020304050607");
             EXPECT_EQ(v.public_.kind, WalletKind::Key);
             EXPECT_EQ(v.public_.created_unix, 5u);
         }},
        {"trailing white space", file_text + " \t\r\n", [](const VaultFile&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = parse_vault_file_bytes(c.text);
        ASSERT_TRUE(v.has_value()) << debug_error(v.error());
        // The guard lets a case carry no check. Parsing alone is then the test.
        if (c.check) c.check(*v);
    }
}

// Each case must give a Json error whose message ends with a position. Most positions are the
// column of the offending token's last byte.
TEST(VaultFileText, ReadingRefuses) {
    // The first letter's case is wrong for the checksum.
    const std::string bad_case = "0xF39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
    // Four elements, one short of the five that the array form needs.
    const std::string array_file = "[1," + kdf_text + "," + cipher_text + ",\"0xdeadbeef\"";
    struct Case {
        std::string what;
        std::string text;
        std::string error;
    };
    auto error_at = [](std::string_view text, std::string_view needle, std::string_view message) {
        return std::string(message) + at_end_of(text, needle);
    };
    const std::string bad_address = replaced(file_text, dev_address, bad_case);
    const std::string capital_kind = replaced(file_text, R"("kind":"phrase")", R"("kind":"Phrase")");
    const std::string kind_value = replaced(file_text, R"("kind":"phrase")", R"("kind":{"phrase":1})");
    // 4294967296 is one more than the largest u32.
    const std::string big_memory = replaced(file_text, "8192", "4294967296");
    const std::string negative_memory = replaced(file_text, "8192", "-1");
    const std::string fraction = replaced(file_text, R"("t":1)", R"("t":1.0)");
    const std::string short_public =
        replaced(file_text, public_text, "[\"" + std::string(dev_address) + "\",\"key\",5]");
    const std::string short_kdf = replaced(file_text, kdf_text, R"(["argon2id",8192,1,1])");
    // The same key twice is refused, not read as last-one-wins.
    const std::string twice_sealed =
        replaced(file_text, R"("sealed":"0xdeadbeef",)", R"("sealed":"0x","sealed":"0x",)");
    // Both kdf and sealed are missing, but only kdf is named. The position is the closing brace,
    // at column equal to the text's length.
    const std::string no_kdf_no_sealed =
        replaced(replaced(file_text, R"("kdf":)" + kdf_text + ",", ""), R"("sealed":"0xdeadbeef",)", "");
    const std::string no_address = replaced(file_text, R"("address":")" + std::string(dev_address) + "\",", "");
    const std::vector<Case> cases = {
        {"wrong letter case", bad_address,
         error_at(bad_address, bad_case + "\"", "the address fails its checksum: one character is wrong")},
        {"capital kind", capital_kind,
         error_at(capital_kind, "\"Phrase\"", "unknown variant `Phrase`, expected `phrase` or `key`")},
        {"kind object with a value", kind_value,
         error_at(kind_value, R"({"phrase":1)", "invalid type: integer `1`, expected unit")},
        {"memory beyond 32 bits", big_memory,
         error_at(big_memory, "4294967296", "invalid value: integer `4294967296`, expected u32")},
        {"negative memory", negative_memory,
         error_at(negative_memory, "-1", "invalid value: integer `-1`, expected u32")},
        {"fractional passes", fraction, error_at(fraction, "1.0", "invalid type: floating point `1.0`, expected u32")},
        {"array of 4", array_file + "]",
         "invalid length 4, expected struct VaultFile with 6 elements at line 1 column " +
             std::to_string(array_file.size() + 1)},
        {"public array of 3", short_public,
         error_at(short_public, "\"key\",5]", "invalid length 3, expected struct Public with 4 elements")},
        {"kdf array of 4", short_kdf,
         error_at(short_kdf, "8192,1,1]", "invalid length 4, expected struct KdfParams with 5 elements")},
        {"sealed twice", twice_sealed, error_at(twice_sealed, R"("sealed":"0x","sealed")", "duplicate field `sealed`")},
        {"no kdf and no sealed", no_kdf_no_sealed,
         "missing field `kdf` at line 1 column " + std::to_string(no_kdf_no_sealed.size())},
        {"no address", no_address, error_at(no_address, "31337}", "missing field `address`")},
        {"a string", R"("vault")", "invalid type: string \"vault\", expected struct VaultFile at line 1 column 7"},
        {"byte-order mark", "\xEF\xBB\xBF" + file_text, "expected value at line 1 column 1"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"two values", file_text + " {}",
         "trailing characters at line 1 column " + std::to_string(file_text.size() + 2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = parse_vault_file_bytes(c.text);
        ASSERT_FALSE(v.has_value());
        // Every refusal while reading is a Json error, whatever its cause.
        EXPECT_EQ(v.error().kind, ErrorKind::Json);
        EXPECT_EQ(format_error(v.error()), c.error);
    }
}

// A wallet kind is read either as a lowercase string or as an object with exactly one lowercase
// key whose value is null. White space around the tokens is allowed, but no trimming happens
// inside the string, so "key " is refused. An empty object or an object with two keys is refused,
// with the position at the end of the object.
TEST(VaultFileText, WalletKindForms) {
    struct Case {
        std::string text;
        std::string error;  // empty: phrase
    };
    const std::vector<Case> cases = {
        {R"("phrase")", ""},
        {R"({"phrase":null})", ""},
        {R"( { "phrase" : null } )", ""},
        {R"("key ")", "unknown variant `key `, expected `phrase` or `key` at line 1 column 6"},
        {R"({"Key":null})", "unknown variant `Key`, expected `phrase` or `key` at line 1 column 6"},
        {R"({"phrase":"x"})", "invalid type: string \"x\", expected unit at line 1 column 13"},
        {R"({})", "invalid type: map, expected variant identifier at line 1 column 2"},
        {R"({"phrase":null,"key":null})", "invalid type: map, expected variant identifier at line 1 column 26"},
        {R"(0)", "invalid type: integer `0`, expected variant identifier at line 1 column 1"},
        {R"(null)", "invalid type: null, expected variant identifier at line 1 column 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto kind = json::read_text<WalletKind>(c.text, read_wallet_kind);
        if (c.error.empty()) {
            ASSERT_TRUE(kind.has_value()) << kind.error().message;
            EXPECT_EQ(*kind, WalletKind::Phrase);
        } else {
            ASSERT_FALSE(kind.has_value());
            EXPECT_EQ(format_json_error(kind.error()), c.error);
        }
    }
}

// A secret reads from an object with members in any order, with unknown members ignored. It also
// reads from a two-element array of kind then text. An empty text and trailing white space are
// accepted. Missing members are reported at the object's closing brace, kind before text. Any
// character after the value is refused.
TEST(VaultFileText, SecretPlaintext) {
    struct Case {
        std::string text;
        WalletKind kind;
        std::string secret_text;
        std::string error;  // empty: reads
    };
    const std::vector<Case> cases = {
        {R"({"kind":"key","text":"0xab"})", WalletKind::Key, "0xab", ""},
        {R"({"text":"a b\n","kind":"phrase","note":1})", WalletKind::Phrase, "a b\n", ""},
        {R"(["key","0xab"])", WalletKind::Key, "0xab", ""},
        {"{\"kind\":\"key\",\"text\":\"\"} \n\t", WalletKind::Key, "", ""},
        {R"({})", {}, "", "missing field `kind` at line 1 column 2"},
        {R"({"kind":"key"})", {}, "", "missing field `text` at line 1 column 14"},
        {R"({"kind":"key","text":5})", {}, "", "invalid type: integer `5`, expected a string at line 1 column 22"},
        {R"({"kind":"key","text":"a","text":"b"})", {}, "", "duplicate field `text` at line 1 column 31"},
        {R"(["key"])", {}, "", "invalid length 1, expected struct Secret with 2 elements at line 1 column 7"},
        {R"({"kind":"key","text":"a"}x)", {}, "", "trailing characters at line 1 column 26"},
        {R"(5)", {}, "", "invalid type: integer `5`, expected struct Secret at line 1 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = parse_secret(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(s.has_value()) << s.error().message;
            EXPECT_EQ(s->kind, c.kind);
            EXPECT_EQ(s->text.view(), c.secret_text);
        } else {
            ASSERT_FALSE(s.has_value());
            EXPECT_EQ(format_json_error(s.error()), c.error);
        }
    }
}

}  // namespace
}  // namespace orv
