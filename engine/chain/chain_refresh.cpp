// One reading of the chain: the node's chain and head, the preset it matches, reorganisations
// seen in the recent heads, the wallet's balance, then one step of the history scan.
#include "engine/chain/chain_refresh.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/chain/chain.hpp"
#include "core/clock.hpp"
#include "engine/mono_clock.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/chain/ascii_text.hpp"
#include "engine/chain/chain_reads.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/chain/kept_heads.hpp"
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

// What a block read told of the chain at its height: its hash and its parent's.
struct BlockSeen {
    std::string hash;
    std::string parent;
};
// The heights read in a refresh, each as the batch that read it gave it.
using Seen = std::map<std::uint64_t, BlockSeen>;

// The block an answer gives: none when the call failed or the node has no such block.
std::optional<BlockSeen> seen_of(const Result<Value>& answer) {
    auto block = rpc::optional_from(answer);
    if (!block || !*block) return std::nullopt;
    return BlockSeen{string_member(**block, "hash"), string_member(**block, "parentHash")};
}

// The node's hash at a height, as the blocks read tell it: the block read there, else the parent
// named by the block read one above.
std::optional<std::string> known_at(const Seen& seen, std::uint64_t height) {
    if (auto at = seen.find(height); at != seen.end()) return at->second.hash;
    if (auto above = seen.find(height + 1); above != seen.end() && !above->second.parent.empty())
        return above->second.parent;
    return std::nullopt;
}

// The place of the newest kept head at or below `height`.
std::optional<std::size_t> kept_at_or_below(const std::deque<RecentHead>& heads, std::uint64_t height) {
    for (std::size_t i = heads.size(); i-- > 0;)
        if (heads[i].number <= height) return i;
    return std::nullopt;
}

// The heights a walk back reads at a time below those known: first this many (most
// reorganisations are a block or two deep), each next batch twice as many, up to the last size;
// and how often a batch is asked before the walk ends there.
constexpr std::uint64_t kWalkFirst = 2;
constexpr std::uint64_t kWalkMost = 32;
constexpr int kWalkTries = 3;

// Reads the heights below the lowest one read above `height`, down to `height` at least when the
// batch allows, into `seen`. Each batch starts with that lowest height again: one that gives
// another block there came from a backend on another chain than the refresh's read, and is asked
// again. False when no try read anything below it.
bool read_below(rpc::RpcClient& client, Seen& seen, std::uint64_t height, std::uint64_t& size) {
    const auto anchor = seen.upper_bound(height);
    if (anchor == seen.end()) return false;
    const std::uint64_t top = anchor->first;
    const std::string expected = anchor->second.hash;
    const std::uint64_t lowest = top - std::min({top, std::max(size, top - height), kWalkMost});
    size = std::min(size * 2, kWalkMost);
    std::vector<rpc::Call> calls;
    for (std::uint64_t h = top + 1; h-- > lowest;) calls.push_back(rpc::block_request(h));
    for (int attempt = 0; attempt < kWalkTries; ++attempt) {
        const std::vector<Result<Value>> answers = client.request_batch(calls);
        const std::optional<BlockSeen> again = answers.empty() ? std::nullopt : seen_of(answers[0]);
        if (!again || again->hash != expected) continue;
        bool any = false;
        for (std::size_t i = 1; i < answers.size(); ++i) {
            const std::optional<BlockSeen> block = seen_of(answers[i]);
            if (!block) break;
            seen[top - i] = *block;
            any = true;
        }
        if (any) return true;
    }
    return false;
}

// A walk down the kept heights from the newest at or below the head: `replaced` counts those the
// node now reports with another hash, up to the newest it still has (`ancestor`), or up to the
// height whose block could not be read (`stop`), or through all of them.
struct Walk {
    std::uint64_t replaced = 0;
    std::optional<std::uint64_t> ancestor;
    std::optional<std::uint64_t> stop;
};

Walk walk_back(rpc::RpcClient& client, const std::deque<RecentHead>& heads, std::size_t from, Seen& seen) {
    Walk w;
    std::uint64_t size = kWalkFirst;
    for (std::size_t i = from + 1; i-- > 0;) {
        const RecentHead& kept = heads[i];
        std::optional<std::string> now = known_at(seen, kept.number);
        while (!now && read_below(client, seen, kept.number, size)) now = known_at(seen, kept.number);
        if (!now) {
            w.stop = kept.number;
            return w;
        }
        if (*now == kept.hash) {
            w.ancestor = kept.number;
            return w;
        }
        ++w.replaced;
    }
    return w;
}

