// chain and settlement: what the node serves, and how settled a transaction is.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/streams.hpp"
#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "rpc/operations.hpp"

namespace orv::cli {

namespace {

// The name that chains without a preset receive begins with this.
constexpr std::string_view unknown_chain_prefix = "chain ";
// Blocks looked at on top of a transaction's block, and behind the head for the work rate.
constexpr std::uint64_t blocks_on_top = 256;
constexpr std::uint64_t recent_blocks = 32;

// The library writes its records in declared order; reports list keys in ascending order.
json::Value sorted(const json::Ordered& o) {
    switch (o.type()) {
        case json::Ordered::value_t::object: {
            json::Value v = json::Value::object();
            for (const auto& [key, member] : o.items()) v[key] = sorted(member);
            return v;
        }
        case json::Ordered::value_t::array: {
            json::Value v = json::Value::array();
            for (const auto& item : o) v.push_back(sorted(item));
            return v;
        }
        case json::Ordered::value_t::string: return o.get<std::string>();
        case json::Ordered::value_t::boolean: return o.get<bool>();
        case json::Ordered::value_t::number_unsigned: return o.get<std::uint64_t>();
        case json::Ordered::value_t::number_integer: return o.get<std::int64_t>();
        case json::Ordered::value_t::number_float: return o.get<double>();
        default: return nullptr;
    }
}

// A quantity member as u64: 0 when it is missing, not text or beyond 64 bits; malformed text is
// the quantity's error.
Result<std::uint64_t> quantity_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return 0;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return 0;
    auto v = from_quantity(it->get<std::string>());
    if (!v) return fail(std::move(v.error()));
    return to_u64(*v).value_or(0);
}

bool is_pinned(const ChainPreset& preset) {
    return preset.genesis.has_value() && !preset.name.starts_with(unknown_chain_prefix);
}

json::Value optional_text(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(); }

// The amount moved: the transaction's value, 0 when it is unknown or has none.
Result<U256> value_of(const std::optional<json::Value>& tx) {
    if (!tx || !tx->is_object()) return U256{};
    auto it = tx->find("value");
    if (it == tx->end() || !it->is_string()) return U256{};
    return from_quantity(it->get<std::string>());
}

}  // namespace

