// Finishing a quote: signing and broadcasting it, exporting its envelope to be signed where the
// key is, importing such a signed envelope, and the history record every broadcast leaves.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/chain/envelope.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/data/data_files.hpp"
#include "engine/mono_clock.hpp"

namespace orv::engine {

struct EngineState;
class SharedState;
class SignerLink;

// The sending texts, in one place.
namespace send_text {
inline constexpr std::string_view watch_only =
    "this wallet is watch-only: export the envelope and sign it where the key is";
inline constexpr std::string_view expired = "the quote expired; review again";
inline constexpr std::string_view no_open_quote = "this signed envelope answers no open quote of this wallet";
inline constexpr std::string_view node_changed = "the node changed since you reviewed this; review again";
inline constexpr std::string_view gave_up = "the send gave up {} s after Send, before the payment left; nothing was sent";
// A node that did not answer a read the send makes before the broadcast.
inline constexpr std::string_view no_answer = "The node did not answer in 30 s; nothing was sent.";
}  // namespace send_text

// A send gives up this long after Send (or a website card's yes): the signer's time and every node
// call it makes fit in it, so that the page can say until when it waits.
inline constexpr std::chrono::seconds send_time_limit{30};
// The refusal once that time ran out before the payment left.
CoreError send_gave_up();
// Whether a read's failure is the node not answering: reached, but no answer of its own (a time
// limit, a connection broken off), as against a node's error or a node never reached.
bool unanswered(const CoreError& error, const json::Value& node_error, bool unreached);
// The refusal when the node did not answer a read before the broadcast: `send_text::no_answer`.
CoreError no_answer_before_broadcast();

// api/send at `now`: the quote must be open and at most 180 s old, and, with Windows Hello
// enrolled, confirmed for exactly this payment; then it is removed, signed, checked against what
// was quoted, recorded and broadcast (`send_payment`). Answers {"confirmed", "hash"}: the hash of
// the signed bytes, and whether the node confirmed taking them (a broadcast it did not confirm is
// followed all the same). While the signer signs the node's count of the account is read again:
// past the quote's nonce with no payment of the wallet's at that nonce, nothing is broadcast and
// the answer is {"again": "Another payment from this account used nonce {n}; review it again.",
// "review_again": true}, as it is when the node then shows another payment in that nonce; a count
// not read sends nothing.
Result<json::Value> send_quoted(SharedState& shared, std::string_view quote_id,
                                const std::optional<std::string>& nonce, Instant now);

// A send in parts, so that the signer and the node are waited for without the state lock: the
// quote taken out of the open quotes (under the lock), the signature, the check that the wallet
// it was quoted for still stands (under the lock), the broadcast, the record (under the lock).
struct SendTicket {
    UnsignedEnvelope envelope;
    std::uint64_t wallet_epoch = 0;
    NodeBasis node;  // where it was quoted: it is broadcast there or nowhere
    std::vector<std::string> named_came_back = {};  // as its review named them
};
Result<SendTicket> take_quote(EngineState& state, std::string_view quote_id, const std::optional<std::string>& nonce,
                              Instant now);
Result<SignedEnvelope> sign_quoted(SignerLink& link, const UnsignedEnvelope& envelope);
// The node to broadcast to; "the quote expired" when the wallet was locked or changed since the
// quote was taken, "the node changed..." when another node or chain is in use than it was
// quoted on.
Result<std::string> node_for_signed(const EngineState& state, const SendTicket& ticket);

// Rewrites history.json with every payment and empties the journal, when the journal holds
// records (or one could not be appended), and writes again what failed saves kept; the refresher
// does it now and then, off any request's road.
void fold_history_journal(SharedState& shared);

}  // namespace orv::engine