// Follows the kept heads to the head H read in `seen`, and records a reorganisation when the node
// no longer has the newest kept head at or below H. Its depth is the number of kept heads it
// replaced, those above a head that went back included, and 1 more when H is above the newest
// kept height: no other block above that height counts, however far the head moved. Every height
// read is kept with its hash. Gives the lowest height a reorganisation may have replaced.
std::optional<std::uint64_t> follow_head(std::deque<RecentHead>& heads, std::vector<ReorgRecord>& reorgs,
                                         rpc::RpcClient& client, std::uint64_t head, Seen& seen) {
    // Appends every height from `from` to the head whose hash the blocks read tell: those read,
    // and the parent of each.
    const auto keep_known = [&](std::uint64_t from) {
        if (!heads.empty()) from = std::max(from, heads.back().number + 1);
        std::set<std::uint64_t> told;
        for (const auto& [height, block] : seen) {
            if (height >= from && height <= head) told.insert(height);
            if (height > from && height - 1 <= head) told.insert(height - 1);
        }
        for (std::uint64_t h : told) {
            if (auto hash = known_at(seen, h)) heads.push_back({h, std::move(*hash)});
        }
    };
    if (heads.empty()) {
        keep_known(head);
        return std::nullopt;
    }
    const std::optional<std::size_t> kept = kept_at_or_below(heads, head);
    if (!kept) return std::nullopt;  // below every kept head: nothing to compare
    const std::uint64_t newest = heads.back().number;
    const std::size_t at = *kept;
    const Walk w = walk_back(client, heads, at, seen);
    if (w.replaced == 0) {
        // The kept head unreadable: nothing is compared or kept this time.
        if (!w.stop) keep_known(newest + 1);
        return std::nullopt;
    }
    const std::uint64_t above_head = static_cast<std::uint64_t>(heads.size() - 1 - at);
    reorgs.push_back({unix_now(), w.replaced + above_head + (head > newest ? 1 : 0)});
    // Below the newest block still agreed on (or the one that could not be read) the heads stay;
    // above it they are the node's now, as far as they were read.
    const std::uint64_t first_changed = w.ancestor ? *w.ancestor + 1 : w.stop ? *w.stop : heads.front().number;
    const std::uint64_t keep_from = w.ancestor ? *w.ancestor + 1 : w.stop ? *w.stop + 1 : heads.front().number;
    while (!heads.empty() && heads.back().number >= keep_from) heads.pop_back();
    keep_known(keep_from);
    return first_changed;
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
                        followed_address(state), state.genesis_head, state.genesis_doubt,
                        state.recent_heads.empty() ? state.saved_heads : std::nullopt};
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
    // The saved heads of the last run are compared once the node is known to serve their chain.
    read.heads = basis.heads;
    const std::optional<std::string> genesis_now =
        answered ? answered : genesis_held ? std::optional(basis.genesis) : std::nullopt;
    const bool saved_waiting = read.heads.empty() && basis.saved_heads && !genesis_now;
    if (read.heads.empty() && basis.saved_heads && genesis_now &&
        same_ascii_folded(*genesis_now, basis.saved_heads->genesis))
        read.heads = basis.saved_heads->heads;
    const std::uint64_t last_kept = read.heads.empty() ? 0 : read.heads.back().number;
    bool node_reset = false;
    // The head block, every height between the newest kept one and it (the newest 256), and the
    // newest kept head at or below it, in one batch: one backend answers them all, so a replaced
    // block is seen however far the head moved since the last refresh.
    std::vector<std::uint64_t> heights{*head};
    if (const std::optional<std::size_t> kept = kept_at_or_below(read.heads, *head)) {
        const std::uint64_t kept_height = read.heads[*kept].number;
        const std::uint64_t window = *head + 1 - std::min<std::uint64_t>(*head + 1, max_recent_heads);
        const std::uint64_t lowest_new = std::max(last_kept + 1, window);
        for (std::uint64_t h = *head; h-- > lowest_new;) heights.push_back(h);
        if (kept_height != *head && kept_height < lowest_new) heights.push_back(kept_height);
    }
    std::vector<rpc::Call> calls;
    for (std::uint64_t h : heights) calls.push_back(rpc::block_request(h));
    const std::vector<Result<Value>> blocks = client.request_batch(calls);
    auto block = blocks.empty() ? Result<std::optional<Value>>(std::optional<Value>{}) : rpc::optional_from(blocks[0]);
    if (block && *block) {
        read.head_read = true;
        read.head_unix = timestamp_of(**block);
        read.head_hash = string_member(**block, "hash");
        Seen seen;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (auto b = seen_of(blocks[i])) seen[heights[i]] = std::move(*b);
        }
        node_reset = !read.heads.empty() && *head < last_kept;
        // The saved heads wait for a genesis read that answers: until then nothing is kept.
        if (!saved_waiting) read.replaced = follow_head(read.heads, read.reorgs, client, *head, seen);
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
    // Followed by now, or of another chain; kept while the genesis that tells is not read.
    if (read.head_read && !(basis.saved_heads && read.genesis.empty())) state.saved_heads.reset();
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
    // Rows of blocks the kept heads now show replaced go, whoever served them.
    if (read.head_read && drop_replaced_rows(state)) folded.scan_text = encode_scan_file(*state.history_scan);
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
    std::optional<ScanTexts> texts;
    bool node_ok = false;
    if (auto state = shared.lock()) {
        folded = fold_refresh(**state, *basis, std::move(read));
        node_ok = (*state)->node_ok;
        if (folded.scan_text) texts = stage_scan_texts(**state, *folded.scan_text);
    }
    // A reorganisation's rewind reaches the disk now, with the heads that saw it, before a restart
    // could bring the replaced rows back, and after the lock: nothing waits on the disk under it.
    // Only the refresher writes these files, so the texts reach them in order.
    if (texts) (void)save_scan_texts(data_dir, *texts);
    shared.refresh_folded();
    if (folded.fold == RefreshFold::ChooseEndpoint) choose_endpoint(shared, local_url);
    if (folded.fold == RefreshFold::Kept && node_ok) {
        scan_history(shared);
        follow_payments(shared);
    }
}

}  // namespace orv::engine
