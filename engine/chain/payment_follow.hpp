// The engine's follow of its own open payments: each read as one with the head, kept in its
// record (included, reverted, dropped), and sent again from its own bytes while the node does not
// show it and its nonce is still free.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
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

// When a record is final on the node: its block at or below `finalized` (a finalized block the
// node answers and that has moved on since it was first seen), else `depth` blocks under the head.
struct FinalRule {
    std::optional<std::uint64_t> finalized;
    std::uint64_t depth = final_depth;
};
// The depth a payment of this amount waits for without a finalized block: its settlement band's
// blocks, at least `final_depth`.
std::uint64_t final_depth_for(const U256& amount, const SettlementPolicy& policy);
// The finalized block of a read, when usable: the node answered it, it is not past the read's head,
// and it moved on from the first one seen from this node.
std::optional<std::uint64_t> usable_finalized(const PaymentRead& read, const std::optional<FinalizedSeen>& seen,
                                              std::string_view node_url);

// What one read makes of a followed payment and what the follow saw before: its state and block,
// the marks to keep, whether to send it again now, and whether it is final on the node. An
// included one whose block is gone is open again; a dropped one whose receipt appears is
// included; a read whose head is below the record's block takes nothing back.
struct FollowStep {
    PaymentState state = PaymentState::open;
    std::uint64_t block = 0;
    std::string block_hash;
    PaymentFollow marks;
    bool send_again = false;
    bool final = false;
};
FollowStep judge_payment(const Sent& sent, const PaymentFollow& marks, const PaymentRead& read,
                         const FinalRule& rule = {});
// A sending again that the node refused for the transaction itself (`rpc::says_refused`, the
// table the first broadcast reads too) at `head`: its nonce is freed once a read at least one
// block later still shows neither it nor its nonce passed.
void note_sent_again(PaymentFollow& marks, const json::Value& node_error, bool refused, std::uint64_t head);

// One pass over the followed payments of the engine's own on the chain in use (at most 64, the
// longest unread first), with the node's finalized block in the same read; the changes are
// recorded in the journal. Does nothing while the node is
// not read. The payments to send again go to the state's `resends` queue, whose worker sends
// them; what the node said to them is folded into their marks at the next pass.
void follow_payments(SharedState& shared);

}  // namespace orv::engine
