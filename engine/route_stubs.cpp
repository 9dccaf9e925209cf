// Routes whose bodies are not built yet. Each answers "not in this build"; building a route means
// deleting its line here.
#include "engine/routes.hpp"

namespace orv::engine {

// clang-format off
RouteResult route_bridge_pending(EngineState&) { return fail(not_in_build()); }
RouteResult route_bridge_decide(EngineState&, std::uint64_t, bool) { return fail(not_in_build()); }
RouteResult build_draw_view(EngineState&, const std::optional<std::string>&, std::optional<std::uint64_t>) { return fail(not_in_build()); }
RouteResult quote_registry_action(EngineState&, std::string_view, const json::Value&) { return fail(not_in_build()); }
RouteResult route_receipts_verify(EngineState&, std::string_view, const json::Value&) { return fail(not_in_build()); }
// clang-format on

}  // namespace orv::engine
