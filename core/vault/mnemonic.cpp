#include "core/vault/mnemonic.hpp"

#include <secp256k1.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "core/crypto/random.hpp"
#include "core/crypto/sha2.hpp"
#include "core/crypto/secp.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

// The texts of this module's errors. BIP-32's own texts are shown inside the derivation's.
constexpr std::string_view word_count_text = " words: a phrase has 12, 15, 18, 21 or 24";
constexpr std::string_view invalid_phrase_text =
    "the words are not a valid phrase: one is misspelt or the order is wrong";
constexpr std::string_view derivation_path_text = "derivation path: ";
constexpr std::string_view derivation_text = "derivation: ";
constexpr std::string_view derived_key_text = "derived key: ";
constexpr std::string_view invalid_child_number = "invalid child number";
constexpr std::string_view cryptographic_error = "cryptographic error";
constexpr std::string_view signature_error = "signature error";

CoreError key_error(std::string_view templ, std::string_view inner) {
    return CoreError::key(std::string(templ) + std::string(inner));
}

constexpr std::uint32_t hardened = 0x80000000u;
constexpr std::size_t bits_per_word = 11;
// A node of the key tree: the private key, then the chain code.
constexpr std::size_t key_size = 32;
constexpr std::size_t node_size = 64;

bool valid_word_count(std::size_t n) { return n >= 12 && n <= 24 && n % 3 == 0; }

// The first byte of SHA-256 of the entropy, whose leading bits are the phrase's checksum.
std::uint8_t checksum_byte(std::span<const std::uint8_t> entropy) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), entropy.data(), entropy.size());
    std::uint8_t first = digest[0];
    wipe(digest.data(), digest.size());
    return first;
}

std::uint32_t read_bits(const SecretBytes& bits, std::size_t pos, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t k = pos; k < pos + count; ++k) value = (value << 1) | ((bits[k / 8] >> (7 - k % 8)) & 1u);
    return value;
}

void write_bits(SecretBytes& bits, std::size_t pos, std::uint32_t value, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        if ((value >> (count - 1 - k)) & 1u) bits[(pos + k) / 8] |= static_cast<std::uint8_t>(0x80u >> ((pos + k) % 8));
    }
}

// Every word is on the list and the checksum bits match the entropy's.
bool is_valid_mnemonic(std::string_view phrase, std::size_t count) {
    SecretBytes bits((count * bits_per_word + 7) / 8, 0);
    std::size_t i = 0;
    for (std::size_t start = 0; start <= phrase.size(); ++i) {
        std::size_t end = std::min(phrase.find(' ', start), phrase.size());
        std::string_view word = phrase.substr(start, end - start);
        auto it = std::lower_bound(english_words.begin(), english_words.end(), word);
        if (it == english_words.end() || *it != word) return false;
        write_bits(bits, i * bits_per_word, static_cast<std::uint32_t>(it - english_words.begin()), bits_per_word);
        start = end + 1;
    }
    std::size_t entropy_size = count * 4 / 3;
    std::size_t checksum_bits = entropy_size / 4;
    auto shift = static_cast<unsigned>(8 - checksum_bits);
    return (checksum_byte({bits.data(), entropy_size}) >> shift) == (bits[entropy_size] >> shift);
}

SecretBytes node_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    SecretBytes out(node_size);
    hmac_sha512(key, data, std::span<std::uint8_t, node_size>(out.data(), node_size));
    return out;
}

bool valid_scalar(const std::uint8_t* key) { return secp256k1_ec_seckey_verify(secp_context(), key) == 1; }

Result<SecretBytes> master_node(const SecretBytes& seed) {
    constexpr std::string_view bitcoin_seed = "Bitcoin seed";
    SecretBytes node = node_hmac(as_bytes(bitcoin_seed), seed);
    if (!valid_scalar(node.data())) return fail(key_error(derivation_text, cryptographic_error));
    return node;
}

