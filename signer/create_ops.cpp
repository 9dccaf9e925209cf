// Making a wallet (new phrase, imported phrase, imported key) and recording its backup.
#include "core/vault/mnemonic.hpp"
#include "core/text.hpp"
#include "core/chain/u256.hpp"
#include "signer/ops.hpp"
#include "signer/signer.hpp"
#include "signer/vault_io.hpp"

namespace orv::signer {

namespace {

// Seals the secret under the password, writes the vault and takes the new wallet into the state,
// unlocked. A vault file already at the path is kept beside it, never deleted: it may hold the
// only copy of another secret. The state is unchanged on failure.
OpResult create_vault(SignerState& state, Secret secret, std::string_view password,
                      std::optional<std::uint64_t> chain_id) {
    if (!state.path) return fail(no_vault_path());
    auto key = key_of_secret(secret);
    if (!key) return fail(std::move(key.error()));
    const Public pub{key->address(), secret.kind, unix_now(), chain_id};
    auto vault = seal_vault(secret, password, pub, new_vault_kdf_params());
    if (!vault) return fail(std::move(vault.error()));
    if (auto w = write_vault(*state.path, *vault, replaced_vault_path(*state.path)); !w) return fail(std::move(w.error()));
    if (secret.kind == WalletKind::Phrase) state.unlocked_phrase = secret.text;
    else state.unlocked_phrase.reset();
    // A phrase still waiting for confirmation belongs to the wallet just replaced.
    state.fresh_phrase.reset();
    state.vault = std::move(*vault);
    state.key = std::move(*key);
    return json::Value{{"address", to_checksum(state.key->address())}};
}

// Sets backed_up in memory, then rewrites the file; a failed write leaves the flag set in memory.
Status record_backed_up(SignerState& state) {
    if (!state.vault || !state.path) return {};
    state.vault->backed_up = true;
    return write_vault(*state.path, *state.vault);
}

// Imported wallets count as backed up at once.
OpResult finish_import(SignerState& state, OpResult made) {
    if (!made) return made;
    if (auto w = record_backed_up(state); !w) return fail(std::move(w.error()));
    return made;
}

}  // namespace

OpResult op_create(SignerState& state, const json::Value& request) {
    auto password = required_str_field(request, "password");
    if (!password) return fail(std::move(password.error()));
    const auto chain_id = whole_number(request, "chain_id");
    SecretString phrase = generate_phrase();
    auto made = create_vault(state, Secret{WalletKind::Phrase, phrase}, *password, chain_id);
    if (!made) return made;
    (*made)["words"] = phrase_words(phrase.view());
    state.fresh_phrase = std::move(phrase);
    return made;
}

OpResult op_import_phrase(SignerState& state, const json::Value& request) {
    auto text = required_str_field(request, "phrase");
    if (!text) return fail(std::move(text.error()));
    auto phrase = parse_phrase(*text);
    if (!phrase) return fail(std::move(phrase.error()));
    auto password = required_str_field(request, "password");
    if (!password) return fail(std::move(password.error()));
    const auto chain_id = whole_number(request, "chain_id");
    return finish_import(state, create_vault(state, Secret{WalletKind::Phrase, std::move(*phrase)}, *password, chain_id));
}

OpResult op_import_key(SignerState& state, const json::Value& request) {
    auto text = required_str_field(request, "key");
    if (!text) return fail(std::move(text.error()));
    SecretString key_text(trim(*text));
    auto password = required_str_field(request, "password");
    if (!password) return fail(std::move(password.error()));
    const auto chain_id = whole_number(request, "chain_id");
    return finish_import(state, create_vault(state, Secret{WalletKind::Key, std::move(key_text)}, *password, chain_id));
}

OpResult op_confirm_words(SignerState& state, const json::Value& request) {
    if (!state.fresh_phrase) return fail(no_pending_words());
    const json::Value& checks = member_or_null(request, "checks");
    if (!checks.is_array()) return fail(CoreError::input("no checks"));
    if (checks.size() < 3) return fail(CoreError::input("three words are checked"));
    std::vector<std::string_view> words;  // views into the pending phrase, which stays secret
    for (std::string_view rest = state.fresh_phrase->view();;) {
        const std::size_t space = rest.find(' ');
        words.push_back(rest.substr(0, space));
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    for (const json::Value& check : checks) {
        if (!check.is_object() || check.empty()) return fail(bad_check());
        const auto index = whole_number(check, "index");
        if (!index) return fail(bad_check());
        auto word = required_str_field(check, "word");
        if (!word) return fail(std::move(word.error()));
        SecretString typed;
        append_word_lower(typed, trim(*word));
        if (*index >= words.size() || words[*index] != typed.view()) {
            // The position counted from 1, computed wide: the largest index has no successor in 64 bits.
            U256 position = checked_add(from_u64(*index), from_u64(1)).value();
            return fail(CoreError::refused("word " + to_decimal(position) + " is not right"));
        }
    }
    state.fresh_phrase.reset();
    if (auto w = record_backed_up(state); !w) return fail(std::move(w.error()));
    return signer_status(state);
}

OpResult op_set_backed_up(SignerState& state, const json::Value&) {
    if (auto w = record_backed_up(state); !w) return fail(std::move(w.error()));
    return signer_status(state);
}

}  // namespace orv::signer
