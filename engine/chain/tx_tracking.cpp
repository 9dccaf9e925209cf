#include "engine/chain/tx_tracking.hpp"

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "engine/chain/payment_follow.hpp"
#include "engine/chain/refused_standing.hpp"
#include "engine/json_forms.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

Result<Bytes32> tracked_hash(std::string_view text);

namespace {

constexpr std::string_view kHashLength = "a hash has 32 bytes";
constexpr std::uint64_t kBlocksOnTop = 256;  // read at most this many blocks above the transaction's
constexpr std::uint64_t kRateWindow = 32;    // blocks below the head that set the work rate
constexpr std::uint64_t kDay = 86400;
constexpr std::uint64_t kWeek = 604800;

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

const Sent* find_sent(const History& history, std::string_view text) {
    const std::size_t i = history.first_of(text);
    return i == History::npos ? nullptr : &history[i];
}

// The text member read as a number; none when absent, not a text or unreadable.
std::optional<U256> quantity_member(const json::Value& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    auto v = from_quantity(it->get_ref<const std::string&>());
    if (!v) return std::nullopt;
    return *v;
}

// The work rate of the last blocks to the head. Blocks the node lacks, and reads that fail, are
// left out.
double read_work_rate(rpc::RpcClient& client, std::uint64_t head) {
    std::vector<BlockObservation> window;
    for (std::uint64_t n = head < kRateWindow ? 0 : head - kRateWindow;; ++n) {
        if (auto o = rpc::get_block_observation(client, n); o && *o) window.push_back(**o);
        if (n == head) break;
    }
    return compute_difficulty_per_second(window);
}

// Minutes of network work on the blocks above `block`, at the rate of the last blocks to the head:
// the rate the basis holds for this head, else read (and kept in `read` for the fold). `no_work`
// tells whether there are blocks on top and none of them carries any.
double work_minutes_on_top(rpc::RpcClient& client, std::uint64_t block, const TrackBasis& basis, TrackRead& read,
                           bool& no_work) {
    const std::uint64_t head = basis.head;
    std::vector<U256> on_top;
    if (head > block) {
        const std::uint64_t last = head - block > kBlocksOnTop ? block + kBlocksOnTop : head;
        for (std::uint64_t n = block + 1; n <= last; ++n)
            if (auto o = rpc::get_block_observation(client, n); o && *o) on_top.push_back((*o)->difficulty);
    }
    no_work = !on_top.empty() && std::all_of(on_top.begin(), on_top.end(), [](const U256& d) { return is_zero(d); });
    if (on_top.empty() || no_work) return 0;  // no work on top whatever the rate: spare the node the window
    if (!basis.rate) read.rate = read_work_rate(client, head);
    return compute_work_minutes(on_top, basis.rate ? *basis.rate : *read.rate);
}

// A node's words as the page shows them: printable ASCII, at most 160 characters.
std::string shown_words(std::string_view words) {
    constexpr std::size_t kMostShown = 160;
    std::string out;
    for (char c : words) {
        if (out.size() == kMostShown) {
            out += "...";
            break;
        }
        out += c >= 0x20 && c < 0x7f ? c : '?';
    }
    return out;
}

// The lowest nonce from the node's count up to (not with) `nonce` that no open payment holds:
// the gap the node keeps a payment of that nonce waiting behind.
std::optional<std::uint64_t> free_nonce_below(const std::vector<std::uint64_t>& held, std::uint64_t pending,
                                              std::uint64_t nonce) {
    std::uint64_t n = pending;
    for (std::uint64_t h : held) {
        if (h == n) ++n;
        else if (h > n) break;
    }
    return n < nonce ? std::optional<std::uint64_t>(n) : std::nullopt;
}

// Said beside the state, in words the user can act on, for a payment of ours the node shows in no
// block: that the wallet is sending it again; which payment of the wallet's took its turn (one in a
// block, or one waiting where this one gave its nonce up); that its turn passed and how far the
// chain is from settling that; why a payment from elsewhere took it for good (only with the final
// drop: then, and only then, the user is asked to review it again); why the node keeps it back;
// why its nonce went to the next payment.
void say_what_is_known(json::Value& answer, const TrackBasis& basis, const TxStatus& status, const PaymentRead& read,
                       bool unseen) {
    if (!basis.sent) return;
    const Sent& sent = *basis.sent;
    const bool submitted = std::holds_alternative<TxSubmitted>(status);
    const bool dropped = std::holds_alternative<TxDropped>(status);
    const bool passed = sent.state == PaymentState::passed;
    const bool lent = submitted && !passed && basis.lent;
    // Its first broadcast answered that another payment used its turn: said until the chain shows
    // which payment used it; a refused payment seen waiting in the node's pool, said so.
    if (submitted) {
        if (refused_standing(sent) == RefusedStanding::turn_used) answer["turn_used"] = sent.turn_used;
        if (refused_standing(sent) == RefusedStanding::seen_waiting) answer["seen_waiting"] = std::string(refused_text::seen_waiting);
    }
    if (submitted && !passed && !lent && read.pending) {
        if (auto gap = free_nonce_below(basis.held, *read.pending, sent.nonce))
            answer["waits_for"] = fill(track_text::waits_for, {std::to_string(*gap)});
    }
    if (!unseen) return;
    if (submitted && basis.sending_again && !lent) answer["unseen"] = true;
    // Another payment of the wallet's took its nonce: one in a block, or one waiting where this one
    // gave its nonce up.
    if (!basis.replaced_by.empty() && (basis.replaced_in_block || dropped || passed || lent)) {
        const auto other = tracked_hash(basis.replaced_by);
        const std::string shown = other ? shorten_hash(*other) : basis.replaced_by;
        answer["replaced_by"] = fill(basis.replaced_in_block ? track_text::replaced_by : track_text::replaced_by_open, {shown});
        answer["replaced_by_hash"] = basis.replaced_by;
        return;
    }
    const bool count_passed = read.pending && *read.pending > sent.nonce;
    if (dropped && sent.from != Address{} && count_passed) answer["turn_taken"] = track_text::turn_taken;
    if (passed) {
        const std::uint64_t since = basis.head >= sent.block ? basis.head - sent.block : 0;
        const std::uint64_t asked = final_depth_for(sent.value, basis.policy);
        answer["turn_passed"] = fill(track_text::turn_passed, {std::to_string(std::min(since, asked)), std::to_string(asked)});
    }
    if (lent) {
        if (sent.raw.empty()) answer["not_taken"] = track_text::cannot_send_again;
        else if (!basis.node_words.empty())
            answer["not_taken"] = fill(track_text::not_taken_words, {shown_words(basis.node_words)});
        else answer["not_taken"] = track_text::not_taken;
    }
}

}  // namespace

