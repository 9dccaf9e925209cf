// Following a sent transaction: its state at the node, the work on top of its block, the
// reorganisations seen lately, and the settlement verdict in words.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/json.hpp"
#include "core/chain/settlement.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/data_files.hpp"

namespace orv::engine {

// Tracking in three parts, so that the node is read without the state lock: what it needs (under
// the lock), the reading and the answer (without it), and the work rate kept for the head (under
// the lock again, only when one was read).
struct TrackBasis {
    std::optional<Sent> sent;  // the wallet's own send with this hash
    std::string node_url;
    std::uint64_t head = 0;
    std::uint64_t head_unix = 0;
    std::vector<ReorgRecord> reorgs;
    SettlementPolicy policy;
    std::optional<double> rate;  // the work rate already read at this head
};
struct TrackRead {
    json::Value answer;
    std::optional<double> rate;  // read now, to be kept
};
TrackBasis plan_tracking(const EngineState& state, std::string_view text);
Result<TrackRead> read_tracking(const TrackBasis& basis, const Bytes32& hash, std::string_view text);
void fold_tracking(EngineState& state, const TrackBasis& basis, const TrackRead& read);

// The state the node's answers give: a receipt decides (status 1 is success, read as a quantity
// so that "0x01" is success too), else a known transaction is still waiting, else it is gone.
TxStatus tx_status_from(const std::optional<json::Value>& receipt, const std::optional<json::Value>& transaction,
                        std::uint64_t sent_unix);

// The deepest reorganisation recorded at or after `now_unix - window` (0 when none).
std::uint64_t deepest_reorg_since(std::span<const ReorgRecord> reorgs, std::uint64_t now_unix,
                                  std::uint64_t window);

}  // namespace orv::engine
