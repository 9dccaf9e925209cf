// Which node the engine reads: a URL somebody named, or for a preset's public endpoint a node on
// this machine that serves the same chain, else the public endpoint itself.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/chain/chain.hpp"
#include "core/text.hpp"
#include "engine/chain/ascii_text.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "platform/system.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

constexpr std::string_view kReadFrom = "engine: the chain is read from the {} node {}\n";
constexpr const char* kRpcVariable = "ORVANE_WALLET_RPC";

struct KindText {
    std::string_view name;
    std::string_view trust;
};

// Indexed by the kind's number.
constexpr std::array<KindText, 3> kKinds = {{
    {"named", "the node you named sees your addresses; it cannot spend"},
    {"local", "a node on this machine serving this chain; it sees your addresses and cannot spend"},
    {"public",
     "the chain's public read-only endpoint: it sees your addresses and the requests of everyone who uses it; it "
     "cannot spend; sends are refused there until a write path opens"},
}};

const KindText& kind_text(EndpointKind kind) {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKinds.size() ? kKinds[i] : kKinds[0];
}

struct Choice {
    EndpointKind kind;
    std::string url;
};

// The variable's value when it is set, non-empty and valid UTF-8; it is used untrimmed.
std::optional<std::string> rpc_from_environment() {
    std::optional<std::string> value = platform::environment_utf8(kRpcVariable);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

// The preset that offers this URL as its public HTTPS endpoint.
std::optional<ChainPreset> public_endpoint_owner(std::string_view url) {
    for (ChainPreset& p : chain_presets()) {
        for (const std::string& u : p.rpc) {
            if (u.size() >= 8 && u.starts_with("https://") && u == url) return std::move(p);
        }
    }
    return std::nullopt;
}

// The chain a local node must serve to stand in for the public endpoint: the network that owns
// the endpoint, as last read through it when the held preset is that network (its genesis may
// have been reset). Another held preset is another chain, however local its node.
ChainPreset reference_preset(const ChainPreset& held, ChainPreset owner) {
    if (held.genesis && held.name == owner.name && held.chain_id == owner.chain_id) return held;
    return owner;
}

// What the choice depends on, copied so that the local node is asked without the state lock.
struct ChoiceBasis {
    std::string rpc;
    bool rpc_named = false;
    ChainPreset chain;
};

ChoiceBasis choice_basis(const EngineState& state) { return {state.settings.rpc, state.settings.rpc_named, state.chain}; }

// Both questions are always asked; any failure only means that no local node serves the chain.
bool serves_chain(std::string_view url, const ChainPreset& reference) {
    auto client = rpc::new_rpc_client(std::string(url));
    auto chain_id = rpc::get_chain_id(client);
    auto genesis = rpc::get_genesis_hash(client);
    return chain_id && genesis && reference.genesis && *chain_id == reference.chain_id &&
           same_ascii_folded(*genesis, *reference.genesis);
}

Choice decide(const ChoiceBasis& basis, std::string_view local_url) {
    if (auto url = rpc_from_environment()) return {EndpointKind::Named, std::move(*url)};
    const std::string& setting = basis.rpc;
    if (basis.rpc_named) return {EndpointKind::Named, setting};
    auto owner = public_endpoint_owner(setting);
    // A URL that is not a preset's public endpoint was somebody's choice.
    if (!owner) return {EndpointKind::Named, setting};
    if (serves_chain(local_url, reference_preset(basis.chain, std::move(*owner))))
        return {EndpointKind::Local, std::string(local_url)};
    return {EndpointKind::Public, setting};
}

// A new node starts with nothing read from it: the old node's recent heads compared with the new
// node's blocks would look like a reorganisation as deep as the chain.
void clear_node_readings(EngineState& state) {
    state.recent_heads.clear();
    state.reorg_walk.reset();
    state.replaced_hashes.clear();
    state.walk_not_before.reset();
    state.genesis_head.reset();
    state.genesis_doubt = false;
    state.node_error.clear();
    state.genesis.clear();
    state.head_block = 0;
    state.head_unix = 0;
    state.node_chain_id = 0;
    state.node_ok = false;
    state.balance_known = false;
}

// True when the choice changed the node.
bool apply_choice(EngineState& state, Choice choice) {
    if (choice.kind == state.endpoint_kind && choice.url == state.endpoint_url) return false;
    std::fputs(fill(kReadFrom, {endpoint_kind_name(choice.kind), choice.url}).c_str(), stderr);
    state.endpoint_kind = choice.kind;
    state.endpoint_url = std::move(choice.url);
    clear_node_readings(state);
    node_changed(state);
    return true;
}

}  // namespace

std::string_view endpoint_kind_name(EndpointKind kind) { return kind_text(kind).name; }

std::string_view endpoint_trust_sentence(EndpointKind kind) { return kind_text(kind).trust; }

void choose_endpoint(EngineState& state, std::string_view local_url) {
    apply_choice(state, decide(choice_basis(state), local_url));
}

void choose_endpoint(SharedState& shared, std::string_view local_url) {
    std::optional<ChoiceBasis> basis;
    if (auto state = shared.lock()) basis = choice_basis(**state);
    if (!basis) return;
    Choice choice = decide(*basis, local_url);
    auto state = shared.lock();
    if (!state) return;
    // Settings changed meanwhile: their own choice stands.
    const ChoiceBasis now = choice_basis(**state);
    if (now.rpc != basis->rpc || now.rpc_named != basis->rpc_named || now.chain != basis->chain) return;
    // The new node is read at once: until then a quote cannot say which chain it is for.
    if (apply_choice(**state, std::move(choice))) shared.refresh_soon();
}

}  // namespace orv::engine
