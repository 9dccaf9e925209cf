// The page's side of website requests: the list of those waiting, and the user's decision.
#include "engine/bridge/request_queue.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"

namespace orv::engine {

RouteResult route_bridge_pending(EngineState& state) {
    return encode_pending_requests_json(pending_requests(*state.request_queue));
}

RouteResult route_bridge_decide(EngineState& state, std::uint64_t id, bool yes) {
    return json::Value{{"answered", decide_request(*state.request_queue, id, yes)}};
}

}  // namespace orv::engine
