// draw: a mining identity's bond and its place in the chain's sortition draw, read from the node
// and recomputed here. Nothing is signed or sent.
#include <string>

#include "authority/draw.hpp"
#include "authority/sortition.hpp"
#include "cli/commands.hpp"
#include "cli/streams.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/registry.hpp"
#include "rpc/operations.hpp"

namespace orv::cli {

namespace {

namespace draw_text = authority::draw_text;
using authority::seconds_product;
using authority::amount_of;
using authority::member_or_null;

// Amounts in the report: ORV with at most this many fraction digits.
constexpr unsigned report_digits = 6;

Result<U256> amount_member(const json::Value& reply, std::string_view key) {
    return amount_of(member_or_null(reply, key));
}

// The identity key: --key, else the node's own "bondKey".
Result<Bytes32> identity_key(const Draw& c, const json::Value& sortition) {
    if (c.key) return parse_identity_key(*c.key);
    const json::Value own = member_or_null(sortition, "bondKey");
    if (!own.is_string()) return fail(CoreError::rpc(std::string(text::no_bond_key)));
    return parse_identity_key(own.get<std::string>());
}

}  // namespace

Result<json::Value> draw_report(rpc::RpcClient& client, const Draw& c) {
    auto preset = identify_chain(client);
    if (!preset) return fail(std::move(preset.error()));
    auto sortition = rpc::get_sortition(client);
    if (!sortition) return fail(std::move(sortition.error()));
    const json::Value& s = *sortition;
    // The authority's "active" is shown as a courtesy; a node without the method is no failure.
    const json::Value authority = rpc::get_authority(client).value_or(json::Value::object());

    auto params = authority::sortition_params_from_reply(s);
    if (!params) return fail(std::move(params.error()));
    const std::uint64_t head = authority::whole_number_member(s, "head").value_or(0);
    const std::uint64_t epoch_blocks = authority::epoch_blocks_in_force(s, head);
    auto key = identity_key(c, s);
    if (!key) return fail(std::move(key.error()));
    const std::uint64_t height = c.at ? *c.at : authority::next_height_of(s, head);
    const std::uint64_t snapshot_block = authority::whole_number_member(s, "snapshotBlock").value_or(0);
    const std::string snapshot_tag = to_quantity(from_u64(snapshot_block).bytes);

    auto latest = rpc::get_bond(client, *key, "latest");
    if (!latest) return fail(std::move(latest.error()));
    auto at_snapshot = rpc::get_bond(client, *key, snapshot_tag);
    if (!at_snapshot) return fail(std::move(at_snapshot.error()));
    if (!preset->authority) return fail(CoreError::input(fill(draw_text::no_bond_registry, {preset->name})));
    const std::string registry = to_checksum(preset->authority->registry);

    json::Value call = json::Value::object();
    call["data"] = hex_encode(encode_bond_call(*key));
    call["to"] = registry;
    std::optional<BondRecord> record;
    if (auto answer = rpc::call_contract(client, call)) record = authority::bond_from_reply(std::move(*answer));

    auto balance = rpc::rpc_call(client, "eth_getBalance", json::Value::array({registry, snapshot_tag}));
    if (!balance) return fail(std::move(balance.error()));
    auto total = amount_of(*balance);
    if (!total) return fail(std::move(total.error()));
    auto bond = amount_member(*at_snapshot, "amount");
    if (!bond) return fail(std::move(bond.error()));

    const authority::DrawSeed seed = authority::read_draw_seed(s);
    const authority::DrawFigures figures = authority::compute_draw(*bond, *total, params->expected, epoch_blocks);
    std::optional<std::uint64_t> round;
    if (seed.bytes)
        round = authority::compute_eligible_round(*params, *seed.bytes, *key, figures.units, height);

    std::optional<std::uint64_t> node_reading;
    const json::Value own = member_or_null(s, "bondKey");
    if (own.is_string() && authority::hex_eq_ignore_case(*key, own.get<std::string>()) && !c.at)
        node_reading = authority::whole_number_member(s, "eligibleRound");

    std::string words;
    if (!round)
        words = fill(draw_text::round_unknown, {std::to_string(height), seed.problem});
    else if (*round > params->max_round)
        words = fill(text::not_drawn, {std::to_string(params->max_round), std::to_string(height),
                                       std::to_string(params->unbonded_round),
                                       seconds_product(params->delta, params->unbonded_round)});
    else
        words = fill(draw_text::eligible,
                     {std::to_string(*round), std::to_string(height), seconds_product(*round, params->delta)});

    auto now_amount = amount_member(*latest, "amount");
    if (!now_amount) return fail(std::move(now_amount.error()));

    json::Value report = json::Value::object();
    report["agrees_with_node"] = node_reading && round ? json::Value(*node_reading == *round) : json::Value();
    json::Value& now = report["bond_now"] = json::Value::object();
    now["account"] = member_or_null(*latest, "account");
    now["amount_orv"] = format_amount(*now_amount, report_digits);
    now["bonded"] = member_or_null(*latest, "bonded");
    now["exit"] = record && record->exit ? json::Value(to_checksum(*record->exit)) : json::Value();
    now["signer"] = member_or_null(*latest, "signer");
    report["chain"] = preset->name;
    json::Value& draw = report["draw"] = json::Value::object();
    draw["round0_chance"] = figures.round0_chance;
    draw["round0_heights_per_epoch"] = figures.round0_heights_per_epoch;
    draw["share"] = figures.share;
    draw["share_percent"] = authority::share_percent(figures.share);
    draw["units"] = figures.units;
    report["eligible_round"] = round ? json::Value(*round) : json::Value();
    report["eligible_words"] = words;
    report["height"] = height;
    report["key"] = hex_encode(*key);
    report["node_reading"] = node_reading ? json::Value(*node_reading) : json::Value();
    report["note"] = std::string(text::draw_note);
    report["registry"] = registry;
    json::Value& rule = report["rule"] = json::Value::object();
    rule["authority_active"] = member_or_null(authority, "active");
    rule["delta_secs"] = params->delta;
    rule["epoch_blocks"] = epoch_blocks;
    rule["expected"] = params->expected;
    rule["max_round"] = params->max_round;
    rule["sortition_active"] = member_or_null(s, "active");
    rule["unbonded_round"] = params->unbonded_round;
    json::Value& snapshot = report["snapshot"] = json::Value::object();
    snapshot["block"] = snapshot_block;
    snapshot["bond_orv"] = format_amount(*bond, report_digits);
    snapshot["epoch"] = member_or_null(s, "epoch");
    snapshot["seed"] = seed.text;
    snapshot["total_orv"] = format_amount(*total, report_digits);
    return report;
}

Status run_draw(rpc::RpcClient& client, const Draw& c) {
    auto report = draw_report(client, c);
    if (!report) return fail(std::move(report.error()));
    return print_report(*report);
}

}  // namespace orv::cli
