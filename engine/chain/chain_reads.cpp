#include "engine/chain/chain_reads.hpp"

#include <string>
#include <utility>

#include "core/chain/hex.hpp"

namespace orv::engine {

Result<U256> get_balance(rpc::RpcClient& client, const Address& address) {
    auto r = rpc::rpc_call(client, "eth_getBalance", json::Value::array({to_checksum(address), "latest"}));
    if (!r) return fail(std::move(r.error()));
    auto text = rpc::quantity_text(*r);
    if (!text) return fail(std::move(text.error()));
    return from_quantity(*text);
}

rpc::Call block_value_call(std::uint64_t number) {
    return {"eth_getBlockByNumber", json::Value::array({to_quantity(from_u64(number).bytes), true})};
}

rpc::Call block_hashes_call(std::uint64_t number) {
    return {"eth_getBlockByNumber", json::Value::array({to_quantity(from_u64(number).bytes), false})};
}

rpc::Call receipt_value_call(std::string_view hash) {
    return {"eth_getTransactionReceipt", json::Value::array({std::string(hash)})};
}

}  // namespace orv::engine
