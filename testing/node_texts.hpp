// What the tests' node shapes (the load balancer, the node with faults) read from a JSON-RPC call
// and write back: quantities, the block a state read names, and answers under a call's id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "core/json.hpp"

namespace orv::testing {

inline std::string quantity_of(std::uint64_t n) { return to_quantity(from_u64(n).bytes); }

// A "0x" quantity that fits 64 bits; none for anything else.
inline std::optional<std::uint64_t> number_in(const json::Value& v) {
    if (!v.is_string()) return std::nullopt;
    const auto n = from_quantity(v.get_ref<const std::string&>());
    return n ? to_u64(*n) : std::nullopt;
}

// The methods that read the state as of a block, and where in their params the block stands.
inline const std::map<std::string, std::size_t, std::less<>>& state_reads() {
    static const std::map<std::string, std::size_t, std::less<>> reads = {
        {"eth_getBalance", 1}, {"eth_getTransactionCount", 1}, {"eth_getCode", 1}, {"eth_call", 1},
        {"eth_estimateGas", 1}, {"eth_getStorageAt", 2},     {"eth_getProof", 2},
    };
    return reads;
}

// One answer under the call's id: `member` is "result" or "error".
inline std::string answer_text(const json::Value& id, const char* member, json::Value value) {
    json::Value a = json::Value::object();
    a["id"] = id;
    a["jsonrpc"] = "2.0";
    a[member] = std::move(value);
    return json::write_compact(a);
}

// The block number a transaction or receipt answer names, when it names one.
inline std::optional<std::uint64_t> mined_in(const json::Value& answer) {
    const auto result = answer.find("result");
    if (result == answer.end() || !result->is_object()) return std::nullopt;
    const auto block = result->find("blockNumber");
    return block == result->end() ? std::nullopt : number_in(*block);
}

}  // namespace orv::testing
