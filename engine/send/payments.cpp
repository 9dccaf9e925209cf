#include "engine/send/payments.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>
#include <variant>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/clock.hpp"
#include "engine/chain/ascii_text.hpp"
#include "engine/chain/tx_tracking.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

// The same sender on the same chain: a record that does not name its chain counts as any.
bool same_sender_chain(const Sent& sent, const Address& from, std::uint64_t chain_id, std::string_view genesis) {
    if (sent.from != from || from == Address{}) return false;
    if (sent.chain_id != 0 && chain_id != 0 && sent.chain_id != chain_id) return false;
    return sent.genesis.empty() || genesis.empty() || sent.genesis == genesis;
}

CoreError not_saved(const Status& written) {
    return CoreError::refused(fill(payment_text::not_saved, {kHistoryJournal, format_error(written.error())}));
}

// Before the broadcast, once no twin stands in the way: the record appended and staged to be
// written before any byte leaves.
Result<StagedFile> stage_outgoing(EngineState& state, const Sent& record) {
    // Bytes no node takes would be kept and sent again for nothing.
    if (record.raw.size() > 2 + 2 * kMostSignedTxBytes) {
        const std::string bytes = std::to_string(record.raw.size() / 2 - 1);
        return fail(CoreError::refused(fill(payment_text::too_large, {bytes, std::to_string(kMostSignedTxBytes)})));
    }
    Sent kept = record;
    // Sent anew after a take-back: followed as this sending, no longer as the one taken back.
    if (auto back = state.taken_back.find(record.hash); back != state.taken_back.end()) {
        kept.revision = back->second.revision + 1;
        state.taken_back.erase(back);
        state.payment_follow.erase(record.hash);
    }
    state.history.push_back(std::move(kept));
    StagedFile staged = stage_last_sent(state);
    staged.must_land = true;
    return staged;
}

// Whether the node has a receipt for the payment of this hash: it is in a block.
bool receipt_at_node(rpc::RpcClient& client, const std::string& hash_text) {
    const auto bytes = hex_decode(hash_text);
    if (!bytes || bytes->size() != 32) return false;
    Bytes32 hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    const auto receipt = rpc::get_receipt(client, hash);
    return receipt && receipt->has_value();
}

// The record could not be written: nothing was sent, and nothing is kept.
void forget_outgoing(EngineState& state, const std::string& hash) {
    const std::size_t i = state.history.find(hash);
    if (i != History::npos && state.history[i].state == PaymentState::sending) state.history.erase(i);
}

// After the broadcast. A refusal of the node's own that a window of lookups did not contradict, or
// a node never reached, took nothing: the record is taken back, its nonce free at once, and the
// journal told so in a line of its own, which wins over the record's sending line whatever
// history.json's next rewrite finds in the journal; the follow still looks for it, with its bytes
// kept beside it as an open payment's are. Anything else may have gone: the payment is open, and
// followed from its record.
// That needs no write of its own: a record still being sent when the engine stopped is read back
// as open, and the refresher's next fold writes the state as it is.
std::optional<StagedFile> settle_outgoing(EngineState& state, const std::string& hash, bool went) {
    const std::size_t i = state.history.find(hash);
    if (i == History::npos || state.history[i].state != PaymentState::sending) return std::nullopt;
    if (!went) {
        Sent back = state.history[i];
        back.state = PaymentState::taken_back;
        ++back.revision;
        forget_outgoing(state, hash);
        state.taken_back[hash] = back;
        return stage_sent(state.files, state.data_dir, back);
    }
    Sent open = state.history[i];
    open.state = PaymentState::open;
    state.history.set(i, std::move(open));
    return std::nullopt;
}

