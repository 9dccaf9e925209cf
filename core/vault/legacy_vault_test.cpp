/*
 * Tests the reading and opening of older-layout vaults. The test makes each vault itself: it
 * derives a key as for a current vault, seals a chosen plaintext with no associated data, and
 * writes the members under the older names. Most cases change one member of that JSON, write it
 * back to text, then run it through parse_legacy_vault and open_legacy_vault. Each case checks
 * either the opened phrase or the exact error kind and text. Further tables cover the secret
 * reader's errors, the file reader's defaults, array forms and refusals, the layout test and the
 * 0x prefix helper.
 */
#include "core/vault/legacy_vault.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "core/chain/hex.hpp"
#include "core/vault/vault_crypto.hpp"

namespace orv {
namespace {

// The password every made vault is sealed under. The wrong-password check at the end of Opening
// differs from it only in the case of one letter.
constexpr std::string_view old_password = "old password";
// The phrase carried in the sealed content. Opening expects every successful open to give back
// exactly this text as a Phrase secret.
constexpr std::string_view legacy_phrase = "test test test test test test test test test test test junk";
// The private key written beside the phrase, as 64 hex digits without 0x. DevelopmentPhraseKey in
// the phrase tests derives this key from legacy_phrase at index 0.
constexpr std::string_view dev_key = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// An older-layout vault made here: the key derived as for a current vault, the content sealed
// with no associated data, the members written in the older names. Light costs: 8 MiB, 1 pass.
json::Value old_vault(std::string_view plaintext) {
    // The same KdfParams go into the derivation and into the written kdf member, so the reader can
    // derive the same key again from the file's own numbers and salt.
    const KdfParams kdf = new_kdf_params(8192, 1);
    auto key = derive_vault_key(as_bytes(old_password), kdf);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void;
    // a failure still marks the test as failed.
    EXPECT_TRUE(key.has_value());
    const Nonce nonce = new_nonce();
    // The empty span is the associated data. A seal bound to any associated data would not open
    // through open_legacy_vault, which binds none.
    auto sealed = xchacha_seal(vault_key_view(*key), nonce, as_bytes(plaintext), {});
    EXPECT_TRUE(sealed.has_value());
    // The kdf member uses the older name algo. The cases below treat the nonce, the ciphertext and
    // the salt as written with a 0x prefix.
    return {
        {"version", 1},
        {"address", "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"},
        {"source", "created"},
        {"created", 1600000000},
        {"kdf", {{"algo", "argon2id"}, {"m_kib", kdf.m_kib}, {"t", kdf.t}, {"p", kdf.p}, {"salt", kdf.salt}}},
        {"cipher", "xchacha20poly1305"},
        {"nonce", hex_encode(nonce)},
        {"ciphertext", hex_encode(*sealed)},
        {"backed_up", true},
    };
}

// The sealed plaintext: a JSON object holding a 0x-prefixed private_key and the mnemonic.
// OpenedSecret shows that this form opens to a Phrase secret.
std::string phrase_content() {
    return R"({"private_key":"0x)" + std::string(dev_key) + R"(","mnemonic":")" + std::string(legacy_phrase) + "\"}";
}

// Reads the text, then opens it. A reading failure is passed on as this function's own error, so
// every case can compare a single Result.
Result<LegacyOpened> open_text(const std::string& text, std::string_view pass = old_password) {
    auto v = parse_legacy_vault(text);
    if (!v) return fail(std::move(v.error()));
    return open_legacy_vault(*v, pass);
}

// The hex digits of a member with its prefix dropped, for cases that rebuild the member with
// another prefix or with a changed length.
std::string digits(const json::Value& v, const char* member) {
    return std::string(drop_hex_prefix(v[member].get<std::string>()));
}

TEST(LegacyVault, Opening) {
    // Made once, so every case starts from a copy of the same vault with one salt, one nonce and
    // one ciphertext; only the change under test differs.
    const json::Value base = old_vault(phrase_content());
    using Change = std::function<void(json::Value&)>;
    struct Case {
        std::string what;
        Change change;
        ErrorKind kind = ErrorKind::Input;
        std::string error;  // empty: opens to the phrase
    };
    // These bare digits are given a new prefix, cut or lengthened by the cases. For example,
    // substr(2) removes one byte from the 24-byte nonce, and substr(1) leaves 47 digits.
    const std::string salt = digits(base["kdf"], "salt");
    const std::string nonce = digits(base, "nonce");
    const std::string sealed = digits(base, "ciphertext");
    const std::vector<Case> cases = {
        {"as made", [](json::Value&) {}, {}, ""},
        {"salt with 0x twice", [&](json::Value& v) { v["kdf"]["salt"] = "0x0x" + salt; }, {}, ""},
        {"salt without 0x", [&](json::Value& v) { v["kdf"]["salt"] = salt; }, {}, ""},
        {"nonce without 0x", [&](json::Value& v) { v["nonce"] = nonce; }, {}, ""},
        {"nonce with 0X", [&](json::Value& v) { v["nonce"] = "0X" + nonce; }, {}, ""},
        {"ciphertext without 0x", [&](json::Value& v) { v["ciphertext"] = sealed; }, {}, ""},
        {"ciphertext with 0X", [&](json::Value& v) { v["ciphertext"] = "0X" + sealed; }, {}, ""},
        {"any version", [](json::Value& v) { v["version"] = 4294967295u; }, {}, ""},
        {"any address and source",
         [](json::Value& v) {
             // An empty address still opens, because checking it is left to whoever unlocks. An
             // unknown source still opens to a Phrase here, so the sealed content sets the kind in
             // this case.
             v["address"] = "";
             v["source"] = "imported";
         },
         {},
         ""},
        {"algo in capitals, before the salt",
         [](json::Value& v) {
             // A capitalised algo is refused as another wallet's even though the salt below is not
             // hex. The expected Vault error shows that the algorithm is checked before the salt
             // is decoded.
             v["kdf"]["algo"] = "Argon2id";
             v["kdf"]["salt"] = "zz";
         },
         ErrorKind::Vault, "this old vault was written by another wallet"},
        {"cipher in capitals", [](json::Value& v) { v["cipher"] = "XChaCha20Poly1305"; }, ErrorKind::Vault,
         "this old vault was written by another wallet"},
        {"salt with 0x, then 0X", [&](json::Value& v) { v["kdf"]["salt"] = "0x0X" + salt; }, {}, ""},
        {"salt not hex", [](json::Value& v) { v["kdf"]["salt"] = "0xzz"; }, ErrorKind::Input, "not a hex digit: z"},
        {"memory 0", [](json::Value& v) { v["kdf"]["m_kib"] = 0; }, ErrorKind::Vault,
         "kdf parameters: memory cost is too small"},
        {"nonce of 23 bytes", [&](json::Value& v) { v["nonce"] = nonce.substr(2); }, ErrorKind::Vault,
         "bad nonce in the old vault"},
        {"nonce of 25 bytes", [&](json::Value& v) { v["nonce"] = nonce + "00"; }, ErrorKind::Vault,
         "bad nonce in the old vault"},
        {"nonce of odd length", [&](json::Value& v) { v["nonce"] = nonce.substr(1); }, ErrorKind::Input,
         "hex of odd length (47)"},
        {"ciphertext not hex", [](json::Value& v) { v["ciphertext"] = "0xq1"; }, ErrorKind::Input,
         "not a hex digit: q"},
        {"ciphertext changed",
         [&](json::Value& v) { v["ciphertext"] = (sealed[0] == '0' ? "1" : "0") + sealed.substr(1); }, ErrorKind::Vault,
         "wrong password, or the old vault file is damaged"},
        {"ciphertext shorter than a tag", [&](json::Value& v) { v["ciphertext"] = sealed.substr(0, 30); },
         ErrorKind::Vault, "wrong password, or the old vault file is damaged"},
    };
    // Each case changes its own copy, so no change leaks into the next case. The copy is written
    // back to compact text so that the reader runs as it would on a file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json::Value v = base;
        c.change(v);
        auto opened = open_text(json::write_compact(v));
        // An empty expected error means the case must open to the phrase, with backed_up still
        // true as the vault was made.
        if (c.error.empty()) {
            ASSERT_TRUE(opened.has_value()) << debug_error(opened.error());
            EXPECT_EQ(opened->secret.kind, WalletKind::Phrase);
            EXPECT_EQ(opened->secret.text.view(), legacy_phrase);
            EXPECT_TRUE(opened->backed_up);
        } else {
            ASSERT_FALSE(opened.has_value());
            // Both the kind and the whole formatted text are compared, so a change of wording or
            // of category fails the case.
            EXPECT_EQ(opened.error().kind, c.kind);
            EXPECT_EQ(format_error(opened.error()), c.error);
        }
    }

