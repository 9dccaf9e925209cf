// Following the chain: which node is read, what it last reported, and the wallet's history found
// on the chain. The operations run with the engine-state lock held by their caller (or, at
// start-up, before the state is shared).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/address.hpp"
#include "engine/scan_entry.hpp"

namespace orv::engine {

struct EngineState;

// Where the node URL in use came from. Stored as a small number; the state view shows its name.
enum class EndpointKind : std::uint8_t { Named = 0, Local = 1, Public = 2 };

// "named", "local" or "public".
std::string_view endpoint_kind_name(EndpointKind kind);
// Who can see the wallet's addresses through an endpoint of this kind, as the page shows it.
std::string_view endpoint_trust_sentence(EndpointKind kind);

// The node on this machine that may serve a public endpoint's chain.
inline constexpr std::string_view local_node_url = "http://127.0.0.1:8545";

// One head seen by the refresh; numbers strictly increase from the oldest to the newest.
struct RecentHead {
    std::uint64_t number = 0;
    std::string hash;  // as the node returned it

    bool operator==(const RecentHead&) const = default;
};

// A reorganisation seen at `unix` (seconds since 1970), `depth` blocks deep.
struct ReorgRecord {
    std::uint64_t unix = 0;
    std::uint64_t depth = 0;

    bool operator==(const ReorgRecord&) const = default;
};

// The most recent heads kept for spotting reorganisations.
inline constexpr std::size_t max_recent_heads = 256;

// The history scanner's record for one address on one chain.
struct Scan {
    std::string genesis;                     // the genesis hash of the chain scanned
    std::string address;                     // "0x" and 40 lower-case hex digits
    std::optional<std::uint64_t> scanned_to;  // the last block read; none before the first
    std::vector<Entry> entries;              // at most 2000, newest first

    bool operator==(const Scan&) const = default;
};

// Picks the node URL and its kind and stores both in the state; when the pair changes, the node
// readings are cleared and one "engine: " line says which node is read. Never fails. `local_url`
// is where a node on this machine is looked for; only tests name another.
void choose_endpoint(EngineState& state, std::string_view local_url = local_node_url);

// Reads the node again and keeps its readings in the state, then advances the history scan by
// one step; node trouble is recorded there and never stops the engine. `local_url` as above, for
// the endpoint choice made again when the node stops answering.
void refresh_chain(EngineState& state, std::string_view local_url = local_node_url);

// One step of the history scan: up to 40 blocks past the last one read, saved to
// the scan file. Does nothing unless the last refresh succeeded and a wallet address is known.
void scan_history(EngineState& state);

// The address the chain follow reads for: the watch-only address, else the signer's address when
// its cached status names one that reads.
std::optional<Address> followed_address(const EngineState& state);

}  // namespace orv::engine
