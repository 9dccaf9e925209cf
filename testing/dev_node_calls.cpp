// Calls to the development nodes a test holds, the same on every system.
#include <stdexcept>

#include "testing/dev_node.hpp"
#include "testing/http_client.hpp"

namespace orv::testing {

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
    const json::Value receipt = receipt_once_mined(call("eth_sendTransaction", json::Value::array({tx})));
    if (!receipt.is_object() || receipt.value("status", "") != "0x1") {
        throw std::runtime_error("dev node: the transaction did not succeed: " + receipt.dump());
    }
    return receipt;
}

json::Value DevNode::receipt_once_mined(const json::Value& hash) const {
    json::Value receipt;
    eventually([&] { return !(receipt = call("eth_getTransactionReceipt", json::Value::array({hash}))).is_null(); });
    return receipt;
}

void OtherNodes::start() {
    try {
        twin = std::make_unique<DevNode>(DevNodeOptions{dev_chain_id, 1'600'000'000, std::nullopt});
        other = std::make_unique<DevNode>(DevNodeOptions{dev_chain_id + 1, std::nullopt, std::nullopt});
    } catch (const std::exception& e) {
        failure = e.what();
    }
}

}  // namespace orv::testing
