/*
 * Serves a website's payment card. It turns an unsigned envelope into the figures and addresses
 * the page shows, stores what the node's trial of the transaction says, and keeps the card's nonce
 * and turn words current. A card is rebuilt from the engine state alone through renew_card.
 * read_card_counts first asks the node for the wallet's pending count with no lock held, then
 * folds the answer back in under the write lock. A yes takes a nonce hold through hold_card_nonce.
 */
#include "engine/bridge/send_review.hpp"

#include <algorithm>

#include "core/chain/amount.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/data/data_files.hpp"
#include "engine/send/gas_floor.hpp"
#include "engine/send/payments.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

// The digits of a payment's review: the amount whole, the fee and the total to nine.
constexpr unsigned kFeeDigits = 9;

// Every alternative of Transaction has a `to`, so one lambda serves them all. The reference points
// into `tx`, which must outlive it. It is empty for a contract creation.
const std::optional<Address>& recipient_of(const Transaction& tx) {
    return std::visit([](const auto& t) -> const std::optional<Address>& { return t.to; }, tx);
}

std::uint64_t nonce_of_card(const SendCard& card) {
    return std::visit([](const auto& t) { return t.nonce; }, card.envelope.transaction);
}

}  // namespace

// first_send needs both a recipient and no earlier payment, so a contract creation never reads as
// a first send.
SendFigures send_figures(const UnsignedEnvelope& envelope, bool paid_before) {
    const Spend spend = spend_of(envelope.transaction);
    // The fee and the total are bounds: rounded up, so that neither reads below what may be paid.
    return SendFigures{format_amount_exact(spend.value), format_amount_up(spend.fee, kFeeDigits),
                       format_amount_up(saturating_add(spend.value, spend.fee), kFeeDigits),
                       recipient_of(envelope.transaction).has_value() && !paid_before};
}

// There are three answers: none when get_code gives nothing, false for empty code, and true for
// any code at all.
std::optional<bool> holds_code(rpc::RpcClient& client, const Address& to) {
    auto code = rpc::get_code(client, to);
    if (!code) return std::nullopt;
    return !code->empty();
}

void add_send_review(SharedState& shared, rpc::RpcClient& client, const UnsignedEnvelope& envelope,
                     const SendRequest& request, AskSendTransaction& ask) {
    // `paid` stays false when there is no recipient or the read lock cannot be had; either way the
    // recipient reads as a first send.
    bool paid = false;
    if (request.to) {
        if (auto state = shared.lock_to_read()) paid = paid_before((*state)->history, envelope.from, *request.to);
    }
    ask.figures = send_figures(envelope, paid);
    // The node is asked for the code only after the lock scope has closed, so no node call holds
    // the state lock.
    ask.addresses = send_addresses(request, request.to ? holds_code(client, *request.to) : std::nullopt);
}

void check_card(AskSendTransaction& ask, const Simulation& trial, std::uint64_t block_gas_limit) {
    // When the trial gives no lines, its one text (why it would fail) stands as the only expected
    // line.
    ask.expected = trial.lines.empty() ? std::vector<std::string>{trial.text} : trial.lines;
    ask.expected_fails = !trial.ok;
    // Both warnings are reset first, so running this again on a rebuilt card drops a warning that
    // no longer holds.
    ask.coins_lost.reset();
    if (trial.left_without_code)
        ask.coins_lost = fill(card_text::coins_left, {format_amount_exact(*trial.left_without_code)});
    ask.gas_short.reset();
    if (ask.card) ask.gas_short = gas_refused(ask.card->envelope.transaction, block_gas_limit);
}

bool card_takes_a_yes(const AskSendTransaction& ask) { return !ask.gas_short && !ask.coins_lost; }

Coverage card_coverage(const EngineState& state, const SendCard& card) {
    return coverage(state, card.envelope.from, card.node.chain_id, card.node.genesis, spend_of(card.envelope.transaction));
}

void add_card_money(json::Value& ask, const AskSendTransaction& send, const EngineState* state) {
    // A card made without its envelope, or read with no state, reads as a balance not known yet.
    if (!send.card) {
        // Such a card gets only "enough"; the three wei keys are left out.
        ask["enough"] = Coverage{}.enough;
        return;
    }
    add_cover_keys(ask, state != nullptr ? card_coverage(*state, *send.card) : Coverage{});
    const Spend spend = spend_of(send.card->envelope.transaction);
    ask["fee_max_wei"] = to_decimal(spend.fee);
    ask["total_max_wei"] = to_decimal(saturating_add(spend.value, spend.fee));
    ask["value_wei"] = to_decimal(spend.value);
}

std::uint64_t card_nonce(const EngineState& state, const SendCard& card) {
    return quote_nonce(state, card.envelope.from, card.node.chain_id, card.node.genesis, card.node_count, &card.turns);
}

