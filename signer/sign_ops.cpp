// Signing with the unlocked key, and recovering signers.
#include "core/hex.hpp"
#include "core/message_sig.hpp"
#include "signer/ops.hpp"
#include "signer/signer.hpp"

namespace orv::signer {

OpResult op_sign_message(SignerState& state, const json::Value& request) {
    if (!state.key) return fail(locked());
    auto text = required_str_field(request, "message");
    if (!text) return fail(std::move(text.error()));
    auto message = hex_decode(*text);
    if (!message) return fail(std::move(message.error()));
    auto sig = state.key->sign_hash(personal_message_hash(*message));
    if (!sig) return fail(std::move(sig.error()));
    return json::Value{{"signature", signature65_hex(*sig)}};
}

OpResult op_recover(SignerState&, const json::Value& request) {
    auto hash_text = required_str_field(request, "hash");
    if (!hash_text) return fail(std::move(hash_text.error()));
    auto hash = hex_decode(*hash_text);
    if (!hash) return fail(std::move(hash.error()));
    if (hash->size() != 32) return fail(CoreError::input("a hash has 32 bytes"));
    auto sig_text = required_str_field(request, "signature");
    if (!sig_text) return fail(std::move(sig_text.error()));
    auto sig_bytes = hex_decode(*sig_text);
    if (!sig_bytes) return fail(std::move(sig_bytes.error()));
    auto sig = parse_signature65(*sig_bytes);
    if (!sig) return fail(std::move(sig.error()));
    Bytes32 digest;
    std::copy(hash->begin(), hash->end(), digest.begin());
    auto address = recover_address(*sig, digest);
    if (!address) return fail(std::move(address.error()));
    return json::Value{{"address", to_checksum(*address)}};
}

}  // namespace orv::signer
