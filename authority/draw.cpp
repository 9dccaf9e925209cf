/*
 * Helpers that read a node's sortition answer and related replies into plain values for a draw:
 * whole-number members, the next height, the epoch length in force at a head and the draw seed.
 * Two more give the text forms of a share and of a seconds product. Each function reads only its
 * arguments. The file-local member yields nothing for a value that is not a JSON object, so the
 * readers built on it treat a non-object answer like one that lacks the key.
 */
#include "authority/draw.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"

namespace orv::authority {

namespace {

// The saturation point for next heights. It is also the height given to an epoch change that has
// none, so such a change applies only at a head of 2^64 - 1.
constexpr std::uint64_t highest = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t default_epoch = 5760;

constexpr std::string_view no_seed = "the node gave no draw seed";
constexpr std::string_view bad_seed = "the node's draw seed is not 32 bytes of hex";

// Lowers ASCII A-Z only; every other byte, non-ASCII included, is left as it is.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

json::Value member_or_null(const json::Value& reply, std::string_view key) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find(key);
    return it == reply.end() ? json::Value() : *it;
}

Result<U256> amount_of(const json::Value& text) {
    return from_quantity(text.is_string() ? text.get<std::string>() : std::string("0x0"));
}

std::optional<std::uint64_t> whole_number_member(const json::Value& reply, std::string_view key) {
    const json::Value* v = member(reply, key);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // An integer not flagged unsigned is first read as signed, so negative values fall out; the
    // non-negative ones fit uint64.
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return std::nullopt;
}

std::optional<BondRecord> bond_from_reply(Bytes reply) {
    auto record = decode_bond_record(reply);
    if (!record) return std::nullopt;
    return std::move(*record);
}

std::uint64_t next_height_of(const json::Value& reply, std::uint64_t h) {
    if (auto next = whole_number_member(reply, "next")) return *next;
    // Examples: h = 99 gives 100, and h = 2^64 - 1 stays at 2^64 - 1.
    return h == highest ? highest : h + 1;
}

bool hex_eq_ignore_case(const Bytes32& value, std::string_view text) {
    const std::string want = hex_encode(value);
    // The encoded text carries the "0x" prefix, so a bare 64-digit text already fails this length
    // test.
    if (text.size() != want.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (lower(text[i]) != want[i]) return false;
    return true;
}

std::uint64_t epoch_blocks_in_force(const json::Value& sortition, std::uint64_t head) {
    const json::Value* params = member(sortition, "params");
    if (params == nullptr) return default_epoch;
    std::uint64_t blocks = whole_number_member(*params, "EpochBlocks").value_or(default_epoch);
    const json::Value* changes = member(*params, "EpochChanges");
    if (changes == nullptr || !changes->is_array()) return blocks;
    // Entries apply in list order with no sorting. With changes at 100 (50 blocks) and 200 (70
    // blocks) over a base of 40, a head of 150 gives 50, a head of 250 gives 70 and a head of 99
    // keeps 40.
    for (const json::Value& change : *changes) {
        if (!change.is_object()) continue;
        const std::uint64_t from = whole_number_member(change, "Height").value_or(highest);
        const auto length = whole_number_member(change, "EpochBlocks");
        if (from <= head && length) blocks = *length;
    }
    return blocks;
}

DrawSeed read_draw_seed(const json::Value& sortition) {
    const json::Value* seed = member(sortition, "seed");
    if (seed == nullptr || !seed->is_string()) return {"0x0", std::nullopt, std::string(no_seed)};
    DrawSeed out{seed->get<std::string>(), std::nullopt, ""};
    auto bytes = hex_decode(out.text);
    // A decode failure such as odd length or a non-hex digit is reported with its own text; "0x0"
    // fails as hex of odd length.
    if (!bytes) {
        out.problem = std::string(bad_seed) + " (" + format_error(bytes.error()) + ")";
    } else if (bytes->size() != 32) {
        out.problem = std::string(bad_seed) + " (" + std::to_string(bytes->size()) + " bytes)";
    } else {
        out.bytes.emplace();
        std::copy(bytes->begin(), bytes->end(), out.bytes->begin());
    }
    return out;
}

std::string share_percent(double share) {
    char buf[400];
    // The share is a fraction, so it is scaled by 100 before rounding to 4 places: 0.123456789
    // prints 12.3457.
    std::snprintf(buf, sizeof buf, "%.4f", share * 100);
    return buf;
}

std::string seconds_product(std::uint64_t a, std::uint64_t b) {
    // Two 64-bit factors need at most 128 bits, so the 256-bit product cannot overflow: (2^64 - 1)
    // × 2 prints 36893488147419103230.
    return to_decimal(checked_mul(from_u64(a), from_u64(b)).value_or(U256{}));
}

}  // namespace orv::authority
