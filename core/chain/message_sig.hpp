// Personal messages (EIP-191 version 0x45) and the 65-byte r, s, v signature form.
#pragma once

#include <span>
#include <string>

#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/chain/keys.hpp"

namespace orv {

// Keccak-256 of 0x19, "Ethereum Signed Message:", a line feed, the length in decimal and the bytes.
Bytes32 personal_message_hash(std::span<const std::uint8_t> message);

// Reads r, s, v with v of 0, 1, 27 or 28.
Result<Signature> parse_signature65(std::span<const std::uint8_t> bytes);

// "0x" and 130 hex digits: r, s and v = 27 + recovery id.
std::string signature65_hex(const Signature& sig);

}  // namespace orv
