// One reading of the chain: the node's chain and head, the preset it matches, reorganisations
// seen in the recent heads, the wallet's balance, then one step of the history scan.
#include "engine/chain/chain_refresh.hpp"

#include <algorithm>
#include <chrono>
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
// reorganisations are a block or two deep), each next batch twice as many, up to the last size.
constexpr std::uint64_t kWalkFirst = 2;
constexpr std::uint64_t kWalkMost = 32;
// The longest pause a node's Retry-After holds the walk back for.
constexpr std::chrono::seconds kLongestPause{60};

// The walk back's reads below the blocks known. Each batch starts with the lowest block read above
// the height asked for: a batch that gives another block there came from a backend on another
// chain than that block's. A batch that fails, so or otherwise, is not asked again: the reading
// ends for this refresh, and the walk goes on at a later one, after the pause the node asked for.
class WalkReads {
public:
    WalkReads(rpc::RpcClient& client, Seen& seen, bool may_read) : client_(client), seen_(seen), may_read_(may_read) {}

    // The node's hash at `height` as the blocks read tell it, reading below them when needed and
    // still allowed; none when it cannot be told.
    std::optional<std::string> hash_at(std::uint64_t height) {
        std::optional<std::string> now = known_at(seen_, height);
        while (!now && may_read_ && read_below(height)) now = known_at(seen_, height);
        return now;
    }
    bool may_read() const { return may_read_; }
    bool read() const { return read_; }
    const std::optional<std::chrono::seconds>& pause() const { return pause_; }

private:
    // Reads the heights below the lowest one read above `height`, down to `height` at least when
    // the batch allows.
    bool read_below(std::uint64_t height) {
        const auto anchor = seen_.upper_bound(height);
        if (anchor == seen_.end()) return stop();
        const std::uint64_t top = anchor->first;
        const std::string expected = anchor->second.hash;
        const std::uint64_t lowest = top - std::min({top, std::max(size_, top - height), kWalkMost});
        size_ = std::min(size_ * 2, kWalkMost);
        std::vector<rpc::Call> calls;
        for (std::uint64_t h = top + 1; h-- > lowest;) calls.push_back(rpc::block_request(h));
        read_ = true;
        const std::vector<Result<Value>> answers = client_.request_batch(calls);
        const std::optional<BlockSeen> again = answers.empty() ? std::nullopt : seen_of(answers[0]);
        if (!again || again->hash != expected) return stop();
        bool any = false;
        for (std::size_t i = 1; i < answers.size(); ++i) {
            const std::optional<BlockSeen> block = seen_of(answers[i]);
            if (!block) break;
            seen_[top - i] = *block;
            any = true;
        }
        return any || stop();
    }

    bool stop() {
        may_read_ = false;
        if (const auto asked = client_.last_retry_after()) pause_ = std::min(*asked, kLongestPause);
        return false;
    }

    rpc::RpcClient& client_;
    Seen& seen_;
    bool may_read_;
    bool read_ = false;
    std::uint64_t size_ = kWalkFirst;
    std::optional<std::chrono::seconds> pause_;
};

// A walk down the kept heads from place `from`: the places of those the node now has with another
// hash, and where it ended: at the newest one the node still has (`ancestor`), at one it could
// not compare (`stop`: it and those below are still to compare), on reaching `pending` (the kept
// heights a walk still has to compare), or through all of them.
struct Walk {
    std::vector<std::size_t> replaced;
    std::optional<std::uint64_t> ancestor;
    std::optional<std::uint64_t> stop;
    bool reached_pending = false;
};

Walk walk_down(WalkReads& reads, const std::deque<RecentHead>& heads, std::size_t from,
               std::optional<std::uint64_t> pending = std::nullopt) {
    Walk w;
    for (std::size_t i = from + 1; i-- > 0;) {
        const RecentHead& kept = heads[i];
        if (pending && kept.number <= *pending) {
            w.reached_pending = true;
            return w;
        }
        const std::optional<std::string> now = reads.hash_at(kept.number);
        if (!now) {
            w.stop = kept.number;
            return w;
        }
        if (*now == kept.hash) {
            w.ancestor = kept.number;
            return w;
        }
        w.replaced.push_back(i);
    }
    return w;
}

