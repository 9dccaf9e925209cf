// Sealing for the signed-in user on Linux, through the Secret Service (the desktop's keyring).
//
// A random 256-bit key is kept as one item of the user's default collection; it is made on the
// first seal and never by an unseal. A box is the standard Base64 of
//     version (1 byte, 1) | nonce (24 bytes) | XChaCha20-Poly1305 ciphertext and tag
// with the version byte as associated data, so the box never holds the plaintext and any change
// to it fails to open. The description only labels the key item in the keyring; it is not part of
// the box, since opening never asks for it.
//
// Like a user-scope data-protection service, the keyring hands the key to any program of the same
// user while the collection is unlocked: the seal ties the secret to the user's login, not to
// this program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orv::platform {

// The keyring item's schema name and its one attribute.
inline constexpr const char* seal_key_schema = "com.orvane.wallet.SealKey";
inline constexpr const char* seal_key_attribute = "purpose";
inline constexpr const char* seal_key_purpose = "biometric-seal";
// The label of a new key item when the description is empty.
inline constexpr const char* seal_key_default_label = "Orvane Wallet biometric";

// The box of the secret; none when the Secret Service cannot be reached, is locked and stays so,
// refuses to keep the key, or does not answer within a bounded wait.
std::optional<std::string> secret_service_seal(std::string_view secret, const std::string& description);

// True when the box opens under the kept key; `secret` then holds the plaintext (its old content
// is wiped first). False for anything else (not Base64, another layout, tampered, no key, a locked
// or absent Secret Service), and `secret` is left as it was.
bool secret_service_unseal(const std::string& box, std::string& secret);

}  // namespace orv::platform
