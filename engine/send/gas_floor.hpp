// The least gas a transaction needs before it runs anything, by the rule of the node's current
// fork: a limit below it is refused by every node, so the wallet never offers to sign one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chain/transaction.hpp"

namespace orv::engine {

namespace gas_floor_text {
inline constexpr std::string_view below = "The node will refuse this: its gas limit {} is below the {} it needs.";
}  // namespace gas_floor_text

// 21000, 16 per non-zero and 4 per zero byte of data, and for a creation (no recipient) 32000 and
// 2 per 32-byte word of its code; at least 21000 and 10 per token of data (a zero byte one token,
// a non-zero byte four).
std::uint64_t gas_floor(bool creation, std::span<const std::uint8_t> data);
// The words when the transaction's gas limit is below its floor; none when it is not.
std::optional<std::string> gas_below_floor(const Transaction& tx);

}  // namespace orv::engine
