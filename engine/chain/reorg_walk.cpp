#include "engine/chain/reorg_walk.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "engine/chain/ascii_text.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

using json::Value;

std::string block_member(const Value& v, std::string_view key) {
    if (!v.is_object()) return {};
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The node's hash at a height, as the blocks read tell it: the block read there, else the parent
// named by the block read one above.
std::optional<std::string> known_at(const Seen& seen, std::uint64_t height) {
    if (auto at = seen.find(height); at != seen.end()) return at->second.hash;
    if (auto above = seen.find(height + 1); above != seen.end() && !above->second.parent.empty())
        return above->second.parent;
    return std::nullopt;
}

// The heights a walk back reads at a time below those known: first this many (most
// reorganisations are a block or two deep), each next batch twice as many, up to the last size.
constexpr std::uint64_t kWalkFirst = 2;
constexpr std::uint64_t kWalkMost = 32;
// The longest pause a node's Retry-After holds the walk back for.
constexpr std::chrono::seconds kLongestPause{60};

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

// Keeps a hash found replaced, in lower case, with the newest others.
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
    read.walk_record = read.walk_record_was = walk_record_of(*read.walk);
}

// The walk still to go on, from the kept head it stopped at, its first read anchored on the kept
// height above it (the node's block there as found now, or before): the record raised by the kept
// heads it finds replaced, and the walk done once it finds the newest the node still has.
Walk go_on(RefreshRead& read, WalkReads& reads, Seen& seen) {
    const std::deque<RecentHead>& heads = read.heads;
    ReorgWalk& walk = *read.walk;
    touch_walk_record(read);
    const std::optional<std::size_t> at = kept_at_or_below(heads, walk.from);
    const std::size_t above = at ? *at + 1 : 0;
    if (above < heads.size() && !seen.contains(heads[above].number)) {
        const std::uint64_t h = heads[above].number;
        seen[h] = BlockSeen{known_at(seen, h).value_or(heads[above].hash), std::string()};
    }
    const Walk more = at ? walk_down(reads, heads, *at) : Walk{};
    walk.depth += more.replaced.size();
    read.walk_record->depth = walk.depth;
    if (more.stop) {
        walk.from = *more.stop;
        read.walk_record->height = walk.from + 1;
    } else {
        // Done: its record names the lowest block it found replaced.
        for (const std::size_t i : more.replaced) read.walk_record->height = std::min(read.walk_record->height, heads[i].number);
        read.walk.reset();
    }
    return more;
}

// The kept heads after a refresh: those at the places found replaced take the node's hash now
// (their old one is remembered), every height from `keep_from` to the head that the blocks read
// tell is kept (those read, and the parent of each), and when a reorganisation was found at the
// top, none above the head stays.
void keep_heads(RefreshRead& read, const Seen& seen, std::uint64_t head, const std::vector<std::size_t>& replaced,
                bool reorganised, std::uint64_t keep_from) {
    std::map<std::uint64_t, std::string> by_height;
    for (const RecentHead& h : read.heads) by_height[h.number] = h.hash;
    if (reorganised) by_height.erase(by_height.upper_bound(head), by_height.end());
    for (std::size_t i : replaced) {
        remember_replaced(read.replaced_hashes, read.heads[i].hash);
        by_height[read.heads[i].number] = known_at(seen, read.heads[i].number).value_or(std::string());
    }
    std::set<std::uint64_t> told;
    for (const auto& [height, block] : seen) {
        if (height >= keep_from && height <= head) told.insert(height);
        if (height > keep_from && height - 1 <= head) told.insert(height - 1);
    }
    for (std::uint64_t h : told)
        if (auto hash = known_at(seen, h)) by_height[h] = std::move(*hash);
    read.heads.clear();
    for (auto& [number, hash] : by_height) read.heads.push_back({number, std::move(hash)});
}

}  // namespace

std::optional<BlockSeen> seen_of(const Result<Value>& answer) {
    auto block = rpc::optional_from(answer);
    if (!block || !*block) return std::nullopt;
    return BlockSeen{block_member(**block, "hash"), block_member(**block, "parentHash")};
}

