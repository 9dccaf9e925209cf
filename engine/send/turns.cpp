#include "engine/send/turns.hpp"

#include <algorithm>
#include <utility>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "engine/chain/ascii_text.hpp"
#include "engine/send/payments.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

rpc::Call mined_count_request(const Address& from) {
    return rpc::Call{"eth_getTransactionCount", json::Value::array({to_checksum(from), "latest"})};
}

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

// The hash of the sender's transaction of this nonce in a block read by number, when the answer is
// that block and holds one.
std::optional<std::string> taker_in_block(const json::Value& block, std::uint64_t number, const Address& from,
                                          std::uint64_t nonce) {
    if (!block.is_object()) return std::nullopt;
    const auto at = from_quantity(member_text(block, "number"));
    if (!at || to_u64(*at) != number) return std::nullopt;
    const auto transactions = block.find("transactions");
    if (transactions == block.end() || !transactions->is_array()) return std::nullopt;
    const std::string sender = to_checksum(from);
    for (const json::Value& tx : *transactions) {
        if (!tx.is_object() || !same_ascii_folded(member_text(tx, "from"), sender)) continue;
        const auto n = from_quantity(member_text(tx, "nonce"));
        if (n && to_u64(*n) == nonce && !member_text(tx, "hash").empty()) return member_text(tx, "hash");
    }
    return std::nullopt;
}

constexpr std::uint64_t kNamedFor = static_cast<std::uint64_t>(rest_lookup_for.count());

// Whether a refusal at `refused` is recent enough for reviews to name its payment: within the
// window the follow looks for a refused payment in. A clock set back counts as recent.
bool named_still(std::uint64_t refused) { return refused != 0 && unix_now() < refused + kNamedFor; }

// When the node refused the payment: its record's time, else the index's (a record of an earlier
// version, taken back within seconds of its sending).
std::uint64_t refused_at(const EngineState& state, const Sent& s) {
    if (s.refused_unix != 0) return s.refused_unix;
    const auto indexed = state.refused_unix.find(s.hash);
    return indexed != state.refused_unix.end() ? indexed->second : s.sent_unix;
}

}  // namespace

TurnAsk turn_ask(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis) {
    TurnAsk ask{from, {}};
    for (const auto& [hash, back] : state.taken_back) {
        if (!same_sender_chain(back, from, chain_id, genesis)) continue;
        const auto bytes = hex_decode(hash);
        if (!bytes || bytes->size() != 32) continue;
        TakenBackAsk t{hash, {}, back.nonce, back.broadcast_head, follow_saw_passed(state, back),
                       wallet_took_turn(state, back)};
        std::copy(bytes->begin(), bytes->end(), t.id.begin());
        ask.taken_back.push_back(std::move(t));
    }
    return ask;
}

TurnSlots add_turn_calls(const TurnAsk& ask, std::vector<rpc::Call>& calls) {
    TurnSlots slots;
    if (ask.empty()) return slots;
    slots.head = calls.size();
    calls.push_back(rpc::block_number_request());
    slots.mined = calls.size();
    calls.push_back(mined_count_request(ask.from));
    slots.first = calls.size();
    for (const TakenBackAsk& t : ask.taken_back) {
        calls.push_back(rpc::transaction_request(t.id));
        calls.push_back(rpc::receipt_request(t.id));
    }
    return slots;
}

