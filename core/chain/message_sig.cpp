/*
 * Builds the hash that personal-message signatures are made over, and converts signatures to and
 * from the 65-byte r, s, v layout. Output v is always 27 or 28; input v may be 0, 1, 27 or 28.
 */
#include "core/chain/message_sig.hpp"

#include <algorithm>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"

namespace orv {

Bytes32 personal_message_hash(std::span<const std::uint8_t> message) {
    // The literal is split after \x19 because a hex escape would otherwise swallow the following E
    // as another hex digit.
    static constexpr std::string_view kPrefix = "\x19" "Ethereum Signed Message:\n";
    const std::string length = std::to_string(message.size());
    Bytes input;
    input.reserve(kPrefix.size() + length.size() + message.size());
    input.insert(input.end(), kPrefix.begin(), kPrefix.end());
    input.insert(input.end(), length.begin(), length.end());
    input.insert(input.end(), message.begin(), message.end());
    return keccak256(input);
}

Result<Signature> parse_signature65(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 65) return fail(CoreError::input("a signature has 65 bytes, not " + std::to_string(bytes.size())));
    const std::uint8_t v = bytes[64];
    if (v != 0 && v != 1 && v != 27 && v != 28) return fail(CoreError::input("bad v byte " + std::to_string(v)));
    Signature sig;
    std::copy_n(bytes.begin(), 32, sig.r.begin());
    std::copy_n(bytes.begin() + 32, 32, sig.s.begin());
    // 0 and 27 give id 0; 1 and 28 give id 1. signature65_hex writes 27 or 28 back, so a 0 or 1
    // input does not round-trip byte for byte.
    sig.recovery_id = (v == 1 || v == 28) ? 1 : 0;
    return sig;
}

std::string signature65_hex(const Signature& sig) {
    Bytes out(sig.r.begin(), sig.r.end());
    out.insert(out.end(), sig.s.begin(), sig.s.end());
    out.push_back(static_cast<std::uint8_t>(27 + sig.recovery_id));
    return hex_encode(out);
}

}  // namespace orv
