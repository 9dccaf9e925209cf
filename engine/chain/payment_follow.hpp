// The engine's follow of its own open payments: each read as one with the head, kept in its
// record (included, reverted, dropped), and sent again from its own bytes while the node does not
// show it and its nonce is still free.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/chain/address.hpp"
#include "core/chain/settlement.hpp"
#include "core/chain/u256.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/data/data_files.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

struct EngineState;
class SharedState;

// What the node says of one payment in one consistent read: its receipt and its transaction (none
// when the node does not know them), its sender's pending nonce when asked, and the head.
struct PaymentRead {
    std::optional<json::Value> receipt;
    std::optional<json::Value> transaction;
    std::optional<std::uint64_t> pending;
    std::uint64_t head = 0;
    // The hash of the block at the height asked (empty when the node has none there).
    std::string block_hash;
    // The node's finalized block in the same read, when asked and answered.
    std::optional<std::uint64_t> finalized;
    // When its answer came, in Unix seconds on the follow's clock (0 for a read outside the follow).
    std::uint64_t unix = 0;
};
// The payments to read: each hash with its sender (none: the nonce is not asked), and the height
// of the block it was seen in, whose hash is asked too.
struct PaymentAsk {
    Bytes32 hash{};
    std::optional<Address> from;
    std::optional<std::uint64_t> block;
};
// Every payment asked, with the head (and the finalized block when `finalized`), in one JSON-RPC
// batch: a load balancer sends a batch whole to one backend, so the answers agree with each other.
// One failure fails the read, except the finalized block's: a node without the tag has none.
Result<std::vector<PaymentRead>> read_payments(rpc::RpcClient& client, std::span<const PaymentAsk> asks,
                                               bool finalized = false);

// How deep a payment's block (or the block at which its nonce was first seen passed without it)
// must be under the head, at least, before the record is final and its bytes go.
inline constexpr std::uint64_t final_depth = 64;

// A payment whose turn passed is dropped for good only at a read made `drop_wait` or more after
// the read that first saw its turn pass, at a head `drop_wait_blocks` or more above that read's
// (or, on a chain that made fewer blocks meanwhile, `drop_wait_slow` after it), when an earlier
// read within the same bounds showed neither it nor its receipt either; and only once the block it
// passed at is final by the rule. A backend whose index of transactions lags its blocks by fewer
// blocks than that shows the payment's receipt before then, however soon its chain finalizes.
inline constexpr std::chrono::seconds drop_wait{120};
inline constexpr std::uint64_t drop_wait_blocks = 12;
inline constexpr std::chrono::seconds drop_wait_slow{600};
// A payment at rest (dropped for good, or taken back) is looked up in the follow's batch every
// `rest_lookup_every`, for `rest_lookup_for` after it came to rest; one taken back whose turn has
// not passed for good yet is looked up at every pass for as long. Then it is looked up no more,
// and one taken back is forgotten.
inline constexpr std::chrono::seconds rest_lookup_every{600};
inline constexpr std::chrono::seconds rest_lookup_for{7 * 24 * 3600};

// The follow's waits as this run holds them: `drop_wait`, `drop_wait_blocks` and `final_depth`;
// in a test build started with ORVANE_TEST_FOLLOW_SCALE (a fraction above 0, at most 1), each
// that fraction of itself, rounded up (so that a test of many drawn schedules sees payments
// dropped and final within seconds). Any other build, or a value that is not such a fraction,
// takes them whole. Read once.
struct FollowWaits {
    std::chrono::seconds drop_wait;
    std::uint64_t drop_wait_blocks = 0;
    std::uint64_t final_depth = 0;
};
const FollowWaits& follow_waits();
inline constexpr std::string_view follow_scale_variable = "ORVANE_TEST_FOLLOW_SCALE";

// When a record is final on the node: its block at or below `finalized` (a finalized block the
// node answers and that has moved on since it was first seen), else `depth` blocks under the head.
struct FinalRule {
    std::optional<std::uint64_t> finalized;
    std::uint64_t depth = follow_waits().final_depth;
};
// The depth a payment of this amount waits for without a finalized block: its settlement band's
// blocks, at least `final_depth`.
std::uint64_t final_depth_for(const U256& amount, const SettlementPolicy& policy);
// The finalized block of a read, when usable: the node answered it, it is not past the read's head,
// and it moved on from the first one seen from this node.
std::optional<std::uint64_t> usable_finalized(const PaymentRead& read, const std::optional<FinalizedSeen>& seen,
                                              std::string_view node_url);

// What one read makes of a followed payment, or of one at rest, and what the follow saw before:
// its state and block, the record's other marks (`lent`, the times its turn passed and was checked,
// when it came to rest), the marks to keep in memory, whether to send it again now, and whether it
// is final on the node. An included one whose block is gone is open again; a dropped one whose
// receipt appears is included; a read whose head is below the record's block takes nothing back.
struct FollowStep {
    // The moves the read makes, in order (an included payment whose block is gone: first open
    // again, then as any waiting one), each folded in by the table of moves.
    std::vector<PaymentEvent> events;
    PaymentState state = PaymentState::open;
    std::uint64_t block = 0;
    std::string block_hash;
    bool lent = false;
    std::uint64_t passed_unix = 0;
    std::uint64_t passed_checked_unix = 0;
    std::uint64_t dropped_unix = 0;
    PaymentFollow marks;
    bool send_again = false;
    bool final = false;
};
FollowStep judge_payment(const Sent& sent, const PaymentFollow& marks, const PaymentRead& read,
                         const FinalRule& rule = {});
// Folds a step into a payment taken back (`back`, in `state.taken_back`): one the node shows after
// all, in its pool or in a block, comes back into the history with its bytes; one not shown stays
// taken back as the read leaves it. The record changed, staged for the journal; none when it did not.
std::optional<StagedFile> fold_taken_back(EngineState& state, std::map<std::string, Sent>::iterator back,
                                          const FollowStep& step);
// A sending again that the node refused for the transaction itself (`rpc::says_refused`, the
// table the first broadcast reads too) at `head`: its nonce is freed once a read at least one
// block later still shows neither it nor its nonce passed.
void note_sent_again(PaymentFollow& marks, const json::Value& node_error, bool refused, std::uint64_t head);

// One pass over the followed payments of the engine's own on the chain in use, and those at rest
// whose lookup is due (at most 64, the longest unread first), with the node's finalized block in
// the same read; the changes are recorded in the journal. Does nothing while the node is
// not read. The payments to send again go to the state's `resends` queue, whose worker sends
// them; what the node said to them is folded into their marks at the next pass.
void follow_payments(SharedState& shared);

}  // namespace orv::engine
