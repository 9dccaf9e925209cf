// Account addresses and their texts: the EIP-55 checksummed form and the short form.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orv {

struct Address {
    std::array<std::uint8_t, 20> bytes{};

    bool operator==(const Address&) const = default;
};

// "0x" and 40 digits whose letters are cased by the EIP-55 checksum.
std::string to_checksum(const Address& a);
// Appends the display form (the EIP-55 text) wherever an address is formatted into a text.
void display_address(const Address& a, std::string& out);
// "0x", 6 digits, "…" and the last 4 digits of the EIP-55 text.
std::string short_address(const Address& a);
// "0x" (optional) and 40 hex digits, white space around; mixed case must match the checksum.
Result<Address> parse_address(std::string_view text);

}  // namespace orv