    // This password differs from the real one only in the case of one letter. It gets the same
    // text as a changed ciphertext, so the message does not tell the two apart.
    auto wrong = open_text(json::write_compact(base), "old passworD");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(format_error(wrong.error()), "wrong password, or the old vault file is damaged");
}

TEST(LegacyVault, OpenedSecret) {
    // The key as it comes back when it is stored with 0x. Content whose key has no prefix opens to
    // this same text.
    const std::string key = "0x" + std::string(dev_key);
    struct Case {
        std::string content;
        WalletKind kind;
        std::string text;
    };
    // The cases show the rule. A mnemonic that is present, not null and not all white space
    // (including U+3000) makes a Phrase, kept byte for byte. Otherwise the private key makes a
    // Key, given 0x unless it starts with 0x or 0X, and is not checked further. The two-element
    // array form reads private_key first, then mnemonic.
    const std::vector<Case> cases = {
        {phrase_content(), WalletKind::Phrase, std::string(legacy_phrase)},
        // The phrase is kept as stored, spaces and all.
        {R"({"private_key":"","mnemonic":"  Test test\ttest "})", WalletKind::Phrase, "  Test test\ttest "},
        {R"({"private_key":")" + key + R"(","mnemonic":" \t\u3000 "})", WalletKind::Key, key},
        {R"({"private_key":")" + key + R"(","mnemonic":null})", WalletKind::Key, key},
        {R"({"private_key":")" + key + R"("})", WalletKind::Key, key},
        {R"({"private_key":")" + std::string(dev_key) + R"("})", WalletKind::Key, key},
        {R"({"private_key":"0XAC09"})", WalletKind::Key, "0XAC09"},
        {R"({"private_key":"not checked here"})", WalletKind::Key, "0xnot checked here"},
        {R"({"private_key":"x"})", WalletKind::Key, "0xx"},
        {R"(["ab", null])", WalletKind::Key, "0xab"},
        {R"(["ab", "w"])", WalletKind::Phrase, "w"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        // A fresh vault per case, since each case seals different content.
        json::Value v = old_vault(c.content);
        // Dropping created and backed_up shows that both may be absent; backed_up then opens as
        // false.
        v.erase("created");
        v.erase("backed_up");
        auto opened = open_text(json::write_compact(v));
        ASSERT_TRUE(opened.has_value()) << debug_error(opened.error());
        EXPECT_EQ(opened->secret.kind, c.kind);
        EXPECT_EQ(opened->secret.text.view(), c.text);
        EXPECT_FALSE(opened->backed_up);
    }
}

// Whatever the reader would say about a content that is not a secret could quote it.
TEST(LegacyVault, ContentThatIsNotASecretIsNotQuoted) {
    // A bare JSON string, an object without private_key, a one-element array and text that is not
    // JSON all give one fixed Json message that carries none of the content.
    for (std::string content :
         {R"("test test junk")", R"({"mnemonic":"test test junk"})", R"(["test test junk"])", "test test junk"}) {
        SCOPED_TRACE(content);
        auto opened = open_text(json::write_compact(old_vault(content)));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().kind, ErrorKind::Json);
        EXPECT_EQ(format_error(opened.error()), "the old vault's sealed content is not a wallet secret");
    }
}

