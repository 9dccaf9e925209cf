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
#include "engine/send/gas_floor.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

bool same_sender_chain(const Sent& sent, const Address& from, std::uint64_t chain_id, std::string_view genesis) {
    if (sent.from != from || from == Address{}) return false;
    if (sent.chain_id != 0 && chain_id != 0 && sent.chain_id != chain_id) return false;
    return sent.genesis.empty() || genesis.empty() || sent.genesis == genesis;
}

bool paid_before(const History& history, const Address& from, const Address& to) {
    return std::any_of(history.begin(), history.end(),
                       [&](const Sent& sent) { return sent.to == to && sent.from == from; });
}

namespace {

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
    // Nothing goes while the journal is unread, nor in the turn of a refused payment not yet marked so.
    if (auto held = sending_held(*state.files, state.taken_back, record)) return fail(std::move(*held));
    Sent kept = record;
    // Sent anew after a take-back: followed as this sending, no longer as the one taken back.
    if (auto back = state.taken_back.find(record.hash); back != state.taken_back.end()) {
        kept.state = back->second.state;
        if (!move_payment(kept, PaymentEvent::sent_anew))
            return fail(CoreError::refused(fill(payment_text::already_sent, {record.hash})));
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

// What the wallet says of a payment whose first broadcast the node answered "nonce too low": the
// wallet's own payment in that turn named, when it has one.
std::string turn_used_words(const EngineState& state, const Sent& sent) {
    std::string words = fill(payment_text::turn_used, {std::to_string(sent.nonce)});
    const auto other = [&](const Sent& s) {
        return s.hash != sent.hash && s.nonce == sent.nonce && same_sender_chain(s, sent.from, sent.chain_id, sent.genesis);
    };
    const Sent* in_turn = nullptr;
    for (const Sent& s : state.history)
        if (other(s)) in_turn = &s;
    for (const auto& [hash, back] : state.taken_back)
        if (in_turn == nullptr && other(back)) in_turn = &back;
    if (in_turn != nullptr)
        words += fill(payment_text::turn_used_by,
                      {in_turn->hash, format_amount_exact(in_turn->value), short_address(in_turn->to)});
    return words;
}

// After the broadcast. A refusal of the node's own that a window of lookups did not contradict, or
// a node never reached, took nothing: the record is taken back, its nonce free at once, and the
// journal told so in a line of its own, which wins over the record's sending line whatever
// history.json's next rewrite finds in the journal; the follow still looks for it, with its bytes
// kept beside it as an open payment's are. Anything else may have gone: the payment is open, and
// followed from its record.
// That needs no write of its own: a record still being sent when the engine stopped is read back
// as open, and the refresher's next fold writes the state as it is.
std::optional<StagedFile> settle_outgoing(EngineState& state, const std::string& hash, bool went,
                                          std::string_view refusal, bool turn_used) {
    const std::size_t i = state.history.find(hash);
    if (i == History::npos || state.history[i].state != PaymentState::sending) return std::nullopt;
    if (!went) {
        Sent back = state.history[i];
        if (!move_payment(back, PaymentEvent::refused)) return std::nullopt;
        back.refused_unix = unix_now();
        back.changed_unix = back.refused_unix;
        back.refusal = refusal;
        ++back.revision;
        forget_outgoing(state, hash);
        state.taken_back[hash] = back;
        return stage_sent(state.files, state.data_dir, back);
    }
    Sent open = state.history[i];
    if (!move_payment(open, PaymentEvent::broadcast_went)) return std::nullopt;
    open.changed_unix = unix_now();
    if (turn_used) {
        // A refusal of its nonce: named by reviews, as refused payments are, until settled.
        open.turn_used = turn_used_words(state, open);
        open.refused_unix = unix_now();
        open.refusal = refusal;
    }
    state.history.set(i, std::move(open));
    // Said in its record at once, so that the row says it too after a restart.
    if (turn_used) return stage_sent(state.files, state.data_dir, state.history[i]);
    return std::nullopt;
}

// After a refusal, the node asked again over a short window before the payment is taken back, each
// time for the head, the transaction and its sender's count in one batch (one backend answers
// them all): true when it shows the transaction, false when it counts the sender past the nonce
// (the payment, or another of that nonce, went: it stays followed), none when neither came. A
// backend whose head is below the one the broadcast saw answers nothing; with `own_only`, neither
// does the count.
std::optional<bool> shown_after_refusal(const rpc::RpcClient& client, const Sent& record, const Bytes32& hash,
                                        bool own_only) {
    rpc::RpcClient lookup(client.url(), client.timeouts());
    const std::vector<rpc::Call> calls{rpc::block_number_request(), rpc::transaction_request(hash),
                                       rpc::transaction_count_request(record.from)};
    const auto& deadline = client.timeouts().deadline;
    for (unsigned n = 0; n < take_back_lookups; ++n) {
        // The send's deadline ends the lookups too.
        if (deadline && std::chrono::steady_clock::now() + take_back_lookup_every >= *deadline) break;
        std::this_thread::sleep_for(take_back_lookup_every);
        const std::vector<Result<json::Value>> answers = lookup.request_batch(calls);
        if (answers.size() < calls.size()) continue;
        const auto head = rpc::block_number_from(answers[0]);
        if (!head || *head < record.broadcast_head) continue;
        // Only the transaction of its hash counts.
        if (auto tx = rpc::optional_from(rpc::answer_for(calls[1], answers[1])); tx && *tx) return true;
        if (own_only) continue;
        if (auto count = rpc::transaction_count_from(answers[2]); count && *count > record.nonce) return false;
    }
    return std::nullopt;
}

// The taken-back payment whose turn a new payment takes: the sender's of the same nonce, on the
// same chain, other bytes.
std::optional<Sent> turn_taken_from(const EngineState& state, const Sent& record) {
    for (const auto& [hash, back] : state.taken_back) {
        if (hash != record.hash && back.nonce == record.nonce &&
            same_sender_chain(back, record.from, record.chain_id, record.genesis) &&
            turn_taker(state, back, nullptr) != TurnTaker::another)
            return back;
    }
    return std::nullopt;
}

std::string message_of(const json::Value& node_error) {
    const auto message = node_error.is_object() ? node_error.find("message") : node_error.end();
    return message != node_error.end() && message->is_string() ? message->get<std::string>() : std::string();
}

// The node's answer that it holds a payment of that turn already: the same bytes, another payment
// of that nonce waiting, or one in a block. Compared without regard to case, anywhere in the message.
bool says_turn_held(const json::Value& node_error) {
    if (rpc::says_nonce_too_low(node_error) || rpc::says_already_known(node_error)) return true;
    std::string text = message_of(node_error);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text.find("replacement transaction underpriced") != std::string::npos;
}

// The node's words, then the wallet's.
std::string after_node_words(std::string said, std::string_view words) {
    while (!said.empty() && (said.back() == '.' || said.back() == ' ')) said.pop_back();
    return said + ". " + std::string(words);
}

// A first broadcast answered "nonce too low", settled at once when the chain already shows which
// payment used its nonce: the sender's count at the head the broadcast saw (past the nonce: used
// before these bytes left), and the blocks from there to the head read by number. Read on a client
// of its own within the send's time; the record folded by the same rule a review folds it by.
// Whether the payment is in a block, not sent, or neither yet.
TurnTaker settle_turn_used(SharedState& shared, const rpc::RpcClient& client, const std::string& hash) {
    TurnAsk ask;
    if (auto state = shared.lock_to_read()) ask = turn_ask_of(**state, hash);
    if (ask.empty()) return TurnTaker::none;
    rpc::RpcClient reader(client.url(), client.timeouts());
    const TurnRead read = read_turns(reader, ask);
    std::vector<StagedFile> staged;
    TurnTaker taker = TurnTaker::none;
    if (auto state = shared.lock()) {
        staged = fold_turns(**state, read);
        if (const std::size_t i = (*state)->history.find(hash); i != History::npos) {
            const Sent& s = (*state)->history[i];
            taker = payment_in_block(s.state) ? TurnTaker::itself
                    : s.state == PaymentState::dropped ? TurnTaker::another
                                                        : TurnTaker::none;
        }
    }
    // A failure here is kept and written again: the record on disk already holds the payment.
    if (!staged.empty()) (void)write_staged(staged);
    return taker;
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
    sent.changed_unix = sent.sent_unix;
    sent.sentences = envelope.sentences;
    sent.genesis = node.genesis;
    sent.from = envelope.from;
    sent.state = PaymentState::sending;
    sent.raw = hex_encode(signed_envelope.raw);
    return sent;
}

// A damaged record's nonce stays its own: what became of it is not known.
bool holds_nonce(const EngineState&, const Sent& sent) { return payment_open(sent.state) && (!sent.lent || sent.damaged); }

std::optional<Twin> find_twin(const EngineState& state, const Sent& candidate) {
    if (state.history.find(candidate.hash) != History::npos)
        return Twin{candidate.hash, candidate.value, candidate.to, true};
    // Open records that hold the nonce, then records in a block that used it: the sender's of
    // this nonce, in the history's order.
    const History::NonceSet& open = state.history.open_of(candidate.from);
    for (auto it = open.lower_bound({candidate.nonce, 0}); it != open.end() && it->first == candidate.nonce; ++it) {
        const Sent& s = state.history[it->second];
        if (holds_nonce(state, s) && same_sender_chain(s, candidate.from, candidate.chain_id, candidate.genesis))
            return Twin{s.hash, s.value, s.to, false, false};
    }
    const History::NonceSet& in_block = state.history.in_block_of(candidate.from);
    for (auto it = in_block.lower_bound({candidate.nonce, 0}); it != in_block.end() && it->first == candidate.nonce; ++it) {
        const Sent& s = state.history[it->second];
        if (same_sender_chain(s, candidate.from, candidate.chain_id, candidate.genesis))
            return Twin{s.hash, s.value, s.to, false, true};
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
    if (auto twin = find_twin(state, candidate)) return fail(twin_refusal(*twin, twin->in_block));
    return {};
}

std::uint64_t quote_nonce(const EngineState& state, const Address& from, std::uint64_t chain_id,
                          std::string_view genesis, std::uint64_t pending, const TurnRead* turns) {
    // Never below one past the highest payment seen in a block: a node behind it would count low.
    // The sender's records through the history's index, highest nonce first: a pass over every
    // record per quote would hold the state for as long as the history is long.
    std::uint64_t floor = 0;
    const History::NonceSet& in_block = state.history.in_block_of(from);
    for (auto it = in_block.rbegin(); it != in_block.rend(); ++it) {
        if (same_sender_chain(state.history[it->second], from, chain_id, genesis)) {
            floor = it->first + 1;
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
    // A refused payment may still be mined until the chain shows who took its turn: the next
    // payment takes the same turn, so that only one of the two can be.
    std::optional<std::uint64_t> turn;
    for (const auto& [hash, back] : state.taken_back) {
        if (back.nonce < floor || (turn && back.nonce >= *turn)) continue;
        if (!same_sender_chain(back, from, chain_id, genesis) || turn_taker(state, back, turns) != TurnTaker::none) continue;
        if (!held.contains(back.nonce) && !held_by_record(back.nonce)) turn = back.nonce;
    }
    if (turn) return *turn;
    // The lowest one nobody holds: a nonce a payment dropped left free is filled, so that the
    // payments above it are not stranded.
    std::uint64_t nonce = std::max(pending, floor);
    while (held.contains(nonce) || held_by_record(nonce)) ++nonce;
    return nonce;
}

std::uint64_t hold_nonce(EngineState& state, const Address& from, const NodeBasis& node, std::uint64_t nonce,
                         const U256& value, const U256& fee) {
    const std::uint64_t id = ++state.last_nonce_hold;
    state.nonce_holds.push_back(NonceHold{id, to_checksum(from), node.chain_id, node.genesis, nonce, value, fee});
    return id;
}

void release_nonce_hold(EngineState& state, std::uint64_t hold) {
    std::erase_if(state.nonce_holds, [&](const NonceHold& h) { return h.id == hold; });
}

HeldNonce::HeldNonce(SharedState& shared, std::optional<std::uint64_t> id) : shared_(shared), id_(id.value_or(0)) {}

HeldNonce::~HeldNonce() {
    if (id_ == 0) return;
    if (auto state = shared_.lock()) let_go(**state);
}

void HeldNonce::let_go(EngineState& state) {
    if (id_ != 0) release_nonce_hold(state, id_);
    id_ = 0;
}

NextTurn next_turn(EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                   const std::optional<Address>& to, std::uint64_t pending, const TurnRead& turns) {
    NextTurn next;
    next.returned = fold_turns(state, turns);
    next.nonce = quote_nonce(state, from, chain_id, genesis, pending, &turns);
    next.words = turn_words(state, from, chain_id, genesis, to, next.nonce, &turns);
    return next;
}

bool wallet_used_nonce(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                       std::uint64_t nonce) {
    const auto at_nonce = [&](const Sent& s) { return s.nonce == nonce && same_sender_chain(s, from, chain_id, genesis); };
    for (const auto& [hash, back] : state.taken_back)
        if (at_nonce(back)) return true;
    // Once past the count: every record of the sender, whatever its state.
    for (const std::size_t i : state.history.newest_of(from, state.history.size()))
        if (at_nonce(state.history[i])) return true;
    return false;
}

std::string nonce_used_words(std::uint64_t nonce) { return fill(payment_text::nonce_used, {std::to_string(nonce)}); }

Result<rpc::Broadcast> send_payment(SharedState& shared, rpc::RpcClient& client, const UnsignedEnvelope& envelope,
                                    const SignedEnvelope& signed_envelope, const NodeBasis& node,
                                    std::string_view site, json::Value* refusal, bool signed_here,
                                    bool* review_again) {
    const CoreError busy = CoreError::refused(std::string(router_text::engine_lock));
    Sent record = payment_record(envelope, signed_envelope, node);
    record.site = site;
    std::optional<Twin> twin;
    std::optional<Result<StagedFile>> staged;
    std::optional<Sent> turn_of;
    if (auto state = shared.lock()) {
        twin = find_twin(**state, record);
        if (!twin) {
            turn_of = turn_taken_from(**state, record);
            // Lookups after it count only from backends that have come this far.
            record.broadcast_head = (*state)->head_block;
            staged = stage_outgoing(**state, record);
        }
    }
    if (twin) {
        // The payment holding the turn may be in a block before the follow has read it so: the
        // node says, without the lock, on a client of its own (the caller's holds the broadcast's
        // node error alone).
        if (twin->same || twin->in_block) return fail(twin_refusal(*twin, twin->in_block));
        rpc::RpcClient reader(node.url, client.timeouts());
        return fail(twin_refusal(*twin, receipt_at_node(reader, twin->hash)));
    }
    if (!staged) return fail(busy);
    if (!*staged) return fail(std::move(staged->error()));
    // On the disk before any byte leaves, or nothing leaves.
    if (auto written = write_staged(**staged); !written) {
        if (auto state = shared.lock()) forget_outgoing(**state, record.hash);
        return fail(not_saved(written));
    }
    const Bytes32 hash = keccak256(signed_envelope.raw);
    auto sent = rpc::send_raw_transaction(client, signed_envelope.raw);
    const json::Value said = client.last_node_error();
    // In a refused payment's turn, a node that holds a payment of that turn already most likely
    // holds the refused one: this one went only if the node shows it.
    const bool turn_held = turn_of && said.is_object() && says_turn_held(said);
    if (turn_held) sent = fail(rpc::rpc_error("eth_sendRawTransaction", message_of(said)));
    // The first sending of bytes signed here, whose nonce the node says another payment used: this
    // one went only if that payment is this one, which the follow finds out. Said so at once.
    // (A node that then showed these very bytes took them: they are on their way.)
    const bool turn_used = signed_here && !turn_of && said.is_object() && rpc::says_nonce_too_low(said) &&
                           (!sent || !sent->confirmed);
    if (turn_used) sent = rpc::Broadcast{hash, false};
    // A node that answered is asked again before its refusal is believed: a gateway may refuse in
    // a node's words and pass the bytes on all the same.
    if (!sent && !client.last_unreached()) {
        if (const auto shown = shown_after_refusal(client, record, hash, turn_of.has_value()))
            sent = rpc::Broadcast{hash, *shown};
    }
    std::optional<StagedFile> outcome;
    std::string turn_used_said;
    if (auto state = shared.lock()) {
        outcome = settle_outgoing(**state, record.hash, sent.has_value(), message_of(said), turn_used);
        if (const std::size_t i = (*state)->history.find(record.hash); turn_used && i != History::npos)
            turn_used_said = (*state)->history[i].turn_used;
    }
    // A failure here is kept and written again: the record on disk already holds the payment.
    if (outcome) (void)write_staged(*outcome);
    const bool never_valid = !sent && free_turn_if_never_valid(shared, client, envelope.transaction, record.hash);
    if (turn_used) {
        // Settled at once when the chain shows it: in a block (sent), or another payment's nonce
        // (not sent: review it again); else said so, and settled by the reads to come.
        const TurnTaker taker = settle_turn_used(shared, client, record.hash);
        if (taker == TurnTaker::another) {
            const std::string words = nonce_used_words(record.nonce);
            if (review_again != nullptr) *review_again = true;
            if (refusal != nullptr) {
                *refusal = said;
                (*refusal)["message"] = after_node_words(message_of(said), words);
            }
            return fail(CoreError::refused(words));
        }
        if (taker == TurnTaker::itself) return rpc::Broadcast{hash, true};  // in a block: the node took it
        if (refusal != nullptr) {
            *refusal = said;
            (*refusal)["message"] = after_node_words(message_of(said), turn_used_said);
        }
        return sent;
    }
    if (sent || !said.is_object()) return sent;
    // Refused by the node: its words, then what the wallet does about them.
    const std::string words = turn_held     ? fill(turn_text::turn_held, {format_amount_exact(turn_of->value),
                                                                          short_address(turn_of->to)})
                              : never_valid ? std::string(turn_text::never_valid)
                                            : std::string(turn_text::watched);
    if (refusal != nullptr) {
        *refusal = said;
        (*refusal)["message"] = after_node_words(message_of(said), words);
    }
    CoreError answered = sent.error();
    answered.text = after_node_words(std::move(answered.text), words);
    return fail(std::move(answered));
}

}  // namespace orv::engine
