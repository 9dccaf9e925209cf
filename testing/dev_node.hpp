// A real development chain node (anvil, installed into testing/devnode by the test set-up),
// started on a free loopback port for the tests that need a node that really executes
// transactions, and stopped with everything it started when the test is done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/json.hpp"
#include "testing/support.hpp"

namespace orv::testing {

// The widely published development key; the dev node starts with its account funded, so tests
// can sign and send with it. It guards nothing.
inline constexpr std::string_view dev_key_hex = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
inline constexpr std::string_view dev_address = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
inline constexpr std::string_view dev_balance_wei = "1000000000000000000000";  // 1000 coins
inline constexpr std::string_view dev_balance_coins = "1000";
inline constexpr std::uint64_t dev_chain_id = 31337;  // the "anvil (local)" preset

// What a node is started with beside the development account. Two nodes with the same chain id
// and another genesis time serve two chains a wallet cannot tell apart by their id.
struct DevNodeOptions {
    std::uint64_t chain_id = dev_chain_id;
    std::optional<std::uint64_t> genesis_unix;  // the genesis block's time; none: now
    // The port to serve on, for a node that takes a stopped one's place behind the same URL;
    // none: a free one. Not offered on Windows, whose nodes come from the runner's pool.
    std::optional<std::uint16_t> port;
};

// On Windows (the tests run under wine) a DevNode is a node of the pool the test runner started
// natively beside them, named in ORVANE_TEST_DEV_NODES: the first one of the chain and genesis
// asked for that no other DevNode of the process holds. It takes a snapshot of that node's chain
// when it is made and returns the chain to it when it ends, so that every holder finds the node as
// the runner started it.
class DevNode {
public:
    // Starts the node and waits until it answers; throws std::runtime_error, with the node's own
    // output, when it is not installed or does not answer within 30 seconds.
    DevNode() : DevNode(DevNodeOptions{}) {}
    explicit DevNode(DevNodeOptions options);
    // Stops the node's whole process group (on Windows: returns the chain to its snapshot).
    ~DevNode();
    DevNode(const DevNode&) = delete;
    DevNode& operator=(const DevNode&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:{port}"

    // One JSON-RPC call to the node (anvil's own methods too, such as anvil_mine and anvil_reorg);
    // its result, or std::runtime_error with the node's error.
    json::Value call(const std::string& method, json::Value params = json::Value::array()) const;
    // Sends a transaction from the development account, which the node holds unlocked, and
    // returns its receipt once mined; throws when it was not mined or did not succeed.
    json::Value send_from_dev(json::Value tx) const;
    // The transaction's receipt once the node has mined it, or null when it has not within a
    // minute: the node answers a send before it mines it, and later still on a busy machine.
    json::Value receipt_once_mined(const json::Value& hash) const;

private:
    bool start(std::uint16_t port);
    void stop();
    std::string log() const;

    DevNodeOptions options_;
    TempDir dir_;  // the node's output, shown when it fails to start
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string snapshot_;  // Windows: the chain's state when this node was made
};

// Two more development nodes beside a suite's own, for the tests that move the wallet between
// nodes: one of the same chain id with another genesis, and one of another chain id.
struct OtherNodes {
    std::unique_ptr<DevNode> twin;
    std::unique_ptr<DevNode> other;
    std::string failure;  // why they did not start

    void start();
    void stop() {
        twin.reset();
        other.reset();
    }
    bool started() const { return twin && other; }
};

}  // namespace orv::testing