TEST(LegacyVault, SecretReading) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 and give the last character read when the error was found. In the
    // duplicate case, column 32 is the closing quote of the second private_key. A missing field
    // points at the closing brace, and trailing text points at its first character, which is
    // column 21.
    const std::vector<Case> cases = {
        {R"({"mnemonic":"a"})", "missing field `private_key` at line 1 column 16"},
        {R"({"private_key":"a","private_key":"b"})", "duplicate field `private_key` at line 1 column 32"},
        {R"({"private_key":5})", "invalid type: integer `5`, expected a string at line 1 column 16"},
        {R"({"private_key":"a","mnemonic":[]})", "invalid type: sequence, expected a string at line 1 column 32"},
        {R"(["a"])", "invalid length 1, expected struct LegacySecret with 2 elements at line 1 column 5"},
        {R"(true)", "invalid type: boolean `true`, expected struct LegacySecret at line 1 column 4"},
        {R"({"private_key":"a"} {})", "trailing characters at line 1 column 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto s = parse_legacy_secret(c.text);
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(format_json_error(s.error()), c.error);
    }
    // Unknown members are skipped, trailing white space is allowed, and an absent mnemonic reads
    // as none.
    auto ok = parse_legacy_secret(R"({"note":1,"private_key":"k"} )");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->private_key.view(), "k");
    EXPECT_FALSE(ok->mnemonic.has_value());
}

