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
#include "engine/history.hpp"
#include "engine/send/turns.hpp"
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
// The first broadcast of bytes signed here answered "nonce too low": most likely another payment
// took the turn, unless it is this one (a resend of libcurl's own on a dead connection, a node
// behind the same address); the follow tells which. The wallet's own payment in that turn is named.
inline constexpr std::string_view turn_used =
    "The node says another payment already used this turn (nonce {}): unless that payment is this one, this one will "
    "not be sent. The wallet checks and says which.";
inline constexpr std::string_view turn_used_by = " Your payment {} ({} ORV to {}) is in that turn.";
inline constexpr std::string_view not_saved = "the payment's record could not be saved ({}: {}); nothing was sent";
// The node counts a payment of the account past the nonce a payment was reviewed with, and no
// payment of the wallet's has that nonce: another program paid from the account.
inline constexpr std::string_view nonce_used = "Another payment from this account used nonce {}; review it again.";
inline constexpr std::string_view too_large =
    "the signed transaction is {} bytes, more than the {} bytes nodes take; nothing was sent";
}  // namespace payment_text

// After the node refuses a payment for itself, it is asked again this many times, this far apart,
// before the payment is taken back: the refusal is answered within a few seconds of the node's own.
inline constexpr std::chrono::milliseconds take_back_lookup_every{1000};
inline constexpr unsigned take_back_lookups = 2;

// The same sender on the same chain: a record that does not name its chain counts as any.
bool same_sender_chain(const Sent& sent, const Address& from, std::uint64_t chain_id, std::string_view genesis);

// Whether the history holds a payment from `from` to `to`: the data folder may keep another
// wallet's payments, and a record that does not name its sender counts for none.
bool paid_before(const History& history, const Address& from, const Address& to);

// The record of a payment about to go: what was reviewed, who sends it with which nonce, on which
// chain, the hash of its signed bytes and the bytes themselves; state `sending`.
Sent payment_record(const UnsignedEnvelope& envelope, const SignedEnvelope& signed_envelope, const NodeBasis& node);

// Whether an open payment holds its nonce: until the follow finds that the node does not take it
// (one without its bytes, that the engine cannot send again, once the node shows it nowhere at two
// reads a block apart), so that none holds it for good.
bool holds_nonce(const EngineState& state, const Sent& sent);

// A recorded payment that stands in the way of a new one: the same signed bytes (`same`), or a
// payment of the same sender on the same chain that used the same nonce: an open one holding it,
// or one in a block (`in_block`).
struct Twin {
    std::string hash;
    U256 value;
    Address to;
    bool same = false;
    bool in_block = false;
};
std::optional<Twin> find_twin(const EngineState& state, const Sent& candidate);
// The refusal for it; a payment holding the turn is named as in a block when it is in one, or when
// the node has its receipt (`in_block`).
CoreError twin_refusal(const Twin& twin, bool in_block);
// Refused with twin_refusal when find_twin finds one, an open holder named as still open.
Status check_twins(const EngineState& state, const Sent& candidate);

// Whether any record of the wallet's, in any state (taken-back ones included), is a payment of
// `from` on this chain with this nonce: a count past it may be that payment's doing.
bool wallet_used_nonce(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                       std::uint64_t nonce);
// "Another payment from this account used nonce {n}; review it again."
std::string nonce_used_words(std::uint64_t nonce);

// The nonce for a new payment of `from` on this chain, given the node's count `pending`. While a
// payment of the sender that was taken back may still be mined, the next payment takes that same
// nonce, whatever the count says, so that at most one of the two is mined: the lowest such one
// that no other payment holds or used, unless `turns` (a read of them) shows its nonce used.
// Otherwise the lowest at or above the count that no open payment (and no website's payment
// approved and not yet recorded) holds. Never below one past the highest payment in a block. A dropped payment holds
// none: the next payment takes its nonce and replaces it.
std::uint64_t quote_nonce(const EngineState& state, const Address& from, std::uint64_t chain_id,
                          std::string_view genesis, std::uint64_t pending, const TurnRead* turns = nullptr);

// A nonce held for a payment from the moment it is chosen for signing (a page's send, a website's
// yes) until its record holds it or it goes nowhere, so that no other payment is given it
// meanwhile (`quote_nonce` passes over it); the hold's id, let go with `release_nonce_hold`. Its
// amount and highest fee count among the account's payments on their way until then.
std::uint64_t hold_nonce(EngineState& state, const Address& from, const NodeBasis& node, std::uint64_t nonce,
                         const U256& value = {}, const U256& fee = {});
void release_nonce_hold(EngineState& state, std::uint64_t hold);
// One hold, let go on every way out (taking the state's lock, which must not be held then).
class HeldNonce {
public:
    explicit HeldNonce(SharedState& shared, std::optional<std::uint64_t> id = std::nullopt);
    HeldNonce(const HeldNonce&) = delete;
    HeldNonce& operator=(const HeldNonce&) = delete;
    ~HeldNonce();
    void adopt(std::uint64_t id) { id_ = id; }
    // With the state already held.
    void let_go(EngineState& state);

private:
    SharedState& shared_;
    std::uint64_t id_ = 0;  // none: 0, since holds are numbered from 1
};

// A read of the sender's turns folded in (`fold_turns`: the records it brought back, staged), and
// then the nonce the next payment takes and the words its review shows.
struct NextTurn {
    std::uint64_t nonce = 0;
    TurnWords words;
    std::vector<StagedFile> returned;
};
NextTurn next_turn(EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                   const std::optional<Address>& to, std::uint64_t pending, const TurnRead& turns);

// The one road out for a signed payment: checked against its twins and recorded on disk (a
// record that cannot be written sends nothing) with the head of the last read, broadcast through
// `client`, and then the record made open, or taken back when the node refused it for itself and
// the window of lookups after the refusal neither found it nor its sender counted past its nonce,
// or when no node could be reached. A payment in the turn of one taken back is taken back too when
// the node answers that it holds a payment of that turn ("replacement transaction underpriced",
// "nonce too low", "already known"), and only the node showing it keeps it: a count past the turn
// is the refused payment's as likely as its own. A refusal of the node's is answered in its words
// followed by what the wallet does about it (`turn_text`), and, when `refusal` is given, as the
// node's error object with those words after its message, for a website. `site`: the origin of
// the website that asked for it, kept with its record.
// A first broadcast of bytes signed here (`signed_here`; an imported envelope's are not) answered
// "nonce too low" outside a refused payment's turn is settled at once when the chain shows which
// payment used its nonce: this one in a block (sent), or another (not sent: refused in
// `nonce_used_words`, with `review_again` set, and in the node's words first in `refusal`).
// Otherwise it is followed, and said so in the record (`turn_used`) and, with the node's words
// first, in `refusal`.
Result<rpc::Broadcast> send_payment(SharedState& shared, rpc::RpcClient& client, const UnsignedEnvelope& envelope,
                                    const SignedEnvelope& signed_envelope, const NodeBasis& node,
                                    std::string_view site = {}, json::Value* refusal = nullptr,
                                    bool signed_here = true, bool* review_again = nullptr);

}  // namespace orv::engine
