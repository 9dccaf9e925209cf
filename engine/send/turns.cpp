#include "engine/send/turns.hpp"

#include <algorithm>
#include <utility>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "engine/chain/ascii_text.hpp"
#include "engine/chain/chain_reads.hpp"
#include "engine/chain/refused_standing.hpp"
#include "engine/send/payments.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

rpc::Call mined_count_request(const Address& from) {
    return rpc::Call{"eth_getTransactionCount", json::Value::array({to_checksum(from), "latest"})};
}

rpc::Call count_at_request(const Address& from, std::uint64_t block) {
    return rpc::Call{"eth_getTransactionCount", json::Value::array({to_checksum(from), to_quantity(from_u64(block).bytes)})};
}

// A payment whose first broadcast the node answered "nonce too low", while nothing settled which
// payment used its nonce.
bool too_low_open(const Sent& s) { return refused_standing(s) == RefusedStanding::turn_used; }

// Another payment of the wallet's own holds the taken-back payment's nonce, or used it in a block.
bool wallet_took_turn(const EngineState& state, const Sent& back) {
    const History::NonceSet& open = state.history.open_of(back.from);
    for (auto it = open.lower_bound({back.nonce, 0}); it != open.end() && it->first == back.nonce; ++it) {
        const Sent& s = state.history[it->second];
        if (s.hash != back.hash && holds_nonce(state, s) && same_sender_chain(s, back.from, back.chain_id, back.genesis))
            return true;
    }
    const History::NonceSet& in_block = state.history.in_block_of(back.from);
    for (auto it = in_block.lower_bound({back.nonce, 0}); it != in_block.end() && it->first == back.nonce; ++it) {
        const Sent& s = state.history[it->second];
        if (s.hash != back.hash && same_sender_chain(s, back.from, back.chain_id, back.genesis)) return true;
    }
    return false;
}

// The head at which the follow first saw the sender's count past the nonce, in this run or kept in
// the record.
std::optional<std::uint64_t> follow_saw_passed(const EngineState& state, const Sent& back) {
    if (auto marks = state.payment_follow.find(back.hash); marks != state.payment_follow.end() && marks->second.passed_at)
        return marks->second.passed_at;
    if (back.passed_unix != 0 && back.block != 0) return back.block;
    return std::nullopt;
}

bool shown_in(const TurnRead& read, const std::string& hash) {
    const auto shown = read.answered.find(hash);
    return shown != read.answered.end() && (shown->second.transaction || shown->second.receipt);
}

std::string member_text(const json::Value& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The sender's transaction of this nonce in a block read by number (its answer checked to be that
// block), when it holds one.
std::optional<TurnTakerFound> taker_in_block(const json::Value& block, std::uint64_t number, const Address& from,
                                             std::uint64_t nonce) {
    if (!block.is_object()) return std::nullopt;
    const auto transactions = block.find("transactions");
    if (transactions == block.end() || !transactions->is_array()) return std::nullopt;
    const std::string sender = to_checksum(from);
    for (const json::Value& tx : *transactions) {
        if (!tx.is_object() || !same_ascii_folded(member_text(tx, "from"), sender)) continue;
        const auto n = from_quantity(member_text(tx, "nonce"));
        if (n && to_u64(*n) == nonce && !member_text(tx, "hash").empty())
            return TurnTakerFound{member_text(tx, "hash"), number, member_text(block, "hash")};
    }
    return std::nullopt;
}

constexpr std::uint64_t kNamedFor = static_cast<std::uint64_t>(rest_lookup_for.count());

// Whether a refusal at `refused` is recent enough for reviews to name its payment: within the
// window the follow looks for a refused payment in. A clock set back counts as recent.
bool named_still(std::uint64_t refused) { return refused != 0 && unix_now() < refused + kNamedFor; }

std::optional<TurnPayment> turn_payment(const EngineState& state, const Sent& s, bool too_low) {
    const auto bytes = hex_decode(s.hash);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    TurnPayment t{s.hash, {}, s.nonce, s.broadcast_head, follow_saw_passed(state, s), wallet_took_turn(state, s),
                  too_low, s.revision};
    std::copy(bytes->begin(), bytes->end(), t.id.begin());
    return t;
}

}  // namespace

