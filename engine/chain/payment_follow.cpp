#include "engine/chain/payment_follow.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/chain/hex.hpp"
#include "engine/chain/resend.hpp"
#include "engine/chain/tx_tracking.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

// A pass reads at most this many payments, oldest first; the rest wait for the next pass.
constexpr std::size_t kMostPerPass = 64;

// Where a read ends up in the batch: the head first, then each payment's calls in turn.
struct Slots {
    std::size_t receipt = 0, transaction = 0;
    std::optional<std::size_t> pending;
};

struct Followed {
    Sent sent;
    Bytes32 hash{};
    PaymentFollow marks;
};

struct FollowBasis {
    std::string node_url;
    std::vector<Followed> open;
    std::shared_ptr<ResendQueue> resends;
};

// The open payments of the chain in use. One still being sent is left to its own broadcast.
FollowBasis plan_follow(const EngineState& state) {
    FollowBasis basis;
    if (!state.node_ok) return basis;
    basis.node_url = state.endpoint_url;
    basis.resends = state.resends;
    for (const Sent& s : state.history) {
        if (s.state != PaymentState::open) continue;
        if (sent_chain(s, state.node_chain_id, state.genesis) != SentChain::Same) continue;
        auto bytes = hex_decode(s.hash);
        if (!bytes || bytes->size() != 32) continue;
        Followed f{s, {}, {}};
        std::copy(bytes->begin(), bytes->end(), f.hash.begin());
        if (auto marks = state.payment_follow.find(s.hash); marks != state.payment_follow.end()) f.marks = marks->second;
        basis.open.push_back(std::move(f));
        if (basis.open.size() == kMostPerPass) break;
    }
    return basis;
}

std::vector<std::pair<std::string, FollowStep>> read_follow(const FollowBasis& basis) {
    std::vector<std::pair<std::string, FollowStep>> steps;
    if (basis.open.empty()) return steps;
    std::vector<PaymentAsk> asks;
    for (const Followed& f : basis.open)
        asks.push_back(PaymentAsk{f.hash, f.sent.from == Address{} ? std::nullopt : std::optional<Address>(f.sent.from)});
    rpc::RpcClient client(basis.node_url);
    auto reads = read_payments(client, asks);
    if (!reads) return steps;  // read again at the next pass
    std::vector<Resend> resends;
    for (std::size_t i = 0; i < basis.open.size(); ++i) {
        const Followed& f = basis.open[i];
        FollowStep step = judge_payment(f.sent, f.marks, (*reads)[i]);
        if (step.send_again) resends.push_back(Resend{f.sent.hash, basis.node_url, f.sent.raw, (*reads)[i].head});
        steps.emplace_back(f.sent.hash, std::move(step));
    }
    // Sent by their own worker: a node whose broadcasts hang holds no pass.
    basis.resends->offer(std::move(resends));
    return steps;
}

// Folds the steps into the records that are still open on the same node; gives the records whose
// state changed, staged for the journal.
std::vector<StagedFile> fold_follow(EngineState& state, const FollowBasis& basis,
                                    std::vector<std::pair<std::string, FollowStep>> steps) {
    std::vector<StagedFile> staged;
    if (state.endpoint_url != basis.node_url || !state.node_ok) return staged;
    for (auto& [hash, step] : steps) {
        auto it = std::find_if(state.history.begin(), state.history.end(), [&](const Sent& s) { return s.hash == hash; });
        if (it == state.history.end() || it->state != PaymentState::open) continue;
        if (step.state == PaymentState::open) {
            state.payment_follow[hash] = step.marks;
            continue;
        }
        it->state = step.state;
        it->block = step.block;
        it->raw.clear();  // final: its bytes are never sent again
        state.payment_follow.erase(hash);
        staged.push_back(stage_sent(state.files, state.data_dir, *it));
    }
    return staged;
}

// What the node said to the payments sent again since the last pass goes into their marks, for
// the records still open on the same node.
void fold_resends(EngineState& state, std::vector<ResendOutcome> outcomes) {
    for (ResendOutcome& o : outcomes) {
        if (o.node_url != state.endpoint_url) continue;
        auto it = std::find_if(state.history.begin(), state.history.end(), [&](const Sent& s) { return s.hash == o.hash; });
        if (it == state.history.end() || it->state != PaymentState::open) continue;
        note_sent_again(state.payment_follow[o.hash], o.node_error, o.refused, o.head);
    }
}

}  // namespace