// The envelope is rebuilt from a copy of the transaction, so its sentences match the new nonce.
// `differs` is recomputed only for an Eip1559Tx; any other kind keeps its old line.
void renonce_card(AskSendTransaction& ask, std::uint64_t nonce) {
    if (!ask.card) return;
    SendCard& card = *ask.card;
    Transaction tx = card.envelope.transaction;
    std::visit([&](auto& t) { t.nonce = nonce; }, tx);
    card.envelope = build_unsigned_envelope(card.envelope.network, card.envelope.from, std::move(tx));
    ask.sentences = card.envelope.sentences;
    if (const auto* eip1559 = std::get_if<Eip1559Tx>(&card.envelope.transaction))
        ask.differs = differs_from_request(card.request, *eip1559);
}

bool renew_card(const EngineState& state, AskSendTransaction& ask) {
    if (!ask.card) return false;
    const SendCard& card = *ask.card;
    const std::uint64_t nonce = card_nonce(state, card);
    const std::uint64_t shown = std::visit([](const auto& t) { return t.nonce; }, card.envelope.transaction);
    TurnWords words =
        turn_words(state, card.envelope.from, card.node.chain_id, card.node.genesis, card.request.to, nonce, &card.turns);
    std::vector<std::string> lines = words.lines();
    // Nothing changed, either in the nonce or in the words about refused payments, so the card is
    // left as it was and the caller is told so.
    if (nonce == shown && lines == ask.turn) return false;
    if (nonce != shown) renonce_card(ask, nonce);
    ask.turn = std::move(lines);
    ask.card->words = std::move(words);
    return true;
}

bool renew_shown_card(const EngineState& state, AskSendTransaction& ask) {
    if (!ask.card) return false;
    // The nonce is taken before renewal so the two can be compared. With shown 6 and now 7 the
    // card reads "used nonce 6; ... now says nonce 7". A nonce that moves down rebuilds the card
    // with no note.
    const std::uint64_t shown = nonce_of_card(*ask.card);
    if (!renew_card(state, ask)) return false;
    const std::uint64_t now = nonce_of_card(*ask.card);
    if (now > shown) ask.again = fill(card_text::asked_again, {std::to_string(shown), std::to_string(now)});
    return true;
}

void renew_send_cards(const EngineState& state) {
    revise_requests(*state.request_queue, [&](Ask& ask) {
        auto* send = std::get_if<AskSendTransaction>(&ask);
        return send != nullptr && renew_shown_card(state, *send);
    });
}

void read_card_counts(SharedState& shared) {
    std::optional<SendCard> first;
    TurnAsk ask;
    {
        auto state = shared.lock_to_read();
        if (!state) return;
        const NodeBasis node = node_basis(**state);
        // Only the first pending send card prepared on the current node is used; its sender and
        // node stand for the whole batch.
        for (const PendingRequest& r : pending_requests(*(*state)->request_queue)) {
            const auto* send = std::get_if<AskSendTransaction>(&r.ask);
            if (send == nullptr || !send->card || send->card->node != node) continue;
            first = send->card;
            break;
        }
        if (!first) return;
        ask = turn_ask(**state, first->envelope.from, node.chain_id, node.genesis);
    }
    // The node is read after the read lock is released, at the first card's node url.
    auto client = rpc::new_rpc_client(first->node.url);
    auto read = read_pending_turns(client, ask);
    if (!read) return;  // the next refresh asks again
    std::vector<StagedFile> returned;
    {
        // The write lock is needed here because fold_turns and the card edits both change the
        // state.
        auto state = shared.lock();
        if (!state) return;
        returned = fold_turns(**state, read->turns);
        revise_requests(*(*state)->request_queue, [&](Ask& a) {
            auto* send = std::get_if<AskSendTransaction>(&a);
            // A card from another node or sender is skipped. So is one whose stored count is above
            // the count just read, so a stale read never moves a count back; an equal count still
            // takes the new turns.
            if (send == nullptr || !send->card || send->card->node != first->node ||
                send->card->envelope.from != first->envelope.from || read->pending < send->card->node_count)
                return false;
            send->card->node_count = read->pending;
            send->card->turns = read->turns;
            return renew_shown_card(**state, *send);
        });
    }
    // A failed write is kept and written again, and shown on the page.
    if (!returned.empty()) (void)write_staged(returned);
}

std::optional<std::string> came_back_unnamed(const EngineState& state, const SendCard& card) {
    // The turn words are rebuilt at the card's own nonce. Their hashes are matched against those
    // the card named, and the words of the first hash the card lacks are returned.
    const std::uint64_t nonce = std::visit([](const auto& t) { return t.nonce; }, card.envelope.transaction);
    const TurnWords now =
        turn_words(state, card.envelope.from, card.node.chain_id, card.node.genesis, card.request.to, nonce, &card.turns);
    const std::vector<std::string>& named = card.words.came_back_hashes;
    for (std::size_t i = 0; i < now.came_back_hashes.size(); ++i)
        if (std::find(named.begin(), named.end(), now.came_back_hashes[i]) == named.end()) return now.came_back[i];
    return std::nullopt;
}

std::uint64_t hold_card_nonce(EngineState& state, const SendCard& card) {
    const Spend spend = spend_of(card.envelope.transaction);
    // The spend's nonce, value and fee all go to the hold, so its id ties the nonce to this
    // payment's amounts.
    return hold_nonce(state, card.envelope.from, card.node, spend.nonce, spend.value, spend.fee);
}

}  // namespace orv::engine
