// The signer's whole in-memory state, owned by the request loop for the whole run. Dropping or
// replacing a member wipes its secrets: the key's scalar and the phrase texts.
#pragma once

#include <filesystem>
#include <optional>

#include "core/chain/keys.hpp"
#include "core/vault/legacy_vault.hpp"
#include "core/secret.hpp"
#include "core/vault/vault.hpp"

namespace orv::signer {

struct SignerState {
    std::optional<WalletKey> key;               // present: unlocked
    std::optional<VaultFile> vault;             // the current-layout vault, as read or last written
    std::optional<std::filesystem::path> path;  // from the last successful open
    std::optional<LegacyVault> legacy;          // an older-layout vault not yet migrated
    std::optional<SecretString> unlocked_phrase;  // phrase wallets only, while unlocked
    std::optional<SecretString> fresh_phrase;     // made by create, waiting for confirm_words;
                                                  // dropped when another wallet is loaded or made
};

}  // namespace orv::signer
