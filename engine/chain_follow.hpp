// Following the chain: which node is read, what it last reported, and the wallet's history found
// on the chain. The operations run with the engine-state lock held by their caller (or, at
// start-up, before the state is shared).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/scan_entry.hpp"

namespace orv::engine {

struct EngineState;

// Where the node URL in use came from. Stored as a small number; the state view shows its name.
enum class EndpointKind : std::uint8_t { Named = 0, Local = 1, Public = 2 };

// "named", "local" or "public".
std::string_view endpoint_kind_name(EndpointKind kind);

// One head seen by the refresh; numbers strictly increase from the oldest to the newest.
struct RecentHead {
    std::uint64_t number = 0;
    std::string hash;  // as the node returned it
};

// A reorganisation seen at `unix` (seconds since 1970), `depth` blocks deep.
struct ReorgRecord {
    std::uint64_t unix = 0;
    std::uint64_t depth = 0;
};

// The most recent heads kept for spotting reorganisations.
inline constexpr std::size_t max_recent_heads = 256;

// The history scanner's record for one address on one chain.
struct Scan {
    std::string genesis;                     // the genesis hash of the chain scanned
    std::string address;                     // "0x" and 40 lower-case hex digits
    std::optional<std::uint64_t> scanned_to;  // the last block read; none before the first
    std::vector<Entry> entries;              // at most 2000, newest first
};

// Picks the node URL and its kind and stores both in the state; when the pair changes, the node
// readings are cleared and one "engine: " line says which node is read. Never fails.
void choose_endpoint(EngineState& state);

// Reads the node again and keeps its readings in the state; node trouble is recorded there and
// never stops the engine.
void refresh_chain(EngineState& state);

}  // namespace orv::engine
