#include "engine/chain/chain_reads.hpp"

#include <string>
#include <utility>

#include "core/chain/hex.hpp"

namespace orv::engine {

namespace {

Result<std::optional<json::Value>> optional_result(rpc::RpcClient& client, std::string_view method,
                                                   json::Value params) {
    auto r = rpc::rpc_call(client, method, std::move(params));
    if (!r) return fail(std::move(r.error()));
    if (r->is_null()) return std::optional<json::Value>{};
    return std::optional<json::Value>{std::move(*r)};
}

}  // namespace

Result<U256> get_balance(rpc::RpcClient& client, const Address& address) {
    auto r = rpc::rpc_call(client, "eth_getBalance", json::Value::array({to_checksum(address), "latest"}));
    if (!r) return fail(std::move(r.error()));
    auto text = rpc::quantity_text(*r);
    if (!text) return fail(std::move(text.error()));
    return from_quantity(*text);
}

Result<std::optional<json::Value>> get_block_value(rpc::RpcClient& client, std::uint64_t number) {
    return optional_result(client, "eth_getBlockByNumber",
                           json::Value::array({to_quantity(from_u64(number).bytes), true}));
}

Result<std::optional<json::Value>> get_receipt_value(rpc::RpcClient& client, std::string_view hash) {
    return optional_result(client, "eth_getTransactionReceipt", json::Value::array({std::string(hash)}));
}

}  // namespace orv::engine
