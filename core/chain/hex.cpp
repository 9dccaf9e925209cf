/*
 * Converts between byte strings and hex text, in the padded two-digits-per-byte form and the
 * minimal "quantity" form. Decoding trims white space, drops one prefix, rejects odd lengths
 * before looking at digits, then reads pairs high nibble first into either a plain or a wiped
 * buffer through one template. quantity_bytes pads an odd digit count with a leading zero and
 * hands the result back to hex_decode, which trims and drops a prefix a second time.
 */
#include "core/chain/hex.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace orv {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns -1 for any other character, which callers treat as a bad digit.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The character whose code point is the byte's value: a byte of a UTF-8 sequence shows as its
// Latin-1 reading.
std::string char_of_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) return std::string(1, c);
    // The two-byte UTF-8 form of code point b: 0xC3 becomes C3 83, and 0xFF becomes C3 BF. This
    // keeps the error text valid UTF-8 whatever byte was met.
    return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

Status check_even(std::string_view digits) {
    // Run before any digit is read, so "0xzzz" reports its odd length, not the z.
    if (digits.size() % 2 != 0)
        return fail(CoreError::input("hex of odd length (" + std::to_string(digits.size()) + ")"));
    return {};
}

// Reads the digit pairs of an even-length, prefix-free text into out, the high nibble first.
Status decode_pairs(std::string_view digits, std::uint8_t* out) {
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = digit_value(digits[i]);
        if (hi < 0) return fail(CoreError::input("not a hex digit: " + char_of_byte(digits[i])));
        const int lo = digit_value(digits[i + 1]);
        if (lo < 0) return fail(CoreError::input("not a hex digit: " + char_of_byte(digits[i + 1])));
        // "ab" gives hi 10 and lo 11, so the byte is 0xab.
        out[i / 2] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return {};
}

template <class Buffer>
Result<Buffer> decode_into(std::string_view text) {
    // Trims first, so a prefix after leading white space is still found; only one prefix is
    // dropped.
    const std::string_view digits = drop_hex_prefix(trim(text));
    if (auto s = check_even(digits); !s) return fail(std::move(s.error()));
    // The buffer gets its final size before decoding, so decode_pairs writes exactly digits.size()
    // / 2 bytes through the raw pointer.
    Buffer out(digits.size() / 2);
    if (auto s = decode_pairs(digits, out.data()); !s) return fail(std::move(s.error()));
    return out;
}

}  // namespace

std::string_view drop_hex_prefix(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) return text.substr(2);
    return text;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string out = "0x";
    // Two prefix characters plus two digits per byte, so appending never reallocates.
    out.reserve(2 + 2 * bytes.size());
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

Result<Bytes> hex_decode(std::string_view text) { return decode_into<Bytes>(text); }

Result<SecretBytes> hex_decode_secret(std::string_view text) { return decode_into<SecretBytes>(text); }

std::string to_quantity(std::span<const std::uint8_t> bytes) {
    auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    // An empty span and all-zero bytes both give "0x0".
    if (first == bytes.end()) return "0x0";
    std::string out = hex_encode(std::span<const std::uint8_t>(first, bytes.end()));
    // Only the first non-zero byte can give a leading zero digit, so at most one is erased: {0x00,
    // 0x0f, 0xff} encodes as "0x0fff" and becomes "0xfff".
    if (out[2] == '0') out.erase(2, 1);
    return out;
}

Result<Bytes> quantity_bytes(std::string_view text) {
    const std::string_view digits = drop_hex_prefix(trim(text));
    if (digits.empty()) return fail(CoreError::input("empty quantity"));
    // An even count decodes as is, so leading zero digits stay as zero bytes ("0x0001" gives two
    // bytes). An odd count gets one "0" in front: "ABC" becomes "0ABC", giving 0x0a 0xbc. The
    // padded digits go through hex_decode, which checks them again.
    if (digits.size() % 2 == 0) return hex_decode(digits);
    std::string padded = "0";
    padded += digits;
    return hex_decode(padded);
}

}  // namespace orv
