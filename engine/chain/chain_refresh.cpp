// One reading of the chain: the node's chain and head, the preset it matches, reorganisations
// seen in the recent heads, the wallet's balance, then one step of the history scan.
#include "engine/chain/chain_refresh.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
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
#include "engine/chain/reorg_walk.hpp"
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
    return RefreshBasis{state.endpoint_url,
                        state.node_chain_id,
                        state.genesis,
                        state.recent_heads,
                        followed_address(state),
                        state.genesis_head,
                        state.genesis_doubt,
                        state.recent_heads.empty() ? state.saved_heads : std::nullopt,
                        state.reorg_walk,
                        state.replaced_hashes,
                        state.walk_not_before && mono_now() < *state.walk_not_before};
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
    // The saved heads of the last run are compared once the node is known to serve their chain,
    // and a walk back they left goes on, its record shown again.
    read.heads = basis.heads;
    read.walk = basis.walk;
    read.replaced_hashes = basis.replaced;
    const std::optional<std::string> genesis_now =
        answered ? answered : genesis_held ? std::optional(basis.genesis) : std::nullopt;
    const bool saved_waiting = read.heads.empty() && basis.saved_heads && !genesis_now;
    if (read.heads.empty() && basis.saved_heads && genesis_now &&
        same_ascii_folded(*genesis_now, basis.saved_heads->genesis)) {
        read.heads = basis.saved_heads->heads;
        read.walk = basis.saved_heads->walk;
        read.replaced_hashes = basis.saved_heads->replaced;
        // The reorganisations the last run saw come back with them, the walk's own among them.
        read.kept_reorgs = basis.saved_heads->reorgs;
        if (read.walk) read.walk_record = read.walk_record_was = walk_record_of(*read.walk);
    }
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
    // Only the blocks asked count, the head's among them.
    Seen pass = blocks_of_pass(heights, blocks);
    if (pass.contains(*head)) {
        read.head_read = true;
        read.head_unix = timestamp_of(*blocks[0]);
        read.head_hash = string_member(*blocks[0], "hash");
        // A backend still on the old chain after another answered the new one: no higher than the
        // kept heads, it shows a block already found replaced. Nothing of it is taken.
        if (!read.heads.empty() && *head <= last_kept && shows_replaced(pass, read.replaced_hashes)) {
            read.stale = true;
            return read;
        }
        node_reset = !read.heads.empty() && *head < last_kept;
        // The saved heads wait for a genesis read that answers: until then nothing is kept.
        WalkReads reads(client, pass, !basis.walk_waits);
        const bool reorganised = !saved_waiting && follow_head(read, reads, *head, pass);
        read.walk_read = reads.read();
        read.walk_pause = reads.pause();
        node_reset = node_reset || reorganised;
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
        BalanceRead at = get_balance_at(client, *basis.address, *head);
        if (at.balance) read.balance = *at.balance;
        read.balance_count = at.count;
    }
    return read;
}

RefreshFolded fold_refresh(EngineState& state, const RefreshBasis& basis, RefreshRead read) {
    RefreshFolded folded;
    // Another node was chosen, or another refresh moved the heads: this reading is not theirs.
    if (state.endpoint_url != basis.node_url || state.recent_heads != basis.heads || state.reorg_walk != basis.walk)
        return folded;
    if (read.stale) return folded;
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
        state.reorg_walk.reset();
        state.replaced_hashes.clear();
        state.walk_not_before.reset();
    } else if (read.head_read) {
        state.head_unix = read.head_unix;
        state.recent_heads = std::move(read.heads);
        const std::vector<ReorgRecord> reorgs_before = state.reorgs;
        for (const ReorgRecord& kept : read.kept_reorgs)
            if (std::find(state.reorgs.begin(), state.reorgs.end(), kept) == state.reorgs.end()) state.reorgs.push_back(kept);
        state.reorgs.insert(state.reorgs.end(), read.reorgs.begin(), read.reorgs.end());
        if (read.walk_record) raise_walk_record(state.reorgs, read.walk_record_was, *read.walk_record);
        folded.heads_changed = state.reorg_walk != read.walk || state.replaced_hashes != read.replaced_hashes;
        state.reorg_walk = read.walk;
        state.replaced_hashes = std::move(read.replaced_hashes);
        // A pause the node asked for holds the walk's next read back; a walk that read without one
        // goes on at the next refresh.
        if (read.walk_pause) state.walk_not_before = mono_now() + *read.walk_pause;
        else if (read.walk_read) state.walk_not_before.reset();
        if (read.replaced) folded.scan_text = rewind_history_scan(state, read.genesis, *read.replaced);
        prune_reorgs(state.reorgs, unix_now());
        // The heads' file keeps the reorganisations too.
        folded.heads_changed = folded.heads_changed || state.reorgs != reorgs_before;
    }
    state.genesis_head = read.genesis_head;
    state.genesis_doubt = read.genesis_doubt;

    // A balance read for a wallet that has gone since is not shown.
    state.balance_known = read.balance.has_value() && followed_address(state) == basis.address;
    if (state.balance_known) state.balance = *read.balance;
    state.balance_count = state.balance_known ? read.balance_count : std::nullopt;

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

namespace {

// The heads' file another program held open at its last read, read again without the lock: once
// it reads, its heads are compared at this refresh when none were read yet, and its reorganisations
// of the chain followed are counted.
void read_held_heads(SharedState& shared) {
    fs::path data_dir;
    if (auto state = shared.lock_to_read()) {
        if (!(*state)->heads_file_held) return;
        data_dir = (*state)->data_dir;
    }
    bool held = false;
    std::vector<FileAside> aside;
    std::optional<KeptHeads> kept = read_kept_heads(data_dir, &aside, &held);
    auto state = shared.lock();
    if (!state || (*state)->data_dir != data_dir) return;
    EngineState& s = **state;
    s.heads_file_held = held;
    s.data_aside.insert(s.data_aside.end(), aside.begin(), aside.end());
    if (!kept) return;
    if (s.recent_heads.empty()) {
        s.saved_heads = std::move(kept);
    } else if (same_ascii_folded(kept->genesis, s.genesis)) {
        for (const ReorgRecord& r : kept->reorgs)
            if (std::find(s.reorgs.begin(), s.reorgs.end(), r) == s.reorgs.end()) s.reorgs.push_back(r);
        prune_reorgs(s.reorgs, unix_now());
    }
}

}  // namespace

void refresh_chain(SharedState& shared, std::string_view local_url) {
    read_held_heads(shared);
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
        if (folded.scan_text || folded.heads_changed) texts = stage_scan_texts(**state, folded.scan_text);
    }
    // A reorganisation's rewind reaches the disk now, with the heads that saw it, before a restart
    // could bring the replaced rows back, and after the lock: nothing waits on the disk under it.
    // Only the refresher writes these files, so the texts reach them in order.
    if (texts) save_scan_texts(shared, data_dir, *texts);
    shared.refresh_folded();
    if (folded.fold == RefreshFold::ChooseEndpoint) choose_endpoint(shared, local_url);
    if (folded.fold == RefreshFold::Kept && node_ok) {
        scan_history(shared);
        follow_payments(shared);
    }
}

}  // namespace orv::engine