Result<SecretBytes> child_node(const SecretBytes& parent, std::uint32_t step) {
    const std::uint8_t* parent_key = parent.data();
    SecretBytes data;
    data.reserve(37);
    if (step & hardened) {
        data.push_back(0);
        data.insert(data.end(), parent_key, parent_key + key_size);
    } else {
        secp256k1_pubkey point;
        std::array<std::uint8_t, 33> compressed{};
        std::size_t len = compressed.size();
        if (!secp256k1_ec_pubkey_create(secp_context(), &point, parent_key) ||
            !secp256k1_ec_pubkey_serialize(secp_context(), compressed.data(), &len, &point, SECP256K1_EC_COMPRESSED))
            return fail(key_error(derivation_text, cryptographic_error));
        data.insert(data.end(), compressed.begin(), compressed.end());
    }
    for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(step >> shift));

    SecretBytes child = node_hmac({parent.data() + key_size, node_size - key_size}, data);
    // The child key is the first half plus the parent key modulo n; a half of 0 or n and more,
    // or a sum of 0, has no key.
    if (!valid_scalar(child.data()) || !secp256k1_ec_seckey_tweak_add(secp_context(), child.data(), parent_key))
        return fail(key_error(derivation_text, cryptographic_error));
    return child;
}

}  // namespace

// Unicode lower case as far as it can matter here: only A to Z and the Kelvin sign lower-case
// into the list's letters; a word with any other non-ASCII character stays outside the list
// whatever its lower case is, so it is kept as it is.
void append_word_lower(SecretString& out, std::string_view word) {
    constexpr std::string_view kelvin_sign = "\xE2\x84\xAA";
    for (std::size_t i = 0; i < word.size();) {
        if (word.substr(i, kelvin_sign.size()) == kelvin_sign) {
            out.push_back('k');
            i += kelvin_sign.size();
            continue;
        }
        char c = word[i++];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
}


SecretString phrase_from_entropy(std::span<const std::uint8_t> entropy) {
    // The entropy and then its checksum, read as one string of bits, 11 to a word.
    SecretBytes bits;
    bits.reserve(entropy.size() + 1);
    bits.assign(entropy.begin(), entropy.end());
    bits.push_back(checksum_byte(entropy));
    std::size_t words = (entropy.size() * 8 + entropy.size() / 4) / bits_per_word;
    SecretString phrase;
    for (std::size_t i = 0; i < words; ++i) {
        if (i > 0) phrase.push_back(' ');
        phrase.append(english_words[read_bits(bits, i * bits_per_word, bits_per_word)]);
    }
    return phrase;
}

SecretString generate_phrase() {
    SecretBytes entropy(32);
    random_bytes(entropy);
    return phrase_from_entropy(entropy);
}

Result<SecretString> parse_phrase(std::string_view text) {
    std::vector<std::string_view> words = split_white_space(text);
    SecretString phrase;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) phrase.push_back(' ');
        append_word_lower(phrase, words[i]);
    }
    if (!valid_word_count(words.size()))
        return fail(CoreError::input(std::to_string(words.size()) + std::string(word_count_text)));
    if (!is_valid_mnemonic(phrase.view(), words.size())) return fail(CoreError::input(std::string(invalid_phrase_text)));
    return phrase;
}

Result<SecretBytes> phrase_seed(std::string_view phrase, std::string_view passphrase) {
    constexpr std::uint32_t rounds = 2048;
    SecretString salt("mnemonic");
    salt.append(passphrase);
    SecretBytes seed(node_size);
    pbkdf2_hmac_sha512(as_bytes(phrase), as_bytes(salt.view()), rounds, seed);
    return seed;
}

std::string derivation_path(std::uint32_t index) { return "m/44'/60'/0'/0/" + std::to_string(index); }

Result<SecretBytes> derive_phrase_key(std::string_view text, std::uint32_t index) {
    auto phrase = parse_phrase(text);
    if (!phrase) return fail(phrase.error());
    auto seed = phrase_seed(phrase->view(), "");
    if (!seed) return fail(seed.error());
    // The last step of the path is a plain one, so its number stays below 2^31.
    if (index >= hardened) return fail(key_error(derivation_path_text, invalid_child_number));

    auto node = master_node(*seed);
    const std::array<std::uint32_t, 5> path = {44 | hardened, 60 | hardened, 0 | hardened, 0, index};
    for (std::uint32_t step : path) {
        if (!node) return fail(node.error());
        node = child_node(*node, step);
    }
    if (!node) return fail(node.error());

    SecretBytes key(node->begin(), node->begin() + key_size);
    if (!valid_scalar(key.data())) return fail(key_error(derived_key_text, signature_error));
    return key;
}

Result<WalletKey> key_from_phrase(std::string_view text, std::uint32_t index) {
    auto secret = derive_phrase_key(text, index);
    if (!secret) return fail(std::move(secret.error()));
    return key_from_bytes(std::span<const std::uint8_t, key_size>(secret->data(), key_size));
}

}  // namespace orv
