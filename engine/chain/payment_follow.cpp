#include "engine/chain/payment_follow.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <iterator>
#include <utility>
#include <variant>

#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "engine/chain/resend.hpp"
#include "engine/chain/tx_tracking.hpp"
#include "engine/state.hpp"
#include "platform/system.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

std::string text_member(const json::Value& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A pass reads at most this many payments, the longest unread first; the rest wait for the next
// pass, so that with N followed each is read at least every ceil(N/64) passes.
constexpr std::size_t kMostPerPass = 64;

// New blocks whose reads, each after a sending again, did not show a payment whose turn is free,
// before its nonce goes to the next payment.
constexpr unsigned kUnshownBlocks = 3;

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
    std::function<std::uint64_t()> clock;
    // The payments taken back that are looked for no more: forgotten at the fold.
    std::vector<std::string> expired;
};

// One payment's step, with the record it was judged on: its state and revision when planned.
struct PlannedStep {
    std::string hash;
    PaymentState state = PaymentState::open;
    std::uint64_t revision = 0;
    FollowStep step;
};

// What a pass read: each payment's step, and the node's finalized block in the same batch.
struct FollowRead {
    std::vector<PlannedStep> steps;
    std::optional<std::uint64_t> finalized;
};

constexpr std::uint64_t secs(std::chrono::seconds s) { return static_cast<std::uint64_t>(s.count()); }

// Whether a payment is still looked up at all, `now`: for a while after it came to rest.
bool looked_for(const Sent& sent, std::uint64_t now) { return now < rest_since(sent) + secs(rest_lookup_for); }

// Whether a payment at rest is due for a lookup: never looked up this run, or long enough ago.
bool rest_lookup_due(const EngineState& state, const Sent& sent, std::uint64_t now) {
    if (!looked_for(sent, now)) return false;
    const auto marks = state.payment_follow.find(sent.hash);
    const std::uint64_t last = marks == state.payment_follow.end() ? 0 : marks->second.read_unix;
    return last == 0 || now >= last + secs(rest_lookup_every);
}

// The followed payments of the chain in use, the ones taken back, and those at rest whose lookup
// is due, the longest unread first. One still being sent is left to its own broadcast.
FollowBasis plan_follow(const EngineState& state) {
    FollowBasis basis;
    // Until the journal is read the follow waits: it may hold what became of these payments, and
    // nothing is sent meanwhile.
    if (state.files->journal_held()) return basis;
    const std::uint64_t now = state.follow_clock();
    for (const auto& [hash, back] : state.taken_back)
        if (!looked_for(back, now)) basis.expired.push_back(hash);
    if (!state.node_ok) return basis;
    basis.node_url = state.endpoint_url;
    basis.resends = state.resends;
    basis.policy = state.policy;
    basis.finalized_seen = state.finalized_seen;
    basis.clock = state.follow_clock;
    // Only the wallet in use sends its payments again: another's wait on disk until it comes back.
    const std::optional<Address> wallet = wallet_address(state);
    const auto follow = [&](const Sent& s) {
        if (s.from != Address{} && s.from != wallet) return;
        if (sent_chain(s, state.node_chain_id, state.genesis) != SentChain::Same) return;
        auto bytes = hex_decode(s.hash);
        if (!bytes || bytes->size() != 32) return;
        Followed f{s, {}, {}};
        std::copy(bytes->begin(), bytes->end(), f.hash.begin());
        if (auto marks = state.payment_follow.find(s.hash); marks != state.payment_follow.end()) f.marks = marks->second;
        basis.open.push_back(std::move(f));
    };
    for (const Sent& s : state.history) {
        if (s.state == PaymentState::sending) continue;
        if (payment_followed(s) || (payment_at_rest(s) && rest_lookup_due(state, s, now))) follow(s);
    }
    for (const auto& [hash, back] : state.taken_back) {
        if (payment_at_rest(back) ? rest_lookup_due(state, back, now) : looked_for(back, now)) follow(back);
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
        if (payment_in_block(f.sent.state)) ask.block = f.sent.block;
        asks.push_back(ask);
    }
    rpc::RpcClient client(basis.node_url);
    auto reads = read_payments(client, asks, true);
    if (!reads) return out;  // read again at the next pass
    const std::uint64_t answered = basis.clock();
    for (PaymentRead& read : *reads) read.unix = answered;
    out.finalized = reads->front().finalized;
    const std::optional<std::uint64_t> finalized = usable_finalized(reads->front(), basis.finalized_seen, basis.node_url);
    std::vector<Resend> resends;
    for (std::size_t i = 0; i < basis.open.size(); ++i) {
        const Followed& f = basis.open[i];
        const FinalRule rule{finalized, final_depth_for(f.sent.value, basis.policy)};
        FollowStep step = judge_payment(f.sent, f.marks, (*reads)[i], rule);
        if (step.send_again) resends.push_back(Resend{f.sent.hash, basis.node_url, f.sent.raw, (*reads)[i].head});
        out.steps.push_back(PlannedStep{f.sent.hash, f.sent.state, f.sent.revision, std::move(step)});
    }
    // Sent by their own worker: a node whose broadcasts hang holds no pass.
    basis.resends->offer(std::move(resends));
    return out;
}

