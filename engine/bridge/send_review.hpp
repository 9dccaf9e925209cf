// What the page shows of a website's transaction beside its sentences, as a payment's own review
// shows it: the amount, the highest fee and total, and the recipient or contract in full, named for
// what the node holds at that address, with a note when this wallet has never paid it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/envelope.hpp"
#include "engine/bridge/request_params.hpp"
#include "engine/history.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

struct AskSendTransaction;

class SharedState;

struct SendFigures {
    std::string value_orv;      // the coins sent
    std::string fee_max_orv;    // gas limit times the highest fee per gas
    std::string total_max_orv;  // both together
    bool first_send = false;    // a recipient this wallet has never paid

    bool operator==(const SendFigures&) const = default;
};

// The figures of the envelope's transaction, in the payment review's digits; `paid_before` tells
// whether the wallet's history holds a payment of its own to its recipient.
SendFigures send_figures(const UnsignedEnvelope& envelope, bool paid_before);
// Whether the history holds a payment from `from` to `to`: the data folder may keep another
// wallet's payments, and a record that does not name its sender counts for none.
bool paid_before(const History& history, const Address& from, const Address& to);
// Whether the node holds code at `to`; none when it cannot tell.
std::optional<bool> holds_code(rpc::RpcClient& client, const Address& to);

// Fills the ask's figures and addresses: the history read in a short hold of the state lock, the
// code at the recipient asked of the node through `client` without it.
void add_send_review(SharedState& shared, rpc::RpcClient& client, const UnsignedEnvelope& envelope,
                     const SendRequest& request, AskSendTransaction& ask);

}  // namespace orv::engine
