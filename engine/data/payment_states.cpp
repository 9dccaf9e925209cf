#include "engine/data/payment_states.hpp"

#include <array>
#include <utility>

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

constexpr auto kStays = std::nullopt;

// In the enumeration's order; the order the follow asks in is the classifier's, in payment_follow.
const std::array<PaymentMove, 13> kMoves = {{
    // event            name                                  to          resting to     forget          again  final
    {mined,             "in a block",                         included,   included,      Forget::all,    false, true},
    {mined_failed,      "failed in a block",                  reverted,   reverted,      Forget::all,    false, true},
    {read_behind,       "read behind it",                     kStays,     kStays,        Forget::nothing, false, false},
    {block_replaced,    "its block replaced",                 open,       kStays,        Forget::nothing, false, false},
    {in_pool,           "shown waiting",                      open,       open,          Forget::all,    false, false},
    {unseen_at_rest,    "not shown, at rest",                 kStays,     kStays,        Forget::nothing, false, false},
    {nameless_unseen,   "not shown, no sender named",         dropped,    dropped,       Forget::all,    false, true},
    {turn_passed,       "its turn passed",                    kStays,     kStays,        Forget::unseen, false, false},
    {turn_passed_again, "its turn passed a block later",      passed,     kStays,        Forget::unseen, false, false},
    {turn_passed_final, "its turn passed for good",           dropped,    kStays,        Forget::unseen, false, true},
    {turn_free_again,   "its turn free again",                open,       kStays,        Forget::turn,   true,  false},
    {unseen,            "not shown, its turn free",           open,       kStays,        Forget::turn,   true,  false},
    {not_taken,         "not taken, its turn lent",           open,       kStays,        Forget::turn,   false, false},
}};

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

}  // namespace orv::engine
