// Release signatures: OpenSSH's SSHSIG format (what `ssh-keygen -Y sign` writes), checked against
// the one Ed25519 release key built into the program and the namespace "orvane-release".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"

namespace orv::engine {

// The namespace every release file is signed in.
inline constexpr std::string_view release_namespace = "orvane-release";

// The built-in release key line ("ssh-ed25519 {base64 blob} orvane-release"), fixed when the
// program is linked (engine/release_key); nothing at run time can replace it.
std::string_view release_key_line();

// The failure texts of the verifier, in one place; the "{}" are filled in where they are made.
namespace sig_text {
inline constexpr std::string_view not_base64 = "the signature is not base64";
inline constexpr std::string_view too_short = "the signature is too short";
inline constexpr std::string_view no_magic = "not an SSH signature (no SSHSIG magic)";
inline constexpr std::string_view no_version = "the signature has no version";
inline constexpr std::string_view bad_version = "SSH signature version {} is not 1";
inline constexpr std::string_view no_public_key = "the signature has no public key";
inline constexpr std::string_view no_namespace = "the signature has no namespace";
inline constexpr std::string_view no_reserved = "the signature has no reserved field";
inline constexpr std::string_view no_hash_algorithm = "the signature has no hash algorithm";
inline constexpr std::string_view no_signature = "the signature has no signature";
inline constexpr std::string_view wrong_namespace = "the signature's namespace is {}, not {}";
inline constexpr std::string_view key_no_type = "the signature's key has no type";
inline constexpr std::string_view key_no_bytes = "the signature's key has no bytes";
inline constexpr std::string_view not_release_key = "the signature was not made by the release key";
inline constexpr std::string_view blob_no_type = "the signature blob has no type";
inline constexpr std::string_view blob_no_bytes = "the signature blob has no bytes";
inline constexpr std::string_view not_ed25519 = "the signature is not ed25519";
inline constexpr std::string_view does_not_parse = "the signature does not parse: {}";
inline constexpr std::string_view bad_hash = "the signature's hash {} is not sha512 or sha256";
inline constexpr std::string_view does_not_verify = "the signature does not verify under the release key";
inline constexpr std::string_view key_no_blob = "the release key line has no blob";
inline constexpr std::string_view key_not_base64 = "the release key blob is not base64";
inline constexpr std::string_view key_blob_no_type = "the release key blob has no type";
inline constexpr std::string_view key_not_ed25519 = "the release key is not ssh-ed25519";
inline constexpr std::string_view key_blob_no_key = "the release key blob has no key";
inline constexpr std::string_view key_not_32 = "the release key is not 32 bytes";
inline constexpr std::string_view key_does_not_parse = "the release key does not parse: {}";
// What the Ed25519 side says after "does not parse: ".
inline constexpr std::string_view ed25519_not_point = "the 32 bytes are not a point of the curve";
inline constexpr std::string_view ed25519_sig_length = "an Ed25519 signature is 64 bytes, not {}";
}  // namespace sig_text

// Base64 of RFC 4648's standard alphabet that skips CR, LF, blanks and "=" wherever they stand;
// any other character fails. Bits at the end that do not fill a byte are dropped.
std::optional<Bytes> decode_base64_lenient(std::string_view text);

// Appends an SSH wire string: a 4-byte big-endian length, then the bytes.
void append_ssh_string(Bytes& out, std::span<const std::uint8_t> bytes);

// The 32-byte Ed25519 key of the given key line; the built-in line when none is given.
Result<std::array<std::uint8_t, 32>> parse_release_key();
Result<std::array<std::uint8_t, 32>> parse_release_key(std::string_view key_line);

// Checks an armoured SSHSIG text over the message's exact bytes with the built-in release key.
// Failures are Input errors whose text is one of sig_text, the earliest that applies.
Status verify_ssh_signature(std::span<const std::uint8_t> message, std::string_view signature_text);
Status verify_ssh_signature(std::string_view message, std::string_view signature_text);

// SHA-256 and SHA-512 digests.
Bytes sha256_digest(std::span<const std::uint8_t> data);
Bytes sha512_digest(std::span<const std::uint8_t> data);

}  // namespace orv::engine
