// The page's side of website requests: the list of those waiting, and the user's decision.
#include <algorithm>
#include <variant>

#include "engine/bridge/request_queue.hpp"
#include "engine/bridge/send_review.hpp"
#include "engine/chain/refused_standing.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "engine/wallet/state_view.hpp"

namespace orv::engine {

namespace {

// Whether the waiting request of this id needs the key: a signature or a transaction.
bool needs_the_key(RequestQueue& queue, std::uint64_t id) {
    const std::vector<PendingRequest> waiting = pending_requests(queue);
    const auto it = std::find_if(waiting.begin(), waiting.end(), [&](const PendingRequest& r) { return r.id == id; });
    return it != waiting.end() && (std::holds_alternative<AskSendTransaction>(it->ask) ||
                                   std::holds_alternative<AskSignMessage>(it->ask) ||
                                   std::holds_alternative<AskSignTypedData>(it->ask));
}

}  // namespace

RouteResult route_bridge_pending(EngineState& state) {
    renew_send_cards(state);
    return encode_pending_requests_json(pending_requests(*state.request_queue), &state);
}

namespace {

// Where a payment stands as its record says, and whether it is final: neither followed nor looked
// for any more.
OutcomeRecord outcome_record(const Sent& s, bool taken_back) {
    if (taken_back) return OutcomeRecord{s.state, 0, s.revision, payment_at_rest(s)};
    return OutcomeRecord{s.state, s.block, s.revision, !payment_followed(s) || payment_at_rest(s),
                         refused_words(s).value_or(std::string())};
}

// The website payments the wallet in use sent, with where each stands.
std::vector<RecalledPayment> site_payments(const EngineState& state, const Address& wallet) {
    std::vector<RecalledPayment> out;
    for (const Sent& s : state.history)
        if (!s.site.empty() && s.from == wallet) out.push_back({&s, outcome_record(s, false)});
    for (const auto& [hash, back] : state.taken_back)
        if (!back.site.empty() && back.from == wallet) out.push_back({&back, outcome_record(back, true)});
    return out;
}

}  // namespace

std::vector<RequestOutcome> payment_outcomes(const EngineState& state, std::optional<Instant> now) {
    // After a restart the website payments come back from the history, once the wallet is known.
    if (const std::optional<Address> wallet = wallet_address(state))
        recall_outcomes(*state.request_queue, [&] { return site_payments(state, *wallet); });
    const auto record_of = [&state](const std::string& hash) -> std::optional<OutcomeRecord> {
        if (const auto back = state.taken_back.find(hash); back != state.taken_back.end())
            return outcome_record(back->second, true);
        const std::size_t i = state.history.find(hash);
        if (i == History::npos) return std::nullopt;
        return outcome_record(state.history[i], false);
    };
    return request_outcomes(*state.request_queue, now, record_of);
}

RouteResult route_bridge_outcomes(EngineState& state) { return encode_outcomes_json(payment_outcomes(state)); }

// The page is told what became of its answer: taken; not taken because the wallet is locked (a yes
// to sign or send keeps its request, to be answered once unlocked); not taken because the site had
// left; or not taken because the request no longer waits or no longer reads as the page showed it.
// A yes to a payment is taken only while the balance, less the account's payments on their way,
// covers its highest total, its gas limit is one the node takes and it leaves no coins where nobody
// could move them, and it holds its nonce from
// then on, so that no payment approved after it is given the same.
RouteResult route_bridge_decide(EngineState& state, std::uint64_t id, bool yes,
                                const std::optional<std::string>& digest) {
    if (yes && !wallet_is_open(state) && needs_the_key(*state.request_queue, id))
        return json::Value{{"answered", false}, {"locked", true}};
    renew_send_cards(state);
    // A yes to a payment card the page showed before another payment used its nonce: the page says why.
    std::optional<std::string> again;
    const auto taking = [&](PendingRequest& r) {
        auto* send = std::get_if<AskSendTransaction>(&r.ask);
        if (digest && *digest != request_digest(r, &state)) {
            if (send != nullptr) again = send->again;
            return false;
        }
        if (send == nullptr) return true;
        if (send->card && !card_coverage(state, *send->card).covered) return false;
        if (!card_takes_a_yes(*send)) return false;
        if (send->card) send->card->hold = hold_card_nonce(state, *send->card);
        return true;
    };
    bool site_left = false;
    json::Value out{{"answered", decide_request(*state.request_queue, id, yes, &site_left, taking)}};
    if (site_left) out["site_left"] = true;
    if (again) out["again"] = *again;
    return out;
}

RouteResult route_bridge_refuse_origin(EngineState& state, const json::Value& body) {
    auto origin = required_text_field(body, "origin");
    if (!origin) return fail(std::move(origin.error()));
    if (flag_field(body, "yes")) return fail(CoreError::input(std::string(router_text::refused_by_origin_only)));
    return json::Value{{"answered", refuse_connects(*state.request_queue, *origin)}};
}

RouteResult route_bridge_refuse_all_connects(EngineState& state, const json::Value& body) {
    if (flag_field(body, "yes")) return fail(CoreError::input(std::string(router_text::all_connects_refused_only)));
    const std::size_t refused = refuse_all_connects(*state.request_queue);
    return json::Value{{"answered", refused > 0}, {"refused", refused}};
}

}  // namespace orv::engine
