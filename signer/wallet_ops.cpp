// Opening, unlocking, locking, checking, revealing and removing the wallet, and the migration of
// an older-layout vault on unlock.
#include "core/chain/hex.hpp"
#include "core/paths.hpp"
#include "core/vault/mnemonic.hpp"
#include "platform/file_read.hpp"
#include "signer/ops.hpp"
#include "signer/signer.hpp"
#include "signer/vault_io.hpp"

namespace orv::signer {

namespace fs = std::filesystem;

// A current vault is reported first, then a legacy one; with neither, address and kind stay null
// and backed_up false. A legacy address that fails to parse gives a null address instead of an
// error. A legacy source of "created" or "seed" counts as a phrase wallet, and any other source as
// a key wallet.
json::Value signer_status(const SignerState& state) {
    json::Value address = nullptr, kind = nullptr;
    bool backed_up = false;
    if (state.vault) {
        address = to_checksum(state.vault->public_.address);
        kind = std::string(wallet_kind_name(state.vault->public_.kind));
        backed_up = state.vault->backed_up;
    } else if (state.legacy) {
        if (auto a = parse_address(state.legacy->address)) address = to_checksum(*a);
        kind = (state.legacy->source == "created" || state.legacy->source == "seed") ? "phrase" : "key";
        backed_up = state.legacy->backed_up;
    }
    return json::Value{{"address", address},
                       {"backed_up", backed_up},
                       {"fresh_phrase_pending", state.fresh_phrase.has_value()},
                       {"has_vault", state.vault.has_value() || state.legacy.has_value()},
                       {"kind", kind},
                       {"legacy", state.legacy.has_value()},
                       {"unlocked", state.key.has_value()}};
}

// Only WalletKind::Key is read as hex; every other kind is read as a phrase, with 0 as the second
// argument of key_from_phrase.
Result<WalletKey> key_of_secret(const Secret& secret) {
    if (secret.kind == WalletKind::Key) return key_from_hex(secret.text.view());
    return key_from_phrase(secret.text.view(), 0);
}

// The stored text is parsed first, so a malformed phrase fails here instead of being split into
// words.
Result<json::Value> stored_phrase_words(std::string_view stored) {
    auto phrase = parse_phrase(stored);
    if (!phrase) return fail(std::move(phrase.error()));
    return phrase_words(phrase->view());
}

// Splits on single spaces with no trimming: "a b c" gives three words, a double space gives an
// empty word, and an empty text gives one empty word. For the last word, space is npos, so substr
// takes the rest of the text.
json::Value phrase_words(std::string_view phrase) {
    json::Value words = json::Value::array();
    for (std::size_t start = 0;;) {
        const std::size_t space = phrase.find(' ', start);
        words.push_back(std::string(phrase.substr(start, space - start)));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return words;
}

std::string private_key_hex(const WalletKey& key) { return hex_encode(key.secret()); }

// Returns a reference to a static null, so callers can test a member's type without checking that
// it is there; a request that is not an object behaves like one missing every member.
const json::Value& member_or_null(const json::Value& request, std::string_view name) {
    static const json::Value null_value = nullptr;
    if (!request.is_object()) return null_value;
    auto it = request.find(name);
    return it == request.end() ? null_value : *it;
}

// Only an unsigned JSON number counts; a negative or fractional number, a string, or a missing
// member gives none.
std::optional<std::uint64_t> whole_number(const json::Value& request, std::string_view name) {
    const json::Value& v = member_or_null(request, name);
    if (!v.is_number_unsigned()) return std::nullopt;
    return v.get<std::uint64_t>();
}

namespace {

// A secret copy of a phrase wallet's text, none for a key wallet.
std::optional<SecretString> phrase_copy(const Secret& secret) {
    if (secret.kind != WalletKind::Phrase) return std::nullopt;
    return secret.text;
}

// A vault is about a kilobyte; anything near this size is no vault.
constexpr std::size_t kMaxVaultBytes = std::size_t{1} << 20;

CoreError not_a_regular_file() { return CoreError::vault("the vault path does not name a regular file"); }
CoreError vault_too_large() {
    return CoreError::vault("the vault file is larger than " + std::to_string(kMaxVaultBytes) + " bytes");
}

// The whole vault file, read only from a regular file and only up to the bound: a device, a pipe
// or a huge file named as the vault must not hang the signer or exhaust its memory.
Result<std::string> read_vault_text(const fs::path& p) {
    auto text = platform::read_regular_file(p, kMaxVaultBytes);
    if (text) return std::move(*text);
    switch (text.error().kind) {
        case platform::FileReadError::Kind::not_regular: return fail(not_a_regular_file());
        case platform::FileReadError::Kind::too_large: return fail(vault_too_large());
        // Any other read failure is passed on with its own error.
        default: return fail(std::move(text.error().error));
    }
}

// A pending phrase belongs to the wallet that create made: it stays only while that same phrase
// wallet is loaded, so that confirming its words can never mark another wallet backed up.
bool same_wallet(const std::optional<VaultFile>& current, const std::optional<VaultFile>& next) {
    // A pending phrase is kept only when both vaults are present; a key wallet, a different
    // address, or no earlier vault drops it.
    return current && next && next->public_.kind == WalletKind::Phrase &&
           next->public_.address == current->public_.address;
}

// Whether the file's metadata can be had: no such file (or none that can be examined) means no vault.
bool can_examine(const fs::path& p) { return platform::path_exists(p); }

// Seals the old vault's secret anew in the current layout and puts it in the old one's place;
// the old file is kept beside it.
OpResult migrate(SignerState& state, std::string_view password) {
    // The key is derived and checked against the recorded address before anything is written, so a
    // wrong password or a mismatched key leaves the old file and the state untouched.
    if (!state.path) return fail(no_vault_path());
    auto opened = open_legacy_vault(*state.legacy, password);
    if (!opened) return fail(std::move(opened.error()));
    auto key = key_of_secret(opened->secret);
    if (!key) return fail(std::move(key.error()));
    auto old_address = parse_address(state.legacy->address);
    if (!old_address) return fail(std::move(old_address.error()));
    if (key->address() != *old_address)
        return fail(CoreError::vault("the key in the old vault does not match its address"));
    // The new public part keeps the old vault's address and its kind, with the current time.
    const Public pub{*old_address, opened->secret.kind, unix_now(), std::nullopt};
    auto vault = seal_vault(opened->secret, password, pub, new_vault_kdf_params());
    if (!vault) return fail(std::move(vault.error()));
    // The backed-up flag is carried over from the old vault.
    vault->backed_up = opened->backed_up;
    // The new file is complete on disk before the old one is moved aside.
    if (auto w = write_vault(*state.path, *vault, sibling_path(*state.path, "json.old")); !w) return fail(std::move(w.error()));
    // The state changes only after the write succeeds; if the write fails, the legacy vault stays
    // loaded and the wallet stays locked.
    state.legacy.reset();
    state.unlocked_phrase = phrase_copy(opened->secret);
    state.vault = std::move(*vault);
    state.key = std::move(*key);
    json::Value status = signer_status(state);
    status["migrated_from_legacy"] = true;
    return status;
}

}  // namespace

// The legacy slot is cleared before reading, so a read or parse failure leaves no legacy vault but
// keeps the earlier vault, path and key. A path with no file succeeds with has_vault false and the
// path remembered. Every successful open locks the wallet, even a reopen of the same file.
OpResult op_open(SignerState& state, const json::Value& request) {
    auto path_text = required_str_field(request, "path");
    if (!path_text) return fail(std::move(path_text.error()));
    const fs::path path = path_from_utf8(*path_text);
    state.legacy.reset();
    std::optional<VaultFile> vault;
    std::optional<LegacyVault> legacy;
    if (can_examine(path)) {
        auto text = read_vault_text(path);
        if (!text) return fail(std::move(text.error()));
        // The layout is decided from the text; anything not recognised as legacy must parse as the
        // current layout, or the open fails.
        if (is_legacy_vault_json(*text)) {
            auto read = parse_legacy_vault(*text);
            if (!read) return fail(std::move(read.error()));
            legacy = std::move(*read);
        } else {
            auto read = parse_vault_file_bytes(*text);
            if (!read) return fail(std::move(read.error()));
            vault = std::move(*read);
        }
    }
    // Runs before state.vault is replaced, so it compares the previously loaded wallet with the
    // one just read.
    if (!same_wallet(state.vault, vault)) state.fresh_phrase.reset();
    state.vault = std::move(vault);
    state.legacy = std::move(legacy);
    state.path = path;
    state.key.reset();
    state.unlocked_phrase.reset();
    return signer_status(state);
}

OpResult op_status(SignerState& state, const json::Value&) { return signer_status(state); }

// Locking also drops a pending fresh phrase, so its words can no longer be confirmed afterwards.
OpResult op_lock(SignerState& state, const json::Value&) {
    state.key.reset();
    state.unlocked_phrase.reset();
    state.fresh_phrase.reset();
    return signer_status(state);
}

// A current vault is opened and its key checked against the stored address. A legacy vault unlocks
// only through migrate, which also rewrites the file. With neither, the request fails with
// no_wallet.
OpResult op_unlock(SignerState& state, const json::Value& request) {
    auto password = required_str_field(request, "password");
    if (!password) return fail(std::move(password.error()));
    if (state.vault) {
        auto secret = open_vault(*state.vault, *password);
        if (!secret) return fail(std::move(secret.error()));
        auto key = key_of_secret(*secret);
        if (!key) return fail(std::move(key.error()));
        if (key->address() != state.vault->public_.address)
            return fail(CoreError::vault("the key in the vault does not match its address"));
        state.unlocked_phrase = phrase_copy(*secret);
        state.key = std::move(*key);
        return signer_status(state);
    }
    if (state.legacy) return migrate(state, *password);
    return fail(no_wallet());
}

// Only checks the password and changes no state; a loaded legacy vault counts as no wallet here.
OpResult op_verify_password(SignerState& state, const json::Value& request) {
    if (!state.vault) return fail(no_wallet());
    auto password = required_str_field(request, "password");
    if (!password) return fail(std::move(password.error()));
    auto secret = open_vault(*state.vault, *password);
    if (!secret) return fail(std::move(secret.error()));
    return json::Value{{"ok", true}};
}

// Works from the sealed vault and the password, whether or not the wallet is unlocked. The key is
// always returned, and the words only for a phrase wallet (null otherwise).
OpResult op_reveal(SignerState& state, const json::Value& request) {
    if (!state.vault) return fail(no_wallet());
    auto password = required_str_field(request, "password");
    if (!password) return fail(std::move(password.error()));
    auto secret = open_vault(*state.vault, *password);
    if (!secret) return fail(std::move(secret.error()));
    auto key = key_of_secret(*secret);
    if (!key) return fail(std::move(key.error()));
    json::Value words = nullptr;
    if (secret->kind == WalletKind::Phrase) {
        auto read = stored_phrase_words(secret->text.view());
        if (!read) return fail(std::move(read.error()));
        words = std::move(*read);
    }
    return json::Value{{"key", private_key_hex(*key)}, {"words", std::move(words)}};
}

OpResult op_reveal_unlocked(SignerState& state, const json::Value& request) {
    const json::Value& confirmed = member_or_null(request, "host_confirmed");
    // host_confirmed must be the boolean true; a string or the number 1 is refused.
    if (!confirmed.is_boolean() || !confirmed.get<bool>())
        return fail(CoreError::refused("reveal_unlocked needs a host-confirmed request"));
    if (!state.key) return fail(locked());
    if (!state.vault) return fail(no_wallet());
    json::Value words = nullptr;
    // Words come from the phrase kept at unlock, and are null when the wallet is a key wallet or
    // no phrase is held.
    if (state.vault->public_.kind == WalletKind::Phrase && state.unlocked_phrase) {
        auto read = stored_phrase_words(state.unlocked_phrase->view());
        if (!read) return fail(std::move(read.error()));
        words = std::move(*read);
    }
    return json::Value{{"address", to_checksum(state.key->address())},
                       {"key", private_key_hex(*state.key)},
                       {"words", std::move(words)}};
}

// The password is checked first. The file is deleted only if it can be examined, so a file that
// has already gone still clears the state. The path is kept, so the status afterwards shows
// has_vault false.
OpResult op_remove(SignerState& state, const json::Value& request) {
    if (!state.vault) return fail(no_wallet());
    auto password = required_str_field(request, "password");
    if (!password) return fail(std::move(password.error()));
    auto secret = open_vault(*state.vault, *password);
    if (!secret) return fail(std::move(secret.error()));
    if (state.path && can_examine(*state.path)) {
        std::error_code ec;
        fs::remove(*state.path, ec);
        if (ec) return fail(CoreError::os_error(ec.value()));
    }
    state.vault.reset();
    state.key.reset();
    state.unlocked_phrase.reset();
    state.fresh_phrase.reset();
    return signer_status(state);
}

}  // namespace orv::signer
