// One reading of the chain: the node's chain and head, the preset it matches, reorganisations
// seen in the recent heads, the wallet's balance, then one step of the history scan.
#include "engine/chain/chain_refresh.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/chain/chain.hpp"
#include "core/clock.hpp"
#include "engine/mono_clock.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/chain/chain_reads.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/chain/payment_follow.hpp"
#include "engine/state.hpp"
#include "engine/chain/chain_follow.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace fs = std::filesystem;

namespace {

using json::Value;

std::string string_member(const Value& v, std::string_view key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t timestamp_of(const Value& block) {
    auto t = parse_quantity_opt(string_member(block, "timestamp"));
    return t ? to_u64(*t).value_or(0) : 0;
}

// The kept heights read again while a reorganisation is walked back: a first batch of this many
// (most are a block or two deep), each next one twice as many, up to the last size.
constexpr std::size_t kWalkFirst = 2;
constexpr std::size_t kWalkMost = 32;

// The hash a block read gives: none when the call failed, empty when the node has no such block.
std::optional<std::string> hash_of(const Result<Value>& answer) {
    auto block = rpc::optional_from(answer);
    if (!block) return std::nullopt;
    return *block ? string_member(**block, "hash") : std::string();
}

// The newest kept head at or below `height`.
const RecentHead* kept_at_or_below(const std::deque<RecentHead>& heads, std::uint64_t height) {
    for (auto it = heads.rbegin(); it != heads.rend(); ++it)
        if (it->number <= height) return &*it;
    return nullptr;
}

// A kept head whose block the node replaced: walks down the kept heights below `from`, in bounded
// batches, to the newest one the node still has. `ancestor` is where the walk stopped: that block
// when `shared`, else the first height that was unreadable, or the oldest kept.
struct Measured {
    std::uint64_t ancestor = 0;
    bool shared = false;

    // The lowest height whose block may have been replaced.
    std::uint64_t first_changed() const { return shared ? ancestor + 1 : ancestor; }
};

Measured walk_back(rpc::RpcClient& client, const std::deque<RecentHead>& heads, std::uint64_t from) {
    Measured m;
    m.ancestor = from;
    std::vector<const RecentHead*> below;
    for (auto it = heads.rbegin(); it != heads.rend(); ++it)
        if (it->number < from) below.push_back(&*it);
    std::size_t batch = kWalkFirst;
    for (std::size_t at = 0; at < below.size(); at += batch, batch = std::min(batch * 2, kWalkMost)) {
        const std::size_t end = std::min(below.size(), at + batch);
        std::vector<rpc::Call> calls;
        for (std::size_t i = at; i < end; ++i) calls.push_back(rpc::block_request(below[i]->number));
        const std::vector<Result<Value>> answers = client.request_batch(calls);
        for (std::size_t i = at; i < end; ++i) {
            m.ancestor = below[i]->number;
            const std::size_t k = i - at;
            const std::optional<std::string> now = k < answers.size() ? hash_of(answers[k]) : std::nullopt;
            if (!now) return m;  // unreadable: the search ends here
            if (*now == below[i]->hash) {
                m.shared = true;
                return m;
            }
        }
    }
    return m;
}

// Appends the new head and records a reorganisation when the node no longer has the newest kept
// head at or below it (`kept_now`: the node's hash at that height, read with the head, none when
// that read failed), however far the head moved. Gives the lowest height a reorganisation
// replaced, when one was seen.
std::optional<std::uint64_t> follow_head(std::deque<RecentHead>& heads, std::vector<ReorgRecord>& reorgs,
                                         rpc::RpcClient& client, std::uint64_t head, const std::string& hash,
                                         const std::optional<std::string>& kept_now) {
    if (heads.empty()) {
        heads.push_back({head, hash});
        return std::nullopt;
    }
    const RecentHead newest = heads.back();
    const RecentHead* kept = kept_at_or_below(heads, head);
    const std::optional<std::string> now = kept != nullptr && kept->number == head ? std::optional<std::string>(hash) : kept_now;
    // Below every kept head, or the kept one unreadable: nothing to compare this time.
    if (kept == nullptr || !now || *now == kept->hash) {
        if (head > newest.number) heads.push_back({head, hash});
        return std::nullopt;
    }
    const Measured m = walk_back(client, heads, kept->number);
    // The blocks between the new head (or the newest kept, when the head went back) and the
    // newest block still agreed on.
    reorgs.push_back({unix_now(), std::max(head, newest.number) - m.ancestor});
    while (!heads.empty() && heads.back().number > m.ancestor) heads.pop_back();
    heads.push_back({head, hash});
    return m.first_changed();
}

void lose_node(EngineState& state, const CoreError& error) {
    state.node_error = format_error(error);
    state.genesis.clear();
    state.head_block = 0;
    state.head_unix = 0;
    state.node_chain_id = 0;
    state.node_ok = false;
    state.balance_known = false;
}

}  // namespace

void prune_reorgs(std::vector<ReorgRecord>& reorgs, std::uint64_t now) {
    const std::uint64_t cutoff = now < reorg_keep_secs ? 0 : now - reorg_keep_secs;
    std::erase_if(reorgs, [&](const ReorgRecord& r) { return r.unix < cutoff; });
}

std::optional<Address> followed_address(const EngineState& state) {
    if (state.watch) return state.watch->address;
    const Value& status = state.cached_signer_status;
    if (!status.is_object()) return std::nullopt;
    auto it = status.find("address");
    if (it == status.end() || !it->is_string()) return std::nullopt;
    auto address = parse_address(it->get<std::string>());
    if (!address) return std::nullopt;
    return *address;
}

RefreshBasis plan_refresh(const EngineState& state) {
    return RefreshBasis{state.endpoint_url, state.node_chain_id, state.genesis, state.recent_heads,
                        followed_address(state), state.genesis_head, state.genesis_doubt};
}

RefreshRead read_refresh(const RefreshBasis& basis) {
    RefreshRead read;
    auto client = rpc::new_rpc_client(basis.node_url);
    auto chain_id = rpc::get_chain_id(client);
    auto head = rpc::get_block_number(client);
    if (!chain_id || !head) {
        read.lost = !chain_id ? chain_id.error() : head.error();
        return read;
    }
    read.chain_id = *chain_id;
    read.head = *head;
    const bool genesis_held = basis.node_chain_id == *chain_id && !basis.genesis.empty();
    std::optional<std::string> answered;  // a genesis read here that answered
    if (!genesis_held) {
        if (auto g = rpc::get_genesis_hash(client)) answered = std::move(*g);
    }
    read.heads = basis.heads;
    bool node_reset = false;
    // The head block and the newest kept head at or below it, in one batch: one backend answers
    // both, so a replaced block is seen however far the head moved since the last refresh.
    const RecentHead* kept = kept_at_or_below(basis.heads, *head);
    std::vector<rpc::Call> calls{rpc::block_request(*head)};
    if (kept != nullptr && kept->number != *head) calls.push_back(rpc::block_request(kept->number));
    const std::vector<Result<Value>> blocks = client.request_batch(calls);
    auto block = blocks.empty() ? Result<std::optional<Value>>(std::optional<Value>{}) : rpc::optional_from(blocks[0]);
    if (block && *block) {
        read.head_read = true;
        read.head_unix = timestamp_of(**block);
        read.head_hash = string_member(**block, "hash");
        const std::optional<std::string> kept_now = blocks.size() > 1 ? hash_of(blocks[1]) : std::nullopt;
        read.replaced = follow_head(read.heads, read.reorgs, client, *head, read.head_hash, kept_now);
        node_reset = (!basis.heads.empty() && *head < basis.heads.back().number) || !read.reorgs.empty();
        while (read.heads.size() > max_recent_heads) read.heads.pop_front();
    }
    // A quiet chain keeps the genesis it was read with; a head that went back or a kept head the
    // node no longer has may be a node reset behind the same URL and chain id, so it is asked again.
    // Asked once per head that raised the doubt, so that a node resting below the kept heads is not
    // asked at every refresh. A doubt whose read failed stands until a read answers it: from then
    // on the heads are the new chain's and would not raise it again.
    read.genesis_head = basis.genesis_head;
    read.genesis_doubt = basis.genesis_doubt;
    const RecentHead seen{*head, read.head_hash};
    if (genesis_held && (basis.genesis_doubt || (node_reset && basis.genesis_head != seen))) {
        if (auto g = rpc::get_genesis_hash(client)) answered = std::move(*g);
        else read.genesis_doubt = true;
    }
    read.genesis = answered ? *answered : genesis_held ? basis.genesis : std::string();
    if (answered) {
        read.genesis_doubt = false;
        if (read.head_read) read.genesis_head = seen;
    }
    if (basis.address) {
        if (auto balance = get_balance(client, *basis.address)) read.balance = *balance;
    }
    return read;
}

RefreshFolded fold_refresh(EngineState& state, const RefreshBasis& basis, RefreshRead read) {
    RefreshFolded folded;
    // Another node was chosen, or another refresh moved the heads: this reading is not theirs.
    if (state.endpoint_url != basis.node_url || state.recent_heads != basis.heads) return folded;
    if (read.lost) {
        const bool was_ok = state.node_ok;
        lose_node(state, *read.lost);
        // Once per loss: the node that answered may have gone, and another may serve the chain.
        folded.fold = was_ok || state.node_error.empty() ? RefreshFold::ChooseEndpoint : RefreshFold::Kept;
        return folded;
    }
    ChainPreset preset = find_chain_preset(
        read.chain_id, read.genesis.empty() ? std::nullopt : std::optional<std::string_view>(read.genesis));
    // Another chain behind the same URL (the node was reset or replaced): what was quoted on the
    // old one cannot go to it.
    const bool new_genesis = !state.genesis.empty() && !read.genesis.empty() && state.genesis != read.genesis;
    const bool other_chain = preset != state.chain ||
                             (state.node_chain_id != 0 && state.node_chain_id != read.chain_id) || new_genesis;
    state.chain = std::move(preset);
    if (other_chain) node_changed(state);

    state.head_unix = 0;
    if (read.head_read && new_genesis) {
        // Another chain's heads start from its own head: compared with the old chain's they would
        // look like a reorganisation as deep as the chain. Its scan is filed under its own genesis.
        state.head_unix = read.head_unix;
        state.recent_heads.assign(1, RecentHead{read.head, read.head_hash});
    } else if (read.head_read) {
        state.head_unix = read.head_unix;
        state.recent_heads = std::move(read.heads);
        state.reorgs.insert(state.reorgs.end(), read.reorgs.begin(), read.reorgs.end());
        if (read.replaced) folded.scan_text = rewind_history_scan(state, read.genesis, *read.replaced);
        prune_reorgs(state.reorgs, unix_now());
    }
    state.genesis_head = read.genesis_head;
    state.genesis_doubt = read.genesis_doubt;

    // A balance read for a wallet that has gone since is not shown.
    state.balance_known = read.balance.has_value() && followed_address(state) == basis.address;
    if (state.balance_known) state.balance = *read.balance;

    state.node_error.clear();
    state.genesis = std::move(read.genesis);
    if (state.head_block != read.head || state.endpoint_url != basis.node_url) state.work_rate.reset();
    state.head_block = read.head;
    state.node_chain_id = read.chain_id;
    state.node_ok = true;
    folded.fold = RefreshFold::Kept;
    return folded;
}

bool node_unread(const EngineState& state) { return !state.node_ok && state.node_error.empty(); }

bool wait_for_node_read(SharedState& shared, std::chrono::milliseconds bound) {
    const Instant until = mono_now() + bound;
    for (;;) {
        std::uint64_t seen = 0;
        {
            auto state = shared.lock_to_read();
            // An inconsistent state is answered by the request's own next step.
            if (!state || !node_unread(**state)) return true;
            // Taken under the state lock: a refresh folded after the look above counts past it.
            seen = shared.refreshes_folded();
        }
        shared.refresh_soon();
        if (!shared.wait_refresh_folded(seen, until)) {
            auto state = shared.lock_to_read();
            return !state || !node_unread(**state);
        }
    }
}

void refresh_chain(SharedState& shared, std::string_view local_url) {
    std::optional<RefreshBasis> basis;
    fs::path data_dir;
    if (auto state = shared.lock()) {
        basis = plan_refresh(**state);
        data_dir = (*state)->data_dir;
    }
    if (!basis) return;
    RefreshRead read = read_refresh(*basis);
    RefreshFolded folded;
    bool node_ok = false;
    if (auto state = shared.lock()) {
        folded = fold_refresh(**state, *basis, std::move(read));
        node_ok = (*state)->node_ok;
    }
    // A reorganisation's rewind reaches the disk now, before a restart could bring the replaced rows
    // back, and after the lock: nothing waits on the disk under it. Only the refresher writes this
    // file, so the texts reach it in order.
    if (folded.scan_text) (void)save_scan_text(data_dir, *folded.scan_text);
    shared.refresh_folded();
    if (folded.fold == RefreshFold::ChooseEndpoint) choose_endpoint(shared, local_url);
    if (folded.fold == RefreshFold::Kept && node_ok) {
        scan_history(shared);
        follow_payments(shared);
    }
}

}  // namespace orv::engine
