// A load balancer of our own in front of a development node, as public endpoints put one in front
// of their nodes: each HTTP request goes whole to one backend (a batch with all its calls), either
// the node itself or a read replica that follows it. The replica is a fake over the same node: it
// answers as of a few blocks ago with an empty pool, and it may lack the receipts of its newest
// blocks, keep its index of transactions behind its blocks, or lack chosen transactions (a node
// that no longer indexes them). A broadcast that reaches it is handed to the node, as a replica relays one.
// The balancer may also turn a request down itself with 429, as a provider does past its rate limit.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "testing/fake_node.hpp"

namespace orv::testing {

// `too_many`: the balancer answers 429 "Too Many Requests" itself, the request going nowhere.
enum class Backend { node, replica, too_many };

// What the replica shows of the node's chain.
struct ReplicaView {
    std::uint64_t behind = 3;           // blocks behind the node's head
    std::uint64_t receipts_behind = 0;  // of the blocks it shows, the newest this many lack their receipts
    // Of the blocks it shows (and counts its accounts' nonces at), the newest this many are not in
    // its index of transactions: neither a transaction nor its receipt is found by hash there.
    std::uint64_t index_behind = 0;
};

// One HTTP request as the balancer took it.
struct Routed {
    std::size_t number = 0;            // 1 for the first request
    std::vector<std::string> methods;  // its calls' methods in order; one for a call alone
    std::vector<json::Value> params;   // their params, in the same order (null where unreadable)
    bool batch = false;
    std::chrono::steady_clock::time_point at;  // when it came
    Backend backend = Backend::node;
};

class LoadBalancer {
public:
    // Listens on 127.0.0.1 on a free port, in front of the node listening on `node_port`.
    explicit LoadBalancer(std::uint16_t node_port);
    LoadBalancer(const LoadBalancer&) = delete;
    LoadBalancer& operator=(const LoadBalancer&) = delete;

    std::uint16_t port() const { return front_.port(); }
    std::string url() const { return front_.url(); }

    // Which backend takes a request, asked with the request's number and calls (`backend` not yet
    // set); until one is given, the node takes every request.
    using Route = std::function<Backend(const Routed& request)>;
    void route(Route choose);
    // The replica takes every other request, the second one first.
    static Route every_other();
    // The replica takes the requests that hold a call of this method.
    static Route holding(std::string method);

    void show(ReplicaView view);
    // A call of this method that comes alone goes to `handler` rather than to a backend: what a
    // gateway in front of the backends answers itself (a broadcast it refuses and hands on later,
    // say). `to_node` hands such a call on to the node and gives its answer.
    void script(const std::string& method, std::function<FakeReply(const FakeRequest&)> handler);
    FakeReply to_node(const FakeRequest& call) const;
    // The Retry-After header of the balancer's own 429 answers; none: sent without one.
    void retry_after(std::optional<std::string> value);
    // Both backends answer the "finalized" and "safe" tags with the block this many blocks under
    // the head each shows, as a chain whose blocks are final within seconds does (the development
    // node's own lie 64 behind its head); none: as the node answers them.
    void finalize_behind(std::optional<std::uint64_t> blocks);
    // The replica never gives this transaction's receipt, nor the transaction (the hash as the node
    // writes it, in any letter case).
    void forget(std::string hash);

    // The replica stays on the node's chain as it stands now from block `from` up to the head: it
    // serves those blocks, their transactions and receipts from a copy taken here and shows no head
    // beyond them, as a backend that has not seen the node's later reorganisation, until `let_go`.
    void hold_chain(std::uint64_t from);
    void let_go();

    // Every request so far, in order of arrival.
    std::vector<Routed> routed() const;
    // The calls either backend took, of one method or of every method.
    std::size_t calls(std::string_view method) const;
    std::size_t calls() const;

private:
    // The copy `hold_chain` took: each block with and without its transactions, and each of their
    // transactions with its receipt, by hash in lower case.
    struct Held {
        std::uint64_t from = 0;
        std::uint64_t top = 0;
        std::map<std::uint64_t, std::pair<json::Value, json::Value>> blocks;  // full, hashes only
        std::map<std::string, std::pair<json::Value, json::Value>> transactions;  // transaction, receipt
    };

    FakeReply serve(std::vector<FakeRequest> calls, bool batch);
    // The calls with a finalized or safe block asked as the block `behind` under `head`.
    static std::vector<FakeRequest> finalized_as_of(std::vector<FakeRequest> calls, std::uint64_t head,
                                                    std::uint64_t behind);
    FakeReply to_node(const std::vector<FakeRequest>& calls, bool batch) const;
    // One call's answer object's text, as the replica gives it when it shows blocks up to `shown`.
    std::string replica_answer(const FakeRequest& call, std::uint64_t shown, const ReplicaView& view,
                               const Held* held) const;
    // The held chain's answer to a call, when it has one.
    std::optional<std::string> held_answer(const FakeRequest& call, const json::Value& params, const Held& held) const;
    json::Value node_answer(const std::string& method, const json::Value& params) const;
    bool forgotten(const json::Value& hash) const;

    std::uint16_t node_port_;
    mutable std::mutex mutex_;
    Route route_;
    ReplicaView view_;
    std::optional<std::string> retry_after_;
    std::optional<std::uint64_t> finalize_behind_;
    std::set<std::string> forgotten_;  // lower case
    std::shared_ptr<const Held> held_;
    std::vector<Routed> routed_;
    FakeNode front_;  // last: stopped before what it serves with is gone
};

}  // namespace orv::testing
