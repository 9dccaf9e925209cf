// What the engine keeps of the chain it follows: where the node URL came from, the recent heads,
// the reorganisations seen and the history scanner's record. Plain values the state holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/u256.hpp"
#include "engine/chain/scan_entry.hpp"
#include "engine/data/file_aside.hpp"

namespace orv::engine {

// Where the node URL in use came from. Stored as a small number; the state view shows its name.
enum class EndpointKind : std::uint8_t { Named = 0, Local = 1, Public = 2 };

// What decides the node over the Node URL setting, as the engine was started: nothing, the
// `--rpc` option (written into the setting, and again by every start that gives it) or the
// ORVANE_WALLET_RPC variable (which rules over any setting for as long as it is set).
enum class NodeDecidedBy : std::uint8_t { Setting = 0, Option = 1, Environment = 2 };

// "named", "local" or "public".
std::string_view endpoint_kind_name(EndpointKind kind);
// Who can see the wallet's addresses through an endpoint of this kind, as the page shows it.
std::string_view endpoint_trust_sentence(EndpointKind kind);

// The node on this machine that may serve a public endpoint's chain.
inline constexpr std::string_view local_node_url = "http://127.0.0.1:8545";

// One head seen by the refresh; numbers strictly increase from the oldest to the newest.
struct RecentHead {
    std::uint64_t number = 0;
    std::string hash;  // as the node returned it

    bool operator==(const RecentHead&) const = default;
};

// A reorganisation seen at `unix` (seconds since 1970), `depth` blocks deep, the lowest block it
// replaced at `height` (as far as its walk back has found; 0 in records made before it was kept).
struct ReorgRecord {
    std::uint64_t unix = 0;
    std::uint64_t depth = 0;
    std::uint64_t height = 0;

    bool operator==(const ReorgRecord&) const = default;
};

// The rate of work of the blocks up to `head` on the node at `node_url`, in difficulty per second.
struct WorkRate {
    std::string node_url;
    std::uint64_t head = 0;
    double per_second = 0;
};

// The node something was made on (a quote, an envelope a website asked for): sent anywhere
// else it would land on a chain the user never reviewed it for.
struct NodeBasis {
    std::string url;
    std::uint64_t chain_id = 0;  // of the chain followed there
    std::string genesis;         // as the node reported it; empty before it was read

    bool operator==(const NodeBasis&) const = default;
};

// What the engine's follow of one of its payments saw lately, in memory (what a decision rests on
// is kept in its record too), each mark forgotten by the moves of engine/data/payment_states.hpp as
// they say.
struct PaymentFollow {
    // The block at which its sender's count was first seen past its nonce while the node showed
    // neither it nor its receipt, and when that read was made (Unix seconds on the follow's clock);
    // when a later read that met the bounds for a drop still showed neither (0: none yet). Kept in
    // the record too once its turn passed.
    std::optional<std::uint64_t> passed_at;
    std::uint64_t passed_unix = 0;
    std::uint64_t passed_checked_unix = 0;
    // The block at which the node refused its sending again for the transaction itself.
    std::optional<std::uint64_t> refused_at;
    // Whether the node showed it at the last read, and whether the last read found nothing of it
    // and sent it again.
    bool seen = false;
    bool unseen = false;
    // The reads that showed neither it nor its turn passed: the first one's block, and how many
    // new blocks found it so, each after it was sent again (`resent`: a sending again since the
    // last read), up to the last such block.
    std::optional<std::uint64_t> unshown_at;
    unsigned unshown_blocks = 0;
    std::uint64_t unshown_head = 0;
    bool resent = false;
    // What the node last said to its sending again, when it said anything. (Whether its nonce went
    // to the next payment is its record's `lent`.)
    std::string node_words;
    // Which pass read it last (0: none yet), so that the longest unread goes first, and when (Unix
    // seconds on the follow's clock): a payment at rest is looked up again only some time after.
    std::uint64_t read_pass = 0;
    std::uint64_t read_unix = 0;
};

// The first finalized block the follow read from a node: one that moved on from it is usable.
struct FinalizedSeen {
    std::string node_url;
    std::uint64_t first = 0;
};

// A nonce a website's payment holds from the user's yes until it is recorded, by sender and chain.
struct NonceHold {
    std::uint64_t id = 0;
    std::string from;  // EIP-55 text
    std::uint64_t chain_id = 0;
    std::string genesis;
    std::uint64_t nonce = 0;
    // What its payment may take from the balance meanwhile: its amount and its highest fee.
    U256 value = {};
    U256 fee = {};
};

// The most recent heads kept for spotting reorganisations.
inline constexpr std::size_t max_recent_heads = 256;

// A reorganisation whose walk back has not compared every kept head yet (a node turned its reads
// down, or answered from another chain): the kept heads at or below `from` still hold the hashes
// read before it, and are compared by the refreshes to come, `from` first. Its record was made
// at `unix` and is as deep as the kept heads found replaced so far make it.
struct ReorgWalk {
    std::uint64_t from = 0;
    std::uint64_t unix = 0;
    std::uint64_t depth = 0;

    bool operator==(const ReorgWalk&) const = default;
};

// The hashes of kept heads found replaced that are remembered (the newest), to tell a backend still
// on the old chain by them.
inline constexpr std::size_t max_replaced_hashes = 256;

// Recent heads and the genesis of the chain they were read on, as their file beside the history
// scan's keeps them from one run to the next, with a walk back still to go on, the hashes found
// replaced and the reorganisations seen.
struct KeptHeads {
    std::string genesis;
    std::deque<RecentHead> heads;  // at most `max_recent_heads`, numbers strictly increasing
    std::optional<ReorgWalk> walk = std::nullopt;
    std::deque<std::string> replaced = {};  // lower case, oldest first, at most `max_replaced_hashes`
    // The reorganisations of the last 7 days, so that the figures drawn from them outlive a restart.
    std::vector<ReorgRecord> reorgs = {};

    bool operator==(const KeptHeads&) const = default;
};

// A block the scan could not take yet: the node showed it, but not every receipt of the rows it
// holds for the address. `passes` counts the steps that found it so.
struct ReceiptWait {
    std::uint64_t block = 0;
    std::string block_hash;
    unsigned passes = 0;

    bool operator==(const ReceiptWait&) const = default;
};

// The history scanner's record for one address on one chain.
struct Scan {
    std::string genesis;                     // the genesis hash of the chain scanned
    std::string address;                     // "0x" and 40 lower-case hex digits
    std::optional<std::uint64_t> scanned_to;  // the last block read; none before the first
    std::vector<Entry> entries;              // at most 2000, newest first
    // Held in memory only, not in the file: after a restart the block is waited for afresh.
    std::optional<ReceiptWait> receipt_wait = std::nullopt;
    // Before the first block is read: where the scan begins when not `scan_start_depth` below the
    // head (a scan started again after its files were damaged). Kept in the file until then.
    std::optional<std::uint64_t> start = std::nullopt;

    bool operator==(const Scan&) const = default;
};

// A scan file that did not read, moved out of the way of the next save so that its rows stay on
// the disk.
using ScanAside = FileAside;

// What the scan did about damaged files in this run, for the page.
struct ScanRecovery {
    std::vector<ScanAside> aside;  // empty: none was damaged
    // No scan for the wallet came out of them yet: the next scan that starts anew starts low.
    bool pending = false;
    bool from_previous = false;                // the scan went on from the file's previous version
    std::optional<std::uint64_t> started_at;  // a new scan began at this block
};

}  // namespace orv::engine
