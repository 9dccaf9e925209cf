// What the website bridge uses of the sending and the state view: recording a broadcast
// transaction, and whether the wallet is open.
#pragma once

#include <string_view>

#include "core/envelope.hpp"

namespace orv::engine {

struct EngineState;

// Appends the broadcast transaction to the history and writes history.json; a failed write is
// ignored (the record stays in memory). Runs with the engine-state lock held.
void record_sent(EngineState& state, std::string_view hash, const UnsignedEnvelope& envelope);

// A watch-only wallet, or the cached signer status says `unlocked` is true.
bool wallet_is_open(const EngineState& state);

}  // namespace orv::engine
