#include "engine/bridge/send_review.hpp"

#include <algorithm>

#include "core/chain/amount.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/data/data_files.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

// The digits of a payment's review: the amount whole, the fee and the total to nine.
constexpr unsigned kFeeDigits = 9;

const U256& value_of(const Transaction& tx) {
    return std::visit([](const auto& t) -> const U256& { return t.value; }, tx);
}

const std::optional<Address>& recipient_of(const Transaction& tx) {
    return std::visit([](const auto& t) -> const std::optional<Address>& { return t.to; }, tx);
}

}  // namespace

SendFigures send_figures(const UnsignedEnvelope& envelope, bool paid_before) {
    const U256& value = value_of(envelope.transaction);
    const std::optional<U256> fee = max_fee_of(envelope.transaction);
    std::optional<U256> total = fee ? checked_add(value, *fee) : std::nullopt;
    U256 most;
    most.bytes.fill(0xff);
    // The fee and the total are bounds: rounded up, so that neither reads below what may be paid.
    return SendFigures{format_amount_exact(value), format_amount_up(fee.value_or(most), kFeeDigits),
                       format_amount_up(total.value_or(most), kFeeDigits),
                       recipient_of(envelope.transaction).has_value() && !paid_before};
}

bool paid_before(const History& history, const Address& from, const Address& to) {
    return std::any_of(history.begin(), history.end(),
                       [&](const Sent& sent) { return sent.to == to && sent.from == from; });
}

std::optional<bool> holds_code(rpc::RpcClient& client, const Address& to) {
    auto code = rpc::get_code(client, to);
    if (!code) return std::nullopt;
    return !code->empty();
}

void add_send_review(SharedState& shared, rpc::RpcClient& client, const UnsignedEnvelope& envelope,
                     const SendRequest& request, AskSendTransaction& ask) {
    bool paid = false;
    if (request.to) {
        if (auto state = shared.lock_to_read()) paid = paid_before((*state)->history, envelope.from, *request.to);
    }
    ask.figures = send_figures(envelope, paid);
    ask.addresses = send_addresses(request, request.to ? holds_code(client, *request.to) : std::nullopt);
}

}  // namespace orv::engine
