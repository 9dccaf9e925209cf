// Following the chain: which node is read, what it last reported, and the wallet's history found
// on the chain. The operations on `SharedState&` read the node without the state lock and fold
// the readings in only if the node, chain and wallet they were read for still stand; their parts
// on `EngineState&` (plan, fold) run under the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <deque>

#include "core/chain/address.hpp"
#include "core/chain/u256.hpp"
#include "core/error.hpp"
#include "engine/chain/chain_state.hpp"

namespace orv::engine {

struct EngineState;
class SharedState;

// Picks the node URL and its kind and stores both in the state; when the pair changes, the node
// readings are cleared and one "engine: " line says which node is read. Never fails. `local_url`
// is where a node on this machine is looked for; only tests name another.
void choose_endpoint(EngineState& state, std::string_view local_url = local_node_url);
void choose_endpoint(SharedState& shared, std::string_view local_url = local_node_url);

// Reads the node again and keeps its readings in the state, then advances the history scan by
// one step; node trouble is recorded there and never stops the engine. `local_url` as above, for
// the endpoint choice made again when the node stops answering.
void refresh_chain(SharedState& shared, std::string_view local_url = local_node_url);

// The refresh in three parts: what it needs (under the lock), the node's answers (without it),
// and the fold (under it again).
struct RefreshBasis {
    std::string node_url;
    std::uint64_t node_chain_id = 0;
    std::string genesis;
    std::deque<RecentHead> heads;
    std::optional<Address> address;
    std::optional<RecentHead> genesis_head;
    bool genesis_doubt = false;
    // The heads the last run saved, while none were read in this one: followed from when the node
    // serves their chain.
    std::optional<KeptHeads> saved_heads;
    std::optional<ReorgWalk> walk;
    std::deque<std::string> replaced;
    bool walk_waits = false;  // the node asked for a pause that has not passed
};
struct RefreshRead {
    std::optional<CoreError> lost;  // the node did not give its chain id or head
    std::uint64_t chain_id = 0;
    std::uint64_t head = 0;
    std::string genesis;
    bool head_read = false;  // the head block was read: the fields below hold
    std::uint64_t head_unix = 0;
    std::string head_hash;
    std::deque<RecentHead> heads;       // the basis's heads followed to the new head
    std::vector<ReorgRecord> reorgs;    // reorganisations seen on the way, their walks done
    std::vector<ReorgRecord> kept_reorgs;  // those the last run saw, with the heads it saved
    // The walk back still to go on, and the record of the walk that went on or began here, as it
    // stands now and as it stood before (none: not recorded yet).
    std::optional<ReorgWalk> walk;
    std::optional<ReorgRecord> walk_record;
    std::optional<ReorgRecord> walk_record_was;
    std::deque<std::string> replaced_hashes;
    // The lowest height whose block a reorganisation may have replaced, for the scan's rewind.
    std::optional<std::uint64_t> replaced;
    // A walk batch was sent, and the pause the node asked for when it turned one down.
    bool walk_read = false;
    std::optional<std::chrono::seconds> walk_pause;
    // The head lies at or below the newest kept head and the blocks read show a hash already
    // found replaced: a backend still on the old chain answered. Nothing of it is folded.
    bool stale = false;
    std::optional<U256> balance;
    std::optional<std::uint64_t> balance_count;  // the wallet's count at the balance's block
    std::optional<RecentHead> genesis_head;  // the head the genesis was last read at
    bool genesis_doubt = false;              // a reset was suspected and no read has answered since
};
enum class RefreshFold { Kept, Dropped, ChooseEndpoint };
// The fold's outcome, with the scan file's new text when a reorganisation rewound the scan or a
// scanned row's block was found replaced: it is written after the lock is let go.
struct RefreshFolded {
    RefreshFold fold = RefreshFold::Dropped;
    std::optional<std::string> scan_text;
    bool heads_changed = false;  // a walk back moved: the heads' file is written even without the scan's
};
RefreshBasis plan_refresh(const EngineState& state);
RefreshRead read_refresh(const RefreshBasis& basis);
RefreshFolded fold_refresh(EngineState& state, const RefreshBasis& basis, RefreshRead read);

// One step of the history scan: up to 40 blocks past the last one read, saved to
// the scan file. Does nothing unless the last refresh succeeded and a wallet address is known.
void scan_history(SharedState& shared);

// The answer to a request that needs the node in use read (which chain it serves) before then.
inline constexpr std::string_view node_being_read = "the node is being read; try again in a moment";
// How long such a request waits for the refresher to read the node.
inline constexpr std::chrono::seconds node_read_wait{10};

// The node in use has not been read since it was chosen: neither readings nor a failure yet.
bool node_unread(const EngineState& state);
// Asks the refresher to read a node not read yet and waits for that, at most `bound`; false
// when it is still unread then. True at once for a node already read (or lost).
bool wait_for_node_read(SharedState& shared, std::chrono::milliseconds bound = node_read_wait);

// The address the chain follow reads for: the watch-only address, else the signer's address when
// its cached status names one that reads.
std::optional<Address> followed_address(const EngineState& state);

}  // namespace orv::engine
