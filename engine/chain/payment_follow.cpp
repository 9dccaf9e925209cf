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

bool in_block(PaymentState state) { return state == PaymentState::included || state == PaymentState::reverted; }

std::string text_member(const json::Value& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A pass reads at most this many payments, the longest unread first; the rest wait for the next
// pass, so that with N followed each is read at least every ceil(N/64) passes.
constexpr std::size_t kMostPerPass = 64;

// Where a read ends up in the batch: the head first, then each payment's calls in turn.
struct Slots {
    std::size_t receipt = 0, transaction = 0;
    std::optional<std::size_t> pending;
    std::optional<std::size_t> block;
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
    SettlementPolicy policy;
    std::optional<FinalizedSeen> finalized_seen;
};

// What a pass read: each payment's step, and the node's finalized block in the same batch.
struct FollowRead {
    std::vector<std::pair<std::string, FollowStep>> steps;
    std::optional<std::uint64_t> finalized;
};

// The followed payments of the chain in use, the longest unread first. One still being sent is
// left to its own broadcast.
FollowBasis plan_follow(const EngineState& state) {
    FollowBasis basis;
    if (!state.node_ok) return basis;
    basis.node_url = state.endpoint_url;
    basis.resends = state.resends;
    basis.policy = state.policy;
    basis.finalized_seen = state.finalized_seen;
    // Only the wallet in use sends its payments again: another's wait on disk until it comes back.
    const std::optional<Address> wallet = wallet_address(state);
    for (const Sent& s : state.history) {
        if (s.state == PaymentState::sending || !payment_followed(s)) continue;
        if (s.from != Address{} && s.from != wallet) continue;
        if (sent_chain(s, state.node_chain_id, state.genesis) != SentChain::Same) continue;
        auto bytes = hex_decode(s.hash);
        if (!bytes || bytes->size() != 32) continue;
        Followed f{s, {}, {}};
        std::copy(bytes->begin(), bytes->end(), f.hash.begin());
        if (auto marks = state.payment_follow.find(s.hash); marks != state.payment_follow.end()) f.marks = marks->second;
        basis.open.push_back(std::move(f));
    }
    std::stable_sort(basis.open.begin(), basis.open.end(),
                     [](const Followed& a, const Followed& b) { return a.marks.read_pass < b.marks.read_pass; });
    if (basis.open.size() > kMostPerPass) basis.open.resize(kMostPerPass);
    return basis;
}

FollowRead read_follow(const FollowBasis& basis) {
    FollowRead out;
    if (basis.open.empty()) return out;
    std::vector<PaymentAsk> asks;
    for (const Followed& f : basis.open) {
        PaymentAsk ask{f.hash, f.sent.from == Address{} ? std::nullopt : std::optional<Address>(f.sent.from), std::nullopt};
        if (in_block(f.sent.state)) ask.block = f.sent.block;
        asks.push_back(ask);
    }
    rpc::RpcClient client(basis.node_url);
    auto reads = read_payments(client, asks, true);
    if (!reads) return out;  // read again at the next pass
    out.finalized = reads->front().finalized;
    const std::optional<std::uint64_t> finalized = usable_finalized(reads->front(), basis.finalized_seen, basis.node_url);
    std::vector<Resend> resends;
    for (std::size_t i = 0; i < basis.open.size(); ++i) {
        const Followed& f = basis.open[i];
        const FinalRule rule{finalized, final_depth_for(f.sent.value, basis.policy)};
        FollowStep step = judge_payment(f.sent, f.marks, (*reads)[i], rule);
        if (step.send_again) resends.push_back(Resend{f.sent.hash, basis.node_url, f.sent.raw, (*reads)[i].head});
        out.steps.emplace_back(f.sent.hash, std::move(step));
    }
    // Sent by their own worker: a node whose broadcasts hang holds no pass.
    basis.resends->offer(std::move(resends));
    return out;
}

// Folds the steps into the records that are still followed on the same node; gives the records
// whose state changed, staged for the journal.
std::vector<StagedFile> fold_follow(EngineState& state, const FollowBasis& basis, FollowRead read) {
    std::vector<StagedFile> staged;
    if (state.endpoint_url != basis.node_url || !state.node_ok) return staged;
    // The first finalized block of this node is kept; a later one past it makes it usable.
    if (read.finalized && (!state.finalized_seen || state.finalized_seen->node_url != basis.node_url))
        state.finalized_seen = FinalizedSeen{basis.node_url, *read.finalized};
    auto& steps = read.steps;
    std::uint64_t pass = 0;
    for (const auto& [hash, marks] : state.payment_follow) pass = std::max(pass, marks.read_pass);
    ++pass;
    for (auto& [hash, step] : steps) {
        const std::size_t i = state.history.find(hash);
        if (i == History::npos || state.history[i].state == PaymentState::sending || !payment_followed(state.history[i]))
            continue;
        step.marks.read_pass = pass;
        const Sent& held = state.history[i];
        const bool changed = held.state != step.state || held.block != step.block || held.block_hash != step.block_hash;
        if (!changed && !step.final) {
            state.payment_follow[hash] = step.marks;
            continue;
        }
        // Copied only when it changes: an open record carries its signed bytes.
        Sent record = held;
        record.state = step.state;
        record.block = step.block;
        record.block_hash = step.block_hash;
        ++record.revision;
        if (step.final) {
            let_go_of_bytes(record);  // final on the node: its bytes are never sent again, nor read
            state.payment_follow.erase(hash);
        } else {
            state.payment_follow[hash] = step.marks;
        }
        staged.push_back(stage_sent(state.files, state.data_dir, record));
        state.history.set(i, std::move(record));
    }
    return staged;
}

// What the node said to the payments sent again since the last pass goes into their marks, for
// the records still open on the same node.
void fold_resends(EngineState& state, std::vector<ResendOutcome> outcomes) {
    for (ResendOutcome& o : outcomes) {
        if (o.node_url != state.endpoint_url) continue;
        const std::size_t i = state.history.find(o.hash);
        if (i == History::npos || state.history[i].state != PaymentState::open) continue;
        note_sent_again(state.payment_follow[o.hash], o.node_error, o.refused, o.head);
    }
}

}  // namespace