TurnAsk turn_ask(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis) {
    TurnAsk ask{from, {}};
    for (const auto& [hash, back] : state.taken_back) {
        if (!same_sender_chain(back, from, chain_id, genesis)) continue;
        if (auto t = turn_payment(state, back, false)) ask.payments.push_back(std::move(*t));
    }
    // Those answered "nonce too low" are among the refusals reviews name, not a pass over the history.
    for (const std::size_t i : state.history.refused()) {
        const Sent& s = state.history[i];
        if (state.history.find(s.hash) != i || !too_low_open(s) || !same_sender_chain(s, from, chain_id, genesis))
            continue;
        if (auto t = turn_payment(state, s, true)) ask.payments.push_back(std::move(*t));
    }
    return ask;
}

TurnAsk turn_ask_of(const EngineState& state, const std::string& hash) {
    TurnAsk ask;
    if (const auto back = state.taken_back.find(hash); back != state.taken_back.end()) {
        ask.from = back->second.from;
        if (auto t = turn_payment(state, back->second, false)) ask.payments.push_back(std::move(*t));
        return ask;
    }
    const std::size_t i = state.history.find(hash);
    if (i == History::npos || !too_low_open(state.history[i])) return ask;
    ask.from = state.history[i].from;
    if (auto t = turn_payment(state, state.history[i], true)) ask.payments.push_back(std::move(*t));
    return ask;
}

TurnSlots add_turn_calls(const TurnAsk& ask, std::vector<rpc::Call>& calls) {
    TurnSlots slots;
    if (ask.empty()) return slots;
    slots.head = calls.size();
    calls.push_back(rpc::block_number_request());
    slots.mined = calls.size();
    calls.push_back(mined_count_request(ask.from));
    for (const TurnPayment& t : ask.payments) {
        slots.first.push_back(calls.size());
        calls.push_back(rpc::transaction_request(t.id));
        calls.push_back(rpc::receipt_request(t.id));
        slots.at_broadcast.emplace_back();
        if (t.too_low && t.broadcast_head != 0) {
            slots.at_broadcast.back() = calls.size();
            calls.push_back(count_at_request(ask.from, t.broadcast_head));
        }
    }
    return slots;
}

TurnRead turns_from(const TurnAsk& ask, const TurnSlots& slots, std::span<const rpc::ValueAnswer> answers) {
    TurnRead read;
    if (ask.empty() || slots.first.size() != ask.payments.size() || answers.size() <= slots.mined) return read;
    const auto head = rpc::block_number_from(answers[slots.head].result);
    if (!head) return read;
    read.head = *head;
    if (auto mined = rpc::transaction_count_from(answers[slots.mined].result)) read.mined = *mined;
    for (std::size_t i = 0; i < ask.payments.size(); ++i) {
        const TurnPayment& t = ask.payments[i];
        read.planned.emplace(t.hash, t.revision);
        if (slots.first[i] + 1 >= answers.size()) continue;
        // The count at a block number: another payment of its nonce in that block or before, and so
        // before these bytes left.
        if (const auto at = slots.at_broadcast[i]; at && *at < answers.size()) {
            if (auto count = rpc::transaction_count_from(answers[*at].result); count && *count > t.nonce)
                read.used_before.insert(t.hash);
        }
        // A backend behind the head the broadcast saw could not have seen the payment.
        if (*head < t.broadcast_head) continue;
        // One of another payment is no answer.
        auto transaction = rpc::optional_from(rpc::answer_for(rpc::transaction_request(t.id), answers[slots.first[i]].result));
        auto receipt = rpc::optional_from(rpc::answer_for(rpc::receipt_request(t.id), answers[slots.first[i] + 1].result));
        if (!transaction || !receipt) continue;
        PaymentRead shown;
        shown.head = *head;
        shown.transaction = std::move(*transaction);
        shown.receipt = std::move(*receipt);
        read.answered.emplace(t.hash, std::move(shown));
    }
    return read;
}