Result<std::vector<PaymentRead>> read_payments(rpc::RpcClient& client, std::span<const PaymentAsk> asks) {
    std::vector<rpc::Call> calls{rpc::block_number_request()};
    std::vector<Slots> slots;
    for (const PaymentAsk& ask : asks) {
        Slots s;
        s.receipt = calls.size();
        calls.push_back(rpc::receipt_request(ask.hash));
        s.transaction = calls.size();
        calls.push_back(rpc::transaction_request(ask.hash));
        if (ask.from) {
            s.pending = calls.size();
            calls.push_back(rpc::transaction_count_request(*ask.from));
        }
        slots.push_back(s);
    }
    std::vector<Result<json::Value>> answers = client.request_batch(calls);
    if (answers.size() < calls.size()) return fail(answers.back().error());
    auto head = rpc::block_number_from(answers[0]);
    if (!head) return fail(std::move(head.error()));
    std::vector<PaymentRead> reads;
    for (const Slots& s : slots) {
        PaymentRead read;
        read.head = *head;
        auto receipt = rpc::optional_from(answers[s.receipt]);
        if (!receipt) return fail(std::move(receipt.error()));
        auto transaction = rpc::optional_from(answers[s.transaction]);
        if (!transaction) return fail(std::move(transaction.error()));
        read.receipt = std::move(*receipt);
        read.transaction = std::move(*transaction);
        if (s.pending) {
            auto pending = rpc::transaction_count_from(answers[*s.pending]);
            if (!pending) return fail(std::move(pending.error()));
            read.pending = *pending;
        }
        reads.push_back(std::move(read));
    }
    return reads;
}

FollowStep judge_payment(const Sent& sent, const PaymentFollow& marks, const PaymentRead& read) {
    FollowStep step;
    if (read.receipt) {
        const TxStatus status = tx_status_from(read.receipt, read.transaction, sent.sent_unix);
        if (const auto* in = std::get_if<TxIncluded>(&status)) {
            step.state = PaymentState::included;
            step.block = in->block;
        } else if (const auto* reverted = std::get_if<TxReverted>(&status)) {
            step.state = PaymentState::reverted;
            step.block = reverted->block;
        }
        return step;
    }
    if (read.transaction) {
        step.marks.seen = true;
        return step;
    }
    step.marks = marks;
    step.marks.seen = false;
    step.marks.unseen = true;
    // A record that does not say who sent it cannot wait for its nonce: gone, as it always was.
    if (sent.from == Address{}) {
        step.state = PaymentState::dropped;
        return step;
    }
    if (read.pending && *read.pending > sent.nonce) {
        // Passed without it: dropped once a read a block later agrees.
        step.marks.refused_at.reset();
        if (!marks.passed_at) step.marks.passed_at = read.head;
        else if (read.head > *marks.passed_at) step.state = PaymentState::dropped;
        return step;
    }
    step.marks.passed_at.reset();
    // The node refused it for itself and still does not show it a block later: its nonce is free.
    if (marks.refused_at && read.head > *marks.refused_at) {
        step.state = PaymentState::dropped;
        return step;
    }
    step.send_again = !sent.raw.empty();
    return step;
}

void note_sent_again(PaymentFollow& marks, const json::Value& node_error, bool refused, std::uint64_t head) {
    if (!refused || rpc::says_already_known(node_error) || rpc::says_nonce_too_low(node_error)) return;
    if (!marks.refused_at) marks.refused_at = head;
}

void follow_payments(SharedState& shared) {
    std::optional<FollowBasis> basis;
    std::vector<ResendOutcome> outcomes = shared.resends()->take_outcomes();
    if (!outcomes.empty()) {
        if (auto state = shared.lock()) fold_resends(**state, std::move(outcomes));
    }
    if (auto state = shared.lock_to_read()) basis = plan_follow(**state);
    if (!basis || basis->open.empty()) return;
    auto steps = read_follow(*basis);
    std::vector<StagedFile> staged;
    if (auto state = shared.lock()) staged = fold_follow(**state, *basis, std::move(steps));
    // A failed write is kept and written again, and shown on the page.
    if (!staged.empty()) (void)write_staged(staged);
}

}  // namespace orv::engine
