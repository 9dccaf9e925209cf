#include "engine/bridge/gas_cap.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "core/json.hpp"
#include "engine/send/gas_floor.hpp"
#include "engine/text_fill.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

namespace {

using Clock = std::chrono::steady_clock;

namespace text {
constexpr std::string_view not_whole = "{} must be a whole number";
}  // namespace text

// A block's gas limit changes slowly, a little per block: read again after this long.
constexpr auto kLimitKept = std::chrono::seconds(12);
// The block overrides are the fourth param of eth_call (and of eth_estimateGas where a node takes them).
constexpr std::size_t kBlockOverrides = 3;
constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

struct KnownLimit {
    std::uint64_t limit;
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

Result<std::uint64_t> block_gas_limit(const std::string& node_url, std::string_view party,
                                      const std::function<bool()>& site_left) {
    KnownLimits& known = known_limits();
    {
        std::lock_guard lock(known.mutex);
        if (auto it = known.by_url.find(node_url); it != known.by_url.end() && Clock::now() - it->second.read < kLimitKept)
            return it->second.limit;
    }
    rpc::RpcClient client(node_url);
    client.for_website(std::string(party), site_left);
    auto limit = latest_block_gas_limit(client);
    if (!limit) return fail(std::move(limit.error()));
    std::lock_guard lock(known.mutex);
    known.by_url[node_url] = KnownLimit{*limit, Clock::now()};
    return *limit;
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// A text of digits as nodes read one: "0x", "0b" or "0o" (either case) before hex, binary or octal
// digits, else decimal; underscores between them; leading zeros. A number past 64 bits reads as
// the most there is, which no limit exceeds. None for any other text.
std::optional<std::uint64_t> whole_number_text(std::string_view t) {
    unsigned radix = 10;
    if (t.size() >= 2 && t[0] == '0') {
        const char p = static_cast<char>(t[1] | 0x20);
        radix = p == 'x' ? 16 : p == 'b' ? 2 : p == 'o' ? 8 : 10;
        if (radix != 10) t.remove_prefix(2);
    }
    bool any = false;
    std::uint64_t value = 0;
    for (const char c : t) {
        if (c == '_') continue;
        const auto d = static_cast<unsigned>(digit_value(c));
        if (d >= radix) return std::nullopt;
        any = true;
        value = value > (kMost - d) / radix ? kMost : value * radix + d;
    }
    if (!any) return std::nullopt;
    return value;
}

// A gas as the site wrote it: none when it is not there (or null); the failure when it is there
// but is no whole number (a fraction, a sign, a text of something else).
Result<std::optional<std::uint64_t>> named_gas(const json::Value& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
    if (it->is_number_unsigned()) return std::optional<std::uint64_t>(it->get<std::uint64_t>());
    if (it->is_string())
        if (auto n = whole_number_text(it->get_ref<const std::string&>())) return std::optional<std::uint64_t>(*n);
    return fail(CoreError::input(fill(text::not_whole, {key})));
}

}  // namespace

bool runs_a_call(std::string_view method) { return method == "eth_call" || method == "eth_estimateGas"; }

Result<std::string> bounded_call_params(std::string_view params, const std::string& node_url, std::string_view party,
                                        const std::function<bool()>& site_left) {
    // Written again from what was read, so that the node reads the same call (a name given twice,
    // or escaped, reads as here).
    auto value = json::parse(params);
    if (!value) return std::string(params);  // the site's whole text was read already; the node refuses it
    if (!value->is_array() || value->empty() || !(*value)[0].is_object()) return json::write_compact(*value);
    json::Value& call = (*value)[0];
    auto gas = named_gas(call, "gas");
    if (!gas) return fail(std::move(gas.error()));
    json::Value* overrides = value->size() > kBlockOverrides && (*value)[kBlockOverrides].is_object()
                                 ? &(*value)[kBlockOverrides]
                                 : nullptr;
    std::optional<std::uint64_t> block_gas;
    if (overrides != nullptr) {
        auto named = named_gas(*overrides, "gasLimit");
        if (!named) return fail(std::move(named.error()));
        block_gas = *named;
    }
    auto limit = block_gas_limit(node_url, party, site_left);
    if (!limit) return fail(std::move(limit.error()));
    if (block_gas) {
        block_gas = std::min(*block_gas, *limit);
        (*overrides)["gasLimit"] = to_quantity(from_u64(*block_gas).bytes);
    }
    // Without a gas the node would take a default of its own, which need not be the block's.
    const std::uint64_t most = block_gas.value_or(*limit);
    call["gas"] = to_quantity(from_u64(gas->has_value() ? std::min(**gas, *limit) : most).bytes);
    return json::write_compact(*value);
}

}  // namespace orv::engine