Seen blocks_of_pass(std::span<const std::uint64_t> heights, std::span<const Result<Value>> answers) {
    // Each height asked: its block when the answer is the block of that number.
    std::map<std::uint64_t, std::optional<BlockSeen>> asked;
    for (std::size_t i = 0; i < heights.size(); ++i) {
        asked[heights[i]] = i < answers.size() ? seen_of(rpc::answer_for(rpc::block_request(heights[i]), answers[i]))
                                               : std::nullopt;
    }
    Seen seen;
    for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
        const auto& [height, block] = *it;
        if (!block) continue;
        if (asked.contains(height + 1)) {
            const auto above = seen.find(height + 1);
            if (above == seen.end()) continue;
            if (!same_ascii_folded(above->second.parent, block->hash)) {
                above->second.parent.clear();
                continue;
            }
        }
        seen[height] = *block;
    }
    return seen;
}

std::optional<std::size_t> kept_at_or_below(const std::deque<RecentHead>& heads, std::uint64_t height) {
    for (std::size_t i = heads.size(); i-- > 0;)
        if (heads[i].number <= height) return i;
    return std::nullopt;
}

bool shows_replaced(const Seen& seen, const std::deque<std::string>& replaced) {
    const auto known = [&](const std::string& hash) {
        return !hash.empty() && std::find(replaced.begin(), replaced.end(), ascii_lowercase(hash)) != replaced.end();
    };
    return std::any_of(seen.begin(), seen.end(),
                       [&](const auto& b) { return known(b.second.hash) || known(b.second.parent); });
}

WalkReads::WalkReads(rpc::RpcClient& client, Seen& seen, bool may_read)
    : client_(client), seen_(seen), may_read_(may_read), size_(kWalkFirst) {}

std::optional<std::string> WalkReads::hash_at(std::uint64_t height) {
    std::optional<std::string> now = known_at(seen_, height);
    while (!now && may_read_ && read_below(height)) now = known_at(seen_, height);
    return now;
}

bool WalkReads::read_below(std::uint64_t height) {
    const auto anchor = seen_.upper_bound(height);
    if (anchor == seen_.end()) return stop();
    const std::uint64_t top = anchor->first;
    const std::string expected = anchor->second.hash;
    const std::uint64_t lowest = top - std::min({top, std::max(size_, top - height), kWalkMost});
    size_ = std::min(size_ * 2, kWalkMost);
    std::vector<std::uint64_t> heights;
    std::vector<rpc::Call> calls;
    for (std::uint64_t h = top + 1; h-- > lowest;) {
        heights.push_back(h);
        calls.push_back(rpc::block_request(h));
    }
    read_ = true;
    const Seen read = blocks_of_pass(heights, client_.request_batch(calls));
    const auto again = read.find(top);
    if (again == read.end() || again->second.hash != expected) return stop();
    bool any = false;
    for (std::uint64_t h = top; h-- > lowest;) {
        const auto block = read.find(h);
        if (block == read.end()) break;
        seen_[h] = block->second;
        any = true;
    }
    return any || stop();
}

bool WalkReads::stop() {
    may_read_ = false;
    if (const auto asked = client_.last_retry_after()) pause_ = std::min(*asked, kLongestPause);
    return false;
}

bool follow_head(RefreshRead& read, WalkReads& reads, std::uint64_t head, Seen& seen) {
    std::deque<RecentHead>& heads = read.heads;
    if (heads.empty()) {
        keep_heads(read, seen, head, {}, false, head);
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
        first_changed = first_changed_of(top, heads);
        const ReorgRecord record{unix_now(), top.replaced.size() + above_head + (head > newest ? 1 : 0), *first_changed};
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
            read.walk_record = walk_record_of(*walk);
            read.walk_record_was.reset();
        }
    }
    std::vector<std::size_t> replaced = top.replaced;
    if (walk && reads.may_read()) {
        const Walk more = go_on(read, reads, seen);
        if (!more.replaced.empty()) {
            const std::uint64_t changed = first_changed_of(more, heads);
            first_changed = first_changed ? std::min(*first_changed, changed) : changed;
        }
        replaced.insert(replaced.end(), more.replaced.begin(), more.replaced.end());
    }
    read.replaced = first_changed;
    keep_heads(read, seen, head, replaced, !top.replaced.empty(), keep_from);
    return !top.replaced.empty();
}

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

}  // namespace orv::engine
