// The signer's operations and the steps they share. Each operation takes the state and the whole
// parsed request and answers a JSON value or an error.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/keys.hpp"
#include "core/vault/vault.hpp"
#include "signer/state.hpp"

namespace orv::signer {

using OpResult = Result<json::Value>;

// Wallet operations.
OpResult op_open(SignerState& state, const json::Value& request);
OpResult op_status(SignerState& state, const json::Value& request);
OpResult op_lock(SignerState& state, const json::Value& request);
OpResult op_unlock(SignerState& state, const json::Value& request);
OpResult op_verify_password(SignerState& state, const json::Value& request);
OpResult op_reveal(SignerState& state, const json::Value& request);
OpResult op_reveal_unlocked(SignerState& state, const json::Value& request);
OpResult op_remove(SignerState& state, const json::Value& request);

// Making a wallet and recording its backup.
OpResult op_create(SignerState& state, const json::Value& request);
OpResult op_import_phrase(SignerState& state, const json::Value& request);
OpResult op_import_key(SignerState& state, const json::Value& request);
OpResult op_confirm_words(SignerState& state, const json::Value& request);
OpResult op_set_backed_up(SignerState& state, const json::Value& request);

// Signing.
OpResult op_sign_tx(SignerState& state, const json::Value& request);
OpResult op_sign_envelope(SignerState& state, const json::Value& request);
OpResult op_verify_envelope(SignerState& state, const json::Value& request);
OpResult op_sign_message(SignerState& state, const json::Value& request);
OpResult op_sign_typed(SignerState& state, const json::Value& request);
OpResult op_recover(SignerState& state, const json::Value& request);

// ---- shared steps ----

json::Value signer_status(const SignerState& state);
// The key a sealed secret stands for: a raw key, or the phrase's account at index 0.
Result<WalletKey> key_of_secret(const Secret& secret);
// The phrase split at single spaces, as a JSON array of strings.
json::Value phrase_words(std::string_view phrase);
// The words of a stored phrase read the way key derivation reads it (white space of any kind and
// length between words, any letter case), so that an older vault's phrase shows its real words.
// The stored text itself is left as it is.
Result<json::Value> stored_phrase_words(std::string_view stored);
// "0x" and 64 lower-case hex digits of the secret scalar.
std::string private_key_hex(const WalletKey& key);
// The request member, or null when absent (record members are read from it).
const json::Value& member_or_null(const json::Value& request, std::string_view name);
// A whole number from 0 to 2^64 - 1 written without sign, fraction or exponent; anything else is none.
std::optional<std::uint64_t> whole_number(const json::Value& request, std::string_view name);

}  // namespace orv::signer