// The lowest height whose block may have been replaced, as a walk that found some replaced tells it:
// above the block still agreed on, or from the one it could not compare, or all of them.
std::uint64_t first_changed_of(const Walk& w, const std::deque<RecentHead>& heads) {
    return w.ancestor ? *w.ancestor + 1 : w.stop ? *w.stop : heads[w.replaced.back()].number;
}

// Whether a block read shows, as its own or as its parent, a hash already found replaced.
bool shows_replaced(const Seen& seen, const std::deque<std::string>& replaced) {
    const auto known = [&](const std::string& hash) {
        return !hash.empty() && std::find(replaced.begin(), replaced.end(), ascii_lowercase(hash)) != replaced.end();
    };
    return std::any_of(seen.begin(), seen.end(), [&](const auto& b) { return known(b.second.hash) || known(b.second.parent); });
}

void remember_replaced(std::deque<std::string>& replaced, std::string_view hash) {
    std::string h = ascii_lowercase(hash);
    if (h.empty() || std::find(replaced.begin(), replaced.end(), h) != replaced.end()) return;
    replaced.push_back(std::move(h));
    while (replaced.size() > max_replaced_hashes) replaced.pop_front();
}

// The walk's record as it stands, before `read.walk` changes it (made from the walk when this
// refresh has not touched it yet).
void touch_walk_record(RefreshRead& read) {
    if (read.walk_record || !read.walk) return;
    read.walk_record = read.walk_record_was = ReorgRecord{read.walk->unix, read.walk->depth};
}

// Follows the kept heads to the head H read in `seen`, and records a reorganisation when the node
// no longer has the newest kept head at or below H. Its depth is the number of kept heads it
// replaced, those above a head that went back included, and 1 more when H is above the newest
// kept height: no other block above that height counts, however far the head moved. A walk that
// cannot compare every kept head it needs to leaves the rest to the refreshes after, which raise
// the record's depth as they find more replaced. Every height read is kept with its hash. True
// when this refresh found a reorganisation.
bool follow_head(RefreshRead& read, WalkReads& reads, std::uint64_t head, Seen& seen) {
    std::deque<RecentHead>& heads = read.heads;
    // Every height from `from` to the head whose hash the blocks read tell: those read, and the
    // parent of each.
    const auto told = [&](std::uint64_t from) {
        std::set<std::uint64_t> out;
        for (const auto& [height, block] : seen) {
            if (height >= from && height <= head) out.insert(height);
            if (height > from && height - 1 <= head) out.insert(height - 1);
        }
        return out;
    };
    if (heads.empty()) {
        for (std::uint64_t h : told(head))
            if (auto hash = known_at(seen, h)) heads.push_back({h, std::move(*hash)});
        return false;
    }
    const std::optional<std::size_t> kept = kept_at_or_below(heads, head);
    if (!kept) return false;  // below every kept head: nothing to compare
    const std::uint64_t newest = heads.back().number;
    std::optional<ReorgWalk>& walk = read.walk;
    const Walk top = walk_down(reads, heads, *kept, walk ? std::optional(walk->from) : std::nullopt);
    // The kept head unreadable: nothing is compared or kept this time.
    if (top.replaced.empty() && top.stop) return false;
    std::uint64_t keep_from = newest + 1;
    std::optional<std::uint64_t> first_changed;
    if (!top.replaced.empty()) {
        const std::uint64_t above_head = static_cast<std::uint64_t>(heads.size() - 1 - *kept);
        const ReorgRecord record{unix_now(), top.replaced.size() + above_head + (head > newest ? 1 : 0)};
        first_changed = first_changed_of(top, heads);
        // Below the newest block still agreed on the heads stay; above it they are the node's now,
        // as far as they were read. A walk that stopped, or reached the heights a walk before it
        // had still to compare, goes on as this one's.
        if (top.ancestor || !(top.stop || top.reached_pending)) {
            keep_from = *first_changed;
            read.reorgs.push_back(record);
        } else {
            const std::uint64_t from = top.stop ? *top.stop : walk->from;
            keep_from = from + 1;
            walk = ReorgWalk{from, record.unix, record.depth};
            read.walk_record = record;
            read.walk_record_was.reset();
        }
    }
    // The walk still to go on, from the kept head it stopped at, its first read anchored on the
    // kept height above it (the node's block there as found now, or before).
    std::vector<std::size_t> replaced = top.replaced;  // the places of every kept head found replaced
    if (walk && reads.may_read()) {
        touch_walk_record(read);
        const std::optional<std::size_t> at = kept_at_or_below(heads, walk->from);
        const std::size_t above = at ? *at + 1 : 0;
        if (above < heads.size() && !seen.contains(heads[above].number)) {
            const std::uint64_t h = heads[above].number;
            seen[h] = BlockSeen{known_at(seen, h).value_or(heads[above].hash), std::string()};
        }
        const Walk more = at ? walk_down(reads, heads, *at) : Walk{};
        walk->depth += more.replaced.size();
        read.walk_record->depth = walk->depth;
        if (!more.replaced.empty()) {
            const std::uint64_t changed = first_changed_of(more, heads);
            first_changed = first_changed ? std::min(*first_changed, changed) : changed;
        }
        if (more.stop) walk->from = *more.stop;
        else walk.reset();
        replaced.insert(replaced.end(), more.replaced.begin(), more.replaced.end());
    }
    read.replaced = first_changed;

    std::map<std::uint64_t, std::string> by_height;
    for (const RecentHead& h : heads) by_height[h.number] = h.hash;
    if (!top.replaced.empty()) by_height.erase(by_height.upper_bound(head), by_height.end());
    for (std::size_t i : replaced) {
        remember_replaced(read.replaced_hashes, heads[i].hash);
        by_height[heads[i].number] = known_at(seen, heads[i].number).value_or(std::string());
    }
    for (std::uint64_t h : told(keep_from))
        if (auto hash = known_at(seen, h)) by_height[h] = std::move(*hash);
    heads.clear();
    for (auto& [number, hash] : by_height) heads.push_back({number, std::move(hash)});
    return !top.replaced.empty();
}

