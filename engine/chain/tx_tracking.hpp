// Following a sent transaction: its state at the node, the work on top of its block, the
// reorganisations seen lately, and the settlement verdict in words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/json.hpp"
#include "core/chain/settlement.hpp"
#include "engine/chain/chain_follow.hpp"

namespace orv::engine {

// The state the node's answers give: a receipt decides (status 1 is success, read as a quantity
// so that "0x01" is success too), else a known transaction is still waiting, else it is gone.
TxStatus tx_status_from(const std::optional<json::Value>& receipt, const std::optional<json::Value>& transaction,
                        std::uint64_t sent_unix);

// The deepest reorganisation recorded at or after `now_unix - window` (0 when none).
std::uint64_t deepest_reorg_since(std::span<const ReorgRecord> reorgs, std::uint64_t now_unix,
                                  std::uint64_t window);

}  // namespace orv::engine
