/*
 * Turns 20-byte account addresses into text and back. to_checksum hex-encodes the bytes, hashes
 * the 40 digits with Keccak-256 and upper-cases each letter whose hash nibble is 8 or more.
 * display_address and short_address reuse that text, and parse_address checks the checksum only
 * when the digits mix cases.
 */
#include "core/chain/address.hpp"

#include <algorithm>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/text.hpp"

namespace orv {

namespace {

bool has_lower(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool has_upper(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

std::string to_checksum(const Address& a) {
    std::string text = hex_encode(a.bytes);
    // The hash covers the 40 digits alone, without the "0x" in front.
    const std::string_view digits = std::string_view(text).substr(2);
    const Bytes32 hash = keccak256(as_bytes(digits));
    for (std::size_t i = 0; i < 40; ++i) {
        // Digit i reads the high nibble of hash byte i/2 when i is even and the low one when i is
        // odd, so digit 3 uses the low nibble of hash[1].
        const unsigned nibble = i % 2 == 0 ? hash[i / 2] >> 4 : hash[i / 2] & 0x0F;
        char& c = text[2 + i];
        // Only the letters a to f change case; the digits 0 to 9 stay as they are whatever their
        // nibble.
        if (c >= 'a' && c <= 'f' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

void display_address(const Address& a, std::string& out) { out += to_checksum(a); }

std::string short_address(const Address& a) {
    const std::string text = to_checksum(a);
    // Of the 42 characters, 0 to 7 are "0x" and six digits, and 38 to 41 are the last four digits.
    return text.substr(0, 8) + "\u2026" + text.substr(38, 4);
}

Result<Address> parse_address(std::string_view text) {
    const std::string_view digits = drop_hex_prefix(trim(text));
    if (digits.size() != 40)
        return fail(CoreError::input("an address has 40 hex digits, not " + std::to_string(digits.size())));
    auto bytes = hex_decode(digits);
    if (!bytes) return fail(std::move(bytes.error()));
    // Forty characters can still decode to fewer bytes: "0x0x" followed by 38 digits passes the
    // length check yet gives 19 bytes.
    if (bytes->size() != 20)
        return fail(CoreError::input("an address has 20 bytes, not " + std::to_string(bytes->size())));
    Address a;
    std::copy(bytes->begin(), bytes->end(), a.bytes.begin());
    // All-lower or all-upper digits are accepted as they are; only mixed case must equal the
    // checksummed text exactly.
    if (has_lower(digits) && has_upper(digits) && "0x" + std::string(digits) != to_checksum(a))
        return fail(CoreError::input("the address fails its checksum: one character is wrong"));
    return a;
}

}  // namespace orv
