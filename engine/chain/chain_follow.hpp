// Following the chain: which node is read, what it last reported, and the wallet's history found
// on the chain. The operations run with the engine-state lock held by their caller (or, at
// start-up, before the state is shared).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "engine/chain/chain_state.hpp"

namespace orv::engine {

struct EngineState;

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
