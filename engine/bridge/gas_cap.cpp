#include "engine/bridge/gas_cap.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "core/json.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

namespace {

using Clock = std::chrono::steady_clock;

// A block's gas limit changes slowly, a little per block: read again after this long.
constexpr auto kLimitKept = std::chrono::seconds(12);

struct KnownLimit {
    U256 limit;
    Clock::time_point read;
};

struct KnownLimits {
    std::mutex mutex;
    std::map<std::string, KnownLimit> by_url;
};

KnownLimits& known_limits() {
    // Never destroyed: website calls of other threads may still end while the process exits.
    static KnownLimits* limits = new KnownLimits();
    return *limits;
}

Result<U256> block_gas_limit(const std::string& node_url, std::string_view party, const std::function<bool()>& site_left) {
    KnownLimits& known = known_limits();
    {
        std::lock_guard lock(known.mutex);
        if (auto it = known.by_url.find(node_url); it != known.by_url.end() && Clock::now() - it->second.read < kLimitKept)
            return it->second.limit;
    }
    rpc::RpcClient client(node_url);
    client.for_website(std::string(party), site_left);
    auto block = client.request("eth_getBlockByNumber", json::Value::array({"latest", false}));
    if (!block) return fail(std::move(block.error()));
    const auto gas_limit = block->is_object() ? block->find("gasLimit") : block->end();
    if (!block->is_object() || gas_limit == block->end() || !gas_limit->is_string())
        return fail(rpc::rpc_error("eth_getBlockByNumber", "the newest block names no gas limit"));
    auto limit = from_quantity(gas_limit->get_ref<const std::string&>());
    if (!limit) return fail(std::move(limit.error()));
    std::lock_guard lock(known.mutex);
    known.by_url[node_url] = KnownLimit{*limit, Clock::now()};
    return *limit;
}

}  // namespace

bool may_name_gas(std::string_view method, std::string_view params) {
    return (method == "eth_call" || method == "eth_estimateGas") && params.find("\"gas\"") != std::string_view::npos;
}

Result<std::optional<std::string>> capped_gas_params(std::string_view params, const std::string& node_url,
                                                     std::string_view party, const std::function<bool()>& site_left) {
    auto value = json::parse(params);
    if (!value || !value->is_array() || value->empty() || !(*value)[0].is_object()) return std::nullopt;
    json::Value& call = (*value)[0];
    const auto gas = call.find("gas");
    if (gas == call.end() || !gas->is_string()) return std::nullopt;  // the node judges it as written
    auto named = from_quantity(gas->get_ref<const std::string&>());
    if (!named) return std::nullopt;
    auto limit = block_gas_limit(node_url, party, site_left);
    if (!limit) return fail(std::move(limit.error()));
    if (*named <= *limit) return std::nullopt;
    call["gas"] = to_quantity(limit->bytes);
    return json::write_compact(*value);
}

}  // namespace orv::engine
