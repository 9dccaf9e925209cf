#include "testing/dev_node.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/system.hpp"
#include "testing/http_client.hpp"

namespace orv::testing {

namespace {

// One node of the pool the runner started: "CHAIN@GENESIS=PORT", GENESIS a Unix time or "now".
struct PoolNode {
    std::uint64_t chain_id = 0;
    std::optional<std::uint64_t> genesis_unix;
    std::uint16_t port = 0;
};

std::vector<PoolNode> read_pool(const std::string& text) {
    std::vector<PoolNode> pool;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        const auto sign = item.find('@'), eq = item.find('=');
        if (sign == std::string::npos || eq == std::string::npos || eq < sign) continue;
        PoolNode n;
        n.chain_id = std::stoull(item.substr(0, sign));
        const std::string genesis = item.substr(sign + 1, eq - sign - 1);
        if (genesis != "now") n.genesis_unix = std::stoull(genesis);
        n.port = static_cast<std::uint16_t>(std::stoul(item.substr(eq + 1)));
        pool.push_back(n);
    }
    return pool;
}

// The pool's nodes that a DevNode of this process holds now.
std::mutex taken_mutex;
std::set<std::uint16_t> taken;

}  // namespace

DevNode::DevNode(DevNodeOptions options) : options_(options) {
    const auto pool = platform::environment_utf8("ORVANE_TEST_DEV_NODES");
    if (!pool || pool->empty())
        throw std::runtime_error("dev node: ORVANE_TEST_DEV_NODES is not set (scripts/test-win32 starts the nodes)");
    if (options_.port) throw std::runtime_error("dev node: a chosen port is not offered by the runner's pool");
    {
        std::lock_guard lock(taken_mutex);
        for (const PoolNode& n : read_pool(*pool)) {
            if (n.chain_id != options_.chain_id || n.genesis_unix != options_.genesis_unix || taken.contains(n.port))
                continue;
            port_ = n.port;
            taken.insert(n.port);
            break;
        }
    }
    if (port_ == 0)
        throw std::runtime_error("dev node: the runner's pool has no free node of chain " +
                                 std::to_string(options_.chain_id) + " with that genesis");
    try {
        // The node's transaction pool outlives a return to a snapshot: a transaction an earlier
        // holder left there (a nonce ahead of the chain's) would be mined in place of this
        // holder's own at that nonce.
        call("anvil_dropAllTransactions");
        snapshot_ = call("evm_snapshot").get<std::string>();
    } catch (...) {
        std::lock_guard lock(taken_mutex);
        taken.erase(port_);
        throw;
    }
}

DevNode::~DevNode() { stop(); }


std::string DevNode::log() const { return "(the runner's node)"; }

bool DevNode::start(std::uint16_t) { return true; }

void DevNode::stop() {
    if (port_ == 0) return;
    if (!snapshot_.empty()) {
        try {
            call("evm_revert", json::Value::array({snapshot_}));
            call("anvil_dropAllTransactions");
        } catch (const std::exception&) {
            // The next suite's snapshot is taken from wherever the chain stands.
        }
        snapshot_.clear();
    }
    std::lock_guard lock(taken_mutex);
    taken.erase(port_);
    port_ = 0;
}

}  // namespace orv::testing