// After a refusal, the node asked again over a short window before the payment is taken back, each
// time for the transaction and its sender's count in one batch (one backend answers both): true
// when it shows the transaction, false when it counts the sender past the nonce (the payment, or
// another of that nonce, went: it stays followed), none when neither came.
std::optional<bool> shown_after_refusal(const rpc::RpcClient& client, const Sent& record, const Bytes32& hash) {
    rpc::RpcClient lookup(client.url(), client.timeouts());
    const std::vector<rpc::Call> calls{rpc::transaction_request(hash), rpc::transaction_count_request(record.from)};
    for (unsigned n = 0; n < take_back_lookups; ++n) {
        std::this_thread::sleep_for(take_back_lookup_every);
        const std::vector<Result<json::Value>> answers = lookup.request_batch(calls);
        if (answers.size() < calls.size()) continue;
        if (auto tx = rpc::optional_from(answers[0]); tx && *tx && (*tx)->is_object()) {
            const auto shown = (*tx)->find("hash");
            if (shown != (*tx)->end() && shown->is_string() && same_ascii_folded(shown->get_ref<const std::string&>(), record.hash))
                return true;
        }
        if (auto count = rpc::transaction_count_from(answers[1]); count && *count > record.nonce) return false;
    }
    return std::nullopt;
}

}  // namespace

Sent payment_record(const UnsignedEnvelope& envelope, const SignedEnvelope& signed_envelope, const NodeBasis& node) {
    Sent sent;
    sent.hash = hex_encode(keccak256(signed_envelope.raw));
    std::visit(
        [&](const auto& tx) {
            sent.to = tx.to.value_or(Address{});
            sent.value = tx.value;
            sent.chain_id = tx.chain_id;
            sent.nonce = tx.nonce;
        },
        envelope.transaction);
    sent.sent_unix = unix_now();
    sent.sentences = envelope.sentences;
    sent.genesis = node.genesis;
    sent.from = envelope.from;
    sent.state = PaymentState::sending;
    sent.raw = hex_encode(signed_envelope.raw);
    return sent;
}

bool holds_nonce(const EngineState&, const Sent& sent) { return payment_open(sent.state) && !sent.lent; }

std::optional<Twin> find_twin(const EngineState& state, const Sent& candidate) {
    if (state.history.find(candidate.hash) != History::npos)
        return Twin{candidate.hash, candidate.value, candidate.to, true};
    // Only open records hold a nonce: the sender's of this nonce, in the history's order.
    const History::NonceSet& open = state.history.open_of(candidate.from);
    for (auto it = open.lower_bound({candidate.nonce, 0}); it != open.end() && it->first == candidate.nonce; ++it) {
        const Sent& s = state.history[it->second];
        if (holds_nonce(state, s) && same_sender_chain(s, candidate.from, candidate.chain_id, candidate.genesis))
            return Twin{s.hash, s.value, s.to, false};
    }
    return std::nullopt;
}

CoreError twin_refusal(const Twin& twin, bool in_block) {
    if (twin.same) return CoreError::refused(fill(payment_text::already_sent, {twin.hash}));
    return CoreError::refused(fill(payment_text::nonce_held,
                                   {twin.hash, format_amount_exact(twin.value), to_checksum(twin.to),
                                    in_block ? payment_text::held_in_block : payment_text::held_open}));
}

Status check_twins(const EngineState& state, const Sent& candidate) {
    if (auto twin = find_twin(state, candidate)) return fail(twin_refusal(*twin, false));
    return {};
}

