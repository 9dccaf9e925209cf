// Send quotes kept open until they are sent, exported or too old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/chain/envelope.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/mono_clock.hpp"

namespace orv::engine {

struct OpenQuote {
    UnsignedEnvelope envelope;  // exactly as built, sentences included
    Instant created;            // when the quote was stored
    std::string confirm_nonce;  // the one challenge whose confirmation may send it
    NodeBasis node;             // where its nonce and fees were read; it goes nowhere else
    // The refused payments its review named as on the network after all.
    std::vector<std::string> named_came_back = {};
    // The latest block's gas limit as the quote read it; none when it was not read.
    std::optional<std::uint64_t> block_gas_limit = std::nullopt;
};

// Quote id ("0x" and 32 lower-case hex digits) to its quote.
using QuoteMap = std::unordered_map<std::string, OpenQuote>;
// The ids of quotes dropped because another node came into use, with when they were made: until
// they would have expired, a send of one says why it cannot go.
using DroppedQuotes = std::unordered_map<std::string, Instant>;

}  // namespace orv::engine