void find_turn_takers(rpc::RpcClient& client, const TurnAsk& ask, TurnRead& read) {
    if (!read.head || !read.mined) return;
    // Each block once, whichever payments it is read for.
    std::map<std::uint64_t, std::vector<const TurnPayment*>> blocks;
    for (const TurnPayment& t : ask.payments) {
        if (t.taker_known || *read.mined <= t.nonce || shown_in(read, t.hash) || read.used_before.contains(t.hash))
            continue;
        const std::uint64_t top = std::min(*read.head, t.passed_at.value_or(*read.head));
        const std::uint64_t span = turn_blocks_per_read - 1;
        // From the head its broadcast saw, where its bytes would have gone first; a record that did
        // not keep that head is looked for in the latest blocks.
        const std::uint64_t low = t.broadcast_head != 0 ? t.broadcast_head : (top > span ? top - span : 0);
        for (std::uint64_t n = low; n <= std::min(top, low + span); ++n) {
            if (blocks.size() >= turn_blocks_per_read && !blocks.contains(n)) break;
            blocks[n].push_back(&t);
        }
    }
    if (blocks.empty()) return;
    std::vector<rpc::Call> calls;
    for (const auto& [number, asked] : blocks) calls.push_back(block_value_call(number));
    std::vector<rpc::ValueAnswer> answers = client.request_each(calls);
    std::size_t i = 0;
    for (const auto& [number, asked] : blocks) {
        if (i >= answers.size()) break;
        // Another block in its place is no answer, as on every road that reads blocks by number.
        const auto block = rpc::answer_for(calls[i], std::move(answers[i].result));
        ++i;
        if (!block) continue;
        for (const TurnPayment* t : asked) {
            if (auto taker = taker_in_block(*block, number, ask.from, t->nonce))
                read.takers.emplace(t->hash, std::move(*taker));
        }
    }
}

TurnRead read_turns(rpc::RpcClient& client, const TurnAsk& ask) {
    std::vector<rpc::Call> calls;
    const TurnSlots slots = add_turn_calls(ask, calls);
    if (calls.empty()) return {};
    TurnRead read = turns_from(ask, slots, client.request_each(calls));
    find_turn_takers(client, ask, read);
    return read;
}

TurnTaker turn_taker(const EngineState& state, const Sent& payment, const TurnRead* read) {
    if (payment_in_block(payment.state)) return TurnTaker::itself;
    // Given up for good by the follow, by its rule alone.
    if (payment_at_rest(payment) || wallet_took_turn(state, payment)) return TurnTaker::another;
    if (read != nullptr) {
        if (read->used_before.contains(payment.hash)) return TurnTaker::another;
        if (shown_in(*read, payment.hash)) return TurnTaker::itself;
        if (auto found = read->takers.find(payment.hash); found != read->takers.end())
            return same_ascii_folded(found->second.hash, payment.hash) ? TurnTaker::itself : TurnTaker::another;
        if (read->mined && *read->mined > payment.nonce) return TurnTaker::unknown;
    }
    return follow_saw_passed(state, payment) ? TurnTaker::unknown : TurnTaker::none;
}

Result<PendingTurns> read_pending_turns(rpc::RpcClient& client, const TurnAsk& ask, json::Value* node_error) {
    std::vector<rpc::Call> calls{rpc::transaction_count_request(ask.from)};
    const TurnSlots slots = add_turn_calls(ask, calls);
    const std::vector<rpc::ValueAnswer> answers = client.request_each(calls);
    auto pending = rpc::transaction_count_from(answers.front().result);
    if (!pending) {
        if (node_error != nullptr) *node_error = answers.front().node_error;
        return fail(std::move(pending.error()));
    }
    PendingTurns out{*pending, turns_from(ask, slots, answers)};
    find_turn_takers(client, ask, out.turns);
    return out;
}