std::uint64_t quote_nonce(const EngineState& state, const Address& from, std::uint64_t chain_id,
                          std::string_view genesis, std::uint64_t pending) {
    // Never below one past the highest payment seen in a block: a node behind it would count low.
    // The sender's records through the history's index, highest nonce first: a pass over every
    // record per quote would hold the state for as long as the history is long.
    std::uint64_t nonce = pending;
    const History::NonceSet& in_block = state.history.in_block_of(from);
    for (auto it = in_block.rbegin(); it != in_block.rend(); ++it) {
        if (it->first + 1 <= nonce) break;
        if (same_sender_chain(state.history[it->second], from, chain_id, genesis)) {
            nonce = it->first + 1;
            break;
        }
    }
    std::set<std::uint64_t> held;
    const std::string from_text = to_checksum(from);
    for (const NonceHold& h : state.nonce_holds) {
        if (h.from == from_text && h.chain_id == chain_id && h.genesis == genesis) held.insert(h.nonce);
    }
    const History::NonceSet& open = state.history.open_of(from);
    const auto held_by_record = [&](std::uint64_t n) {
        for (auto it = open.lower_bound({n, 0}); it != open.end() && it->first == n; ++it) {
            const Sent& s = state.history[it->second];
            if (holds_nonce(state, s) && same_sender_chain(s, from, chain_id, genesis)) return true;
        }
        return false;
    };
    // The lowest one nobody holds: a nonce a payment taken back or dropped left free is filled,
    // so that the payments above it are not stranded.
    while (held.contains(nonce) || held_by_record(nonce)) ++nonce;
    return nonce;
}

HeldNonce::HeldNonce(SharedState& shared, const Address& from, const NodeBasis& node, std::uint64_t pending) {
    auto state = shared.lock();
    if (!state) return;
    EngineState& s = **state;
    const std::uint64_t nonce = quote_nonce(s, from, node.chain_id, node.genesis, pending);
    id_ = ++s.last_nonce_hold;
    s.nonce_holds.push_back(NonceHold{id_, to_checksum(from), node.chain_id, node.genesis, nonce});
    shared_ = &shared;
    nonce_ = nonce;
}

HeldNonce::~HeldNonce() {
    if (shared_ == nullptr) return;
    if (auto state = shared_->lock()) std::erase_if((*state)->nonce_holds, [&](const NonceHold& h) { return h.id == id_; });
}

Result<rpc::Broadcast> send_payment(SharedState& shared, rpc::RpcClient& client, const UnsignedEnvelope& envelope,
                                    const SignedEnvelope& signed_envelope, const NodeBasis& node) {
    const CoreError busy = CoreError::refused(std::string(router_text::engine_lock));
    const Sent record = payment_record(envelope, signed_envelope, node);
    std::optional<Twin> twin;
    std::optional<Result<StagedFile>> staged;
    if (auto state = shared.lock()) {
        twin = find_twin(**state, record);
        if (!twin) staged = stage_outgoing(**state, record);
    }
    if (twin) {
        // The payment holding the turn may be in a block before the follow has read it so: the
        // node says, without the lock, on a client of its own (the caller's holds the broadcast's
        // node error alone).
        if (twin->same) return fail(twin_refusal(*twin, false));
        rpc::RpcClient reader = rpc::new_rpc_client(node.url);
        return fail(twin_refusal(*twin, receipt_at_node(reader, twin->hash)));
    }
    if (!staged) return fail(busy);
    if (!*staged) return fail(std::move(staged->error()));
    // On the disk before any byte leaves, or nothing leaves.
    if (auto written = write_staged(**staged); !written) {
        if (auto state = shared.lock()) forget_outgoing(**state, record.hash);
        return fail(not_saved(written));
    }
    auto sent = rpc::send_raw_transaction(client, signed_envelope.raw);
    // A node that answered is asked again before its refusal is believed: a gateway may refuse in
    // a node's words and pass the bytes on all the same.
    if (!sent && !client.last_unreached()) {
        if (const auto shown = shown_after_refusal(client, record, keccak256(signed_envelope.raw)))
            sent = rpc::Broadcast{keccak256(signed_envelope.raw), *shown};
    }
    std::optional<StagedFile> outcome;
    if (auto state = shared.lock()) outcome = settle_outgoing(**state, record.hash, sent.has_value());
    // A failure here is kept and written again: the record on disk already holds the payment.
    if (outcome) (void)write_staged(*outcome);
    return sent;
}

}  // namespace orv::engine
