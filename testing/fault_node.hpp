// A node of ours in front of the development node, whose faults a test chooses while it runs: the
// first broadcast of a signed transaction refused in a node's words (its bytes handed on to the
// node some seconds later, or never) or answered "nonce too low" after the node took it; an index
// of transactions that lags the blocks; a pool not seen; "header not found" to state read at a
// block number; the finalized block at the head or far under it. Every broadcast it took is kept, with what it did
// and what the development node itself answered, so that a test judges a wallet's sending by what
// reached the node rather than by what the wallet says of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "testing/fake_node.hpp"

namespace orv::testing {

// What the node of ours does with the first broadcast of a signed transaction; a later broadcast of
// the same bytes goes on to the node as it came.
struct BroadcastFault {
    enum class Kind { pass, refuse, nonce_too_low };
    Kind kind = Kind::pass;
    // A refusal's words, as a node program begins its message.
    std::string refusal = {};
    // A refusal's bytes go on to the node this long after the answer; none: never.
    std::optional<std::chrono::milliseconds> pass_after = std::nullopt;
};

// One eth_sendRawTransaction the node of ours took.
struct TakenBroadcast {
    std::chrono::steady_clock::time_point at;
    std::string hash;  // keccak-256 of the bytes: "0x" and 64 lower-case hex digits ("" when not hex)
    std::string raw;   // the bytes as sent
    bool first = false;
    BroadcastFault fault;  // what it did (a pass for a later broadcast)
    // The development node's answer object when the bytes went on to it there and then; null when
    // they did not.
    json::Value node_answer;
};

// How the reads are answered.
struct ReadFaults {
    // Of the blocks, the newest this many are not in the index of transactions: a transaction mined
    // in one, and its receipt, are not found by hash.
    std::uint64_t index_lag = 0;
    // State reads (balance, count, call, code, estimate) at a block number answer "header not found".
    bool header_not_found = false;
    // The pool is not seen, as from a backend other than the one that took a broadcast: a
    // transaction waiting there is not found by hash, and the "pending" count is the "latest" one.
    bool pool_hidden = false;
    // "finalized" and "safe" name the block this many under the head; none: as the node answers.
    std::optional<std::uint64_t> finalized_behind = std::nullopt;
};

class FaultNode {
public:
    // Listens on 127.0.0.1 on a free port, in front of the node listening on `node_port`.
    explicit FaultNode(std::uint16_t node_port);
    ~FaultNode();
    FaultNode(const FaultNode&) = delete;
    FaultNode& operator=(const FaultNode&) = delete;

    std::uint16_t port() const { return front_.port(); }
    std::string url() const { return front_.url(); }

    // The fault for the next first broadcast (one only); `BroadcastFault{}`: none.
    void next_first_broadcast(BroadcastFault fault);
    void reads(ReadFaults faults);
    ReadFaults reads() const;

    std::vector<TakenBroadcast> broadcasts() const;
    // When the bytes of each hash first went on to the development node.
    std::map<std::string, std::chrono::steady_clock::time_point> reached() const;

private:
    struct Handover {
        std::chrono::steady_clock::time_point due;
        std::string hash;
        std::string body;
    };

    FakeReply serve(const std::vector<FakeRequest>& calls, bool batch);
    std::string broadcast_answer(const FakeRequest& call);
    json::Value node_call(const std::string& body) const;
    std::optional<std::uint64_t> node_head() const;
    void hand_over_later();

    std::uint16_t node_port_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    BroadcastFault next_;
    ReadFaults reads_;
    std::vector<TakenBroadcast> taken_;
    std::map<std::string, std::chrono::steady_clock::time_point> reached_;
    std::vector<Handover> handovers_;
    std::thread handing_over_;
    FakeNode front_;  // last: stopped before what it serves with is gone
};

}  // namespace orv::testing
