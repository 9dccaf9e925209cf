#include "core/vault/legacy_vault.hpp"

#include <array>

#include "core/chain/hex.hpp"
#include "core/chain/records.hpp"
#include "core/text.hpp"
#include "core/vault/vault_crypto.hpp"

namespace orv {

using json::Field;
using json::jfail;
using json::JResult;
using json::Node;
using json::Presence;

namespace {

// The texts of this module's errors.
constexpr std::string_view other_wallet_text = "this old vault was written by another wallet";
constexpr std::string_view bad_nonce_text = "bad nonce in the old vault";
constexpr std::string_view damaged_text = "wrong password, or the old vault file is damaged";
// The reader's own message could quote the decrypted bytes, so a content that is not a secret
// is reported without them.
constexpr std::string_view not_a_secret_text = "the old vault's sealed content is not a wallet secret";

bool has_0x_prefix(std::string_view s) { return s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

// Older wallets sometimes wrote the prefix more than once.
std::string_view without_leading_0x(std::string_view s) {
    while (s.starts_with("0x")) s.remove_prefix(2);
    return s;
}

JResult<void> read_private_key(const Node& n, LegacySecret& out) {
    if (!n.is_string()) return jfail(json::invalid_type(n, "a string"));
    out.private_key = SecretString(n.str);
    return {};
}

JResult<void> read_mnemonic(const Node& n, LegacySecret& out) {
    if (n.is_null()) {
        out.mnemonic.reset();
        return {};
    }
    if (!n.is_string()) return jfail(json::invalid_type(n, "a string"));
    out.mnemonic = SecretString(n.str);
    return {};
}

const std::array<Field<KdfParamsLegacy>, 5> kdf_fields = {
    member_field("algo", &KdfParamsLegacy::algo, json::read_string),
    member_field("m_kib", &KdfParamsLegacy::m_kib, json::read_u32),
    member_field("t", &KdfParamsLegacy::t, json::read_u32),
    member_field("p", &KdfParamsLegacy::p, json::read_u32),
    member_field("salt", &KdfParamsLegacy::salt, json::read_string),
};

const std::array<Field<LegacyVault>, 9> vault_fields = {
    member_field("version", &LegacyVault::version, json::read_u32),
    member_field("address", &LegacyVault::address, json::read_string),
    member_field("source", &LegacyVault::source, json::read_string),
    member_field("created", &LegacyVault::created, json::read_u64, Presence::Default),
    member_field("kdf", &LegacyVault::kdf, read_kdf_params_legacy),
    member_field("cipher", &LegacyVault::cipher, json::read_string),
    member_field("nonce", &LegacyVault::nonce, json::read_string),
    member_field("ciphertext", &LegacyVault::ciphertext, json::read_string),
    member_field("backed_up", &LegacyVault::backed_up, json::read_bool, Presence::Default),
};

const std::array<Field<LegacySecret>, 2> secret_fields = {
    Field<LegacySecret>{"private_key", Presence::Required, read_private_key},
    Field<LegacySecret>{"mnemonic", Presence::Optional, read_mnemonic},
};

template <class R, std::size_t N>
JResult<R> read_as(const Node& n, std::string_view name, const std::array<Field<R>, N>& fields) {
    R out;
    if (auto r = json::read_record<R>(n, name, fields, out); !r) return jfail(std::move(r.error()));
    return out;
}

std::string_view text_of(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A phrase when there is one with words in it, kept as stored; else the key text.
Secret current_secret(const LegacySecret& old) {
    if (old.mnemonic && !trim(old.mnemonic->view()).empty()) return {WalletKind::Phrase, *old.mnemonic};
    SecretString key;
    if (!has_0x_prefix(old.private_key.view())) key.append("0x");
    key.append(old.private_key.view());
    return {WalletKind::Key, std::move(key)};
}

}  // namespace

std::string with_0x_prefix(std::string_view text) {
    if (has_0x_prefix(text)) return std::string(text);
    return "0x" + std::string(text);
}

bool is_legacy_vault_json(std::string_view text) {
    auto n = json::parse_node(text);
    if (!n || !n->is_object() || n->members.empty()) return false;
    return n->find("ciphertext") != nullptr && n->find("address") != nullptr && n->find("sealed") == nullptr;
}

JResult<KdfParamsLegacy> read_kdf_params_legacy(const Node& n) { return read_as(n, "KdfParamsLegacy", kdf_fields); }

JResult<LegacyVault> read_legacy_vault(const Node& n) { return read_as(n, "LegacyVault", vault_fields); }

Result<LegacyVault> parse_legacy_vault(std::string_view text) {
    auto vault = json::read_text<LegacyVault>(text, read_legacy_vault);
    if (!vault) return fail(CoreError::from_json(std::move(vault.error())));
    return std::move(*vault);
}

JResult<LegacySecret> parse_legacy_secret(std::string_view plaintext) {
    return json::read_text<LegacySecret>(plaintext,
                                         [](const Node& n) { return read_as(n, "LegacySecret", secret_fields); });
}

Result<LegacyOpened> open_legacy_vault(const LegacyVault& vault, std::string_view password) {
    if (vault.kdf.algo != kdf_algorithm || vault.cipher != cipher_algorithm)
        return fail(CoreError::vault(std::string(other_wallet_text)));
    const KdfParams kdf{std::string(kdf_algorithm), vault.kdf.m_kib, vault.kdf.t, vault.kdf.p,
                        std::string(without_leading_0x(vault.kdf.salt))};
    auto key = derive_vault_key(as_bytes(password), kdf);
    if (!key) return fail(std::move(key.error()));
    auto nonce_bytes = hex_decode(with_0x_prefix(vault.nonce));
    if (!nonce_bytes) return fail(std::move(nonce_bytes.error()));
    const std::optional<Nonce> nonce = to_nonce(*nonce_bytes);
    if (!nonce) return fail(CoreError::vault(std::string(bad_nonce_text)));
    auto sealed = hex_decode(with_0x_prefix(vault.ciphertext));
    if (!sealed) return fail(std::move(sealed.error()));
    auto plaintext = xchacha_open(vault_key_view(*key), *nonce, *sealed, {});
    if (!plaintext) return fail(CoreError::vault(std::string(damaged_text)));
    auto old = parse_legacy_secret(text_of(*plaintext));
    if (!old) {
        wipe_string(old.error().message);
        return fail(CoreError::from_json(JsonError{std::string(not_a_secret_text)}));
    }
    return LegacyOpened{current_secret(*old), vault.backed_up};
}

}  // namespace orv