namespace {

// A payment answered "nonce too low" whose turn the read shows taken, settled by the table's
// moves: in a block when it was this one (found by number, so that an index lagging its blocks
// does not hold it back), not sent when another payment used its nonce. Its record, one revision
// on; none when the read settles nothing.
std::optional<Sent> settled_too_low(const EngineState& state, const Sent& s, const TurnRead& read) {
    const auto found = read.takers.find(s.hash);
    const bool used_before = read.used_before.contains(s.hash);
    if (!used_before && found == read.takers.end()) return std::nullopt;
    Sent record = s;
    if (!used_before && same_ascii_folded(found->second.hash, s.hash)) {
        if (!move_payment(record, PaymentEvent::mined)) return std::nullopt;
        record.block = found->second.block;
        record.block_hash = found->second.block_hash;
        record.came_back = true;
        record.lent = false;
    } else {
        if (!move_payment(record, PaymentEvent::turn_taken)) return std::nullopt;
        record.block = used_before ? s.broadcast_head : found->second.block;
        record.block_hash.clear();
        record.dropped_unix = state.follow_clock();
        let_go_of_bytes(record);
    }
    record.passed_unix = record.passed_checked_unix = 0;
    ++record.revision;
    return record;
}

}  // namespace

std::vector<StagedFile> fold_turns(EngineState& state, const TurnRead& read) {
    std::vector<StagedFile> staged;
    for (const auto& [hash, planned] : read.planned) {
        if (const auto back = state.taken_back.find(hash); back != state.taken_back.end()) {
            // Judged and folded as the follow judges and folds it, by the moves of the state table,
            // when its record is still the one the read was planned on.
            const auto shown = read.answered.find(hash);
            if (shown == read.answered.end() || back->second.revision != planned) continue;
            if (!shown->second.receipt && !shown->second.transaction) continue;
            PaymentFollow marks;
            if (auto kept = state.payment_follow.find(hash); kept != state.payment_follow.end()) marks = kept->second;
            const FollowStep step = judge_payment(back->second, marks, shown->second);
            if (step.state == PaymentState::taken_back) continue;
            if (auto returned = fold_taken_back(state, back, step)) staged.push_back(std::move(*returned));
            continue;
        }
        const std::size_t i = state.history.find(hash);
        if (i == History::npos || state.history[i].revision != planned || !too_low_open(state.history[i])) continue;
        if (auto record = settled_too_low(state, state.history[i], read)) {
            state.payment_follow.erase(hash);
            staged.push_back(stage_sent(state.files, state.data_dir, *record));
            state.history.set(i, std::move(*record));
        }
    }
    return staged;
}

void settle_turns(SharedState& shared) {
    TurnAsk ask;
    std::string url;
    if (auto state = shared.lock_to_read()) {
        const EngineState& s = **state;
        const std::optional<Address> wallet = wallet_address(s);
        if (!s.node_ok || !wallet) return;
        url = s.endpoint_url;
        ask = turn_ask(s, *wallet, s.node_chain_id, s.genesis);
    }
    // The follow reads the taken-back ones; only those answered "nonce too low" wait for this.
    std::erase_if(ask.payments, [](const TurnPayment& t) { return !t.too_low; });
    if (ask.empty()) return;
    auto client = rpc::new_rpc_client(url);
    const TurnRead read = read_turns(client, ask);
    std::vector<StagedFile> staged;
    if (auto state = shared.lock(); state && (*state)->endpoint_url == url) staged = fold_turns(**state, read);
    // A failed write is kept and written again, and shown on the page.
    if (!staged.empty()) (void)write_staged(staged);
}

void take_back_read(EngineState& state, std::vector<Sent> taken_back) {
    for (Sent& back : taken_back) {
        // A record of an earlier version: the refusal came within seconds of the broadcast.
        back.refused_unix = refused_at(back);
        state.taken_back.insert_or_assign(back.hash, std::move(back));
    }
}

