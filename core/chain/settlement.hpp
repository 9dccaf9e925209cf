// When a sent transaction counts as final: a policy of blocks and minutes of network work per
// amount band, the work measurements that feed it, and the verdict with its explaining sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/chain/u256.hpp"

namespace orv {

struct PolicyBand {
    std::optional<U256> up_to;  // the largest amount in base units covered; none: no upper bound
    std::uint64_t blocks = 0;   // blocks on the transaction's block, that block included
    double work_minutes = 0;    // minutes of network work on top of the block
    std::optional<std::string> note;  // advice added to a settled verdict
};

struct SettlementPolicy {
    std::string name;
    std::string source;
    std::vector<PolicyBand> bands;  // increasing amounts; never empty
};

// The state of a sent transaction.
struct TxSubmitted {
    std::uint64_t sent_unix = 0;
};
struct TxIncluded {
    std::uint64_t block = 0;
};
// In a block, but its execution failed.
struct TxReverted {
    std::uint64_t block = 0;
};
// No longer known to the node.
struct TxDropped {
    std::uint64_t sent_unix = 0;
};
using TxStatus = std::variant<TxSubmitted, TxIncluded, TxReverted, TxDropped>;

// The chain readings at the time of judging.
struct ChainFacts {
    std::uint64_t head = 0;
    std::uint64_t head_unix = 0;
    std::uint64_t now_unix = 0;
    double work_minutes_on_top = 0;
    std::uint64_t deepest_reorg_24h = 0;
    std::uint64_t deepest_reorg_7d = 0;
    // A reorganisation still being measured: the blocks at and below this height are not compared
    // with the chain yet, so one of them may be replaced, and the deepest figures may grow.
    std::optional<std::uint64_t> unchecked_to = std::nullopt;
};

struct SettlementVerdict {
    std::string word;
    std::string why;
    std::optional<std::uint64_t> depth;
    std::optional<bool> met;
    std::optional<std::uint64_t> band_blocks;
    std::optional<double> band_work_minutes;

    bool operator==(const SettlementVerdict&) const = default;
};

// One block's difficulty and timestamp (Unix seconds).
struct BlockObservation {
    U256 difficulty;
    std::uint64_t timestamp = 0;

    bool operator==(const BlockObservation&) const = default;
};

// The sentences of a verdict, in one place.
namespace settlement_text {
inline constexpr std::string_view word_sent = "sent";
inline constexpr std::string_view word_dropped = "dropped";
inline constexpr std::string_view word_failed = "failed";
inline constexpr std::string_view word_settled = "settled";
inline constexpr std::string_view word_included = "included";
inline constexpr std::string_view sent = "waiting for a block; sent {}";
inline constexpr std::string_view dropped =
    "not in a block and no longer in the pool, sent {}; the fee was too low or it was replaced";
inline constexpr std::string_view failed = "in block {}, {} deep; the execution failed and the fee was still paid";
inline constexpr std::string_view settled =
    "in block {}, {} blocks deep with {} minutes of network work on top; meets the {} policy for {} ORV "
    "(at least {} blocks and {} minutes); no reorganisation deeper than {} seen in 7 days{}";
inline constexpr std::string_view not_met = "in block {}, {} of {} blocks for {} ORV, {} of {} minutes of work on top";
inline constexpr std::string_view reorg_note =
    "; a reorganisation {} deep was seen in the last 7 days, deeper than this band allows";
inline constexpr std::string_view reorg_note_at_least =
    "; a reorganisation at least {} deep was seen in the last 7 days, deeper than this band allows";
inline constexpr std::string_view unchecked_note =
    "; a reorganisation is still being measured and the blocks up to {} are not compared with the chain yet";
inline constexpr std::string_view head_note = "; the node's head is {} old";
inline constexpr std::string_view seconds_ago = "{} s ago";
inline constexpr std::string_view minutes_ago = "{} min ago";
inline constexpr std::string_view hours_ago = "{} h ago";
}  // namespace settlement_text

// The band of the policy that this amount (base units) falls in; the policy holds at least one.
const PolicyBand& band_for(const U256& amount, const SettlementPolicy& policy);

// The built-in policy: four bands, from 10 ORV (6 blocks, 2 minutes) to no bound (480, 120).
SettlementPolicy default_policy();

// Difficulty per second over observations oldest first: the difficulty after the first block over
// the time from first to last; 0 when that time is not positive or there are fewer than two.
double compute_difficulty_per_second(std::span<const BlockObservation> observations);
// Minutes that the network needs for this much difficulty at this rate; 0 for a rate of 0 or less.
double compute_work_minutes(std::span<const U256> difficulties, double rate);

// The verdict on a transaction of this amount (base units) under the policy. Never fails; the
// policy must hold at least one band.
SettlementVerdict assess_settlement(const TxStatus& status, const U256& amount, const ChainFacts& facts,
                                    const SettlementPolicy& policy);

// ---- JSON forms: the field names as keys, null for an absent value, amounts as quantities ----

json::Ordered policy_band_json(const PolicyBand& band);
json::Ordered settlement_policy_json(const SettlementPolicy& policy);
// {"state": "submitted" | "included" | "reverted" | "dropped", and the variant's field}
json::Ordered tx_status_json(const TxStatus& status);
json::Ordered chain_facts_json(const ChainFacts& facts);
json::Ordered settlement_verdict_json(const SettlementVerdict& verdict);

}  // namespace orv
