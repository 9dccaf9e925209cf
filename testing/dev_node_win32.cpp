#include "testing/dev_node.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/system.hpp"
#include "testing/http_client.hpp"

namespace orv::testing {

DevNode::DevNode(DevNodeOptions options) : options_(options) {
    if (options_.chain_id != dev_chain_id || options_.genesis_unix)
        throw std::runtime_error("dev node: under wine only the runner's node is served (chain 31337, genesis now)");
    const auto port = platform::environment_utf8("ORVANE_TEST_DEV_NODE_PORT");
    if (!port || port->empty())
        throw std::runtime_error("dev node: ORVANE_TEST_DEV_NODE_PORT is not set (scripts/test-win32 starts the node)");
    port_ = static_cast<std::uint16_t>(std::stoul(*port));
    snapshot_ = call("evm_snapshot").get<std::string>();
}

DevNode::~DevNode() { stop(); }

std::string DevNode::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

json::Value DevNode::call(const std::string& method, json::Value params) const {
    const json::Value request{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    const HttpAnswer answer =
        http_request(port_, "POST", "/", json::write_compact(request), {{"Content-Type", "application/json"}});
    auto body = json::parse(answer.body);
    if (answer.status != 200 || !body || !body->is_object() || !body->contains("result")) {
        throw std::runtime_error("dev node: " + method + " answered " + std::to_string(answer.status) + ": " +
                                 answer.body);
    }
    return (*body)["result"];
}

json::Value DevNode::send_from_dev(json::Value tx) const {
    tx["from"] = std::string(dev_address);
    const json::Value hash = call("eth_sendTransaction", json::Value::array({tx}));
    // The node answers before it mines: the receipt comes a moment later.
    json::Value receipt = call("eth_getTransactionReceipt", json::Value::array({hash}));
    for (int i = 0; i < 250 && receipt.is_null(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        receipt = call("eth_getTransactionReceipt", json::Value::array({hash}));
    }
    if (!receipt.is_object() || receipt.value("status", "") != "0x1") {
        throw std::runtime_error("dev node: the transaction did not succeed: " + receipt.dump());
    }
    return receipt;
}

std::string DevNode::log() const { return "(the runner's node)"; }

bool DevNode::start(std::uint16_t) { return true; }

void DevNode::stop() {
    if (snapshot_.empty()) return;
    try {
        call("evm_revert", json::Value::array({snapshot_}));
    } catch (const std::exception&) {
        // The next suite's snapshot is taken from wherever the chain stands.
    }
    snapshot_.clear();
}

}  // namespace orv::testing