// The walk's record raised to where it stands now: the one it was, or a new one when it is not
// there (a walk the last run saved, or a record the week dropped).
void raise_walk_record(std::vector<ReorgRecord>& reorgs, const std::optional<ReorgRecord>& was, const ReorgRecord& now) {
    if (was) {
        for (std::size_t i = reorgs.size(); i-- > 0;) {
            if (reorgs[i] == *was) {
                reorgs[i] = now;
                return;
            }
        }
    }
    reorgs.push_back(now);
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
        if (read.walk) read.walk_record = ReorgRecord{read.walk->unix, read.walk->depth};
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
    auto block = blocks.empty() ? Result<std::optional<Value>>(std::optional<Value>{}) : rpc::optional_from(blocks[0]);
    if (block && *block) {
        read.head_read = true;
        read.head_unix = timestamp_of(**block);
        read.head_hash = string_member(**block, "hash");
        Seen seen;
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (auto b = seen_of(blocks[i])) seen[heights[i]] = std::move(*b);
        }
        // A backend still on the old chain after another answered the new one: no higher than the
        // kept heads, it shows a block already found replaced. Nothing of it is taken.
        if (!read.heads.empty() && *head <= last_kept && shows_replaced(seen, read.replaced_hashes)) {
            read.stale = true;
            return read;
        }
        node_reset = !read.heads.empty() && *head < last_kept;
        // The saved heads wait for a genesis read that answers: until then nothing is kept.
        WalkReads reads(client, seen, !basis.walk_waits);
        const bool reorganised = !saved_waiting && follow_head(read, reads, *head, seen);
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
        if (auto balance = get_balance(client, *basis.address)) read.balance = *balance;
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
        if (folded.scan_text || folded.heads_changed) texts = stage_scan_texts(**state, folded.scan_text);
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
