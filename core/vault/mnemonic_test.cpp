/*
 * Tests recovery phrases against reference vectors read from a JSON file. The vectors cover the
 * word list's digest, entropy to phrase, phrase to seed under two passphrases, and account keys
 * along the BIP-44 path. Further tables check that parse_phrase normalises case and white space,
 * Unicode spaces included, or refuses with exact Input texts. They also check that
 * derive_phrase_key reads the phrase first and then refuses hardened indexes, and that generated
 * phrases have 24 listed words and are all distinct.
 */
#include "core/vault/mnemonic.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <set>

#include "core/chain/address.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

// core/testdata/bip39.json: BIP-39 reference entropies with their phrases and seeds, the digest
// of the English list and BIP-44 Ethereum accounts, as computed by the implementations that its
// "source" names.
json::Value vectors() {
    // A missing or unreadable file fails the test here, and an empty object is returned instead of
    // stopping the test.
    auto v = json::parse(testing::read_file(testing::source_path("core/testdata/bip39.json")));
    EXPECT_TRUE(v.has_value());
    return v.value_or(json::Value::object());
}

// Drops one 0x prefix and decodes into half as many bytes as there are digits. The check expects
// sodium_hex2bin to return 0, which it does when decoding succeeds.
std::vector<std::uint8_t> from_hex(std::string_view s) {
    if (s.starts_with("0x")) s.remove_prefix(2);
    std::vector<std::uint8_t> out(s.size() / 2);
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), s.data(), s.size(), nullptr, nullptr, nullptr), 0);
    return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex writes a terminating zero, so the buffer has one byte more than the digits,
    // and that byte is removed afterwards.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

