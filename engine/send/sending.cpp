#include "engine/send/sending.hpp"

#include <exception>
#include <future>
#include <memory>
#include <utility>
#include <variant>

#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "engine/wallet/confirm.hpp"
#include "engine/json_forms.hpp"
#include "engine/http/routes.hpp"
#include "engine/send/gas_floor.hpp"
#include "engine/send/open_sum.hpp"
#include "engine/send/payments.hpp"
#include "engine/send/run_ahead.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

CoreError expired() { return CoreError::refused(std::string(send_text::expired)); }
CoreError node_moved() { return CoreError::refused(std::string(send_text::node_changed)); }

// Quoted on another node or chain than the one in use now.
bool quoted_elsewhere(const EngineState& state, const OpenQuote& quote) { return quote.node != node_basis(state); }

// The answer for a quote id that is not open: dropped when another node came into use, or gone.
CoreError not_open(EngineState& state, const std::string& quote_id) {
    return state.quotes_of_old_node.erase(quote_id) > 0 ? node_moved() : expired();
}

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

// The page's answer: the hash, and whether the node confirmed taking the payment.
json::Value sent_answer(const rpc::Broadcast& sent) {
    return json::Value{{"confirmed", sent.confirmed}, {"hash", hex_encode(sent.hash)}};
}

// Send's answer when the node counts a payment of the account past the quote's nonce that is none
// of the wallet's: nothing went, and the page asks for a new review.
json::Value review_again_answer(std::uint64_t nonce) {
    return json::Value{{"again", nonce_used_words(nonce)}, {"review_again", true}};
}

// The node's count of the account at "pending", read on a client of its own while the signer signs.
struct CountRead {
    Result<std::uint64_t> count = 0;
    json::Value node_error;
    bool unreached = false;
};

CountRead read_count(const std::string& url, const Address& from, Instant deadline) {
    rpc::RpcClient counter = rpc::new_rpc_client(url);
    counter.set_deadline(deadline);
    CountRead out;
    out.count = rpc::get_transaction_count(counter, from);
    out.node_error = counter.last_node_error();
    out.unreached = counter.last_unreached();
    return out;
}

