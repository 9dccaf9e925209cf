// The first form of the chain follow: the endpoint is chosen from the environment and the
// settings, and the node is not read yet.
#include "engine/chain_follow.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

// Filled with the endpoint kind's name and then the URL, and written to stderr.
constexpr std::string_view kReadFrom = "engine: the chain is read from the {} node {}\n";
constexpr std::string_view kNotRead = "node not read yet";

// Resets everything learned from a node, so readings from the previous endpoint never sit beside a
// new URL.
void clear_node_readings(EngineState& state) {
    state.node_error.clear();
    state.genesis.clear();
    state.head_block = 0;
    state.head_unix = 0;
    state.node_chain_id = 0;
    state.node_ok = false;
    state.balance_known = false;
}

}  // namespace

std::string_view endpoint_kind_name(EndpointKind kind) {
    switch (kind) {
        case EndpointKind::Named: return "named";
        case EndpointKind::Local: return "local";
        case EndpointKind::Public: return "public";
    }
    // Reached only by a stored number outside the three kinds.
    return "named";
}

void choose_endpoint(EngineState& state) {
    std::string url = state.settings.rpc;
    // The settings' URL is Named when the settings say so and Public otherwise. A non-empty, valid
    // UTF-8 ORVANE_WALLET_RPC overrides both and is always Named.
    EndpointKind kind = state.settings.rpc_named ? EndpointKind::Named : EndpointKind::Public;
    if (const char* env = std::getenv("ORVANE_WALLET_RPC"); env != nullptr && *env != '\0' && is_valid_utf8(env)) {
        url = env;
        kind = EndpointKind::Named;
    }
    // An unchanged URL and kind keep the readings and write no line.
    if (url == state.endpoint_url && kind == state.endpoint_kind) return;
    state.endpoint_url = url;
    state.endpoint_kind = kind;
    std::fputs(fill(kReadFrom, {endpoint_kind_name(kind), url}).c_str(), stderr);
    clear_node_readings(state);
}

void refresh_chain(EngineState& state) {
    choose_endpoint(state);
    // Only the endpoint is chosen here. The node is marked as not read, with that as its error
    // text.
    state.node_ok = false;
    state.node_error = std::string(kNotRead);
}

}  // namespace orv::engine