void note_paid_again(SharedState& shared, const std::vector<std::string>& named, const std::string& hash) {
    if (named.empty()) return;
    std::vector<StagedFile> staged;
    auto state = shared.lock();
    if (!state) return;
    for (const std::string& refused : named) {
        const std::size_t i = (*state)->history.find(refused);
        if (i == History::npos || !(*state)->history[i].paid_again.empty()) continue;
        Sent record = (*state)->history[i];
        record.paid_again = hash;
        ++record.revision;
        record.changed_unix = unix_now();
        staged.push_back(stage_sent((*state)->files, (*state)->data_dir, record));
        (*state)->history.set(i, std::move(record));
    }
    state.reset();
    // A failed write is kept and written again, and shown on the page.
    if (!staged.empty()) (void)write_staged(staged);
}

std::vector<std::string> TurnWords::lines() const {
    std::vector<std::string> out = came_back;
    out.insert(out.end(), taker_unknown.begin(), taker_unknown.end());
    out.insert(out.end(), too_low.begin(), too_low.end());
    if (takes_turn) out.push_back(*takes_turn);
    return out;
}

std::optional<std::string> TurnWords::text() const {
    std::string out;
    for (const std::string& line : lines()) out += (out.empty() ? "" : " ") + line;
    if (out.empty()) return std::nullopt;
    return out;
}

TurnWords turn_words(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                     const std::optional<Address>& to, std::uint64_t nonce, const TurnRead* read) {
    TurnWords words;
    // Each refused payment that came back, followed or final, for as long as refusals are looked
    // into, until a payment reviewed naming it was sent.
    for (const std::size_t i : state.history.refused()) {
        const Sent& s = state.history[i];
        const std::string& hash = s.hash;
        const std::uint64_t refused = refused_at(s);
        // Its first record alone speaks for its hash.
        if (state.history.find(hash) != i || state.taken_back.contains(hash) ||
            !same_sender_chain(s, from, chain_id, genesis))
            continue;
        // Answered "nonce too low", its turn not shown used by another: named whatever its
        // recipient, for as long as that is so.
        if (too_low_open(s)) {
            if (turn_taker(state, s, read) != TurnTaker::another)
                words.too_low.push_back(fill(turn_text::too_low, {format_amount_exact(s.value), short_address(s.to),
                                                                  local_time_of_day(refused)}));
            continue;
        }
        if (!named_still(refused) || !to || s.to != *to || !s.paid_again.empty()) continue;
        const bool in_block = payment_in_block(s.state);
        if (!in_block && !payment_open(s.state)) continue;  // its turn passed: it is not on the network
        words.came_back.push_back(fill(turn_text::came_back,
                                       {format_amount_exact(s.value), short_address(s.to), local_time_of_day(refused),
                                        in_block ? turn_text::in_a_block : turn_text::on_its_way}));
        words.came_back_hashes.push_back(hash);
    }
    for (const auto& [hash, back] : state.taken_back) {
        if (!same_sender_chain(back, from, chain_id, genesis)) continue;
        const TurnTaker taker = turn_taker(state, back, read);
        const std::string when = local_time_of_day(refused_at(back));
        if (taker == TurnTaker::unknown) {
            words.taker_unknown.push_back(
                fill(turn_text::taker_unknown, {format_amount_exact(back.value), short_address(back.to), when}));
        } else if (taker == TurnTaker::itself && to && back.to == *to) {
            // Found by the read while its record waits for the follow: named as it will be then.
            words.came_back.push_back(fill(turn_text::came_back, {format_amount_exact(back.value), short_address(back.to),
                                                                  when, turn_text::in_a_block}));
            words.came_back_hashes.push_back(hash);
        } else if (taker == TurnTaker::none && back.nonce == nonce && !words.takes_turn) {
            words.takes_turn = fill(turn_text::takes_turn, {format_amount_exact(back.value), short_address(back.to)});
        }
    }
    return words;
}

}  // namespace orv::engine