Result<std::vector<PaymentRead>> read_payments(rpc::RpcClient& client, std::span<const PaymentAsk> asks,
                                               bool finalized) {
    std::vector<rpc::Call> calls{rpc::block_number_request()};
    if (finalized) calls.push_back(rpc::block_by_tag("finalized"));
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
        if (ask.block) {
            s.block = calls.size();
            calls.push_back(rpc::block_request(*ask.block));
        }
        slots.push_back(s);
    }
    std::vector<Result<json::Value>> answers = client.request_batch(calls);
    if (answers.size() < calls.size()) return fail(answers.back().error());
    auto head = rpc::block_number_from(answers[0]);
    if (!head) return fail(std::move(head.error()));
    // A node without the tag answers an error or nothing: no finalized block, judged by depth.
    std::optional<std::uint64_t> finalized_block;
    if (finalized) {
        if (auto block = rpc::optional_from(answers[1]); block && *block) {
            if (auto number = from_quantity(text_member(**block, "number"))) finalized_block = to_u64(*number);
        }
    }
    std::vector<PaymentRead> reads;
    for (const Slots& s : slots) {
        PaymentRead read;
        read.head = *head;
        read.finalized = finalized_block;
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
        if (s.block) {
            auto block = rpc::optional_from(answers[*s.block]);
            if (!block) return fail(std::move(block.error()));
            read.block_hash = *block ? text_member(**block, "hash") : std::string();
        }
        reads.push_back(std::move(read));
    }
    return reads;
}

std::uint64_t final_depth_for(const U256& amount, const SettlementPolicy& policy) {
    return std::max(final_depth, band_for(amount, policy).blocks);
}