std::future<CountRead> count_ahead(std::string url, const Address& from, Instant deadline) {
    auto promise = std::make_shared<std::promise<CountRead>>();
    std::future<CountRead> counted = promise->get_future();
    run_ahead([promise, url = std::move(url), from, deadline] {
        try {
            promise->set_value(read_count(url, from, deadline));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    return counted;
}

// The quote still fits the balance beside the payments now on their way: one that no longer does
// is not sent, whatever the page showed.
Status check_covered(const EngineState& state, const OpenQuote& quote) {
    const Transaction& tx = quote.envelope.transaction;
    const Coverage cover = coverage(state, quote.envelope.from, quote.node.chain_id, quote.node.genesis, spend_of(tx));
    if (!cover.covered) return fail(CoreError::refused(uncovered_words(cover)));
    // Nor one whose gas limit the node must refuse, as its review said.
    if (auto refused = gas_refused(tx, quote.block_gas_limit)) return fail(CoreError::refused(std::move(*refused)));
    return {};
}

}  // namespace

CoreError send_gave_up() {
    return CoreError::refused(fill(send_text::gave_up, {std::to_string(send_time_limit.count())}));
}

bool unanswered(const CoreError& error, const json::Value& node_error, bool unreached) {
    return error.kind == ErrorKind::Rpc && !node_error.is_object() && !unreached;
}

CoreError no_answer_before_broadcast() { return CoreError::refused(std::string(send_text::no_answer)); }

Result<SendTicket> take_quote(EngineState& state, std::string_view quote_id, const std::optional<std::string>& nonce,
                              Instant now) {
    if (state.watch) return fail(CoreError::refused(std::string(send_text::watch_only)));
    const auto it = state.quotes.find(std::string(quote_id));
    if (it == state.quotes.end()) return fail(not_open(state, std::string(quote_id)));
    const std::string detail = envelope_detail(it->second.envelope);
    if (quote_too_old(it->second, now)) {
        state.quotes.erase(it);
        return fail(expired());
    }
    if (quoted_elsewhere(state, it->second)) {
        state.quotes.erase(it);
        return fail(node_moved());
    }
    // A confirmation belongs to the quote it was opened for, not to any quote that looks alike.
    if (state.biometric.enrolled && nonce && !nonce->empty() && *nonce != it->second.confirm_nonce)
        return fail(CoreError::refused(confirm_failure_text(ConfirmFailure::Mismatch, unlock_method_name(state))));
    if (auto covered = check_covered(state, it->second); !covered) return fail(std::move(covered.error()));
    if (auto confirmed = check_confirmation(state, nonce, detail, now); !confirmed)
        return fail(std::move(confirmed.error()));

    // From here on the quote is spent whatever happens: the page must quote again. Taking it out
    // here, under the lock, is what lets only one of two sends of it go.
    SendTicket ticket{std::move(it->second.envelope), state.wallet_epoch, std::move(it->second.node),
                      std::move(it->second.named_came_back)};
    state.quotes.erase(it);
    return ticket;
}

Result<SignedEnvelope> sign_quoted(SignerLink& link, const UnsignedEnvelope& envelope) {
    auto answer = signer_call(link, "sign_envelope", json::Value{{"envelope", encode_unsigned_envelope_json(envelope)}});
    if (!answer) return fail(std::move(answer.error()));
    auto signed_envelope = decode_signed_envelope_json(*answer);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    if (auto same = verify_signed_envelope(*signed_envelope, envelope); !same) return fail(std::move(same.error()));
    return std::move(*signed_envelope);
}

Result<std::string> node_for_signed(const EngineState& state, const SendTicket& ticket) {
    // Locked, another wallet or another chain while the signer worked: the quote went with it.
    if (state.wallet_epoch != ticket.wallet_epoch) return fail(expired());
    // Another node or chain while the signer worked: the payment was reviewed for the old one.
    if (node_basis(state) != ticket.node) return fail(node_moved());
    return ticket.node.url;
}

RouteResult send_quoted(SharedState& shared, std::string_view quote_id, const std::optional<std::string>& nonce) {
    return send_quoted(shared, quote_id, nonce, mono_now());
}

Result<json::Value> send_quoted(SharedState& shared, std::string_view quote_id,
                                const std::optional<std::string>& nonce, Instant now) {
    const CoreError busy = CoreError::refused(std::string(router_text::engine_lock));
    std::optional<Result<SendTicket>> ticket;
    // Its nonce is held while the signer works, as a website's card holds its own from the yes: no
    // other payment is given it meanwhile.
    HeldNonce hold(shared);
    if (auto state = shared.lock()) {
        ticket = take_quote(**state, quote_id, nonce, now);
        if (ticket && *ticket) {
            const Transaction& tx = (*ticket)->envelope.transaction;
            const std::uint64_t turn = std::visit([](const auto& t) { return t.nonce; }, tx);
            const U256 value = std::visit([](const auto& t) { return t.value; }, tx);
            hold.adopt(hold_nonce(**state, (*ticket)->envelope.from, (*ticket)->node, turn, value,
                                  max_fee_of(tx).value_or(U256{})));
        }
    }
    if (!ticket) return fail(busy);
    if (!*ticket) return fail(std::move(ticket->error()));
    // One deadline from Send for the signer and every node call after it.
    const Instant deadline = now + send_time_limit;
    const UnsignedEnvelope& envelope = (*ticket)->envelope;
    const std::uint64_t quoted_nonce = std::visit([](const auto& t) { return t.nonce; }, envelope.transaction);
    // The node is asked the account's count again while the signer signs: another program may have
    // paid from it since the review, and a payment of the same nonce would replace that one.
    std::future<CountRead> counted = count_ahead((*ticket)->node.url, envelope.from, deadline);
    auto signed_envelope = sign_quoted(shared.signer_link(), envelope);
    const CountRead count = counted.get();
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    std::optional<Result<std::string>> node_url;
    bool used_elsewhere = false;
    if (auto state = shared.lock_to_read()) {
        node_url = node_for_signed(**state, **ticket);
        used_elsewhere = count.count && *count.count > quoted_nonce &&
                         !wallet_used_nonce(**state, envelope.from, (*ticket)->node.chain_id, (*ticket)->node.genesis,
                                            quoted_nonce);
    }
    if (!node_url) return fail(busy);
    if (!*node_url) return fail(std::move(node_url->error()));
    // Doubt never sends: a count not read holds the payment back, and says so.
    if (!count.count && unanswered(count.count.error(), count.node_error, count.unreached))
        return fail(no_answer_before_broadcast());
    if (mono_now() >= deadline) return fail(send_gave_up());
    if (!count.count) return fail(count.count.error());
    if (used_elsewhere) return review_again_answer(quoted_nonce);
    rpc::RpcClient client = rpc::new_rpc_client(**node_url);
    client.set_deadline(deadline);
    json::Value turn_used;
    bool again = false;
    auto sent = send_payment(shared, client, envelope, *signed_envelope, (*ticket)->node, {}, &turn_used, true, &again);
    if (!sent && again) return review_again_answer(quoted_nonce);
    if (!sent) return fail(std::move(sent.error()));
    note_paid_again(shared, (*ticket)->named_came_back, hex_encode(sent->hash));
    json::Value answer = sent_answer(*sent);
    // Followed, but most likely not sent: the page says so rather than that it is on its way.
    if (turn_used.is_object()) answer["turn_used"] = turn_used["message"];
    return answer;
}

RouteResult export_envelope(EngineState& state, std::string_view quote_id) {
    const auto it = state.quotes.find(std::string(quote_id));
    if (it == state.quotes.end()) {
        if (state.quotes_of_old_node.contains(std::string(quote_id))) return fail(node_moved());
        return fail(expired());
    }
    if (quoted_elsewhere(state, it->second)) return fail(node_moved());
    return encode_unsigned_envelope_json(it->second.envelope);
}

namespace {

// The open quote the signed envelope answers, taken out; none when there is none.
std::optional<std::pair<std::string, OpenQuote>> take_answered_quote(EngineState& state, const SignedEnvelope& signed_envelope) {
    for (auto it = state.quotes.begin(); it != state.quotes.end(); ++it) {
        if (!verify_signed_envelope(signed_envelope, it->second.envelope)) continue;
        std::pair<std::string, OpenQuote> taken{it->first, std::move(it->second)};
        state.quotes.erase(it);
        return taken;
    }
    return std::nullopt;
}

}  // namespace

RouteResult import_envelope(SharedState& shared, const json::Value& signed_value) {
    const CoreError busy = CoreError::refused(std::string(router_text::engine_lock));
    auto signed_envelope = decode_signed_envelope_json(signed_value);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    std::optional<std::pair<std::string, OpenQuote>> taken;
    std::uint64_t epoch = 0;
    // Its nonce is held while it is broadcast, as the page's Send holds its own: no other payment
    // is given it meanwhile.
    HeldNonce hold(shared);
    {
        auto state = shared.lock();
        if (!state) return fail(busy);
        // Taken out while it is broadcast, so that two imports of one envelope cannot both go.
        taken = take_answered_quote(**state, *signed_envelope);
        if (taken && quoted_elsewhere(**state, taken->second)) return fail(node_moved());
        if (taken) {
            if (auto covered = check_covered(**state, taken->second); !covered) {
                (*state)->quotes.insert(std::move(*taken));
                return fail(std::move(covered.error()));
            }
            const Transaction& tx = taken->second.envelope.transaction;
            const auto [nonce, value] = std::visit([](const auto& t) { return std::pair(t.nonce, t.value); }, tx);
            hold.adopt(hold_nonce(**state, taken->second.envelope.from, taken->second.node, nonce, value,
                                  max_fee_of(tx).value_or(U256{})));
        }
        epoch = (*state)->wallet_epoch;
    }
    if (!taken) return fail(CoreError::refused(std::string(send_text::no_open_quote)));
    rpc::RpcClient client = rpc::new_rpc_client(taken->second.node.url);
    client.set_deadline(mono_now() + send_time_limit);
    auto sent = send_payment(shared, client, taken->second.envelope, *signed_envelope, taken->second.node, {}, nullptr,
                             false);
    if (!sent) {
        // A refused broadcast leaves the quote open, unless what it was quoted for went meanwhile.
        auto state = shared.lock();
        if (state && (*state)->wallet_epoch == epoch) (*state)->quotes.insert(std::move(*taken));
        return fail(std::move(sent.error()));
    }
    return sent_answer(*sent);
}

void fold_history_journal(SharedState& shared) {
    std::optional<StagedFile> whole;
    std::shared_ptr<DataFileWriter> files;
    if (auto state = shared.lock_to_read()) {
        files = (*state)->files;
        if (files->journal_pending()) whole = stage_file(**state, DataFile::history);
    }
    if (whole) (void)write_staged(*whole);
    // Failures are kept by the writer and shown on the page; here they are only tried again.
    if (files) (void)files->write_kept();
}

}  // namespace orv::engine
