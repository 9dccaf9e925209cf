#include "platform/user/host_secrets_linux.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/crypto/random.hpp"
#include "core/secret.hpp"
#include "core/vault/vault_crypto.hpp"
#include "platform/user/glib_support.hpp"

namespace orv::platform {

namespace {

constexpr std::uint8_t box_version = 1;
constexpr std::size_t box_overhead = 1 + nonce_size + tag_size;
// A locked keyring may ask the user for its password; past this the call gives up rather than
// leave the caller waiting on a keyring that never answers.
constexpr auto keyring_wait_limit = std::chrono::seconds(120);

const SecretSchema* key_schema() {
    static const SecretSchema schema = {
        seal_key_schema,
        SECRET_SCHEMA_NONE,
        {{seal_key_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};

// The Secret Service with an open session; none when it cannot be reached.
ObjectHandle<SecretService> open_service(GCancellable* cancellable) {
    GError* error = nullptr;
    ObjectHandle<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error));
    ErrorHandle owned(error);
    if (!service) return nullptr;
    // A session bus that goes away must fail our calls, not end the whole program (GLib's
    // default for the shared connection).
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), FALSE);
    return service;
}

std::unique_ptr<GHashTable, HashTableUnref> key_attributes() {
    return std::unique_ptr<GHashTable, HashTableUnref>(
        secret_attributes_build(key_schema(), seal_key_attribute, seal_key_purpose, nullptr));
}

// Every sealing key the keyring holds (normally one). None when the keyring could not be searched
// or an item stays locked: then nothing can be said about what it holds.
std::optional<std::vector<SecretBytes>> find_keys(SecretService* service, GCancellable* cancellable) {
    auto attributes = key_attributes();
    GError* error = nullptr;
    const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS);
    std::unique_ptr<GList, ItemListFree> items(
        secret_service_search_sync(service, key_schema(), attributes.get(), flags, cancellable, &error));
    ErrorHandle owned(error);
    if (error != nullptr) return std::nullopt;
    std::vector<SecretBytes> keys;
    for (GList* at = items.get(); at != nullptr; at = at->next) {
        auto* item = static_cast<SecretItem*>(at->data);
        if (secret_item_get_locked(item)) return std::nullopt;
        std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item));
        if (!value) return std::nullopt;
        gsize size = 0;
        const gchar* bytes = secret_value_get(value.get(), &size);
        // Not ours (another program's item under the same names): skip it.
        if (size != vault_key_size) continue;
        keys.emplace_back(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + size);
    }
    return keys;
}

std::optional<SecretBytes> create_key(SecretService* service, const std::string& label, GCancellable* cancellable) {
    SecretBytes key(vault_key_size);
    random_bytes(key);
    std::unique_ptr<SecretValue, SecretValueUnref> value(secret_value_new(
        reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()), "application/octet-stream"));
    auto attributes = key_attributes();
    GError* error = nullptr;
    const bool stored = secret_service_store_sync(service, key_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), value.get(), cancellable, &error);
    ErrorHandle owned(error);
    if (!stored) return std::nullopt;
    return key;
}

// The key to seal with, made on first use. One lock around looking and making, so that two first
// seals in this program cannot each make a key and leave one box under a key that was replaced.
std::optional<SecretBytes> sealing_key(SecretService* service, const std::string& description,
                                       GCancellable* cancellable) {
    static std::mutex making;
    std::lock_guard lock(making);
    auto keys = find_keys(service, cancellable);
    if (!keys) return std::nullopt;
    if (!keys->empty()) return std::move(keys->front());
    return create_key(service, description.empty() ? seal_key_default_label : description, cancellable);
}

std::string to_base64(std::span<const std::uint8_t> bytes) {
    constexpr int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
    text.pop_back();  // the terminating zero
    return text;
}

// Strict standard Base64 with padding, nothing before or after it.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &size, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    bytes.resize(size);
    return bytes;
}

}  // namespace

std::optional<std::string> secret_service_seal(std::string_view secret, const std::string& description) {
    BoundedWait wait(keyring_wait_limit);
    auto service = open_service(wait.cancellable());
    if (!service) return std::nullopt;
    auto key = sealing_key(service.get(), description, wait.cancellable());
    if (!key) return std::nullopt;

    const Nonce nonce = new_nonce();
    const std::uint8_t header[] = {box_version};
    auto sealed = xchacha_seal(vault_key_view(*key), nonce, as_bytes(secret), header);
    if (!sealed) return std::nullopt;
    std::vector<std::uint8_t> blob(std::begin(header), std::end(header));
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return to_base64(blob);
}

bool secret_service_unseal(const std::string& box, std::string& secret) {
    // The layout is checked before the keyring is asked, so that junk never prompts for a password.
    auto blob = from_base64(box);
    if (!blob || blob->size() < box_overhead || (*blob)[0] != box_version) return false;
    const std::span<const std::uint8_t> bytes(*blob);
    const auto nonce = to_nonce(bytes.subspan(1, nonce_size));
    if (!nonce) return false;

    BoundedWait wait(keyring_wait_limit);
    auto service = open_service(wait.cancellable());
    if (!service) return false;
    auto keys = find_keys(service.get(), wait.cancellable());
    if (!keys) return false;
    for (const SecretBytes& key : *keys) {
        auto plain = xchacha_open(vault_key_view(key), *nonce, bytes.subspan(1 + nonce_size), bytes.first(1));
        if (!plain) continue;
        wipe_string(secret);
        secret.reserve(plain->size());
        secret.assign(reinterpret_cast<const char*>(plain->data()), plain->size());
        return true;
    }
    return false;
}

}  // namespace orv::platform
