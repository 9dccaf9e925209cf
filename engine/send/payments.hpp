// The engine's own payments: each one recorded on disk before its bytes leave for the node, never
// sent twice, and holding its nonce until it is final, whichever road it came by (the page's send,
// an imported envelope, a website's eth_sendTransaction).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/chain/envelope.hpp"
#include "core/error.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/data/data_files.hpp"
#include "rpc/client.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

struct EngineState;
class SharedState;

// The payment texts, in one place.
namespace payment_text {
inline constexpr std::string_view already_sent = "already sent as {}; it is not sent twice";
// Which payment holds the turn and where it stands, so that the user sees whether this one went
// already.
inline constexpr std::string_view nonce_held =
    "another payment from this account holds this turn: {} ({} ORV to {}), {}. If it is this payment, it went "
    "already; if not, review this one again to send it after that one";
inline constexpr std::string_view held_open = "still open";
inline constexpr std::string_view held_in_block = "in a block";
inline constexpr std::string_view not_saved = "the payment's record could not be saved ({}: {}); nothing was sent";
inline constexpr std::string_view too_large =
    "the signed transaction is {} bytes, more than the {} bytes nodes take; nothing was sent";
}  // namespace payment_text

// After the node refuses a payment for itself, it is asked again this many times, this far apart,
// before the payment is taken back: the refusal is answered within a few seconds of the node's own.
inline constexpr std::chrono::milliseconds take_back_lookup_every{1000};
inline constexpr unsigned take_back_lookups = 2;

// The record of a payment about to go: what was reviewed, who sends it with which nonce, on which
// chain, the hash of its signed bytes and the bytes themselves; state `sending`.
Sent payment_record(const UnsignedEnvelope& envelope, const SignedEnvelope& signed_envelope, const NodeBasis& node);

// Whether an open payment holds its nonce: until the follow finds that the node does not take it
// (one without its bytes, that the engine cannot send again, once the node shows it nowhere at two
// reads a block apart), so that none holds it for good.
bool holds_nonce(const EngineState& state, const Sent& sent);

// A recorded payment that stands in the way of a new one: the same signed bytes (`same`), or an
// open payment of the same sender on the same chain holding the same nonce.
struct Twin {
    std::string hash;
    U256 value;
    Address to;
    bool same = false;
};
std::optional<Twin> find_twin(const EngineState& state, const Sent& candidate);
// The refusal for it; a payment holding the turn is named as in a block when the node has its receipt.
CoreError twin_refusal(const Twin& twin, bool in_block);
// Refused with twin_refusal when find_twin finds one, the holder named as still open.
Status check_twins(const EngineState& state, const Sent& candidate);

// The nonce for a new payment of `from` on this chain, given the node's count `pending`: the
// lowest at or above it that no open payment (and no payment being signed for a website) holds,
// and never below one past the highest payment in a block. A dropped payment holds none: the
// next payment takes its nonce and replaces it.
std::uint64_t quote_nonce(const EngineState& state, const Address& from, std::uint64_t chain_id,
                          std::string_view genesis, std::uint64_t pending);

// A nonce given to a website's payment between the user's approval and its record, so that a
// second one approved meanwhile gets the next. Let go when it ends, whatever became of it.
class HeldNonce {
public:
    HeldNonce() = default;
    // `quote_nonce` for `pending` (the node's count), held in the state.
    HeldNonce(SharedState& shared, const Address& from, const NodeBasis& node, std::uint64_t pending);
    HeldNonce(const HeldNonce&) = delete;
    HeldNonce& operator=(const HeldNonce&) = delete;
    ~HeldNonce();
    // None when the state could not be had.
    std::optional<std::uint64_t> nonce() const { return nonce_; }

private:
    SharedState* shared_ = nullptr;
    std::uint64_t id_ = 0;
    std::optional<std::uint64_t> nonce_;
};

// The one road out for a signed payment: checked against its twins and recorded on disk (a
// record that cannot be written sends nothing), broadcast through `client`, and then the record
// made open, or taken back when the node refused it for itself and the window of lookups after the
// refusal neither found it nor its sender counted past its nonce (the refusal answered, its node
// error left in `client`), or when no node could be reached. `site`: the origin of the website
// that asked for it, kept with its record.
Result<rpc::Broadcast> send_payment(SharedState& shared, rpc::RpcClient& client, const UnsignedEnvelope& envelope,
                                    const SignedEnvelope& signed_envelope, const NodeBasis& node,
                                    std::string_view site = {});

}  // namespace orv::engine
