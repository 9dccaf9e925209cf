// Where one of the engine's own payments stands and how it moves on: the states, each with one
// meaning, and the moves between them, each named for what the node showed. The follow judges by
// the moves, the tracking and the history rows speak by the states, and history.json holds them
// in words an older reader knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orv::engine {

enum class PaymentState : std::uint8_t {
    sending,     // recorded on disk, its bytes on their way to the node
    open,        // waiting: the node took it, or may have, and it is in no block
    included,    // in a block, and it succeeded
    reverted,    // in a block, and it failed (its fee was paid)
    passed,      // its turn passed without it in a block, and that is not final yet
    dropped,     // its turn passed without it, and that is final: it was not sent
    taken_back,  // the node refused it for itself and did not show it over a window of lookups
};

// What the tracking answers for a payment of the engine's own when the node shows neither its
// receipt nor its transaction: only a drop the chain made final reads as dropped.
enum class ShownAs : std::uint8_t { submitted, in_block, dropped };

struct PaymentStateRow {
    PaymentState state;
    // Its word in api/state's history rows.
    std::string_view name;
    // How history.json and its journal hold it: a state word every reader of earlier files knows
    // (an unknown word would make the whole file unreadable to them), and a mark beside it that
    // they pass over. Written without a state, a record reads as open.
    std::string_view file_word;
    std::string_view file_mark;
    bool in_block;
    // Whether it keeps its nonce from the next payment (one waiting may lend it; see the moves).
    bool holds_nonce;
    // Whether the follow reads it whatever its bytes (one in a block is read while it keeps them).
    bool followed;
    ShownAs shown_as;
    // How its history row begins where the review said "You send ...": in a block it was sent,
    // waiting it is on its way, dropped for good it was not sent.
    std::string_view row_verb;
};

const PaymentStateRow& payment_state_row(PaymentState state);
// The state a history.json record's word and marks name; none for a word that names no state.
std::optional<PaymentState> payment_state_from_file(std::string_view word, bool passed_mark, bool taken_back_mark);
inline std::string_view payment_state_name(PaymentState state) { return payment_state_row(state).name; }
inline bool payment_open(PaymentState state) { return state == PaymentState::sending || state == PaymentState::open; }
inline bool payment_in_block(PaymentState state) { return payment_state_row(state).in_block; }

// What moves a payment on: its broadcast's outcome, the same bytes sent anew, and what one read of
// a followed payment found, in the order the follow asks: its receipt first, then the block it
// was in, then its transaction, then its sender's count against its nonce.
enum class PaymentEvent : std::uint8_t {
    mined,              // its receipt: in a block, succeeded
    mined_failed,       // its receipt: in a block, failed
    read_behind,        // the read is behind its block or its broadcast, or still has its block without its receipt
    block_replaced,     // in a block before: another block stands at its height (judged again as waiting)
    in_pool,            // the node shows it waiting
    unseen_at_rest,     // neither, and it is at rest (dropped for good, or taken back past its turn): so it stays
    nameless_unseen,    // neither, and the record names no sender: gone, as such records always were
    turn_passed,        // neither, the sender's count past its nonce: first seen so
    turn_passed_again,  // the same at a later block
    turn_passed_final,  // the same, at a read late enough after a read as late, and its first such block final
    turn_free_again,    // neither, and the sender's count back at or below its nonce
    unseen,             // neither, its turn free: sent again from its own bytes
    not_taken,          // neither, its turn free, and the node does not take it: its nonce goes to the next payment
    broadcast_went,     // its bytes went to the node, or may have: followed from now on
    refused,            // the node refused it for itself, and the lookups after did not contradict it
    sent_anew,          // the same bytes, taken back before, sent again on purpose
    turn_taken,         // answered "nonce too low": another payment of its sender used its nonce, in a block read by number
};

// What an event does beside the state: what the follow forgets of what it saw before, whether it
// sends the payment again, and whether the payment may now be final (its block, or the block its
// turn first passed at, judged by the rule; for one taken back, its turn passed for good: it is at
// rest). Where the event leaves the payment is the table of moves below.
enum class Forget : std::uint8_t {
    nothing,
    all,     // the node showed it: every doubt goes
    turn,    // its turn is free again: the block its turn passed at goes
    unseen,  // its turn passed: the counts of reads that did not show it go (a nonce it lent stays lent)
};
struct PaymentMove {
    PaymentEvent event;
    std::string_view name;
    Forget forget;
    bool send_again;
    bool may_be_final;
};

const PaymentMove& payment_move(PaymentEvent event);

// The table of moves: the state an event leaves a payment of `from` in; none when the table has no
// such move. A payment taken back, or dropped for good, moves only when the node shows it (it comes
// back); otherwise it stays as it is, and is never sent again.
std::optional<PaymentState> next_payment_state(PaymentState from, PaymentEvent event);

struct Sent;
// The one road by which a payment's state changes: the table's move for its state and `event`.
// A move the table lacks leaves the state as it was, says so in one line on stderr (naming the
// payment by `hash`), and answers false. Reading a record from a file sets its state and is no move.
bool move_payment(PaymentState& state, PaymentEvent event, std::string_view hash);
bool move_payment(Sent& record, PaymentEvent event);

}  // namespace orv::engine
