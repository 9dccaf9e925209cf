// The older vault layout, read only: telling it from the current one, reading it, and opening it
// into the current Secret so that it can be sealed again in the current layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/vault/vault.hpp"

namespace orv {

// Note the member "algo" where the current layout has "algorithm".
struct KdfParamsLegacy {
    std::string algo;
    std::uint32_t m_kib = 0;
    std::uint32_t t = 0;
    std::uint32_t p = 0;
    std::string salt;
};

struct LegacyVault {
    std::uint32_t version = 0;  // read, never checked
    std::string address;        // checked against the key by whoever unlocks
    std::string source;         // "created" or "seed": a phrase wallet; anything else: a key
    std::uint64_t created = 0;
    KdfParamsLegacy kdf;
    std::string cipher;
    std::string nonce;       // hex, "0x" optional
    std::string ciphertext;  // hex, "0x" optional
    bool backed_up = false;
};

// The decrypted content of an older vault.
struct LegacySecret {
    SecretString private_key;
    std::optional<SecretString> mnemonic;
};

// What an older vault opens into.
struct LegacyOpened {
    Secret secret;
    bool backed_up = false;
};

// True for one JSON object that has "ciphertext" and "address" members and no "sealed" member.
bool is_legacy_vault_json(std::string_view text);

// The older layout from the file's text; a reading failure is a Json error with its position.
Result<LegacyVault> parse_legacy_vault(std::string_view text);

json::JResult<LegacyVault> read_legacy_vault(const json::Node& n);
json::JResult<KdfParamsLegacy> read_kdf_params_legacy(const json::Node& n);
json::JResult<LegacySecret> parse_legacy_secret(std::string_view plaintext);

// The secret of an older vault, given its password; the seal binds no associated data.
Result<LegacyOpened> open_legacy_vault(const LegacyVault& vault, std::string_view password);

// The text unchanged when it starts with "0x" or "0X", else "0x" and the text.
std::string with_0x_prefix(std::string_view text);

}  // namespace orv