// Whether a step changes what the record keeps.
bool changes_record(const Sent& held, const FollowStep& step) {
    return held.state != step.state || held.block != step.block || held.block_hash != step.block_hash ||
           held.lent != step.lent || held.passed_unix != step.passed_unix ||
           held.passed_checked_unix != step.passed_checked_unix || held.dropped_unix != step.dropped_unix;
}

// Whether the table has every move of the step from the record's state (each one it lacks is told
// on stderr, and the record stays as it was).
bool moves_listed(const Sent& held, const FollowStep& step) {
    PaymentState state = held.state;
    for (const PaymentEvent event : step.events)
        if (!move_payment(state, event, held.hash)) return false;
    return true;
}

// Whether a step was judged on the record as it is now: a record changed since its read was
// planned (taken back, come back, moved on by another read) is read again at the next pass.
bool planned_on(const Sent& held, const PlannedStep& planned) {
    return held.state == planned.state && held.revision == planned.revision;
}

// The record as the step leaves it, one revision on, its state moved by the table (its moves
// checked with moves_listed first).
Sent moved_on(Sent record, const FollowStep& step) {
    for (const PaymentEvent event : step.events) move_payment(record, event);
    record.block = step.block;
    record.block_hash = step.block_hash;
    record.lent = step.lent;
    record.passed_unix = step.passed_unix;
    record.passed_checked_unix = step.passed_checked_unix;
    record.dropped_unix = step.dropped_unix;
    ++record.revision;
    record.changed_unix = unix_now();
    return record;
}

// What the follow keeps in memory of a payment after a read: a payment at rest only when it was
// read, one final nothing, any other all it saw.
void keep_marks(EngineState& state, const std::string& hash, const Sent& record, const FollowStep& step) {
    if (payment_at_rest(record)) {
        PaymentFollow rest;
        rest.read_pass = step.marks.read_pass;
        rest.read_unix = step.marks.read_unix;
        state.payment_follow[hash] = rest;
    } else if (step.final || !payment_followed(record)) {
        state.payment_follow.erase(hash);
    } else {
        state.payment_follow[hash] = step.marks;
    }
}

// Folds the steps into the records that are still followed, or at rest, on the same node; gives
// the records whose state changed, staged for the journal.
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
    for (PlannedStep& planned : steps) {
        const std::string& hash = planned.hash;
        FollowStep& step = planned.step;
        step.marks.read_pass = pass;
        if (auto back = state.taken_back.find(hash); back != state.taken_back.end()) {
            if (!planned_on(back->second, planned)) continue;
            if (auto returned = fold_taken_back(state, back, step)) staged.push_back(std::move(*returned));
            continue;
        }
        const std::size_t i = state.history.find(hash);
        if (i == History::npos || state.history[i].state == PaymentState::sending) continue;
        const Sent& held = state.history[i];
        if (!planned_on(held, planned)) continue;
        if (!payment_followed(held) && !payment_at_rest(held)) continue;
        if (!moves_listed(held, step)) continue;
        if (!changes_record(held, step) && !step.final) {
            keep_marks(state, hash, held, step);
            continue;
        }
        // Copied only when it changes: an open record carries its signed bytes.
        Sent record = moved_on(held, step);
        if (step.final) let_go_of_bytes(record);  // final on the node: its bytes are never sent again, nor read
        keep_marks(state, hash, record, step);
        staged.push_back(stage_sent(state.files, state.data_dir, record));
        state.history.set(i, std::move(record));
    }
    return staged;
}

