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

// The balance of `address` and its count of payments at block `number`, in one batch, so that the
// count tells which of the wallet's own payments the balance holds already. When either is not
// read at that block, both at "latest" in one batch; the count none when it is not read there
// either (or the balance is not).
struct BalanceRead {
    Result<U256> balance;
    std::optional<std::uint64_t> count;
};
BalanceRead get_balance_at(rpc::RpcClient& client, const Address& address, std::uint64_t number);
// eth_getBlockByNumber [number, true]: the block with its full transactions (null when the node
// has none), as one call of a batch.
rpc::Call block_value_call(std::uint64_t number);
// eth_getBlockByNumber [number, false]: the same block with its transactions' hashes only, as one
// call of a batch.
rpc::Call block_hashes_call(std::uint64_t number);
// eth_getTransactionReceipt [hash as given] (null when the node has none), as one call of a batch.
rpc::Call receipt_value_call(std::string_view hash);

}  // namespace orv::engine
