// What the draw of one mining identity is read from: the node's sortition answer, the registry's
// bond record and the height drawn at. The tool's draw report and the engine's draw view read
// them through these same functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/json.hpp"
#include "core/chain/registry.hpp"
#include "core/chain/u256.hpp"

namespace orv::authority {

// The words of a draw that the tool's report and the engine's view share.
namespace draw_text {
inline constexpr std::string_view no_bond_registry = "{} carries no bond registry";
inline constexpr std::string_view eligible =
    "eligible at round {} of height {} ({} s after the parent at the earliest)";
inline constexpr std::string_view round_unknown = "the eligible round at height {} is unknown: {}";
}  // namespace draw_text

// A member of a node answer, or null when the answer is not an object or lacks it.
json::Value member_or_null(const json::Value& reply, std::string_view key);

// An "amount" or a balance of a node answer: a quantity text, "0x0" when the value is not text.
Result<U256> amount_of(const json::Value& text);

// A member of a node answer as a whole number: a JSON integer from 0 to 2^64 - 1. Missing, text,
// negative, fractional or exponent-written values (5.0 included) count as absent.
std::optional<std::uint64_t> whole_number_member(const json::Value& reply, std::string_view key);

// The registry's answer to a bond query as a record; none when it holds no bond (fewer than 64
// bytes). Why it holds none is not the reader's concern: the exit is then simply unknown.
std::optional<BondRecord> bond_from_reply(Bytes reply);

// The reply's "next" when it is a whole number, else h + 1 (held at 2^64 - 1 instead of wrapping
// to height 0).
std::uint64_t next_height_of(const json::Value& reply, std::uint64_t h);

// True when the text is "0x" and the value's 64 hex digits, ignoring the case of ASCII letters
// ("0X" too); nothing is trimmed, and a text without the prefix never matches.
bool hex_eq_ignore_case(const Bytes32& value, std::string_view text);

// The epoch length in force at the head: "params"."EpochBlocks" (5760 by default), replaced by
// each "EpochChanges" entry in list order whose "Height" (the highest height when absent) is at
// most the head and which has a whole-number "EpochBlocks".
std::uint64_t epoch_blocks_in_force(const json::Value& sortition, std::uint64_t head);

// The draw seed of the node's sortition answer. A round drawn from a made-up seed would read as
// fact, so a seed that is missing or not 32 bytes of hex leaves the round unknown, with the reason.
struct DrawSeed {
    std::string text;               // "seed" as the node wrote it, "0x0" without one
    std::optional<Bytes32> bytes;   // none: the round cannot be drawn
    std::string problem;            // why there are no bytes; empty otherwise
};
DrawSeed read_draw_seed(const json::Value& sortition);

// The share in per cent with exactly 4 fraction digits, rounded ("12.3457" for 0.123456789).
std::string share_percent(double share);

// a × b in decimal, whole however large: the seconds after the parent shown beside a round.
std::string seconds_product(std::uint64_t a, std::uint64_t b);

}  // namespace orv::authority
