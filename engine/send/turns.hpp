// The turn (nonce) of a payment the node refused, and the one answer to whether such a payment may
// still be mined. A payment taken back (the node refused it) may still reach a node and be mined:
// until the chain shows who took its turn, the sender's next payment takes that same turn, so that
// at most one of the two is ever mined. A payment whose first broadcast the node answered "nonce
// too low" may be mined all the same (the node may have had its bytes already): until the chain
// shows which payment used its nonce, every review of the account names it. The quote, the card,
// the send and the records' words all ask the same function (`turn_taker`).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/chain/address.hpp"
#include "core/error.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/chain/payment_follow.hpp"
#include "engine/data/data_files.hpp"
#include "rpc/answers.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

struct EngineState;
class SharedState;

// The turn texts, in one place.
namespace turn_text {
// A review's words: a refused payment that the node shows after all, and one whose turn this
// payment takes.
inline constexpr std::string_view came_back =
    "Your payment of {} ORV to {}, refused at {}, reached the network after all: {}. This is a second payment.";
inline constexpr std::string_view on_its_way = "it is on its way";
// A refused payment's turn used, and the node not showing yet by which payment: it may be that one.
inline constexpr std::string_view taker_unknown =
    "Your payment of {} ORV to {}, refused at {}, may have reached the network after all: its turn has been used and "
    "the node does not show yet by which payment. Paying again may pay twice.";
inline constexpr std::string_view in_a_block = "it is in a block";
inline constexpr std::string_view takes_turn =
    "This payment takes the turn of your refused payment of {} ORV to {}; at most one of the two will be sent.";
// A payment whose first broadcast the node answered "nonce too low", while the chain has not shown
// which payment used its nonce: named by every review of the account, whatever its recipient.
inline constexpr std::string_view too_low =
    "Your payment of {} ORV to {}, at {}, was answered \"nonce too low\": it may still be mined if the node already "
    "had it. Paying again may pay twice.";
// After the node's own words, when the node refuses a payment.
inline constexpr std::string_view watched =
    "The wallet keeps watching for this payment in case it reaches the network after all; paying again takes its "
    "turn, so that it cannot be paid twice.";
// After the node's own words, when the node refuses a payment whose gas limit the wallet's own check
// shows no node ever takes (below its floor, above what a block holds): nothing waits for it.
inline constexpr std::string_view never_valid =
    "Its gas limit is one no node takes, so it can never be mined: it was not sent, and its turn is free for the "
    "next payment.";
// After the node's own words, when a payment in a refused payment's turn finds that turn held.
inline constexpr std::string_view turn_held =
    "This payment took the turn of your refused payment of {} ORV to {}, and the node already holds a payment in that "
    "turn, most likely that one: this one is not on its way. The wallet keeps watching for both.";
// A website's payment approved before its refused payment was seen on the network.
inline constexpr std::string_view not_approved_so =
    "{} It was not sent, since the review you approved did not say so; the site may ask again.";
}  // namespace turn_text

// A payment whose turn a read asks after: one taken back, or one whose first broadcast the node
// answered "nonce too low" (`too_low`) while the chain has not shown which payment used its nonce.
struct TurnPayment {
    std::string hash;
    Bytes32 id{};
    std::uint64_t nonce = 0;
    std::uint64_t broadcast_head = 0;
    // The head at which the follow first saw the sender's count past its nonce, when it did.
    std::optional<std::uint64_t> passed_at;
    // Another payment of the wallet's own holds or used its nonce: no block is read for it.
    bool taker_known = false;
    // Answered "nonce too low": the sender's count at `broadcast_head` is read for it too.
    bool too_low = false;
    // Its record's revision when the read was planned: a record changed since is not folded.
    std::uint64_t revision = 0;
};
struct TurnAsk {
    Address from;
    std::vector<TurnPayment> payments;
    bool empty() const { return payments.empty(); }
};
// The sender's taken-back payments and those answered "nonce too low" on the chain in use.
TurnAsk turn_ask(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis);
// The payment of this hash alone, when it is one a read asks after.
TurnAsk turn_ask_of(const EngineState& state, const std::string& hash);

// The most blocks one read fetches to find who took the refused payments' turns.
inline constexpr std::uint64_t turn_blocks_per_read = 64;

// Where a read's calls sit in its batch: the head, the sender's count at "latest", then for each
// payment its transaction, its receipt and, for one answered "nonce too low", the sender's count at
// the head its broadcast saw.
struct TurnSlots {
    std::size_t head = 0;
    std::size_t mined = 0;
    std::vector<std::size_t> first;
    std::vector<std::optional<std::size_t>> at_broadcast;
};
// Appends the calls; none when there is nothing to ask after.
TurnSlots add_turn_calls(const TurnAsk& ask, std::vector<rpc::Call>& calls);

// The sender's transaction of a payment's nonce, found in a block read by number.
struct TurnTakerFound {
    std::string hash;
    std::uint64_t block = 0;
    std::string block_hash = {};
};

