// The page's side of website requests: the list of those waiting, and the user's decision.
#include "engine/bridge/request_queue.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"

namespace orv::engine {

RouteResult route_bridge_pending(EngineState& state) {
    return encode_pending_requests_json(pending_requests(*state.request_queue));
}

RouteResult route_bridge_decide(EngineState& state, std::uint64_t id, bool yes) {
    return json::Value{{"answered", decide_request(*state.request_queue, id, yes)}};
}

RouteResult route_bridge_refuse_origin(EngineState& state, const json::Value& body) {
    auto origin = required_text_field(body, "origin");
    if (!origin) return fail(std::move(origin.error()));
    if (flag_field(body, "yes")) return fail(CoreError::input(std::string(router_text::refused_by_origin_only)));
    return json::Value{{"answered", refuse_connects(*state.request_queue, *origin)}};
}

}  // namespace orv::engine