// The payments taken back that are looked for no more go, from memory and, with the next whole
// history.json, from the disk; true when one went.
bool forget_expired(EngineState& state, const FollowBasis& basis) {
    bool forgot = false;
    const std::uint64_t now = state.follow_clock();
    for (const std::string& hash : basis.expired) {
        const auto back = state.taken_back.find(hash);
        if (back == state.taken_back.end() || looked_for(back->second, now)) continue;
        state.taken_back.erase(back);
        state.payment_follow.erase(hash);
        forgot = true;
    }
    return forgot;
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

// A payment taken back that the node shows after all, in its pool or in a block: its record comes
// back with its bytes, one revision past the take-back. One not shown stays taken back, its record
// kept on as the read leaves it (at rest once its turn passed for good).
std::optional<StagedFile> fold_taken_back(EngineState& state, std::map<std::string, Sent>::iterator back,
                                          const FollowStep& step) {
    const std::string hash = back->first;
    if (!moves_listed(back->second, step)) return std::nullopt;
    if (step.state == PaymentState::dropped) {  // one that names no sender: as such records always were
        state.taken_back.erase(back);
        state.payment_follow.erase(hash);
        return std::nullopt;
    }
    if (step.state == PaymentState::taken_back) {
        const bool changed = changes_record(back->second, step);
        if (changed) back->second = moved_on(std::move(back->second), step);
        keep_marks(state, hash, back->second, step);
        if (!changed) return std::nullopt;
        return stage_sent(state.files, state.data_dir, back->second);
    }
    Sent record = moved_on(std::move(back->second), step);
    record.came_back = true;
    state.taken_back.erase(back);
    if (step.final) record.raw.clear();
    keep_marks(state, hash, record, step);
    state.history.push_back(record);
    return stage_sent(state.files, state.data_dir, record);
}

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
    // A receipt, a transaction or a block for another than the one asked is no answer: the read fails.
    rpc::answers_for(calls, answers);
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

namespace {

// The fraction the test build's variable names; 1 (the waits whole) in any other build, and for a
// value that is not a fraction above 0 and at most 1.
double follow_scale() {
#ifdef ORVANE_TEST_WAITS_HONOURED
    const std::optional<std::string> text = platform::environment_utf8(std::string(follow_scale_variable).c_str());
    if (!text) return 1.0;
    double scale = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, scale);
    if (error != std::errc() || stop != end || !(scale > 0.0) || scale > 1.0) return 1.0;
    return scale;
#else
    return 1.0;
#endif
}

}  // namespace

const FollowWaits& follow_waits() {
    static const FollowWaits waits = [] {
        const double scale = follow_scale();
        const auto scaled = [scale](std::uint64_t n) {
            return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * scale)));
        };
        return FollowWaits{std::chrono::seconds(scaled(static_cast<std::uint64_t>(drop_wait.count()))),
                           scaled(drop_wait_blocks), scaled(final_depth)};
    }();
    return waits;
}

std::uint64_t final_depth_for(const U256& amount, const SettlementPolicy& policy) {
    return std::max(follow_waits().final_depth, band_for(amount, policy).blocks);
}

std::optional<std::uint64_t> usable_finalized(const PaymentRead& read, const std::optional<FinalizedSeen>& seen,
                                              std::string_view node_url) {
    if (!read.finalized || *read.finalized > read.head) return std::nullopt;
    if (!seen || seen->node_url != node_url || *read.finalized <= seen->first) return std::nullopt;
    return read.finalized;
}

