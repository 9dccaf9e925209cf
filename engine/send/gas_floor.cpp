/*
 * Computes the least gas a transaction needs before it runs and checks a transaction's gas limit
 * against that floor and against the latest block's gas limit, giving refusal words or none.
 * gas_below_floor applies gas_floor, and gas_refused tries it before any block comparison. The
 * block's limit comes from an eth_getBlockByNumber call whose "gasLimit" hex quantity
 * block_gas_limit_from reads. free_turn_if_never_valid joins these: on a refusal it marks the
 * taken-back record dropped under the state's lock, then writes the staged record once the lock is
 * released.
 */
#include "engine/send/gas_floor.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "core/clock.hpp"
#include "engine/data/writer.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/answers.hpp"

namespace orv::engine {

std::uint64_t gas_floor(bool creation, std::span<const std::uint8_t> data) {
    const std::uint64_t zero = static_cast<std::uint64_t>(std::count(data.begin(), data.end(), std::uint8_t{0}));
    const std::uint64_t non_zero = data.size() - zero;
    // Example with 100 data bytes, 60 zero and 40 non-zero: standard is 21000 + 640 + 240 = 21880,
    // while by_tokens is 21000 + 10 × (60 + 160) = 23200, so 23200 is returned.
    std::uint64_t standard = 21000 + 16 * non_zero + 4 * zero;
    // Words round up: 33 bytes of code count as 2 words, adding 4 gas.
    if (creation) standard += 32000 + 2 * ((data.size() + 31) / 32);
    const std::uint64_t by_tokens = 21000 + 10 * (zero + 4 * non_zero);
    return std::max(standard, by_tokens);
}

std::optional<std::string> gas_below_floor(const Transaction& tx) {
    return std::visit(
        [](const auto& t) -> std::optional<std::string> {
            // A transaction with no recipient is treated as a creation.
            const std::uint64_t floor = gas_floor(!t.to.has_value(), t.data);
            if (t.gas_limit >= floor) return std::nullopt;
            return fill(gas_floor_text::below, {std::to_string(t.gas_limit), std::to_string(floor)});
        },
        tx);
}

std::optional<std::string> gas_refused(const Transaction& tx, std::optional<std::uint64_t> block_gas_limit) {
    // The floor is checked first, so its words win even when the block's limit is also exceeded.
    if (auto below = gas_below_floor(tx)) return below;
    const std::uint64_t gas = std::visit([](const auto& t) { return t.gas_limit; }, tx);
    if (!block_gas_limit || gas <= *block_gas_limit) return std::nullopt;
    return fill(gas_floor_text::above, {std::to_string(gas), std::to_string(*block_gas_limit)});
}

rpc::Call latest_block_request() { return rpc::Call{"eth_getBlockByNumber", json::Value::array({"latest", false})}; }

Result<std::uint64_t> latest_block_gas_limit(rpc::RpcClient& client) {
    const rpc::Call call = latest_block_request();
    return block_gas_limit_from(client.request(call.method, call.params));
}

Result<std::uint64_t> block_gas_limit_from(const Result<json::Value>& block) {
    if (!block) return fail(block.error());
    const auto gas_limit = block->is_object() ? block->find("gasLimit") : block->end();
    if (!block->is_object() || gas_limit == block->end() || !gas_limit->is_string())
        return fail(rpc::rpc_error("eth_getBlockByNumber", "the newest block names no gas limit"));
    auto read = from_quantity(gas_limit->get_ref<const std::string&>());
    if (!read) return fail(std::move(read.error()));
    // A limit past 64 bits is one no gas limit exceeds.
    return to_u64(*read).value_or(std::numeric_limits<std::uint64_t>::max());
}

bool free_turn_if_never_valid(SharedState& shared, const rpc::RpcClient& client, const Transaction& tx,
                              const std::string& hash) {
    std::optional<std::string> refused = gas_below_floor(tx);
    // The block's limit is read only when the floor passes and the last request reached the node;
    // otherwise the floor check alone decides.
    if (!refused && !client.last_unreached()) {
        // Read on a client of its own: the caller's holds the broadcast's node error.
        rpc::RpcClient reader(client.url(), client.timeouts());
        auto limit = latest_block_gas_limit(reader);
        if (!limit) return false;  // not shown: the payment's turn stays its own
        refused = gas_refused(tx, *limit);
    }
    if (!refused) return false;
    std::optional<StagedFile> staged;
    if (auto state = shared.lock()) {
        const auto back = (*state)->taken_back.find(hash);
        // A missing or already dropped record is left untouched, yet the check still answers true.
        if (back == (*state)->taken_back.end() || back->second.dropped_unix != 0) return true;
        // At rest, as a turn passed for good leaves it: its turn is nobody's to wait for.
        back->second.dropped_unix = unix_now();
        ++back->second.revision;
        staged = stage_sent((*state)->files, (*state)->data_dir, back->second);
    }
    // A failed write is kept and written again.
    if (staged) (void)write_staged(*staged);
    return true;
}

}  // namespace orv::engine
