/*
 * Lays out the two protocol messages byte for byte, each starting with put_tag's length byte and
 * tag and followed by its fields in a fixed order, with no separators.
 */
#include "core/chain/claim_messages.hpp"

#include <string_view>

namespace orv {

namespace {

constexpr std::string_view bond_pk_tag = "OrvaneHash/R0A/bond-pk";
constexpr std::string_view hostile_tag = "OrvaneHash/R0A/hostile";

template <class Buffer>
void put_tag(Buffer& out, std::string_view tag) {
    // The tag's length goes in as a single byte, 22 for both tags here.
    out.push_back(static_cast<std::uint8_t>(tag.size()));
    out.insert(out.end(), tag.begin(), tag.end());
}

}  // namespace

SecretBytes encode_bond_pk_message(std::span<const std::uint8_t, 32> sk) {
    SecretBytes out;
    out.reserve(bond_pk_message_len);
    put_tag(out, bond_pk_tag);
    out.insert(out.end(), sk.begin(), sk.end());
    return out;
}

Bytes encode_hostile_message(std::span<const std::uint8_t> c, std::span<const std::uint8_t, 32> pk,
                             std::uint64_t nonce_b, const Address& claimant) {
    Bytes out;
    out.reserve(1 + hostile_tag.size() + c.size() + 32 + 8 + 20);
    put_tag(out, hostile_tag);
    out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), pk.begin(), pk.end());
    // Little-endian: byte i is nonce_b shifted right by 8·i, so 0x0102030405060708 is written 08
    // 07 06 05 04 03 02 01.
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(nonce_b >> (8 * i)));
    out.insert(out.end(), claimant.bytes.begin(), claimant.bytes.end());
    return out;
}

}  // namespace orv
