// The sealed unlock file: the wallet password sealed for the signed-in user, kept as one line of
// JSON at the path the engine names. The host alone writes and reads it; only "box" is read back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::host {

class HostCore;

struct SealedFile {
    int version = 1;
    std::string kind = "hello";
    std::string product;        // the product title
    std::uint64_t created = 0;  // whole seconds since the system started: not a calendar time
    std::string box;            // standard Base64 of the sealed bytes
};

// {"version":1,"kind":"hello","product":..,"created":..,"box":..}: no white space, no line end.
std::string sealed_file_text(const SealedFile& file);

// Seals the secret's bytes under the description "{product title} biometric"; false when the
// platform refused, `box` then unchanged.
bool seal_secret(HostCore& host, std::string_view secret, std::string& box);
// False when the box is not strict Base64 or does not unseal. The caller wipes `secret`.
bool unseal_secret(HostCore& host, const std::string& box, std::string& secret);
// Standard alphabet with "=" padding, nothing else (no line breaks, no blanks, no other
// alphabet, no bits left over); empty for anything else and for the empty text.
std::string base64_decode(std::string_view text);

// The file at the configured path, whole; false when it cannot be read.
bool read_whole_file(HostCore& host, std::string& content);
// Replaces the file at the configured path with the content, whole or not at all.
bool write_sealed_file(HostCore& host, std::string_view content);

}  // namespace orv::host
