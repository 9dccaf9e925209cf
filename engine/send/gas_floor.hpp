// The gas limits every node refuses: below the least a transaction needs before it runs anything,
// by the rule of the node's current fork, or above what the latest block holds. The wallet never
// offers to sign such a limit, and a payment refused with one is known never to be mined.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chain/transaction.hpp"
#include "core/error.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

class SharedState;

namespace gas_floor_text {
inline constexpr std::string_view below = "The node will refuse this: its gas limit {} is below the {} it needs.";
inline constexpr std::string_view above = "The node will refuse this: its gas limit {} is above the {} a block holds.";
}  // namespace gas_floor_text

// 21000, 16 per non-zero and 4 per zero byte of data, and for a creation (no recipient) 32000 and
// 2 per 32-byte word of its code; at least 21000 and 10 per token of data (a zero byte one token,
// a non-zero byte four).
std::uint64_t gas_floor(bool creation, std::span<const std::uint8_t> data);
// The words when the transaction's gas limit is below its floor; none when it is not.
std::optional<std::string> gas_below_floor(const Transaction& tx);
// The words when the node must refuse the transaction's gas limit: below its floor, or above
// `block_gas_limit` (the latest block's; none: not known, and not compared).
std::optional<std::string> gas_refused(const Transaction& tx, std::optional<std::uint64_t> block_gas_limit);

// The latest block's gas limit, in one read through `client`; or as one call of a batch, and read
// from its answer.
Result<std::uint64_t> latest_block_gas_limit(rpc::RpcClient& client);
rpc::Call latest_block_request();
Result<std::uint64_t> block_gas_limit_from(const Result<json::Value>& block);

// A payment the node refused and the wallet took back (`hash`), whose gas limit the wallet's own
// check shows the node must always refuse (below its floor, or above the latest block's limit read
// now on the node of `client` unless it went unreached): at rest at once, marked so in its record,
// so that no later payment takes its turn for it. Any other stays as it is. Takes the state's lock.
// True when the check shows it can never be valid.
bool free_turn_if_never_valid(SharedState& shared, const rpc::RpcClient& client, const Transaction& tx,
                              const std::string& hash);

}  // namespace orv::engine
