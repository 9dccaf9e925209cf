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

const RecentHead* find_head(const std::deque<RecentHead>& heads, std::uint64_t number) {
    auto it = std::find_if(heads.begin(), heads.end(), [&](const RecentHead& h) { return h.number == number; });
    return it == heads.end() ? nullptr : &*it;
}

void drop_heads_from(std::deque<RecentHead>& heads, std::uint64_t number) {
    while (!heads.empty() && heads.back().number >= number) heads.pop_back();
}

// The head moved on by one block whose parent is not the recorded head: walks down the recorded
// heights while the node now reports other hashes for them. `ancestor` is where the walk stopped:
// the common ancestor when `shared`, else the first height that is unrecorded, unreadable or 0.
struct Measured {
    std::uint64_t depth = 1;
    std::uint64_t ancestor = 0;
    bool shared = false;

    // The lowest height whose block may have been replaced.
    std::uint64_t first_changed() const { return shared ? ancestor + 1 : ancestor; }
};

Measured measure_reorg(rpc::RpcClient& client, const std::deque<RecentHead>& heads, std::uint64_t newest) {
    Measured m;
    m.ancestor = newest;
    for (;;) {
        const RecentHead* record = find_head(heads, m.ancestor);
        if (record == nullptr) return m;
        auto block = rpc::get_block(client, m.ancestor);
        if (!block || !*block) return m;
        if (string_member(**block, "hash") == record->hash) {
            m.shared = true;
            return m;
        }
        ++m.depth;
        if (m.ancestor == 0) return m;
        --m.ancestor;
    }
}

// Whether the node's head says the kept heads may be gone: it went back below the newest kept
// head, or it moved on by several blocks and the node no longer has the newest kept head (one
// call, only then; a head that stayed or moved on by one is checked by `follow_head`).
bool kept_heads_gone(rpc::RpcClient& client, const std::deque<RecentHead>& heads, std::uint64_t head) {
    if (heads.empty()) return false;
    const RecentHead& newest = heads.back();
    if (head < newest.number) return true;
    if (head <= newest.number + 1) return false;
    auto kept = rpc::get_block(client, newest.number);
    return kept && *kept && string_member(**kept, "hash") != newest.hash;
}

// Appends the new head and records a reorganisation when the node's chain no longer holds the
// recorded heads. Gives the lowest height that a reorganisation replaced, when one was seen.
std::optional<std::uint64_t> follow_head(std::deque<RecentHead>& heads, std::vector<ReorgRecord>& reorgs,
                                         rpc::RpcClient& client, std::uint64_t head, const std::string& hash) {
    if (heads.empty()) {
        heads.push_back({head, hash});
        return std::nullopt;
    }
    const RecentHead newest = heads.back();
    std::optional<std::uint64_t> replaced;
    if (newest.number < head) {
        if (head == newest.number + 1) {
            auto again = rpc::get_block(client, head);
            const std::string parent = again && *again ? string_member(**again, "parentHash") : std::string();
            if (!parent.empty() && parent != newest.hash) {
                const Measured m = measure_reorg(client, heads, newest.number);
                reorgs.push_back({unix_now(), m.depth});
                while (!heads.empty() && heads.back().number > m.ancestor) heads.pop_back();
                replaced = m.first_changed();
            }
        }
        heads.push_back({head, hash});
        return replaced;
    }
    const RecentHead* at = find_head(heads, head);
    if (at == nullptr || at->hash == hash) return std::nullopt;
    reorgs.push_back({unix_now(), newest.number - head + 1});
    drop_heads_from(heads, head);
    heads.push_back({head, hash});
    return head;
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
    auto block = rpc::get_block(client, *head);
    if (block && *block) {
        read.head_read = true;
        read.head_unix = timestamp_of(**block);
        read.head_hash = string_member(**block, "hash");
        node_reset = kept_heads_gone(client, basis.heads, *head);
        read.replaced = follow_head(read.heads, read.reorgs, client, *head, read.head_hash);
        node_reset = node_reset || !read.reorgs.empty();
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
