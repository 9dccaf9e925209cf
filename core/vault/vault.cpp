/*
 * Reads and writes the vault file's JSON and seals or opens the wallet secret inside it. Reading
 * runs json::read_record over field tables, one per record type, and each table binds a JSON key
 * to a member and its reader. Writing builds ordered objects by hand in the same member order.
 * seal_vault turns the Secret into JSON in wiped storage and seals it under a key derived from the
 * password, binding the compact JSON of the Public part as associated data. open_vault checks the
 * version and cipher, rebuilds that associated data, decrypts, and parses the text back into a
 * Secret.
 */
#include "core/vault/vault.hpp"

#include <array>

#include "core/chain/hex.hpp"
#include "core/chain/records.hpp"
#include "core/text.hpp"

namespace orv {

using json::Field;
using json::JResult;
using json::jfail;
using json::Node;
using json::Ordered;
using json::Presence;

namespace {

// The texts of this module's errors.
constexpr std::string_view short_password_text = "the password needs at least 8 characters";
constexpr std::string_view unknown_cipher_text = "unknown cipher ";
constexpr std::string_view bad_nonce_text = "bad nonce";
// The reader's own message could quote the decrypted bytes, so a content that is not a secret
// is reported without them.
constexpr std::string_view not_a_secret_text = "the vault's sealed content is not a wallet secret";

CoreError unsupported_version(std::uint32_t version) {
    return CoreError::vault("vault version " + std::to_string(version) + " is not supported");
}

constexpr std::string_view phrase_name = "phrase";
constexpr std::string_view key_name = "key";
// Passed to json::unknown_variant so that the error for an unknown name can list both accepted
// spellings.
constexpr std::array<std::string_view, 2> kind_names = {phrase_name, key_name};

// Only the exact, case-sensitive spelling maps to a kind. Anything else fails at the position
// given by at, which callers set to the end of the string or of the member key.
JResult<WalletKind> kind_of_name(std::string_view name, json::Pos at) {
    if (name == phrase_name) return WalletKind::Phrase;
    if (name == key_name) return WalletKind::Key;
    return jfail(json::unknown_variant(name, kind_names, at));
}

JResult<std::optional<std::uint64_t>> read_optional_u64(const Node& n) {
    return json::read_optional<std::uint64_t>(n, json::read_u64);
}

// The secret text goes straight into wiped storage.
JResult<void> read_secret_text(const Node& n, Secret& out) {
    if (!n.is_string()) return jfail(json::invalid_type(n, "a string"));
    out.text = SecretString(n.str);
    return {};
}

// Each entry pairs a JSON key with the member it fills and the reader for its value. A member
// added to a struct needs an entry in its table and a line in the matching writer below.
const std::array<Field<KdfParams>, 5> kdf_fields = {
    member_field("algorithm", &KdfParams::algorithm, json::read_string),
    member_field("m_kib", &KdfParams::m_kib, json::read_u32),
    member_field("t", &KdfParams::t, json::read_u32),
    member_field("p", &KdfParams::p, json::read_u32),
    member_field("salt", &KdfParams::salt, json::read_string),
};

const std::array<Field<CipherParams>, 2> cipher_fields = {
    member_field("algorithm", &CipherParams::algorithm, json::read_string),
    member_field("nonce", &CipherParams::nonce, json::read_string),
};

const std::array<Field<Public>, 4> public_fields = {
    member_field("address", &Public::address, read_address_value),
    member_field("kind", &Public::kind, read_wallet_kind),
    member_field("created_unix", &Public::created_unix, json::read_u64),
    member_field("chain_id_hint", &Public::chain_id_hint, read_optional_u64, Presence::Optional),
};

const std::array<Field<VaultFile>, 6> vault_fields = {
    member_field("version", &VaultFile::version, json::read_u32),
    member_field("kdf", &VaultFile::kdf, read_kdf_params),
    member_field("cipher", &VaultFile::cipher, read_cipher_params),
    member_field("sealed", &VaultFile::sealed, json::read_string),
    member_field("public", &VaultFile::public_, read_public),
    member_field("backed_up", &VaultFile::backed_up, json::read_bool, Presence::Default),
};

const std::array<Field<Secret>, 2> secret_fields = {
    member_field("kind", &Secret::kind, read_wallet_kind),
    Field<Secret>{"text", Presence::Required, read_secret_text},
};

template <class R, std::size_t N>
JResult<R> read_as(const Node& n, std::string_view name, const std::array<Field<R>, N>& fields) {
    R out;
    if (auto r = json::read_record<R>(n, name, fields, out); !r) return jfail(std::move(r.error()));
    return out;
}

Ordered kdf_json(const KdfParams& kdf) {
    Ordered o = Ordered::object();
    o["algorithm"] = kdf.algorithm;
    o["m_kib"] = kdf.m_kib;
    o["t"] = kdf.t;
    o["p"] = kdf.p;
    o["salt"] = kdf.salt;
    return o;
}

Ordered cipher_json(const CipherParams& cipher) {
    Ordered o = Ordered::object();
    o["algorithm"] = cipher.algorithm;
    o["nonce"] = cipher.nonce;
    return o;
}

Ordered public_json(const Public& pub) {
    Ordered o = Ordered::object();
    o["address"] = to_checksum(pub.address);
    o["kind"] = std::string(wallet_kind_name(pub.kind));
    o["created_unix"] = pub.created_unix;
    // An absent hint is written as an explicit null, so the key is always present in both the file
    // and the associated data.
    o["chain_id_hint"] = pub.chain_id_hint ? Ordered(*pub.chain_id_hint) : Ordered(nullptr);
    return o;
}

// A JSON string as the writer escapes it, built in wiped storage since it carries the secret.
void append_json_string(SecretString& out, std::string_view s) {
    constexpr char digits[] = "0123456789abcdef";
    out.push_back('"');
    for (char c : s) {
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out.append("\\u00");
                    out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
                    out.push_back(digits[static_cast<unsigned char>(c) & 0xF]);
                } else {
                    // Bytes of 0x20 and above pass through unchanged, including DEL and the bytes
                    // of multi-byte UTF-8 sequences. The cast to unsigned char keeps those from
                    // reading as negative.
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

// {"kind":...,"text":...} with no white space.
SecretString secret_json(const Secret& secret) {
    SecretString out;
    // The kind name needs no escaping, because wallet_kind_name only returns "phrase" or "key".
    out.append("{\"kind\":\"");
    out.append(wallet_kind_name(secret.kind));
    out.append("\",\"text\":");
    append_json_string(out, secret.text.view());
    out.push_back('}');
    return out;
}

// Views the decrypted bytes as text. The view is valid only while bytes lives, and open_vault
// parses it before its plaintext goes out of scope.
std::string_view text_of(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string_view wallet_kind_name(WalletKind kind) { return kind == WalletKind::Phrase ? phrase_name : key_name; }

// ---- reading ----

JResult<WalletKind> read_wallet_kind(const Node& n) {
    if (n.is_string()) return kind_of_name(n.str, n.end);
    // The one-member object form names the kind by its key and needs a null value. {"key": null}
    // reads as Key, {"key": 1} fails as not a unit, and an object with two members falls through
    // to the final error.
    if (n.is_object() && n.members.size() == 1) {
        const json::Member& m = n.members.front();
        auto kind = kind_of_name(m.key, m.key_end);
        if (!kind) return kind;
        if (!m.value.is_null()) return jfail(json::invalid_type(m.value, "unit"));
        return kind;
    }
    return jfail(json::invalid_type(n, "variant identifier"));
}

JResult<KdfParams> read_kdf_params(const Node& n) { return read_as(n, "KdfParams", kdf_fields); }

JResult<CipherParams> read_cipher_params(const Node& n) { return read_as(n, "CipherParams", cipher_fields); }

JResult<Public> read_public(const Node& n) { return read_as(n, "Public", public_fields); }

JResult<VaultFile> read_vault_file(const Node& n) { return read_as(n, "VaultFile", vault_fields); }

JResult<Secret> parse_secret(std::string_view plaintext) {
    return json::read_text<Secret>(plaintext, [](const Node& n) { return read_as(n, "Secret", secret_fields); });
}

Result<VaultFile> parse_vault_file_bytes(std::string_view text) {
    auto vault = json::read_text<VaultFile>(text, read_vault_file);
    if (!vault) return fail(CoreError::from_json(std::move(vault.error())));
    return std::move(*vault);
}

// ---- writing ----

std::string write_vault_file(const VaultFile& vault) {
    Ordered o = Ordered::object();
    o["version"] = vault.version;
    o["kdf"] = kdf_json(vault.kdf);
    o["cipher"] = cipher_json(vault.cipher);
    o["sealed"] = vault.sealed;
    o["public"] = public_json(vault.public_);
    o["backed_up"] = vault.backed_up;
    return json::write_pretty(o);
}

std::string encode_public_json(const Public& pub) { return json::write_compact(public_json(pub)); }

// ---- sealing and opening ----

Result<VaultFile> seal_vault(const Secret& secret, std::string_view password, const Public& pub, KdfParams kdf) {
    // The length rule is checked only when sealing. It runs before the key derivation, so a short
    // password costs no Argon2 work.
    if (count_chars(password) < min_password_chars) return fail(CoreError::vault(std::string(short_password_text)));
    auto key = derive_vault_key(as_bytes(password), kdf);
    if (!key) return fail(std::move(key.error()));
    const Nonce nonce = new_nonce();
    const SecretString plaintext = secret_json(secret);
    // Binding the Public part means that editing the address, kind, created_unix or chain_id_hint
    // in the file afterwards makes open_vault fail as if the password were wrong.
    const std::string associated = encode_public_json(pub);
    auto sealed = xchacha_seal(vault_key_view(*key), nonce, as_bytes(plaintext.view()), as_bytes(associated));
    if (!sealed) return fail(std::move(sealed.error()));
    return VaultFile{
        .version = vault_version,
        .kdf = std::move(kdf),
        .cipher = {std::string(cipher_algorithm), hex_encode(nonce)},
        .sealed = hex_encode(*sealed),
        .public_ = pub,
        .backed_up = false,
    };
}

Result<Secret> open_vault(const VaultFile& vault, std::string_view password) {
    // Version and cipher name are checked before deriving the key, so an unsupported file is
    // refused without spending Argon2 time.
    if (vault.version != vault_version) return fail(unsupported_version(vault.version));
    if (vault.cipher.algorithm != cipher_algorithm)
        return fail(CoreError::vault(std::string(unknown_cipher_text) + vault.cipher.algorithm));
    auto key = derive_vault_key(as_bytes(password), vault.kdf);
    if (!key) return fail(std::move(key.error()));
    auto nonce_bytes = hex_decode(vault.cipher.nonce);
    if (!nonce_bytes) return fail(std::move(nonce_bytes.error()));
    const std::optional<Nonce> nonce = to_nonce(*nonce_bytes);
    // Hex that decodes to anything but exactly 24 bytes is refused here instead of reaching the
    // cipher.
    if (!nonce) return fail(CoreError::vault(std::string(bad_nonce_text)));
    auto sealed = hex_decode(vault.sealed);
    if (!sealed) return fail(std::move(sealed.error()));
    // Rebuilt from the parsed values rather than taken from the file's text, so the bytes match
    // the sealing side whenever the values are unchanged.
    const std::string associated = encode_public_json(vault.public_);
    // A wrong password, a changed public field or a changed ciphertext all fail here with the same
    // error from xchacha_open.
    auto plaintext = xchacha_open(vault_key_view(*key), *nonce, *sealed, as_bytes(associated));
    if (!plaintext) return fail(std::move(plaintext.error()));
    auto secret = parse_secret(text_of(*plaintext));
    if (!secret) {
        // The reader's message is wiped before it is dropped, and a fixed message takes its place.
        wipe_string(secret.error().message);
        return fail(CoreError::from_json(JsonError{std::string(not_a_secret_text)}));
    }
    return std::move(*secret);
}

}  // namespace orv
