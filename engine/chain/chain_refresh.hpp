// Pieces of the chain refresh that stand on their own.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/chain/chain_follow.hpp"

namespace orv::engine {

// Reorganisations are remembered for 7 days.
inline constexpr std::uint64_t reorg_keep_secs = 604800;

// Drops the records older than 7 days at `now`; one exactly 7 days old stays. Order is kept.
void prune_reorgs(std::vector<ReorgRecord>& reorgs, std::uint64_t now);

}  // namespace orv::engine
