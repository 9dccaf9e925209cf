#include "engine/send/turns.hpp"

#include <algorithm>
#include <utility>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "engine/send/payments.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

rpc::Call mined_count_request(const Address& from) {
    return rpc::Call{"eth_getTransactionCount", json::Value::array({to_checksum(from), "latest"})};
}

// Neither taken back nor followed any more: nothing will name it.
bool forgotten(const EngineState& state, const std::string& hash) {
    if (state.taken_back.contains(hash)) return false;
    const std::size_t i = state.history.find(hash);
    return i == History::npos || !payment_followed(state.history[i]);
}

}  // namespace

TurnAsk turn_ask(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis) {
    TurnAsk ask{from, {}};
    for (const auto& [hash, back] : state.taken_back) {
        if (!same_sender_chain(back, from, chain_id, genesis)) continue;
        const auto bytes = hex_decode(hash);
        if (!bytes || bytes->size() != 32) continue;
        TakenBackAsk t{hash, {}, back.nonce, back.broadcast_head};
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
    if (auto mined = rpc::transaction_count_from(answers[slots.mined].result)) read.mined = *mined;
    for (std::size_t i = 0; i < ask.taken_back.size(); ++i) {
        const TakenBackAsk& t = ask.taken_back[i];
        // A backend behind the head the broadcast saw could not have seen the payment.
        if (*head < t.broadcast_head) continue;
        auto transaction = rpc::optional_from(answers[slots.first + 2 * i].result);
        auto receipt = rpc::optional_from(answers[slots.first + 2 * i + 1].result);
        if (!transaction || !receipt) continue;
        PaymentRead shown;
        shown.head = *head;
        shown.transaction = std::move(*transaction);
        shown.receipt = std::move(*receipt);
        read.answered.emplace(t.hash, std::move(shown));
    }
    return read;
}

bool turn_used(const TurnRead* read, const Sent& taken_back) {
    if (read == nullptr || !read->mined || !read->answered.contains(taken_back.hash)) return false;
    return *read->mined > taken_back.nonce;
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
    return PendingTurns{*pending, turns_from(ask, slots, answers)};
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
    std::erase_if(state.refused_unix, [&](const auto& entry) { return forgotten(state, entry.first); });
    return staged;
}

std::vector<std::string> TurnWords::lines() const {
    std::vector<std::string> out = came_back;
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
                     const std::optional<Address>& to, std::uint64_t nonce) {
    TurnWords words;
    for (const auto& [hash, refused] : state.refused_unix) {
        if (state.taken_back.contains(hash)) continue;
        const std::size_t i = state.history.find(hash);
        if (i == History::npos) continue;
        const Sent& s = state.history[i];
        if (!to || s.to != *to || !same_sender_chain(s, from, chain_id, genesis) || !payment_followed(s)) continue;
        const bool in_block = payment_in_block(s.state);
        if (!in_block && !payment_open(s.state)) continue;  // its turn passed: it is not on the network
        words.came_back.push_back(fill(turn_text::came_back,
                                       {format_amount_exact(s.value), short_address(s.to), local_time_of_day(refused),
                                        in_block ? turn_text::in_a_block : turn_text::on_its_way}));
        words.came_back_hashes.push_back(hash);
    }
    for (const auto& [hash, back] : state.taken_back) {
        if (back.nonce != nonce || !same_sender_chain(back, from, chain_id, genesis)) continue;
        words.takes_turn = fill(turn_text::takes_turn, {format_amount_exact(back.value), short_address(back.to)});
        break;
    }
    return words;
}

}  // namespace orv::engine
