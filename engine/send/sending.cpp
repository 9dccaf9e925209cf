#include "engine/send/sending.hpp"

#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "engine/wallet/confirm.hpp"
#include "engine/json_forms.hpp"
#include "engine/http/routes.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

CoreError expired() { return CoreError::refused(std::string(send_text::expired)); }

// More than 180 s since it was built; exactly 180 s is still fresh.
bool quote_too_old(const OpenQuote& quote, Instant now) {
    return now >= quote.created && now - quote.created > quote_life;
}

// With Windows Hello enrolled the host must have confirmed exactly this payment.
Status check_confirmation(EngineState& state, const std::optional<std::string>& nonce, const std::string& detail,
                          Instant now) {
    if (!state.biometric.enrolled) return {};
    if (!nonce || nonce->empty())
        return fail(CoreError::refused(confirm_failure_text(ConfirmFailure::NotFound, unlock_method_name(state))));
    return use_confirmation(state, *nonce, "send", detail, now);
}

// Sends the raw bytes to the node that the engine follows; answers the node's hash as text.
Result<std::string> broadcast(const EngineState& state, const SignedEnvelope& signed_envelope) {
    rpc::RpcClient client = rpc::new_rpc_client(state.endpoint_url);
    auto hash = rpc::send_raw_transaction(client, signed_envelope.raw);
    if (!hash) return fail(std::move(hash.error()));
    return hex_encode(*hash);
}

}  // namespace

Result<json::Value> send_quoted(EngineState& state, std::string_view quote_id,
                                const std::optional<std::string>& nonce, Instant now) {
    if (state.watch) return fail(CoreError::refused(std::string(send_text::watch_only)));
    const auto it = state.quotes.find(std::string(quote_id));
    if (it == state.quotes.end()) return fail(expired());
    const std::string detail = envelope_detail(it->second.envelope);
    if (quote_too_old(it->second, now)) {
        state.quotes.erase(it);
        return fail(expired());
    }
    // A confirmation belongs to the quote it was opened for, not to any quote that looks alike.
    if (state.biometric.enrolled && nonce && !nonce->empty() && *nonce != it->second.confirm_nonce)
        return fail(CoreError::refused(confirm_failure_text(ConfirmFailure::Mismatch, unlock_method_name(state))));
    if (auto confirmed = check_confirmation(state, nonce, detail, now); !confirmed)
        return fail(std::move(confirmed.error()));

    // From here on the quote is spent whatever happens: the page must quote again.
    const UnsignedEnvelope envelope = std::move(it->second.envelope);
    state.quotes.erase(it);
    auto answer = signer_call(state.signer, "sign_envelope",
                              json::Value{{"envelope", encode_unsigned_envelope_json(envelope)}});
    if (!answer) return fail(std::move(answer.error()));
    auto signed_envelope = decode_signed_envelope_json(*answer);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    if (auto same = verify_signed_envelope(*signed_envelope, envelope); !same) return fail(std::move(same.error()));
    auto hash = broadcast(state, *signed_envelope);
    if (!hash) return fail(std::move(hash.error()));
    record_sent(state, *hash, envelope);
    return json::Value{{"hash", *hash}};
}

RouteResult send_quoted(EngineState& state, std::string_view quote_id, const std::optional<std::string>& nonce) {
    return send_quoted(state, quote_id, nonce, mono_now());
}

RouteResult export_envelope(EngineState& state, std::string_view quote_id) {
    const auto it = state.quotes.find(std::string(quote_id));
    if (it == state.quotes.end()) return fail(expired());
    return encode_unsigned_envelope_json(it->second.envelope);
}

RouteResult import_envelope(EngineState& state, const json::Value& signed_value) {
    auto signed_envelope = decode_signed_envelope_json(signed_value);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    auto match = state.quotes.begin();
    for (; match != state.quotes.end(); ++match)
        if (verify_signed_envelope(*signed_envelope, match->second.envelope)) break;
    if (match == state.quotes.end()) return fail(CoreError::refused(std::string(send_text::no_open_quote)));
    // A failed broadcast leaves the quote open, so the import can be tried again.
    auto hash = broadcast(state, *signed_envelope);
    if (!hash) return fail(std::move(hash.error()));
    const UnsignedEnvelope envelope = std::move(match->second.envelope);
    state.quotes.erase(match);
    record_sent(state, *hash, envelope);
    return json::Value{{"hash", *hash}};
}

void record_sent(EngineState& state, const std::string& hash, const UnsignedEnvelope& envelope) {
    Sent sent;
    sent.hash = hash;
    std::visit(
        [&](const auto& tx) {
            sent.to = tx.to.value_or(Address{});
            sent.value = tx.value;
        },
        envelope.transaction);
    sent.sent_unix = unix_now();
    sent.sentences = envelope.sentences;
    state.history.push_back(std::move(sent));
    (void)save_history(state.data_dir, state.history);
}

}  // namespace orv::engine
