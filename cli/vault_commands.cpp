// create, import, address, derive, and unlocking the key that the signing commands use.
#include <cctype>
#include <filesystem>
#include <string>

#include "cli/commands.hpp"
#include "cli/streams.hpp"
#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "core/paths.hpp"
#include "core/vault/mnemonic.hpp"
#include "core/text.hpp"
#include "core/vault/vault_crypto.hpp"

namespace orv::cli {

namespace {

// Refuses before anything is read: the check that the write repeats atomically.
Status check_vault_path_free(const std::optional<std::string>& vault) {
    if (!vault) return fail(CoreError::input(std::string(text::vault_needed)));
    std::error_code ec;
    if (std::filesystem::symlink_status(path_from_utf8(*vault), ec).type() != std::filesystem::file_type::not_found)
        return fail(CoreError::input(std::string(text::vault_exists)));
    return {};
}

Status seal_and_write(const std::string& path, const Secret& secret, std::string_view password, const Address& address,
                      bool backed_up) {
    const Public pub{address, secret.kind, unix_now(), std::nullopt};
    auto vault = seal_vault(secret, password, pub, vault_kdf());
    if (!vault) return fail(std::move(vault.error()));
    vault->backed_up = backed_up;
    return write_new_file(path, write_vault_file(*vault));
}

bool all_hex(std::string_view s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

Result<SecretString> read_password_file(std::string_view path) {
    auto text = read_text_file("--password-file", path);
    if (!text) return fail(std::move(text.error()));
    std::string_view v = text->view();
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    return SecretString(v);
}

Result<VaultFile> parse_vault_file(const std::optional<std::string>& path) {
    if (!path) return fail(CoreError::input(std::string(text::vault_needed)));
    auto text = read_text_file("--vault", *path);
    if (!text) return fail(std::move(text.error()));
    return parse_vault_file_bytes(text->view());
}

Result<WalletKey> unlock_signing_key(const Cli& cli, const std::optional<std::string>& password_file) {
    if (cli.key_hex) return key_from_hex(*cli.key_hex);
    auto vault = parse_vault_file(cli.vault);
    if (!vault) return fail(std::move(vault.error()));
    if (!password_file) return fail(CoreError::input(std::string(text::password_file_needed)));
    auto password = read_password_file(*password_file);
    if (!password) return fail(std::move(password.error()));
    auto secret = open_vault(*vault, password->view());
    if (!secret) return fail(std::move(secret.error()));
    if (secret->kind == WalletKind::Key) return key_from_hex(secret->text.view());
    return key_from_phrase(secret->text.view(), 0);
}

bool looks_like_raw_key(std::string_view trimmed) {
    // A phrase never begins with "0x"; and only a key is 64 hex digits, while twelve short words
    // can also come to 64 bytes.
    if (trimmed.starts_with("0x")) return true;
    return trimmed.size() == 64 && all_hex(trimmed);
}

Status run_create(const Cli& cli, const Create& c) {
    if (auto ok = check_vault_path_free(cli.vault); !ok) return ok;
    auto password = read_password_file(c.password_file);
    if (!password) return fail(std::move(password.error()));
    Secret secret{WalletKind::Phrase, generate_phrase()};
    auto key = key_from_phrase(secret.text.view(), 0);
    if (!key) return fail(std::move(key.error()));
    if (auto ok = seal_and_write(*cli.vault, secret, password->view(), key->address(), false); !ok) return ok;

    SecretString out;
    out.append("address " + to_checksum(key->address()) + "\n");
    out.append("vault   " + *cli.vault + "\n");
    out.append(text::words_heading);
    out.append("\n");
    const auto words = split_white_space(secret.text.view());
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        out.append(number.size() < 2 ? "   " : "  ");
        out.append(number);
        out.append(". ");
        out.append(words[i]);
        out.append("\n");
    }
    return print_out(out.view());
}

Status run_import(const Cli& cli, const Import& c) {
    if (auto ok = check_vault_path_free(cli.vault); !ok) return ok;
    if (!c.use_stdin) return fail(CoreError::input(std::string(text::pass_stdin)));
    auto input = read_stdin();
    if (!input) return fail(std::move(input.error()));
    const std::string_view trimmed = trim(input->view());

    Secret secret;
    std::optional<WalletKey> key;
    if (looks_like_raw_key(trimmed)) {
        auto k = key_from_hex(trimmed);
        if (!k) return fail(std::move(k.error()));
        key.emplace(std::move(*k));
        secret = Secret{WalletKind::Key, SecretString(trimmed)};
    } else {
        auto phrase = parse_phrase(trimmed);
        if (!phrase) return fail(std::move(phrase.error()));
        auto k = key_from_phrase(phrase->view(), 0);
        if (!k) return fail(std::move(k.error()));
        key.emplace(std::move(*k));
        secret = Secret{WalletKind::Phrase, std::move(*phrase)};
    }
    auto password = read_password_file(c.password_file);
    if (!password) return fail(std::move(password.error()));
    if (auto ok = seal_and_write(*cli.vault, secret, password->view(), key->address(), true); !ok) return ok;
    return print_out("address " + to_checksum(key->address()) + "\n");
}

Status run_address(const Cli& cli) {
    auto vault = parse_vault_file(cli.vault);
    if (!vault) return fail(std::move(vault.error()));
    json::Value out = json::Value::object();
    out["address"] = to_checksum(vault->public_.address);
    out["kind"] = vault->public_.kind == WalletKind::Key ? "key" : "phrase";
    out["backed_up"] = vault->backed_up;
    return print_result(out);
}

Status run_derive(const Derive& c) {
    auto input = read_stdin();
    if (!input) return fail(std::move(input.error()));
    auto phrase = parse_phrase(input->view());
    if (!phrase) return fail(std::move(phrase.error()));
    auto key = key_from_phrase(phrase->view(), c.index);
    if (!key) return fail(std::move(key.error()));
    return print_out(derivation_path(c.index) + " " + to_checksum(key->address()) + "\n");
}

}  // namespace orv::cli
