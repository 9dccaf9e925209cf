// The node calls that only the chain follow makes, beside the shared client's operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/u256.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

// eth_getBalance [EIP-55 address, "latest"]; a result that is not text is the Rpc error
// "quantity is not a string".
Result<U256> get_balance(rpc::RpcClient& client, const Address& address);
// eth_getBlockByNumber [number, true]: the block with its full transactions, none for null.
Result<std::optional<json::Value>> get_block_value(rpc::RpcClient& client, std::uint64_t number);
// eth_getTransactionReceipt [hash as given], none for null.
Result<std::optional<json::Value>> get_receipt_value(rpc::RpcClient& client, std::string_view hash);

}  // namespace orv::engine