SentChain sent_chain(const Sent& sent, std::uint64_t node_chain_id, std::string_view node_genesis) {
    if (sent.chain_id == 0) return SentChain::Same;
    if (node_chain_id == 0) return SentChain::Unknown;
    if (sent.chain_id != node_chain_id) return SentChain::Other;
    // A genesis either side does not know leaves the chain id to decide.
    if (!sent.genesis.empty() && !node_genesis.empty() && !same_ignoring_case(sent.genesis, node_genesis))
        return SentChain::Other;
    return SentChain::Same;
}

TxStatus tx_status_from(const std::optional<json::Value>& receipt, const std::optional<json::Value>& transaction,
                        std::uint64_t sent_unix, bool nonce_passed) {
    if (receipt) {
        const auto number = quantity_member(*receipt, "blockNumber");
        const std::uint64_t block = number ? to_u64(*number).value_or(0) : 0;
        const bool has_status = receipt->is_object() && receipt->contains("status") && (*receipt)["status"].is_string();
        if (!has_status) return TxIncluded{block};
        const auto status = quantity_member(*receipt, "status");
        if (status && *status == from_u64(1)) return TxIncluded{block};
        return TxReverted{block};
    }
    if (transaction || !nonce_passed) return TxSubmitted{sent_unix};
    return TxDropped{sent_unix};
}

