// Hex texts of byte strings and the minimal "quantity" text of node numbers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"

namespace orv {

// "0x" and two lower-case digits per byte; "0x" alone for no bytes.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// White space around the text and a "0x"/"0X" prefix are allowed; digits of either case.
Result<Bytes> hex_decode(std::string_view text);
// The same, into wiped storage, for key text.
Result<SecretBytes> hex_decode_secret(std::string_view text);

// Big-endian bytes of any length as "0x" and digits without leading zeros; "0x0" for zero.
std::string to_quantity(std::span<const std::uint8_t> bytes);
// The bytes of a quantity, as many as its digits need; leading zero digits kept as zero bytes.
Result<Bytes> quantity_bytes(std::string_view text);

// The text after a "0x"/"0X" prefix, or the text itself when it has none.
std::string_view drop_hex_prefix(std::string_view text);

}  // namespace orv
