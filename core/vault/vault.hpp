// The vault file: one wallet secret sealed under a password, and beside it, readable without the
// password, the wallet's address, kind, creation time and chain hint, bound to the seal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/secret.hpp"
#include "core/vault/vault_crypto.hpp"

namespace orv {

enum class WalletKind : std::uint8_t { Phrase, Key };

// "phrase" or "key".
std::string_view wallet_kind_name(WalletKind kind);

struct CipherParams {
    std::string algorithm;
    std::string nonce;  // hex text, decoded only when the vault is opened
};

// What anyone may read; bound to the seal as associated data.
struct Public {
    Address address;
    WalletKind kind = WalletKind::Phrase;
    std::uint64_t created_unix = 0;
    std::optional<std::uint64_t> chain_id_hint;
};

// The sealed content: a recovery phrase or a private key in hex.
struct Secret {
    WalletKind kind = WalletKind::Phrase;
    SecretString text;
};

struct VaultFile {
    std::uint32_t version = 1;
    KdfParams kdf;
    CipherParams cipher;
    std::string sealed;  // hex text of the ciphertext and its tag
    Public public_;      // "public" in the file
    bool backed_up = false;
};

inline constexpr std::uint32_t vault_version = 1;
inline constexpr std::size_t min_password_chars = 8;

// ---- the file's text ----

// The pretty layout: 22 lines, members in declared order, no line feed after the last "}".
std::string write_vault_file(const VaultFile& vault);

// One VaultFile from the file's text; a reading failure is a Json error with its position.
Result<VaultFile> parse_vault_file_bytes(std::string_view text);

json::JResult<VaultFile> read_vault_file(const json::Node& n);
json::JResult<KdfParams> read_kdf_params(const json::Node& n);
json::JResult<CipherParams> read_cipher_params(const json::Node& n);
json::JResult<Public> read_public(const json::Node& n);
// The name as a string, or the one-member object form {"key": null}.
json::JResult<WalletKind> read_wallet_kind(const json::Node& n);
// The plaintext of an opened seal; only JSON white space may follow it.
json::JResult<Secret> parse_secret(std::string_view plaintext);

// ---- sealing and opening ----

// The associated data of the seal: compact JSON of address (EIP-55), kind, created_unix and
// chain_id_hint, rebuilt from the values so that the file's spelling of them does not matter.
std::string encode_public_json(const Public& pub);

// Seals the secret under the password (at least 8 characters) with the given parameters; the new
// file is not backed up.
Result<VaultFile> seal_vault(const Secret& secret, std::string_view password, const Public& pub, KdfParams kdf);

// The secret of a vault, given its password.
Result<Secret> open_vault(const VaultFile& vault, std::string_view password);

}  // namespace orv