// Splits on single spaces only, as a normalised phrase has them. Two spaces in a row would give an
// empty word.
std::vector<std::string_view> words_of(std::string_view phrase) {
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start <= phrase.size();) {
        std::size_t end = std::min(phrase.find(' ', start), phrase.size());
        words.push_back(phrase.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

TEST(WordList, IsThePublishedList) {
    std::string joined;
    for (std::string_view w : english_words) {
        joined.append(w);
        joined.push_back('\n');
    }
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
    // Every word is followed by a newline, the last one included, and the whole list is hashed
    // once to compare with the reference digest.
    EXPECT_EQ(to_hex(digest), vectors()["english_wordlist_sha256"].get<std::string>());
    // Words are looked up by bisection.
    EXPECT_TRUE(std::is_sorted(english_words.begin(), english_words.end()));
}

TEST(Phrase, ReferenceVectors) {
    const json::Value v = vectors();
    for (const auto& c : v["cases"]) {
        const std::string mnemonic = c["mnemonic"].get<std::string>();
        SCOPED_TRACE(mnemonic);
        // Entropy must give the reference phrase, and parsing that phrase must return it
        // unchanged, since a reference phrase is already in normal form.
        EXPECT_EQ(phrase_from_entropy(from_hex(c["entropy"].get<std::string>())).view(), mnemonic);
        auto parsed = parse_phrase(mnemonic);
        ASSERT_TRUE(parsed.has_value()) << debug_error(parsed.error());
        EXPECT_EQ(parsed->view(), mnemonic);
        // Each case lists one seed with the passphrase TREZOR and one with none, so both are
        // checked.
        for (auto [passphrase, member] : {std::pair{"TREZOR", "seed_trezor"}, std::pair{"", "seed_empty"}}) {
            auto seed = phrase_seed(mnemonic, passphrase);
            ASSERT_TRUE(seed.has_value());
            EXPECT_EQ(to_hex(*seed), c[member].get<std::string>()) << member;
        }
    }
}

TEST(Phrase, AccountKeys) {
    const json::Value v = vectors();
    for (const auto& a : v["accounts"]) {
        const std::string path = a["path"].get<std::string>();
        SCOPED_TRACE(path);
        // The index is the path's last step, read after the final slash; derivation_path must then
        // rebuild the same path.
        auto index = static_cast<std::uint32_t>(std::stoul(path.substr(path.rfind('/') + 1)));
        EXPECT_EQ(derivation_path(index), path);
        auto key = derive_phrase_key(a["mnemonic"].get<std::string>(), index);
        ASSERT_TRUE(key.has_value()) << debug_error(key.error());
        // The reference key carries 0x and to_hex gives none, so two characters are cut before
        // comparing.
        EXPECT_EQ(to_hex(*key), a["private_key"].get<std::string>().substr(2));

        auto wallet = key_from_phrase(a["mnemonic"].get<std::string>(), index);
        ASSERT_TRUE(wallet.has_value()) << debug_error(wallet.error());
        // The wallet key must hold the same bytes as the plain derivation, and its address must
        // match in checksummed form.
        EXPECT_EQ(to_hex(wallet->secret()), to_hex(*key));
        EXPECT_EQ(to_checksum(wallet->address()), a["address"].get<std::string>());
    }
}

// A fixed phrase with its known key and checksummed address at index 0: the same phrase and key
// that the legacy vault tests seal.
TEST(Phrase, DevelopmentPhraseKey) {
    const std::string phrase = "test test test test test test test test test test test junk";
    auto key = derive_phrase_key(phrase, 0);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(to_hex(*key), "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80");
    auto wallet = key_from_phrase(phrase, 0);
    ASSERT_TRUE(wallet.has_value());
    EXPECT_EQ(to_checksum(wallet->address()), "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
}

std::string count_error(std::size_t n) { return std::to_string(n) + " words: a phrase has 12, 15, 18, 21 or 24"; }
constexpr std::string_view invalid_text = "the words are not a valid phrase: one is misspelt or the order is wrong";

std::string repeat(std::string_view word, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.append(i ? " " : "").append(word);
    return s;
}

TEST(Phrase, ParseNormalisesOrRefuses) {
    const std::string abandon = repeat("abandon", 11) + " about";
    const std::string scheme = "scheme spot photo card baby mountain device kick cradle pact join borrow";
    struct Case {
        std::string text;
        std::string normalised;  // empty when refused
        std::string error;
    };
    // Eleven abandons followed by about pass the checksum, while twelve abandons do not. Counts of
    // 0, 11, 13 and 25 words fail before any word is looked up. An accented word, or one with a
    // combining mark, is not on the list.
    const std::vector<Case> cases = {
        {abandon, abandon, ""},
        {"  ABANDON Abandon\tabandon  abandon\nabandon\r\nabandon abandon abandon abandon abandon abandon About \t",
         abandon, ""},
        // Unicode spaces separate words too: no-break space, ideographic space, line separator.
        {repeat("abandon", 3) + "\u00a0" + repeat("abandon", 3) + "\u3000" + repeat("abandon", 5) + "\u2028about",
         abandon, ""},
        // The Kelvin sign lower-cases to k.
        {"scheme spot photo card baby mountain device \u212aICK cradle pact join borrow", scheme, ""},
        {"", "", count_error(0)},
        {" \t\n\u3000", "", count_error(0)},
        {repeat("abandon", 11), "", count_error(11)},
        {repeat("abandon", 12) + " about", "", count_error(13)},
        {repeat("abandon", 24) + " art", "", count_error(25)},
        {repeat("abandon", 10) + " abandn about", "", std::string(invalid_text)},
        {repeat("abandon", 10) + " \u00e0bandon about", "", std::string(invalid_text)},
        {repeat("abandon", 10) + " ABANDON\u0301 about", "", std::string(invalid_text)},
        // Two words swapped: every word is on the list, the checksum no longer holds.
        {"scheme spot photo card baby mountain device kick cradle pact borrow join", "", std::string(invalid_text)},
        {"legal winner thank year wave sausage worth useful legal winner yellow thank", "", std::string(invalid_text)},
        {repeat("abandon", 12), "", std::string(invalid_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_phrase(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r.has_value()) << debug_error(r.error());
            EXPECT_EQ(r->view(), c.normalised);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, ErrorKind::Input);
            // The text is compared as it is, with no prefix added, because these Input errors
            // carry the module's own text.
            EXPECT_EQ(r.error().text, c.error);
        }
    }
}

// Case and spacing are normalised before the seed is made, so each spelling must give the very
// same key bytes.
TEST(Phrase, SpellingsOfOnePhraseDeriveOneKey) {
    const std::string phrase = "test test test test test test test test test test test junk";
    auto expected = derive_phrase_key(phrase, 0);
    ASSERT_TRUE(expected.has_value());
    for (std::string text : {"TEST test Test test test test test test test test test JUNK",
                             "\t test  test\ttest test test test test test test test test junk \n"}) {
        auto key = derive_phrase_key(text, 0);
        ASSERT_TRUE(key.has_value()) << text;
        EXPECT_EQ(*key, *expected) << text;
    }
}

TEST(Phrase, DeriveRefuses) {
    const std::string phrase = "test test test test test test test test test test test junk";
    struct Case {
        std::string text;
        std::uint32_t index;
        ErrorKind kind;
        std::string error;
    };
    // 0x80000000 is the first hardened number and is refused as the last step. 0x7FFFFFFF, the
    // largest plain number, is accepted below.
    const std::vector<Case> cases = {
        {phrase, 0x80000000u, ErrorKind::Key, "derivation path: invalid child number"},
        {phrase, 0xFFFFFFFFu, ErrorKind::Key, "derivation path: invalid child number"},
        // The phrase is read before the index.
        {"test test", 0x80000000u, ErrorKind::Input, count_error(2)},
        {repeat("test", 12), 0, ErrorKind::Input, std::string(invalid_text)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = derive_phrase_key(c.text, c.index);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text, c.error);
        // The wallet key passes the derivation's error on unchanged.
        auto k = key_from_phrase(c.text, c.index);
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().kind, c.kind);
        EXPECT_EQ(k.error().text, c.error);
    }
    auto last_plain = derive_phrase_key(phrase, 0x7FFFFFFFu);
    EXPECT_TRUE(last_plain.has_value());
}

TEST(Phrase, DerivationPathText) {
    EXPECT_EQ(derivation_path(0), "m/44'/60'/0'/0/0");
    // The index is printed as an unsigned number in full, with no hardened mark, even where
    // derivation would refuse it.
    EXPECT_EQ(derivation_path(4294967295u), "m/44'/60'/0'/0/4294967295");
}

// Eight phrases from fresh randomness: each has 24 listed words, is already in parse_phrase's
// normal form, and no two are equal.
TEST(Phrase, GeneratedPhrasesAreFreshValidAndNormalised) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        SecretString phrase = generate_phrase();
        auto words = words_of(phrase.view());
        ASSERT_EQ(words.size(), 24u);
        for (std::string_view w : words)
            EXPECT_TRUE(std::binary_search(english_words.begin(), english_words.end(), w)) << w;
        auto parsed = parse_phrase(phrase.view());
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->view(), phrase.view());
        seen.insert(std::string(phrase.view()));
    }
    EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace orv