std::uint64_t deepest_reorg_since(std::span<const ReorgRecord> reorgs, std::uint64_t now_unix,
                                  std::uint64_t window) {
    const std::uint64_t cutoff = now_unix < window ? 0 : now_unix - window;
    std::uint64_t deepest = 0;
    for (const ReorgRecord& r : reorgs)
        if (r.unix >= cutoff) deepest = std::max(deepest, r.depth);
    return deepest;
}

Result<Bytes32> tracked_hash(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() != 32) return fail(CoreError::input(std::string(kHashLength)));
    Bytes32 hash{};
    std::copy(bytes->begin(), bytes->end(), hash.begin());
    return hash;
}

TrackBasis plan_tracking(const EngineState& state, std::string_view text) {
    TrackBasis basis;
    if (const Sent* sent = find_sent(state.history, text)) {
        basis.sent = *sent;
        basis.lent = sent->lent;
        if (auto marks = state.payment_follow.find(sent->hash); marks != state.payment_follow.end()) {
            basis.sending_again = marks->second.unseen;
            basis.node_words = marks->second.node_words;
        }
        // The sender's open and in-block records through the history's index (the page asks about
        // each open row at every turn; a pass over every record would hold the state that long).
        const auto same_chain = [&](std::size_t i) {
            const Sent& other = state.history[i];
            return other.hash != sent->hash && other.chain_id == sent->chain_id && other.genesis == sent->genesis;
        };
        if (sent->from != Address{}) {
            // By nonce, then place: the held nonces ascending, and the last open one of this nonce.
            // A payment whose nonce went to the next one holds none.
            const auto lends = [&](std::size_t i) { return state.history[i].lent; };
            for (const auto& [nonce, i] : state.history.open_of(sent->from)) {
                if (!same_chain(i)) continue;
                if (nonce == sent->nonce) basis.replaced_by = state.history[i].hash;
                if (!lends(i)) basis.held.push_back(nonce);
            }
            // One in a block comes before any still waiting: the first of this nonce.
            const History::NonceSet& in_block = state.history.in_block_of(sent->from);
            for (auto it = in_block.lower_bound({sent->nonce, 0}); it != in_block.end() && it->first == sent->nonce; ++it) {
                if (!same_chain(it->second)) continue;
                basis.replaced_by = state.history[it->second].hash;
                basis.replaced_in_block = true;
                break;
            }
        }
    }
    basis.node_url = state.endpoint_url;
    basis.head = state.head_block;
    basis.head_unix = state.head_unix;
    basis.reorgs = state.reorgs;
    if (state.reorg_walk) basis.unchecked_to = state.reorg_walk->from;
    basis.policy = state.policy;
    basis.node_chain_id = state.node_ok ? state.node_chain_id : 0;
    basis.node_genesis = state.genesis;
    basis.node_unread = node_unread(state);
    if (state.work_rate && state.work_rate->node_url == state.endpoint_url && state.work_rate->head == state.head_block)
        basis.rate = state.work_rate->per_second;
    return basis;
}

