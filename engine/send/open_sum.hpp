// What the account may still pay: its balance less its own payments on their way, asked alike by
// the page's quote, a website's card and the send of either, so that two payments that each fit
// the balance are not both offered when together they do not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/transaction.hpp"
#include "core/chain/u256.hpp"
#include "core/json.hpp"

namespace orv::engine {

struct EngineState;

// The words of what the balance does not cover, in one place.
namespace cover_text {
inline constexpr std::string_view not_covered =
    "The balance, less your payments on their way ({} ORV), does not cover the total.";
inline constexpr std::string_view short_of_total = "The balance does not cover the total.";
inline constexpr std::string_view most = "You can send at most {} ORV now.";
inline constexpr std::string_view nothing = "Nothing can be sent now: the balance does not cover the fee.";
// Said beside the review when the count that tells which payments the balance holds was not read.
inline constexpr std::string_view count_unread = "The account's count could not be read; the figure may be low.";
}  // namespace cover_text

// One payment as it weighs on the balance: its nonce, its amount and its highest fee.
struct Spend {
    std::uint64_t nonce = 0;
    U256 value;
    U256 fee;
};

// The transaction as it weighs on the balance; a highest fee past 256 bits at the largest number,
// which no balance covers.
Spend spend_of(const Transaction& tx);

// What the balance says of a payment under review. A balance not read yet covers anything, as a
// review has always counted it.
struct Coverage {
    bool enough = true;          // the balance at least the highest total
    bool covered = true;         // the balance less the open sum at least the highest total
    U256 open;                   // the open sum
    std::optional<U256> most;    // the balance less the open sum and the fee; none when nothing is left
    bool count_unread = false;   // no count was read with the balance: every payment on its way counted
};

// The open sum of `from` on this chain beside the payment under review, by nonce rather than by
// state: every payment of the wallet's at a nonce at or above the count read with the balance
// counts, whatever its state (being sent, open, its turn passed, or in a block after the
// balance's block), and so do those taken back and the website payments approved and not yet
// recorded, unless another payment is known to have taken the nonce (a payment of the wallet's in
// a block at it, or a turn given up for good). Each nonce counts once, at the largest amount and
// the highest fee among its payments (one in a block: that one alone). The nonce under review
// weighs the review alone: only one payment of a nonce can be mined. Without a count, every
// payment on its way counts whatever its nonce.
U256 open_sum(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
              const Spend& review);
Coverage coverage(const EngineState& state, const Address& from, std::uint64_t chain_id, std::string_view genesis,
                  const Spend& review);

// The amount text of the most that can be sent, cut to nine decimals; none when that is nothing.
std::optional<std::string> most_text(const Coverage& c);
// The lines when not covered: short of the total, less what is on its way when anything is, then
// the most that can be sent now; none when covered. The page shows them as they are.
std::vector<std::string> uncovered_lines(const Coverage& c);
// The same lines in one text, as Send refuses with them.
std::string uncovered_words(const Coverage& c);

// The keys a quote and a card carry of it: `enough` and `covered`, the open sum `open_orv`
// (rounded up at nine decimals), `most_orv` (most_text; null when nothing can be sent),
// `count_unread` (`cover_text::count_unread` when no count was read with the balance, else null)
// and, when not covered, `uncovered` (uncovered_lines).
void add_cover_keys(json::Value& answer, const Coverage& c);

// The highest fee the signed bytes allow: the gas limit times the highest fee per gas (legacy,
// access-list or EIP-1559 forms); none when they do not read as one.
std::optional<U256> signed_fee(std::string_view raw_hex);

}  // namespace orv::engine