TurnRead turns_from(const TurnAsk& ask, const TurnSlots& slots, std::span<const rpc::ValueAnswer> answers) {
    TurnRead read;
    if (ask.empty() || answers.size() < slots.first + 2 * ask.taken_back.size()) return read;
    const auto head = rpc::block_number_from(answers[slots.head].result);
    if (!head) return read;
    read.head = *head;
    if (auto mined = rpc::transaction_count_from(answers[slots.mined].result)) read.mined = *mined;
    for (std::size_t i = 0; i < ask.taken_back.size(); ++i) {
        const TakenBackAsk& t = ask.taken_back[i];
        // A backend behind the head the broadcast saw could not have seen the payment.
        if (*head < t.broadcast_head) continue;
        // One of another payment is no answer.
        auto transaction = rpc::optional_from(rpc::answer_for(rpc::transaction_request(t.id), answers[slots.first + 2 * i].result));
        auto receipt = rpc::optional_from(rpc::answer_for(rpc::receipt_request(t.id), answers[slots.first + 2 * i + 1].result));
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
    std::map<std::uint64_t, std::vector<const TakenBackAsk*>> blocks;
    for (const TakenBackAsk& t : ask.taken_back) {
        if (t.taker_known || *read.mined <= t.nonce || shown_in(read, t.hash)) continue;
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
    for (const auto& [number, asked] : blocks)
        calls.push_back(rpc::Call{"eth_getBlockByNumber", json::Value::array({to_quantity(from_u64(number).bytes), true})});
    const std::vector<rpc::ValueAnswer> answers = client.request_each(calls);
    std::size_t i = 0;
    for (const auto& [number, asked] : blocks) {
        if (i >= answers.size()) break;
        const rpc::ValueAnswer& answer = answers[i++];
        if (!answer.result) continue;
        for (const TakenBackAsk* t : asked) {
            if (auto taker = taker_in_block(*answer.result, number, ask.from, t->nonce))
                read.takers.emplace(t->hash, std::move(*taker));
        }
    }
}

TurnTaker turn_taker(const EngineState& state, const Sent& taken_back, const TurnRead* read) {
    // Given up for good by the follow, by its rule alone.
    if (payment_at_rest(taken_back) || wallet_took_turn(state, taken_back)) return TurnTaker::another;
    if (read != nullptr) {
        if (shown_in(*read, taken_back.hash)) return TurnTaker::itself;
        if (auto found = read->takers.find(taken_back.hash); found != read->takers.end())
            return same_ascii_folded(found->second, taken_back.hash) ? TurnTaker::itself : TurnTaker::another;
        if (read->mined && *read->mined > taken_back.nonce) return TurnTaker::unknown;
    }
    return follow_saw_passed(state, taken_back) ? TurnTaker::unknown : TurnTaker::none;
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

std::vector<StagedFile> fold_turns(EngineState& state, const TurnRead& read) {
    std::vector<StagedFile> staged;
    for (const auto& [hash, shown] : read.answered) {
        const auto back = state.taken_back.find(hash);
        if (back == state.taken_back.end() || (!shown.receipt && !shown.transaction)) continue;
        PaymentFollow marks;
        if (auto kept = state.payment_follow.find(hash); kept != state.payment_follow.end()) marks = kept->second;
        // Judged and folded as the follow judges and folds it, by the moves of the state table.
        const FollowStep step = judge_payment(back->second, marks, shown);
        if (step.state == PaymentState::taken_back) continue;
        if (auto returned = fold_taken_back(state, back, step)) staged.push_back(std::move(*returned));
    }
    // Past the window, or its record gone: nothing will name it.
    std::erase_if(state.refused_unix, [&](const auto& entry) {
        return !named_still(entry.second) ||
               (!state.taken_back.contains(entry.first) && state.history.find(entry.first) == History::npos);
    });
    return staged;
}

void take_back_read(EngineState& state, std::vector<Sent> taken_back) {
    for (Sent& back : taken_back) {
        // A record of an earlier version: the refusal came within seconds of the broadcast.
        if (back.refused_unix == 0) back.refused_unix = back.sent_unix;
        state.refused_unix[back.hash] = back.refused_unix;
        state.taken_back.insert_or_assign(back.hash, std::move(back));
    }
    for (const Sent& s : state.history)
        if (named_still(s.refused_unix)) state.refused_unix[s.hash] = s.refused_unix;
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
    for (const auto& [hash, refused] : state.refused_unix) {
        if (state.taken_back.contains(hash) || !named_still(refused)) continue;
        const std::size_t i = state.history.find(hash);
        if (i == History::npos) continue;
        const Sent& s = state.history[i];
        if (!to || s.to != *to || !same_sender_chain(s, from, chain_id, genesis) || !s.paid_again.empty()) continue;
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
        const std::string when = local_time_of_day(refused_at(state, back));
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