namespace {

// Final at or below a usable finalized block, else deep enough under the head.
bool final_at(const FinalRule& rule, const PaymentRead& read, std::uint64_t block) {
    return rule.finalized ? block <= *rule.finalized : read.head >= block + rule.depth;
}

// Whether a read that shows neither the payment nor its receipt, its turn passed, is late enough
// to count towards a drop: long enough after the read that first saw its turn pass, and enough
// blocks above it, or longer still on a slow chain. A clock set back counts no time.
bool late_for_drop(const PaymentFollow& marks, const PaymentRead& read) {
    const FollowWaits& waits = follow_waits();
    const std::uint64_t since = read.unix > marks.passed_unix ? read.unix - marks.passed_unix : 0;
    if (since < static_cast<std::uint64_t>(waits.drop_wait.count())) return false;
    return read.head >= *marks.passed_at + waits.drop_wait_blocks ||
           since >= static_cast<std::uint64_t>(drop_wait_slow.count());
}

// The event one read makes of a followed payment, asked in this order; `marks` take the blocks
// the read notes (where its turn first passed, where the node first showed neither, how many new
// blocks showed neither after a sending again).
PaymentEvent read_event(const Sent& sent, PaymentFollow& marks, const PaymentRead& read, const FinalRule& rule) {
    using enum PaymentEvent;
    if (read.receipt) {
        const TxStatus status = tx_status_from(read.receipt, read.transaction, sent.sent_unix);
        return std::holds_alternative<TxReverted>(status) ? mined_failed : mined;
    }
    // A backend whose head is below the one read when the payment was broadcast could not have
    // seen it: its read says nothing of it.
    if (read.head < sent.broadcast_head) return read_behind;
    // A read from a node behind the block the record holds says nothing of that block; nor does one
    // whose node still has that block (its receipt index lagging behind its blocks).
    if (payment_in_block(sent.state)) {
        if (read.head < sent.block) return read_behind;
        if (!sent.block_hash.empty() && read.block_hash == sent.block_hash) return read_behind;
        return block_replaced;
    }
    if (read.transaction) return in_pool;
    if (payment_at_rest(sent)) return unseen_at_rest;
    if (sent.from == Address{}) return nameless_unseen;
    if (read.pending && *read.pending > sent.nonce) {
        // Passed without it: passed once a read a block later agrees, and final once two reads late
        // enough agree and the block where that was first seen is final. What its record kept of
        // an earlier run counts as seen in this one.
        if (!marks.passed_at) {
            const bool kept = sent.block != 0 && (sent.state == PaymentState::passed || sent.state == PaymentState::taken_back);
            marks.passed_at = kept ? sent.block : read.head;
            marks.passed_unix = kept && sent.passed_unix != 0 ? sent.passed_unix : read.unix;
            marks.passed_checked_unix = kept ? sent.passed_checked_unix : 0;
        }
        if (read.head <= *marks.passed_at && sent.state != PaymentState::passed) return turn_passed;
        if (!late_for_drop(marks, read)) return turn_passed_again;
        // The first read late enough is noted; a later one may drop it.
        if (marks.passed_checked_unix == 0 || read.unix <= marks.passed_checked_unix) {
            if (marks.passed_checked_unix == 0) marks.passed_checked_unix = read.unix;
            return turn_passed_again;
        }
        return final_at(rule, read, *marks.passed_at) ? turn_passed_final : turn_passed_again;
    }
    if (sent.state == PaymentState::passed || marks.passed_at) return turn_free_again;
    if (sent.state == PaymentState::taken_back) return unseen;
    if (sent.lent) return not_taken;
    if (!marks.unshown_at) marks.unshown_at = read.head;
    // Without its bytes it holds its nonce only while the node shows it: two reads a block apart
    // that show neither lend it.
    if (sent.raw.empty()) return read.head > *marks.unshown_at ? not_taken : unseen;
    // Refused for itself when sent again, and still not shown a block later.
    if (marks.refused_at && read.head > *marks.refused_at) return not_taken;
    // Not shown over three new blocks, each read after it was sent again: the node does not take
    // it, in words of its own the wallet does not know.
    if (marks.resent && read.head > marks.unshown_head) {
        ++marks.unshown_blocks;
        marks.unshown_head = read.head;
    }
    marks.resent = false;
    return marks.unshown_blocks >= kUnshownBlocks ? not_taken : unseen;
}

void forget(PaymentFollow& marks, Forget what) {
    switch (what) {
        case Forget::nothing: return;
        case Forget::all: {
            PaymentFollow fresh;
            fresh.read_pass = marks.read_pass;
            fresh.read_unix = marks.read_unix;
            marks = fresh;
            return;
        }
        case Forget::turn:
            marks.passed_at.reset();
            marks.passed_unix = 0;
            marks.passed_checked_unix = 0;
            return;
        case Forget::unseen: {
            // A nonce it lent stays lent (in its record): the payment that took it is what passed its
            // turn, and the words naming that payment must not come and go with the reads.
            PaymentFollow fresh;
            fresh.passed_at = marks.passed_at;
            fresh.passed_unix = marks.passed_unix;
            fresh.passed_checked_unix = marks.passed_checked_unix;
            fresh.node_words = marks.node_words;
            fresh.read_pass = marks.read_pass;
            fresh.read_unix = marks.read_unix;
            marks = fresh;
            return;
        }
    }
}

}  // namespace