// The kdf member as text of its own, so that cases can swap it for its array form or cut it short.
const std::string legacy_kdf_text = R"({"algo":"argon2id","m_kib":8,"t":1,"p":1,"salt":"0x0102030405060708"})";
// A small, well-formed file whose nonce and ciphertext are no real seal; it is used only for
// reading, never for opening.
const std::string legacy_file_text = R"({"version":3,"address":"0xab","source":"seed","created":7,"kdf":)" + legacy_kdf_text +
                              R"(,"cipher":"xchacha20poly1305","nonce":"aa","ciphertext":"bb","backed_up":true})";

// Replaces only the first match. A missing needle is flagged, so a stale pattern cannot leave the
// text unchanged without notice.
std::string replaced_first(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(LegacyVault, Reading) {
    auto v = parse_legacy_vault(legacy_file_text);
    ASSERT_TRUE(v.has_value()) << debug_error(v.error());
    EXPECT_EQ(v->version, 3u);
    EXPECT_EQ(v->address, "0xab");
    EXPECT_EQ(v->source, "seed");
    EXPECT_EQ(v->created, 7u);
    EXPECT_EQ(v->kdf.algo, "argon2id");
    EXPECT_EQ(v->kdf.m_kib, 8u);
    EXPECT_EQ(v->kdf.salt, "0x0102030405060708");
    EXPECT_EQ(v->cipher, "xchacha20poly1305");
    EXPECT_EQ(v->nonce, "aa");
    EXPECT_EQ(v->ciphertext, "bb");
    EXPECT_TRUE(v->backed_up);

    // created and backed_up may be absent; they then read as 0 and false.
    auto defaults =
        parse_legacy_vault(replaced_first(replaced_first(legacy_file_text, R"("created":7,)", ""), R"(,"backed_up":true)", ""));
    ASSERT_TRUE(defaults.has_value()) << debug_error(defaults.error());
    EXPECT_EQ(defaults->created, 0u);
    EXPECT_FALSE(defaults->backed_up);

    // The kdf member may also be a five-element array in member order: algo, m_kib, t, p, salt.
    auto kdf_array = parse_legacy_vault(replaced_first(legacy_file_text, legacy_kdf_text, R"(["argon2id",8,1,1,"0x0102030405060708"])"));
    ASSERT_TRUE(kdf_array.has_value()) << debug_error(kdf_array.error());
    EXPECT_EQ(kdf_array->kdf.salt, "0x0102030405060708");

    // The whole vault may be an array in member order. Eight elements are accepted here with
    // backed_up false, while seven are refused in ReadingRefuses.
    auto array = parse_legacy_vault(R"([1,"a","b",2,)" + legacy_kdf_text + R"(,"c","n","x"])");
    ASSERT_TRUE(array.has_value()) << debug_error(array.error());
    EXPECT_EQ(array->ciphertext, "x");
    EXPECT_FALSE(array->backed_up);
}

TEST(LegacyVault, ReadingRefuses) {
    struct Case {
        std::string what;
        std::string text;
        std::string error;
    };
    const std::string no_nonce = replaced_first(legacy_file_text, R"("nonce":"aa",)", "");
    const std::string twice = replaced_first(legacy_file_text, R"("cipher":)", R"("source":"x","cipher":)");
    const std::string negative = replaced_first(legacy_file_text, R"("version":3)", R"("version":-3)");
    const std::string fraction = replaced_first(legacy_file_text, R"("created":7)", R"("created":7.5)");
    const std::string short_kdf = replaced_first(legacy_file_text, legacy_kdf_text, R"(["argon2id",8,1,1])");
    const std::string short_array = R"([1,"a","b",2,)" + legacy_kdf_text + R"(,"c","n"])";
    // The 1-based column of the needle's last character: find gives the 0-based start, and adding
    // the size lands on it. For example, "-3" found at index i gives column i + 2, which is the 3.
    auto at = [](const std::string& text, std::string_view needle) {
        return " at line 1 column " + std::to_string(text.find(needle) + needle.size());
    };
    // Missing members and short arrays point at the text's last character. For twice, the column
    // ends at the repeated key's closing quote; for two values, it is the first character after
    // the file.
    const std::vector<Case> cases = {
        {"no nonce", no_nonce, "missing field `nonce` at line 1 column " + std::to_string(no_nonce.size())},
        {"source twice", twice, "duplicate field `source`" + at(twice, R"(},"source")")},
        {"negative version", negative, "invalid value: integer `-3`, expected u32" + at(negative, "-3")},
        {"fractional created", fraction, "invalid type: floating point `7.5`, expected u64" + at(fraction, "7.5")},
        {"kdf of 4", short_kdf,
         "invalid length 4, expected struct KdfParamsLegacy with 5 elements" + at(short_kdf, "1,1]")},
        {"array of 7", short_array,
         "invalid length 7, expected struct LegacyVault with 9 elements at line 1 column " +
             std::to_string(short_array.size())},
        {"a number", "12", "invalid type: integer `12`, expected struct LegacyVault at line 1 column 2"},
        {"two values", legacy_file_text + "{}",
         "trailing characters at line 1 column " + std::to_string(legacy_file_text.size() + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto v = parse_legacy_vault(c.text);
        ASSERT_FALSE(v.has_value());
        // Every refusal has kind Json, whatever the reason for it.
        EXPECT_EQ(v.error().kind, ErrorKind::Json);
        EXPECT_EQ(format_error(v.error()), c.error);
    }
}

// From the cases: is_legacy_vault_json decides by member names alone, matched with case, and
// ignores their values. The text must be one object followed only by white space, and a sealed
// member, even an empty one, marks the current layout.
TEST(LegacyVault, LayoutTest) {
    struct Case {
        std::string text;
        bool legacy;
    };
    const std::vector<Case> cases = {
        {legacy_file_text, true},
        {legacy_file_text + " \n", true},
        // Only the names count.
        {R"({"ciphertext":1,"address":null})", true},
        {replaced_first(legacy_file_text, R"("version":3,)", R"("version":3,"sealed":"",)"), false},
        {replaced_first(legacy_file_text, R"("ciphertext")", R"("Ciphertext")"), false},
        {replaced_first(legacy_file_text, R"("address")", R"("addr")"), false},
        {"[" + legacy_file_text + "]", false},
        {"{}", false},
        {"[]", false},
        {"not json", false},
        {"", false},
        {legacy_file_text + "x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_legacy_vault_json(c.text), c.legacy);
    }
}

TEST(LegacyVault, With0xPrefix) {
    // Only a leading 0x or 0X counts. White space before it is not trimmed, so " 0xab" gains a
    // second prefix, while a bare "0x" stays as it is.
    const std::array<std::pair<std::string_view, std::string_view>, 7> cases = {{
        {"", "0x"},
        {"0", "0x0"},
        {"0x", "0x"},
        {"0X", "0X"},
        {"abcd", "0xabcd"},
        {"0XAB", "0XAB"},
        {" 0xab", "0x 0xab"},
    }};
    for (auto [in, out] : cases) EXPECT_EQ(with_0x_prefix(in), out) << in;
}

}  // namespace
}  // namespace orv
