// What the page shows of a website's transaction beside its sentences, as a payment's own review
// shows it: the amount, the highest fee and total, and the recipient or contract in full, named for
// what the node holds at that address, with a note when this wallet has never paid it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/envelope.hpp"
#include "core/chain/u256.hpp"
#include "engine/bridge/request_params.hpp"
#include "engine/chain/chain_state.hpp"
#include "engine/history.hpp"
#include "engine/send/call_preview.hpp"
#include "engine/send/open_sum.hpp"
#include "engine/send/payments.hpp"
#include "engine/send/turns.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

struct AskSendTransaction;
struct EngineState;

class SharedState;

// What a payment card says of itself once built anew.
namespace card_text {
inline constexpr std::string_view asked_again =
    "Another payment from this account used nonce {}; the card now says nonce {}: review it again.";
inline constexpr std::string_view coins_left =
    "This would leave {} ORV in a new account with no code, where nobody could ever move them.";
}  // namespace card_text

struct SendFigures {
    std::string value_orv;      // the coins sent
    std::string fee_max_orv;    // gas limit times the highest fee per gas
    std::string total_max_orv;  // both together
    bool first_send = false;    // a recipient this wallet has never paid

    bool operator==(const SendFigures&) const = default;
};

// What a website's payment card was built from, so that its nonce can be given anew without the
// node: the envelope it shows, the site's request, the node it was prepared on with that node's
// count of the wallet's payments then and what it said of the wallet's refused payments in the
// same batch (a turn it shows taken is not given again), what the card says of those payments,
// and the nonce hold its yes took (none while it waits).
struct SendCard {
    UnsignedEnvelope envelope;
    SendRequest request;
    NodeBasis node;
    std::uint64_t node_count = 0;
    TurnRead turns{};
    TurnWords words{};
    std::optional<std::uint64_t> hold{};
};

// The figures of the envelope's transaction, in the payment review's digits; `paid_before` tells
// whether the wallet's history holds a payment of its own to its recipient.
SendFigures send_figures(const UnsignedEnvelope& envelope, bool paid_before);
// Whether the node holds code at `to`; none when it cannot tell.
std::optional<bool> holds_code(rpc::RpcClient& client, const Address& to);

// Fills the ask's figures and addresses: the history read in a short hold of the state lock, the
// code at the recipient asked of the node through `client` without it.
void add_send_review(SharedState& shared, rpc::RpcClient& client, const UnsignedEnvelope& envelope,
                     const SendRequest& request, AskSendTransaction& ask);

// What the card says the node would do with its transaction: the node's try of it with its own
// gas limit (`trial`: its lines, or the one line of why it would fail, and whether it would), the
// coins a creation would leave where nobody could ever move them, and a gas limit the node must
// refuse beside the latest block's (`block_gas_limit`).
void check_card(AskSendTransaction& ask, const Simulation& trial, std::uint64_t block_gas_limit);
// Whether a yes to the card is taken at all: never while it would leave coins nobody could move,
// nor while the node must refuse its gas limit.
bool card_takes_a_yes(const AskSendTransaction& ask);

// What the balance says of the card beside the account's payments on their way (`coverage`, as a
// payment's own review asks it).
Coverage card_coverage(const EngineState& state, const SendCard& card);
// The card's keys of the balance (`add_cover_keys`), each as a balance not known reads when there
// is no state or no envelope; and its amount, highest fee and total to the wei (`value_wei`,
// `fee_max_wei`, `total_max_wei`), which add up to the digit.
void add_card_money(json::Value& ask, const AskSendTransaction& send, const EngineState* state);

// The nonce the wallet gives the card now, as it gives one to any payment (`quote_nonce`): a
// refused payment's turn while the chain has not shown who took it, else the lowest at or above
// the node's count that no open payment and no hold takes. No node call.
std::uint64_t card_nonce(const EngineState& state, const SendCard& card);
// The card built anew with this nonce: its envelope, its sentences and the line of what differs
// from what the site named.
void renonce_card(AskSendTransaction& ask, std::uint64_t nonce);
// The card in the nonce the wallet gives it now, saying what that means of the refused payments
// (`turn_words`: one that reached the network after all, the one whose turn it takes); true when
// it changed. No node call.
bool renew_card(const EngineState& state, AskSendTransaction& ask);
// Every waiting payment card whose nonce another payment took (or left free), or whose words of
// the refused payments changed, since it was built is built anew; a card changed so reads
// differently to the page.
void renew_send_cards(const EngineState& state);
// `renew_card` for a card the user has seen: when its nonce moved up, it says so (`again`).
bool renew_shown_card(const EngineState& state, AskSendTransaction& ask);
// The node's count of the wallet's payments, and what it says of the refused ones, read for the
// waiting payment cards without the state lock; each card the count moved past is built anew.
// Called at each refresh.
void read_card_counts(SharedState& shared);
// A refused payment that reached the network after all and that the card does not name: its
// words. A yes to such a card approved a second payment without knowing it.
std::optional<std::string> came_back_unnamed(const EngineState& state, const SendCard& card);

// The card's nonce held for its payment from the yes until it is recorded or goes nowhere, so that
// no other payment is given it meanwhile (`hold_nonce`); the hold's id.
std::uint64_t hold_card_nonce(EngineState& state, const SendCard& card);

}  // namespace orv::engine
