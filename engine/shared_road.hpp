// For tests: the engine's roads on a state a test holds whole. Each runs on a `SharedState` made
// for the call, exactly as the engine runs it, and hands the state back after it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/payment_follow.hpp"
#include "engine/http/routes.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/mono_clock.hpp"
#include "engine/send/sending.hpp"
#include "engine/state.hpp"
#include "engine/threads.hpp"

namespace orv::engine::shared_road {

// Runs `step` on a shared state that holds `state` for the call.
template <class Step>
decltype(auto) on_shared(EngineState& state, Step&& step) {
    // The caller's state is moved into the shared state for the call, so the caller's `state` is
    // left moved-from until `give_back` runs.
    SharedState shared(std::move(state));
    // This runs its destructor on every way out of the function, a normal return or an exception
    // from `step`, so the state is handed back either way.
    struct GiveBack {
        SharedState& shared;
        EngineState& state;
        ~GiveBack() {
            // The state is moved back only when the lock is obtained. Otherwise the caller's
            // `state` stays as the first move left it.
            if (auto s = shared.lock()) state = std::move(**s);
        }
    } give_back{shared, state};
    // The step's result is made before `give_back`'s destructor runs. Anything the step read or
    // changed in the shared state is therefore in place before it moves back to the caller.
    return std::forward<Step>(step)(shared);
}

inline void refresh_chain(EngineState& state, std::string_view local_url = local_node_url) {
    // Each wrapper names `orv::engine::` in full so that it reaches the engine's function with the
    // `SharedState` argument. An unqualified call would resolve to the same-named wrapper here.
    // `local_url` is passed through unchanged.
    on_shared(state, [&](SharedState& s) { orv::engine::refresh_chain(s, local_url); });
}
inline void scan_history(EngineState& state) {
    on_shared(state, [](SharedState& s) { orv::engine::scan_history(s); });
}
inline void follow_payments(EngineState& state) {
    on_shared(state, [](SharedState& s) { orv::engine::follow_payments(s); });
}
inline void fold_history_journal(EngineState& state) {
    on_shared(state, [](SharedState& s) { orv::engine::fold_history_journal(s); });
}
inline void idle_lock_tick(EngineState& state, Instant now) {
    on_shared(state, [&](SharedState& s) { orv::engine::idle_lock_tick(s, now); });
}
inline void refresher_tick(EngineState& state, Instant now) {
    on_shared(state, [&](SharedState& s) { orv::engine::refresher_tick(s, now); });
}
// `now` defaults to the monotonic clock at the moment of the call. A test can pass its own instant
// to place the send against a quote's timing.
inline RouteResult send_quoted(EngineState& state, std::string_view quote_id, const std::optional<std::string>& nonce,
                               Instant now = mono_now()) {
    return on_shared(state, [&](SharedState& s) { return orv::engine::send_quoted(s, quote_id, nonce, now); });
}
inline RouteResult import_envelope(EngineState& state, const json::Value& signed_envelope) {
    return on_shared(state, [&](SharedState& s) { return orv::engine::import_envelope(s, signed_envelope); });
}
inline RouteResult track_transaction(EngineState& state, std::string_view text) {
    return on_shared(state, [&](SharedState& s) { return orv::engine::track_transaction(s, text); });
}
inline Result<json::Value> build_quote(EngineState& state, const Address& to, const U256& value,
                                       std::span<const std::uint8_t> data = {}) {
    return on_shared(state, [&](SharedState& s) { return orv::engine::build_quote(s, to, value, data); });
}
inline RouteResult quote_payment(EngineState& state, std::string_view to, std::string_view amount) {
    return on_shared(state, [&](SharedState& s) { return orv::engine::quote_payment(s, to, amount); });
}
inline RouteResult quote_registry_action(EngineState& state, std::string_view action, const json::Value& body) {
    return on_shared(state, [&](SharedState& s) { return orv::engine::quote_registry_action(s, action, body); });
}
inline RouteResult create_or_import_wallet(EngineState& state, std::string_view mode, const SecretString& data,
                                           const SecretString& password) {
    return on_shared(state, [&](SharedState& s) { return orv::engine::create_or_import_wallet(s, mode, data, password); });
}
// A wallet route of the page (route_lock, route_unlock, route_create, ...) on the state.
template <class Route>
RouteResult wallet_route(EngineState& state, Route route, const json::Value& body) {
    // The route is called with the shared state and the request body, as the page's handler would
    // call it, and its result is passed back through `on_shared`.
    return on_shared(state, [&](SharedState& s) { return route(s, body); });
}

// Sends what the follow queued to send again, as its worker does.
inline std::size_t send_queued_again(EngineState& state) { return orv::engine::send_queued_again(*state.resends); }

}  // namespace orv::engine::shared_road
