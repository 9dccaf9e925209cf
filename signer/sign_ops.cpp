// Signing with the unlocked key, checking signed envelopes, and recovering signers.
#include "core/eip712/eip712.hpp"
#include "core/chain/envelope.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/message_sig.hpp"
#include "core/chain/records.hpp"
#include "core/chain/signing.hpp"
#include "signer/ops.hpp"
#include "signer/signer.hpp"

namespace orv::signer {

namespace {

// Reads a record member of the request by the reading rules for parsed values; a failure is a
// Json error with the reader's text.
template <class R, class Reader>
Result<R> read_member(const json::Value& request, std::string_view name, Reader reader) {
    auto r = reader(json::to_node(member_or_null(request, name)));
    if (!r) return fail(CoreError::from_json(std::move(r.error())));
    return std::move(*r);
}

// A list member: the empty list when absent.
Result<std::vector<std::string>> read_list_member(const json::Value& request, std::string_view name) {
    const json::Value& v = member_or_null(request, name);
    if (v.is_null() && !(request.is_object() && request.contains(name))) return std::vector<std::string>{};
    auto r = json::read_string_list(json::to_node(v));
    if (!r) return fail(CoreError::from_json(std::move(r.error())));
    return std::move(*r);
}

json::Value signature_value(const Signature& sig) {
    return json::Value{{"r", hex_encode(sig.r)}, {"recovery_id", sig.recovery_id}, {"s", hex_encode(sig.s)}};
}

}  // namespace

OpResult op_sign_tx(SignerState& state, const json::Value& request) {
    if (!state.key) return fail(locked());
    auto tx = read_member<Transaction>(request, "transaction", read_transaction_value);
    if (!tx) return fail(std::move(tx.error()));
    auto from_text = required_str_field(request, "from");
    if (!from_text) return fail(std::move(from_text.error()));
    auto from = parse_address(*from_text);
    if (!from) return fail(std::move(from.error()));
    auto network = required_str_field(request, "network");
    if (!network) return fail(std::move(network.error()));
    auto shown = read_list_member(request, "sentences");
    if (!shown) return fail(std::move(shown.error()));
    auto signed_tx = sign_transaction(*state.key, *tx, *from, *network, *shown);
    if (!signed_tx) return fail(std::move(signed_tx.error()));
    return json::Value{{"hash", hex_encode(signed_tx->hash)},
                       {"raw", hex_encode(signed_tx->raw)},
                       {"signature", signature_value(signed_tx->signature)}};
}

OpResult op_sign_envelope(SignerState& state, const json::Value& request) {
    if (!state.key) return fail(locked());
    auto envelope = read_member<UnsignedEnvelope>(request, "envelope", read_unsigned_envelope_value);
    if (!envelope) return fail(std::move(envelope.error()));
    auto signed_envelope = sign_unsigned_envelope(*envelope, *state.key);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    const SignedEnvelope& s = *signed_envelope;
    return json::Value{{"chain_id", s.chain_id},
                       {"from", to_checksum(s.from)},
                       {"hash", hex_encode(s.hash)},
                       {"raw", hex_encode(s.raw)},
                       {"sentences", s.sentences},
                       {"signature", signature_value(s.signature)},
                       {"version", s.version}};
}

OpResult op_verify_envelope(SignerState&, const json::Value& request) {
    auto unsigned_envelope = read_member<UnsignedEnvelope>(request, "unsigned", read_unsigned_envelope_value);
    if (!unsigned_envelope) return fail(std::move(unsigned_envelope.error()));
    auto signed_envelope = read_member<SignedEnvelope>(request, "signed", read_signed_envelope_value);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    if (auto ok = check_unsigned_envelope(*unsigned_envelope); !ok) return fail(std::move(ok.error()));
    if (auto ok = verify_signed_envelope(*signed_envelope, *unsigned_envelope); !ok) return fail(std::move(ok.error()));
    return json::Value{{"from", to_checksum(unsigned_envelope->from)},
                       {"hash", hex_encode(signed_envelope->hash)},
                       {"ok", true}};
}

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

OpResult op_sign_typed(SignerState& state, const json::Value& request) {
    if (!state.key) return fail(locked());
    if (!request.is_object() || !request.contains("typed")) return fail(no_typed_data());
    const json::Value& typed = request.at("typed");
    auto shown = read_list_member(request, "lines");
    if (!shown) return fail(std::move(shown.error()));
    auto lines = typed_data_review(typed);
    if (!lines) return fail(std::move(lines.error()));
    if (*lines != *shown) return fail(CoreError::refused("what was shown is not what would be signed"));
    auto digest = typed_data_digest(typed);
    if (!digest) return fail(std::move(digest.error()));
    auto sig = state.key->sign_hash(*digest);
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
