// Send quotes: what a payment would take before anything is signed (nonce, fees, gas, a try
// against the node with its preview, the sentences, the highest fee and total), a confirmation
// challenge for it, and the quote kept open for sending, export or import.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/envelope.hpp"
#include "core/chain/transaction.hpp"
#include "core/chain/u256.hpp"
#include "engine/mono_clock.hpp"
#include "core/chain/chain.hpp"
#include "engine/send/call_preview.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/send/quotes.hpp"
#include "engine/send/turns.hpp"

namespace orv::engine {

struct EngineState;
class SharedState;

// The gas limit for a node's estimate: 20 % more, rounded down; the largest limit when that does
// not fit 64 bits. A page's quote and a website's transaction take the same.
std::uint64_t gas_with_margin(std::uint64_t estimate);

// How long a quote may be sent after it was built; the pruning drops quotes this old.
inline constexpr std::chrono::seconds quote_life{180};

// The quote's texts, in one place.
namespace quote_text {
inline constexpr std::string_view no_wallet = "no wallet";
inline constexpr std::string_view reason = "Send {} ORV to {}";
inline constexpr std::string_view call_reason = "Send {} ORV to {}, calling {} ({} bytes)";
inline constexpr std::string_view detail = "send:{}:{}:{}:{}";
inline constexpr std::string_view changed = "the wallet or its network changed while quoting; review again";
// Named before the amount is read: the amount's reader would call "-1" no number at all.
inline constexpr std::string_view negative = "the amount is negative: enter how much to send, without the minus sign";
inline constexpr std::string_view fee_too_large =
    "the highest fee (gas limit times the fee per gas) does not fit in 256 bits; this cannot be sent";
// Where blocks carry no work (a development chain), what the payment will show instead of settled.
inline constexpr std::string_view no_work =
    "On this chain the payment will show as in its block and go no further: its blocks carry no work, so the "
    "minutes of work on top that would settle it stay at 0.";
}  // namespace quote_text

// "send:{recipient}:{value}:{nonce}:{chain id}" with the recipient text in ASCII lower case; with
// call data, ":" and the Keccak-256 of the data follow, so that a confirmation of one call never
// sends another.
std::string confirmation_detail(std::string_view recipient, std::string_view value, std::uint64_t nonce,
                                std::uint64_t chain_id, std::span<const std::uint8_t> data = {});
// Gas limit times the fee per gas (the maximum fee for EIP-1559); none when it does not fit.
std::optional<U256> max_fee_of(const Transaction& tx);
// The detail a send confirmation must carry for this envelope's transaction.
std::string envelope_detail(const UnsignedEnvelope& envelope);

// Builds the quote for (to, value, data) from the wallet's address: the 21-key answer object.
// A quote asked before the node in use was read waits for that read. The node is read without the
// state lock, and the quote is kept only when the wallet, node and chain it was read for still
// stand: when it can be sent it is kept in `quotes` with `created` = now; a "send" challenge is
// opened for every quote. Node failures while reading the nonce or fees are errors, and so is a
// highest fee beyond 256 bits; estimate, call and trace failures become the simulation.
Result<json::Value> build_quote(SharedState& shared, const Address& to, const U256& value,
                                std::span<const std::uint8_t> data);

// The quote in three parts: what it is built from (under the lock), the node's answers (without
// it), and the answer with the quote kept (under it again).
struct QuoteBasis {
    Address sender;
    NodeBasis node;
    ChainPreset chain;
    std::uint64_t wallet_epoch = 0;
    TurnAsk turns;  // the sender's payments taken back, asked after in the same batch
};
struct QuoteRead {
    Eip1559Tx tx;  // its nonce the node's pending count, until the fold gives the one it takes
    U256 fee;      // the highest fee
    Simulation simulation;
    bool no_work = false;  // the block the fees were read from carries no work
    TurnRead turns;
    std::optional<std::uint64_t> block_gas_limit;  // the latest block's; none when not read
};
Result<QuoteBasis> plan_quote(const EngineState& state);
// The node's readings go in one batch on one client (one round trip; call by call to a node that
// takes no batches), and the second tries some of them need in one more.
Result<QuoteRead> read_quote(const QuoteBasis& basis, const Address& to, const U256& value,
                             std::span<const std::uint8_t> data);
// The records of taken-back payments the read found go into `returned`, staged for the journal.
Result<json::Value> fold_quote(EngineState& state, const QuoteBasis& basis, QuoteRead read, Instant now,
                               std::vector<StagedFile>& returned);
// The read and the fold on the shared state, for a caller that took the basis itself (with what
// else it needed from the same hold of the lock).
Result<json::Value> finish_quote(SharedState& shared, const QuoteBasis& basis, const Address& to, const U256& value,
                                 std::span<const std::uint8_t> data);

// Removes every quote 180 s old or older, counted in whole seconds.
void prune_quotes(QuoteMap& quotes, Instant now);
void prune_dropped_quotes(DroppedQuotes& dropped, Instant now);

}  // namespace orv::engine