// What one batch said. A payment read at a head below the one its broadcast saw could not have
// been seen there: it has no answer, and neither has one whose calls failed.
struct TurnRead {
    std::optional<std::uint64_t> head;
    std::optional<std::uint64_t> mined;               // the sender's count at "latest"
    std::map<std::string, PaymentRead> answered;       // by hash
    // By the payment's hash: the sender's transaction of its nonce, found in a block read by number
    // (its own hash when it is that payment).
    std::map<std::string, TurnTakerFound> takers;
    // Payments answered "nonce too low" whose sender's count at the head their broadcast saw was
    // past their nonce: another payment used it before their bytes left.
    std::set<std::string> used_before;
    // Each payment asked after, with its record's revision when the read was planned.
    std::map<std::string, std::uint64_t> planned;
};
TurnRead turns_from(const TurnAsk& ask, const TurnSlots& slots, std::span<const rpc::ValueAnswer> answers);

// For each payment asked after whose turn the read shows used while it shows neither the payment
// nor a payment of the wallet's own in it: the blocks from the one its broadcast saw up to the one
// where the count was first seen past its nonce (the latest at most `turn_blocks_per_read`), read
// by number in one batch on `client`, for the sender's transaction of that nonce. An index of
// transactions lagging its blocks finds nothing by hash that a block read by number does not hide.
void find_turn_takers(rpc::RpcClient& client, const TurnAsk& ask, TurnRead& read);
// The batch of `add_turn_calls` and then `find_turn_takers`, on `client`.
TurnRead read_turns(rpc::RpcClient& client, const TurnAsk& ask);

// Who took the turn of a payment that may still be mined (one taken back, or one answered "nonce
// too low"), as far as its record, the wallet's other records and a read (none: the records alone)
// show: nobody yet (`none`: for one taken back, the next payment takes it); the payment itself (the
// node shows it, or it is in a block); another payment, of the wallet's own or found in a block, or
// one that used its nonce before its bytes left, or any once the follow found its turn passed for
// good; or a count past its nonce that shows neither (`unknown`). The quote, the card, the sending
// and the records' words all ask this, and only the follow gives a turn up for good.
enum class TurnTaker { none, itself, another, unknown };
TurnTaker turn_taker(const EngineState& state, const Sent& payment, const TurnRead* read);

// The sender's pending count and the read, in one batch on `client`.
struct PendingTurns {
    std::uint64_t pending = 0;
    TurnRead turns;
};
// A count that cannot be read fails it, with the node's own error object in `node_error` when the
// node answered one.
Result<PendingTurns> read_pending_turns(rpc::RpcClient& client, const TurnAsk& ask, json::Value* node_error = nullptr);

// Each taken-back payment the read shows in the node's pool or in a block comes back into the
// history with its bytes, as the follow would bring it back; each payment answered "nonce too low"
// whose turn the read shows taken is settled: in a block when it was this one, not sent (dropped)
// when another payment used its nonce. Only records still as they were when the read was planned
// are folded; their records are staged for the journal.
std::vector<StagedFile> fold_turns(EngineState& state, const TurnRead& read);

// At each refresh: the payments answered "nonce too low" that no read has settled yet are read
// (their counts, their transactions, the blocks of their turns) and folded, so that what the
// wallet says of them is settled within a refresh or two of the chain showing it.
void settle_turns(SharedState& shared);

// Payments read back taken back at start, kept as such: each named by the time of its refusal,
// should it reach the network after all.
void take_back_read(EngineState& state, std::vector<Sent> taken_back);

// The refused payments a review named as on the network after all, once the payment of `hash`
// reviewed so was sent: the user paid again knowing it, and reviews name them no more. Their
// records go to the journal.
void note_paid_again(SharedState& shared, const std::vector<std::string>& named, const std::string& hash);

// What a review of the sender's next payment, of nonce `nonce` to `to`, says of the refused
// payments: each one to the same recipient that reached the network after all (while it is
// followed, or found in a block by `read`), for the new one would pay it a second time; each one
// whose turn a payment the node does not name yet used; each one answered "nonce too low" that may
// still be mined, whatever its recipient; and the one whose turn it takes.
struct TurnWords {
    std::vector<std::string> came_back;
    std::vector<std::string> came_back_hashes;  // the same payments' hashes
    // Refused payments whose turn was used by a payment the node does not name yet.
    std::vector<std::string> taker_unknown;
    // Payments answered "nonce too low" that may still be mined.
    std::vector<std::string> too_low;
    std::optional<std::string> takes_turn;
    std::vector<std::string> lines() const;
    // The words in one text; none when there are none.
    std::optional<std::string> text() const;
};
TurnWords turn_words(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                     const std::optional<Address>& to, std::uint64_t nonce, const TurnRead* read = nullptr);

}  // namespace orv::engine