std::optional<std::uint64_t> usable_finalized(const PaymentRead& read, const std::optional<FinalizedSeen>& seen,
                                              std::string_view node_url) {
    if (!read.finalized || *read.finalized > read.head) return std::nullopt;
    if (!seen || seen->node_url != node_url || *read.finalized <= seen->first) return std::nullopt;
    return read.finalized;
}

FollowStep judge_payment(const Sent& sent, const PaymentFollow& marks, const PaymentRead& read, const FinalRule& rule) {
    // Final at or below a usable finalized block, else deep enough under the head.
    auto final_at = [&](std::uint64_t block) {
        return rule.finalized ? block <= *rule.finalized : read.head >= block + rule.depth;
    };
    FollowStep step;
    step.state = sent.state == PaymentState::sending ? PaymentState::open : sent.state;
    step.block = sent.block;
    step.block_hash = sent.block_hash;
    step.marks = marks;
    step.marks.unseen = false;
    if (read.receipt) {
        // In a block, whatever was thought of it before (a dropped one another node mined).
        const TxStatus status = tx_status_from(read.receipt, read.transaction, sent.sent_unix);
        if (const auto* in = std::get_if<TxIncluded>(&status)) {
            step.state = PaymentState::included;
            step.block = in->block;
        } else if (const auto* reverted = std::get_if<TxReverted>(&status)) {
            step.state = PaymentState::reverted;
            step.block = reverted->block;
        }
        step.block_hash = text_member(*read.receipt, "blockHash");
        step.marks = PaymentFollow{};
        step.marks.seen = true;
        step.marks.read_pass = marks.read_pass;
        step.final = final_at(step.block);
        return step;
    }
    // A read from a node behind the block the record holds says nothing of that block; nor does one
    // whose node still has that block (its receipt index lagging behind its blocks).
    if (in_block(sent.state)) {
        if (read.head < sent.block) return step;
        if (!sent.block_hash.empty() && read.block_hash == sent.block_hash) return step;
        // Its block is gone: open again, and judged as any open payment below.
        step.state = PaymentState::open;
        step.block = 0;
        step.block_hash.clear();
    }
    if (read.transaction) {
        step.state = PaymentState::open;
        step.block = 0;
        step.marks = PaymentFollow{};
        step.marks.seen = true;
        step.marks.read_pass = marks.read_pass;
        return step;
    }
    step.marks.seen = false;
    // A record that does not say who sent it cannot wait for its nonce: gone, as it always was.
    if (sent.from == Address{}) {
        step.state = PaymentState::dropped;
        step.final = true;
        return step;
    }
    if (read.pending && *read.pending > sent.nonce) {
        // Passed without it: dropped once a read a block later agrees, and final once the nonce
        // has stayed passed deep enough from where it was first seen so.
        step.marks.refused_at.reset();
        if (step.state == PaymentState::dropped) {
            if (step.block == 0) step.block = read.head;
            step.final = final_at(step.block);
            return step;
        }
        if (!marks.passed_at) step.marks.passed_at = read.head;
        else if (read.head > *marks.passed_at) {
            step.state = PaymentState::dropped;
            step.block = *marks.passed_at;
        }
        return step;
    }
    step.marks.passed_at.reset();
    // Dropped with its nonce free: it lent its nonce to the next payment, which replaces it; it is
    // not sent again, and stays followed in case a node still mines it.
    if (step.state == PaymentState::dropped) {
        step.block = 0;
        return step;
    }
    // The node refused it for itself and still does not show it a block later: its nonce is free.
    if (marks.refused_at && read.head > *marks.refused_at) {
        step.state = PaymentState::dropped;
        step.block = 0;
        return step;
    }
    step.state = PaymentState::open;
    step.send_again = !sent.raw.empty();
    step.marks.unseen = step.send_again;
    return step;
}

void note_sent_again(PaymentFollow& marks, const json::Value& node_error, bool refused, std::uint64_t head) {
    if (!refused || !rpc::says_refused(node_error)) return;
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