Result<TrackRead> read_tracking(const TrackBasis& basis, const Bytes32& hash, std::string_view text) {
    TrackRead read;
    if (basis.sent) {
        const SentChain where = sent_chain(*basis.sent, basis.node_chain_id, basis.node_genesis);
        // Another chain's node would call it dropped, and the user might pay again.
        if (where == SentChain::Other) {
            read.answer = json::Value{
                {"elsewhere", std::string(track_text::other_chain)},
                {"hash", std::string(text)},
                {"observations", nullptr},
                {"sentences", encode_string_list_json(basis.sent->sentences)},
                {"state", nullptr},
                {"view", nullptr},
            };
            return read;
        }
        if (where == SentChain::Unknown && basis.node_unread)
            return fail(CoreError::refused(std::string(node_being_read)));
    }
    const std::uint64_t sent_unix = basis.sent ? basis.sent->sent_unix : unix_now();
    rpc::RpcClient client = rpc::new_rpc_client(basis.node_url);
    // The receipt, the transaction, the sender's nonce and the head as one read: a load balancer
    // sends a batch to one backend, so no answer comes from a replica behind the others.
    const bool ours = basis.sent && basis.sent->from != Address{};
    const PaymentAsk ask{hash, ours ? std::optional<Address>(basis.sent->from) : std::nullopt, std::nullopt};
    auto reads = read_payments(client, std::span<const PaymentAsk>(&ask, 1));
    if (!reads) return fail(std::move(reads.error()));
    const PaymentRead& read_now = reads->front();
    const std::optional<json::Value>& receipt = read_now.receipt;
    const std::optional<json::Value>& transaction = read_now.transaction;

    // A payment of ours that the node does not show reads as its state says: dropped only once the
    // engine's own follow found the drop final, waiting until then.
    const bool unseen = basis.sent && !receipt && !transaction;
    const bool nonce_passed = !basis.sent || basis.sent->from == Address{} ||
                              payment_state_row(basis.sent->state).shown_as == ShownAs::dropped;

    U256 amount;
    if (basis.sent) amount = basis.sent->value;
    else if (transaction) amount = quantity_member(*transaction, "value").value_or(U256{});
    const TxStatus status = tx_status_from(receipt, transaction, sent_unix, nonce_passed);

    ChainFacts facts;
    bool no_work = false;
    if (receipt) {
        const std::uint64_t block = std::visit(
            [](const auto& s) -> std::uint64_t {
                if constexpr (requires { s.block; }) return s.block;
                else return 0;
            },
            status);
        facts.work_minutes_on_top = work_minutes_on_top(client, block, basis, read, no_work);
    }
    const std::uint64_t now = unix_now();
    facts.head = basis.head;
    facts.head_unix = basis.head_unix;
    facts.now_unix = now;
    facts.deepest_reorg_24h = deepest_reorg_since(basis.reorgs, now, kDay);
    facts.deepest_reorg_7d = deepest_reorg_since(basis.reorgs, now, kWeek);
    facts.unchecked_to = basis.unchecked_to;
    const SettlementVerdict verdict = assess_settlement(status, amount, facts, basis.policy);

    read.answer = json::Value{
        {"hash", std::string(text)},
        {"observations", json::Value(chain_facts_json(facts))},
        {"sentences", basis.sent ? encode_string_list_json(basis.sent->sentences) : json::Value()},
        {"state", json::Value(tx_status_json(status))},
        {"view", json::Value(settlement_verdict_json(verdict))},
    };
    say_what_is_known(read.answer, basis, status, read_now, unseen);
    if (basis.sent && basis.sent->bytes_lost) read.answer["bytes_lost"] = track_text::bytes_lost;
    if (no_work && std::holds_alternative<TxIncluded>(status) && verdict.met != true)
        read.answer["no_work"] = track_text::no_work;
    return read;
}

void fold_tracking(EngineState& state, const TrackBasis& basis, const TrackRead& read) {
    // Kept only for the head it was read at: the next head reads it again, once.
    if (read.rate && state.endpoint_url == basis.node_url && state.head_block == basis.head)
        state.work_rate = WorkRate{basis.node_url, basis.head, *read.rate};
}

RouteResult track_transaction(SharedState& shared, std::string_view text) {
    auto hash = tracked_hash(text);
    if (!hash) return fail(std::move(hash.error()));
    std::optional<TrackBasis> basis;
    if (auto state = shared.lock_to_read()) basis = plan_tracking(**state, text);
    if (!basis) return fail(CoreError::refused(std::string(router_text::engine_lock)));
    auto read = read_tracking(*basis, *hash, text);
    if (!read) return fail(std::move(read.error()));
    if (read->rate) {
        if (auto state = shared.lock()) fold_tracking(**state, *basis, *read);
    }
    return std::move(read->answer);
}

}  // namespace orv::engine
