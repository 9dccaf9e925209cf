// Recovery phrases: BIP-39 English words, their seed, and the account key that BIP-32 derives
// from the seed along m/44'/60'/0'/0/index.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/chain/keys.hpp"
#include "core/secret.hpp"

namespace orv {

// The 2048 English words in their standard order, which is also their byte order.
extern const std::array<std::string_view, 2048> english_words;

// A new 24-word phrase made from 32 fresh random bytes, normalised.
SecretString generate_phrase();

// Appends a typed word in lower case as far as it can match a listed word.
void append_word_lower(SecretString& out, std::string_view word);

// The phrase of some entropy: 16, 20, 24, 28 or 32 bytes give 12 to 24 words.
SecretString phrase_from_entropy(std::span<const std::uint8_t> entropy);

// Words in lower case joined by single spaces, once the count and the checksum hold.
Result<SecretString> parse_phrase(std::string_view text);

// The 64-byte seed of a normalised phrase; the passphrase is used as the bytes given.
Result<SecretBytes> phrase_seed(std::string_view phrase, std::string_view passphrase);

// "m/44'/60'/0'/0/" and the index in decimal.
std::string derivation_path(std::uint32_t index);

// The 32-byte private key of a phrase at the path of the index.
Result<SecretBytes> derive_phrase_key(std::string_view text, std::uint32_t index);

// The unlocked key of a phrase at the path of the index, with its public point and address.
Result<WalletKey> key_from_phrase(std::string_view text, std::uint32_t index);

}  // namespace orv
