// Following the kept heads to the head a refresh read: a reorganisation is seen when the node no
// longer has the newest kept head at or below it, and measured by a walk back down the kept heads,
// which goes on at the refreshes after when it cannot compare them all at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/chain_state.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

// What a block read told of the chain at its height: its hash and its parent's.
struct BlockSeen {
    std::string hash;
    std::string parent;
};
// The heights read in a refresh, each as the batch that read it gave it.
using Seen = std::map<std::uint64_t, BlockSeen>;

// The block an answer gives: none when the call failed or the node has no such block.
std::optional<BlockSeen> seen_of(const Result<json::Value>& answer);

// The blocks one pass read at `heights` (the answers in the same order), each taken only when it is
// the block asked: of the number asked (`rpc::answer_for`) and, where the block one above was asked
// in the same pass, the parent that block names. One that is not counts as not answered, and so
// does each block under it that only it could vouch for; where a block and the parent named above
// it differ, neither is taken for that height (the block above is, without its parent).
Seen blocks_of_pass(std::span<const std::uint64_t> heights, std::span<const Result<json::Value>> answers);

// The place of the newest kept head at or below `height`.
std::optional<std::size_t> kept_at_or_below(const std::deque<RecentHead>& heads, std::uint64_t height);

// Whether a block read shows, as its own or as its parent, a hash already found replaced.
bool shows_replaced(const Seen& seen, const std::deque<std::string>& replaced);

// The walk back's reads below the blocks known. Each batch starts with the lowest block read above
// the height asked for: a batch that gives another block there came from a backend on another
// chain than that block's. A batch that fails, so or otherwise, is not asked again: the reading
// ends for this refresh, and the walk goes on at a later one, after the pause the node asked for
// (at most a minute). `may_read` false: the node's pause has not passed, nothing is read.
class WalkReads {
public:
    WalkReads(rpc::RpcClient& client, Seen& seen, bool may_read);

    // The node's hash at `height` as the blocks read tell it, reading below them when needed and
    // still allowed; none when it cannot be told.
    std::optional<std::string> hash_at(std::uint64_t height);
    bool may_read() const { return may_read_; }
    // Whether a batch was sent, and the pause the node asked for when it turned one down.
    bool read() const { return read_; }
    const std::optional<std::chrono::seconds>& pause() const { return pause_; }

private:
    // Reads the heights below the lowest one read above `height`, down to `height` at least when
    // the batch allows.
    bool read_below(std::uint64_t height);
    // Ends the reading for this refresh; false.
    bool stop();

    rpc::RpcClient& client_;
    Seen& seen_;
    bool may_read_;
    bool read_ = false;
    std::uint64_t size_;
    std::optional<std::chrono::seconds> pause_;
};

// Follows the kept heads to the head H read in `seen`, and records a reorganisation when the node
// no longer has the newest kept head at or below H. Its depth is the number of kept heads it
// replaced, those above a head that went back included, and 1 more when H is above the newest
// kept height: no other block above that height counts, however far the head moved. A walk that
// cannot compare every kept head it needs to leaves the rest to the refreshes after, which raise
// the record's depth as they find more replaced. Every height read is kept with its hash. Works
// on the read's heads, walk and its record, records, replaced hashes and first replaced height.
// True when this refresh found a reorganisation.
bool follow_head(RefreshRead& read, WalkReads& reads, std::uint64_t head, Seen& seen);

// The walk's record raised to where it stands now: the one it was, or a new one when it is not
// there (a walk the last run saved, or a record the week dropped).
// The record of a walk back still going on: its lowest block found replaced so far is the one above
// the kept head it stopped at.
inline ReorgRecord walk_record_of(const ReorgWalk& walk) { return ReorgRecord{walk.unix, walk.depth, walk.from + 1}; }
void raise_walk_record(std::vector<ReorgRecord>& reorgs, const std::optional<ReorgRecord>& was, const ReorgRecord& now);

}  // namespace orv::engine