Result<Bytes32> read_hash32(std::string_view text) {
    auto bytes = hex_decode(text);
    if (!bytes) return fail(std::move(bytes.error()));
    if (bytes->size() != 32) return fail(CoreError::input(std::string(text::hash_size)));
    Bytes32 out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

Result<ChainPreset> identify_chain(rpc::RpcClient& client) {
    auto chain_id = rpc::get_chain_id(client);
    if (!chain_id) return fail(std::move(chain_id.error()));
    // A node that cannot name its genesis block is still identified, by its chain id alone.
    auto genesis = rpc::get_genesis_hash(client);
    ChainPreset preset = genesis ? find_chain_preset(*chain_id, std::string_view(*genesis))
                                 : find_chain_preset(*chain_id, std::nullopt);
    if (preset.rpc.empty()) preset.rpc.push_back(client.url());
    return preset;
}

json::Value chain_authority_to_json(const std::optional<ChainAuthority>& authority) {
    return authority ? chain_authority_json(*authority) : json::Value();
}
json::Value chain_facts_to_json(const ChainFacts& facts) { return sorted(chain_facts_json(facts)); }
json::Value settlement_verdict_to_json(const SettlementVerdict& verdict) {
    return sorted(settlement_verdict_json(verdict));
}
json::Value tx_status_to_json(const TxStatus& status) { return sorted(tx_status_json(status)); }

Result<json::Value> chain_report(rpc::RpcClient& client) {
    auto preset = identify_chain(client);
    if (!preset) return fail(std::move(preset.error()));
    auto head = rpc::get_block_number(client);
    if (!head) return fail(std::move(head.error()));
    json::Value report = json::Value::object();
    report["authority"] = chain_authority_to_json(preset->authority);
    report["chain_id"] = preset->chain_id;
    report["genesis"] = optional_text(preset->genesis);
    report["head"] = *head;
    report["name"] = preset->name;
    report["pinned"] = is_pinned(*preset);
    report["registry"] = preset->authority ? json::Value(to_checksum(preset->authority->registry)) : json::Value();
    report["rpc"] = client.url();
    return report;
}

Result<json::Value> settlement_report(rpc::RpcClient& client, const Bytes32& hash) {
    auto head = rpc::get_block_number(client);
    if (!head) return fail(std::move(head.error()));
    auto head_block = rpc::get_block(client, *head);
    if (!head_block) return fail(std::move(head_block.error()));
    if (!*head_block) return fail(CoreError::rpc(std::string(text::no_head_block)));
    auto head_unix = quantity_member(**head_block, "timestamp");
    if (!head_unix) return fail(std::move(head_unix.error()));
    const std::uint64_t now = unix_now();

    auto tx = rpc::get_transaction(client, hash);
    if (!tx) return fail(std::move(tx.error()));
    auto amount = value_of(*tx);
    if (!amount) return fail(std::move(amount.error()));
    auto receipt = rpc::get_receipt(client, hash);
    if (!receipt) return fail(std::move(receipt.error()));

    TxStatus status = TxSubmitted{now};
    double rate = 0;
    double minutes = 0;
    if (!*receipt) {
        if (!*tx) status = TxDropped{now};
    } else {
        auto block = quantity_member(**receipt, "blockNumber");
        if (!block) return fail(std::move(block.error()));
        // Read as a quantity, as the engine reads it: "0x01" is success too.
        auto state = (*receipt)->find("status");
        std::optional<U256> state_value;
        if (state != (*receipt)->end() && state->is_string()) state_value = from_quantity(state->get<std::string>()).value_or(U256{});
        const bool reverted = state_value && *state_value != from_u64(1);
        status = reverted ? TxStatus{TxReverted{*block}} : TxStatus{TxIncluded{*block}};

        std::vector<U256> on_top;
        const std::uint64_t last = std::min(*block + blocks_on_top, *head);
        for (std::uint64_t h = *block + 1; h <= last; ++h) {
            auto obs = rpc::get_block_observation(client, h);
            if (!obs) return fail(std::move(obs.error()));
            if (*obs) on_top.push_back((*obs)->difficulty);
        }
        std::vector<BlockObservation> recent;
        for (std::uint64_t h = *head < recent_blocks ? 0 : *head - recent_blocks; h <= *head; ++h) {
            auto obs = rpc::get_block_observation(client, h);
            if (!obs) return fail(std::move(obs.error()));
            if (*obs) recent.push_back(**obs);
        }
        rate = compute_difficulty_per_second(recent);
        minutes = compute_work_minutes(on_top, rate);
    }

    const ChainFacts facts{*head, *head_unix, now, minutes, 0, 0};
    SettlementVerdict verdict = assess_settlement(status, *amount, facts, default_policy());
    if (std::holds_alternative<TxDropped>(status)) {
        verdict.word = std::string(text::word_unknown);
        verdict.why = std::string(text::unknown_to_node);
    }
    json::Value report = json::Value::object();
    report["note"] = std::string(text::settlement_note);
    report["observations"] = chain_facts_to_json(facts);
    report["recent_difficulty_per_second"] = rate;
    report["status"] = tx_status_to_json(status);
    report["view"] = settlement_verdict_to_json(verdict);
    return report;
}

Status run_chain(rpc::RpcClient& client) {
    auto report = chain_report(client);
    if (!report) return fail(std::move(report.error()));
    return print_report(*report);
}

Status run_settlement(rpc::RpcClient& client, const Settlement& c) {
    auto hash = read_hash32(c.hash);
    if (!hash) return fail(std::move(hash.error()));
    auto report = settlement_report(client, *hash);
    if (!report) return fail(std::move(report.error()));
    return print_report(*report);
}

}  // namespace orv::cli
