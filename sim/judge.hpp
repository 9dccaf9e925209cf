// The money rules, judged on what a run saw: the chain at the end, the broadcasts that reached the
// node of ours and what the engine showed and answered. Each rule is a property of the run, never
// a replay of the engine's own reckoning:
//  (a) the engine broadcasts no payment that no Send or yes approved, nor, after saying a payment
//      was not sent, those bytes again (unless the node had them and the engine said so since);
//  (b) each intent is mined at most once, unless the review or card approved for the later payment
//      named the earlier one as maybe paid;
//  (c) no payment on its way is lost: each one the engine broadcast that the node took has a
//      History row at the end (the engine's own, or the history scan's once it is in a block);
//  (d) `covered` is false only when the balance, less the engine's payments at nonces at or above
//      the count at the balance's block (each nonce once, at its heaviest, the review's own nonce
//      the review alone), does not cover the total; and a payment reviewed as covered is not
//      refused for funds, unless another program spent from the account meanwhile;
//  (e) the words match what became of the payment: "sent after all" only for bytes in a block
//      then, no payment in a block shown as not sent, none whose nonce another used shown on its
//      way, and words of a used turn never going back to "on its way".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/run_log.hpp"

namespace orv::sim {

struct Violation {
    char property = '?';  // 'a' to 'e'
    std::string what;
};

std::vector<Violation> judge(const RunLog& log);

// The payment signed bytes make, when they read as one.
std::optional<SignedPayment> read_payment(const std::string& raw_hex);

// Whether a review's words name the payment of `amount` ORV as one that may be paid already
// ("... may pay twice", "... a second payment").
bool names_as_maybe_paid(const std::vector<std::string>& turn, const std::string& amount);

}  // namespace orv::sim
