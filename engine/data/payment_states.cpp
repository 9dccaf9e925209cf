#include "engine/data/payment_states.hpp"

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "engine/data/records.hpp"

namespace orv::engine {

namespace {

using enum PaymentState;

constexpr std::string_view kSent = "Sent ";
constexpr std::string_view kSending = "Sending ";
constexpr std::string_view kNotSent = "Not sent: ";

// In the enumeration's order.
constexpr std::array<PaymentStateRow, 7> kStates = {{
    // state       name          file word   mark          block  nonce  followed shown as            row verb
    {sending,      "sending",    "sending",  "",           false, true,  true,    ShownAs::submitted, kSending},
    {open,         "open",       "open",     "",           false, true,  true,    ShownAs::submitted, kSending},
    {included,     "included",   "included", "",           true,  true,  false,   ShownAs::in_block,  kSent},
    {reverted,     "reverted",   "reverted", "",           true,  true,  false,   ShownAs::in_block,  kSent},
    // An older reader takes both for a dropped payment: one not final while its bytes are kept,
    // one taken back as final.
    {passed,       "passed",     "dropped",  "passed",     false, false, true,    ShownAs::submitted, kSending},
    {dropped,      "dropped",    "dropped",  "",           false, false, false,   ShownAs::dropped,   kNotSent},
    {taken_back,   "taken_back", "dropped",  "taken_back", false, false, true,    ShownAs::dropped,   kNotSent},
}};

using enum PaymentEvent;

// In the enumeration's order; the order the follow asks in is the classifier's, in payment_follow.
const std::array<PaymentMove, 17> kMoves = {{
    // event            name                                  forget           again  final
    {mined,             "in a block",                         Forget::all,     false, true},
    {mined_failed,      "failed in a block",                  Forget::all,     false, true},
    {read_behind,       "read behind it",                     Forget::nothing, false, false},
    {block_replaced,    "its block replaced",                 Forget::nothing, false, false},
    {in_pool,           "shown waiting",                      Forget::all,     false, false},
    {unseen_at_rest,    "not shown, at rest",                 Forget::nothing, false, false},
    {nameless_unseen,   "not shown, no sender named",         Forget::all,     false, true},
    {turn_passed,       "its turn passed",                    Forget::unseen,  false, false},
    {turn_passed_again, "its turn passed a block later",      Forget::unseen,  false, false},
    {turn_passed_final, "its turn passed for good",           Forget::unseen,  false, true},
    {turn_free_again,   "its turn free again",                Forget::turn,    true,  false},
    {unseen,            "not shown, its turn free",           Forget::turn,    true,  false},
    {not_taken,         "not taken, its turn lent",           Forget::turn,    false, false},
    {broadcast_went,    "its broadcast went",                 Forget::nothing, false, false},
    {refused,           "refused by the node",                Forget::nothing, false, false},
    {sent_anew,         "sent anew",                          Forget::nothing, false, false},
    {turn_taken,        "its turn taken by another",          Forget::all,     false, true},
}};

struct StateMove {
    PaymentState from;
    PaymentEvent event;
    PaymentState to;
};

// Every move a payment makes, and no other. One in a block is judged by its block first: its
// block replaced, it is judged again as waiting. One at rest (dropped for good, or taken back)
// moves only when the node shows it; one taken back is never sent again by the follow.
constexpr StateMove kStateMoves[] = {
    // the broadcast
    {sending,    broadcast_went,    open},
    {sending,    refused,           taken_back},
    {taken_back, sent_anew,         sending},
    // waiting
    {open,       mined,             included},
    {open,       mined_failed,      reverted},
    {open,       read_behind,       open},
    {open,       in_pool,           open},
    {open,       nameless_unseen,   dropped},
    {open,       turn_passed,       open},
    {open,       turn_passed_again, passed},
    {open,       turn_passed_final, dropped},
    {open,       turn_free_again,   open},
    {open,       unseen,            open},
    {open,       not_taken,         open},
    {open,       turn_taken,        dropped},
    // in a block
    {included,   mined,             included},
    {included,   mined_failed,      reverted},
    {included,   read_behind,       included},
    {included,   block_replaced,    open},
    {reverted,   mined,             included},
    {reverted,   mined_failed,      reverted},
    {reverted,   read_behind,       reverted},
    {reverted,   block_replaced,    open},
    // its turn passed, not final yet
    {passed,     mined,             included},
    {passed,     mined_failed,      reverted},
    {passed,     read_behind,       passed},
    {passed,     in_pool,           open},
    {passed,     nameless_unseen,   dropped},
    {passed,     turn_passed_again, passed},
    {passed,     turn_passed_final, dropped},
    {passed,     turn_free_again,   open},
    {passed,     turn_taken,        dropped},
    // dropped for good
    {dropped,    mined,             included},
    {dropped,    mined_failed,      reverted},
    {dropped,    read_behind,       dropped},
    {dropped,    in_pool,           open},
    {dropped,    unseen_at_rest,    dropped},
    // taken back: it comes back only when the node shows it
    {taken_back, mined,             included},
    {taken_back, mined_failed,      reverted},
    {taken_back, read_behind,       taken_back},
    {taken_back, in_pool,           open},
    {taken_back, unseen_at_rest,    taken_back},
    {taken_back, nameless_unseen,   dropped},
    {taken_back, turn_passed,       taken_back},
    {taken_back, turn_passed_again, taken_back},
    {taken_back, turn_passed_final, taken_back},
    {taken_back, turn_free_again,   taken_back},
    {taken_back, unseen,            taken_back},
};

}  // namespace

const PaymentStateRow& payment_state_row(PaymentState state) { return kStates.at(static_cast<std::size_t>(state)); }

std::optional<PaymentState> payment_state_from_file(std::string_view word, bool passed_mark, bool taken_back_mark) {
    // A take-back outweighs any other mark; a mark beside a word it does not go with is passed
    // over, as an older reader passes over both.
    for (const auto& [mark, set] : {std::pair{"taken_back", taken_back_mark}, std::pair{"passed", passed_mark}}) {
        for (const PaymentStateRow& row : kStates)
            if (set && row.file_word == word && row.file_mark == mark) return row.state;
    }
    for (const PaymentStateRow& row : kStates)
        if (row.file_word == word && row.file_mark.empty()) return row.state;
    return std::nullopt;
}

const PaymentMove& payment_move(PaymentEvent event) { return kMoves.at(static_cast<std::size_t>(event)); }

std::optional<PaymentState> next_payment_state(PaymentState from, PaymentEvent event) {
    for (const StateMove& move : kStateMoves)
        if (move.from == from && move.event == event) return move.to;
    return std::nullopt;
}

bool move_payment(PaymentState& state, PaymentEvent event, std::string_view hash) {
    const std::optional<PaymentState> to = next_payment_state(state, event);
    if (!to) {
        std::fprintf(stderr, "engine: payment %.*s: no move from %s on \"%s\"; its record is left as it was\n",
                     static_cast<int>(hash.size()), hash.data(), std::string(payment_state_name(state)).c_str(),
                     std::string(payment_move(event).name).c_str());
        return false;
    }
    state = *to;
    return true;
}

bool move_payment(Sent& record, PaymentEvent event) { return move_payment(record.state, event, record.hash); }

}  // namespace orv::engine
