// Routes whose bodies are not built yet. Each answers "not in this build"; building a route means
// deleting its line here.
#include "engine/routes.hpp"

namespace orv::engine {

// clang-format off
RouteResult route_bridge_pending(EngineState&) { return fail(not_in_build()); }
RouteResult route_bridge_decide(EngineState&, std::uint64_t, bool) { return fail(not_in_build()); }
// clang-format on

}  // namespace orv::engine