FollowStep judge_payment(const Sent& sent, const PaymentFollow& marks, const PaymentRead& read, const FinalRule& rule) {
    FollowStep step;
    step.state = sent.state == PaymentState::sending ? PaymentState::open : sent.state;
    step.block = sent.block;
    step.block_hash = sent.block_hash;
    step.lent = sent.lent;
    step.passed_unix = sent.passed_unix;
    step.passed_checked_unix = sent.passed_checked_unix;
    step.dropped_unix = sent.dropped_unix;
    step.marks = marks;
    step.marks.unseen = false;
    step.marks.read_unix = read.unix;
    PaymentEvent event = read_event(sent, step.marks, read, rule);
    PaymentState from = step.state;
    if (event == PaymentEvent::block_replaced) {
        // Its block is gone: open again, and judged as any waiting payment.
        Sent waiting = sent;
        waiting.state = PaymentState::open;
        waiting.block = 0;
        waiting.block_hash.clear();
        step.state = PaymentState::open;
        step.block = 0;
        step.block_hash.clear();
        step.events.push_back(event);
        from = PaymentState::open;
        event = read_event(waiting, step.marks, read, rule);
    }
    step.events.push_back(event);
    const PaymentMove& move = payment_move(event);
    const bool resting = sent.state == PaymentState::taken_back || sent.state == PaymentState::dropped;
    // A move the table lacks leaves the state as it is here; folding it in says so.
    if (const auto to = next_payment_state(from, event)) step.state = *to;
    forget(step.marks, move.forget);
    step.marks.seen = read.receipt.has_value() || read.transaction.has_value();
    switch (event) {
        case PaymentEvent::mined:
        case PaymentEvent::mined_failed:
            step.block = std::visit(
                [](const auto& s) -> std::uint64_t {
                    if constexpr (requires { s.block; }) return s.block;
                    else return 0;
                },
                tx_status_from(read.receipt, read.transaction, sent.sent_unix));
            step.block_hash = text_member(*read.receipt, "blockHash");
            step.passed_unix = step.passed_checked_unix = 0;
            break;
        case PaymentEvent::in_pool:
        case PaymentEvent::turn_free_again:
        case PaymentEvent::unseen:
        case PaymentEvent::not_taken:
            // What its turn passing noted goes with the turn.
            step.block = 0;
            step.passed_unix = step.passed_checked_unix = 0;
            break;
        case PaymentEvent::turn_passed_again:
        case PaymentEvent::turn_passed_final:
            step.block = *step.marks.passed_at;
            step.passed_unix = step.marks.passed_unix;
            step.passed_checked_unix = step.marks.passed_checked_unix;
            break;
        default: break;
    }
    // The nonce it lent is its own again once the node shows it.
    if (event == PaymentEvent::not_taken) step.lent = true;
    if (move.forget == Forget::all) step.lent = false;
    step.final = move.may_be_final && (event == PaymentEvent::nameless_unseen || event == PaymentEvent::turn_passed_final ||
                                       final_at(rule, read, step.block));
    // At rest from the read that found it so, until the node shows it.
    if (step.state != PaymentState::dropped && step.state != PaymentState::taken_back) step.dropped_unix = 0;
    else if (step.dropped_unix == 0 && step.final) step.dropped_unix = read.unix;
    step.send_again = move.send_again && !resting && !sent.raw.empty();
    step.marks.unseen = step.send_again;
    return step;
}

void note_sent_again(PaymentFollow& marks, const json::Value& node_error, bool refused, std::uint64_t head) {
    marks.resent = true;
    if (!refused) return;
    if (const auto message = node_error.is_object() ? node_error.find("message") : node_error.end();
        message != node_error.end() && message->is_string())
        marks.node_words = message->get<std::string>();
    if (rpc::says_refused(node_error) && !marks.refused_at) marks.refused_at = head;
}

void follow_payments(SharedState& shared) {
    std::optional<FollowBasis> basis;
    std::vector<ResendOutcome> outcomes = shared.resends()->take_outcomes();
    if (!outcomes.empty()) {
        if (auto state = shared.lock()) fold_resends(**state, std::move(outcomes));
    }
    if (auto state = shared.lock_to_read()) basis = plan_follow(**state);
    if (!basis) return;
    std::vector<StagedFile> staged;
    if (!basis->expired.empty()) {
        if (auto state = shared.lock(); state && forget_expired(**state, *basis))
            staged.push_back(stage_file(**state, DataFile::history));
    }
    if (!basis->open.empty()) {
        auto steps = read_follow(*basis);
        if (auto state = shared.lock()) {
            std::vector<StagedFile> folded = fold_follow(**state, *basis, std::move(steps));
            staged.insert(staged.end(), std::make_move_iterator(folded.begin()), std::make_move_iterator(folded.end()));
        }
    }
    // A failed write is kept and written again, and shown on the page.
    if (!staged.empty()) (void)write_staged(staged);
}

}  // namespace orv::engine
