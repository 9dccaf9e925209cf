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
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/data_files.hpp"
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
};
// The payments to read: each hash with its sender (none: the nonce is not asked).
struct PaymentAsk {
    Bytes32 hash{};
    std::optional<Address> from;
};
// Every payment asked, with the head, in one JSON-RPC batch: a load balancer sends a batch whole
// to one backend, so the answers agree with each other. One failure fails the read.
Result<std::vector<PaymentRead>> read_payments(rpc::RpcClient& client, std::span<const PaymentAsk> asks);

// What one read makes of an open payment and what the follow saw before: its state and block,
// the marks to keep, and whether to send it again now.
struct FollowStep {
    PaymentState state = PaymentState::open;
    std::uint64_t block = 0;
    PaymentFollow marks;
    bool send_again = false;
};
FollowStep judge_payment(const Sent& sent, const PaymentFollow& marks, const PaymentRead& read);
// A sending again that the node refused for the transaction itself (not "already known" and
// the like, nor "nonce too low", which the next read judges) at `head`: its nonce is freed once a
// read at least one block later still shows neither it nor its nonce passed.
void note_sent_again(PaymentFollow& marks, const json::Value& node_error, bool refused, std::uint64_t head);

// One pass over every open payment of the engine's own on the chain in use; the changes are
// recorded in the journal. Does nothing while the node is not read. The payments to send again
// go to the state's `resends` queue, whose worker sends them; what the node said to them is
// folded into their marks at the next pass.
void follow_payments(SharedState& shared);

}  // namespace orv::engine
