// api/authority/draw: one identity's bond now and at the snapshot, its share of the bonded total,
// its draw figures and the first round at which it may seal a height. The readings and the draw
// mathematics are the ones the tool's draw report uses.
#include <optional>
#include <string>

#include "authority/draw.hpp"
#include "authority/sortition.hpp"
#include "core/chain/amount.hpp"
#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/registry.hpp"
#include "engine/authority/authority_views.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

using authority::amount_of;
using authority::member_or_null;

// Amounts in the view: ORV with at most this many fraction digits.
constexpr unsigned view_digits = 6;

// The key asked for, else the node's own.
Result<Bytes32> identity_key(const std::optional<std::string>& asked, const json::Value& sortition) {
    // A key that was asked for wins even when the node has its own. Either key goes through
    // parse_identity_key, which refuses a wrong length, for example "0x1234" has 2 bytes, not 32.
    if (asked) return parse_identity_key(*asked);
    const json::Value own = member_or_null(sortition, "bondKey");
    // A missing or non-string "bondKey" is an rpc error, so the message reads "node: the node has
    // no bond key of its own; name one".
    if (!own.is_string()) return fail(CoreError::rpc(std::string(authority_text::no_bond_key)));
    return parse_identity_key(own.get<std::string>());
}

// There are three outcomes. With no round, because the seed was unreadable, the words give the
// seed's problem. A round past max_round gives the not-drawn words, for example round 17 with max
// 16 at height 99. Otherwise the words give the round and its earliest seconds after the parent,
// from seconds_product of the round and delta.
std::string eligible_words(const std::optional<std::uint64_t>& round, std::uint64_t height,
                           const authority::SortitionParams& params, const authority::DrawSeed& seed) {
    if (!round) return fill(authority::draw_text::round_unknown, {std::to_string(height), seed.problem});
    if (*round > params.max_round)
        return fill(authority_text::not_drawn, {std::to_string(params.max_round), std::to_string(height),
                                                std::to_string(params.unbonded_round)});
    return fill(authority::draw_text::eligible, {std::to_string(*round), std::to_string(height),
                                                 authority::seconds_product(*round, params.delta)});
}


// What the view takes from the engine state, copied so that the node is read without its lock.
struct DrawBasis {
    ChainPreset chain;
    std::string node_url;
    std::uint64_t head_unix = 0;
};

DrawBasis draw_basis(const EngineState& state) { return {state.chain, state.endpoint_url, state.head_unix}; }

RouteResult draw_view(const DrawBasis& basis, const std::optional<std::string>& key_text,
                      std::optional<std::uint64_t> at) {
    // A chain without an authority is refused before any client is made, so the node is never
    // asked.
    if (!basis.chain.authority)
        return fail(CoreError::input(fill(authority::draw_text::no_bond_registry, {basis.chain.name})));
    // The checksum address is the call target, the address whose balance is the bonded total, and
    // the view's "registry".
    const std::string registry = to_checksum(basis.chain.authority->registry);
    rpc::RpcClient client = rpc::new_rpc_client(basis.node_url);

    // Every rule number, the head, the seed and the snapshot block below come from this one
    // sortition reply.
    auto sortition = rpc::get_sortition(client);
    if (!sortition) return fail(std::move(sortition.error()));
    const json::Value& s = *sortition;
    auto params = authority::sortition_params_from_reply(s);
    if (!params) return fail(std::move(params.error()));
    // A head that is missing or not a whole number counts as 0; for example "1233" as a string
    // gives 0.
    const std::uint64_t head = authority::whole_number_member(s, "head").value_or(0);
    // Uses the base EpochBlocks, then applies in list order each change whose Height is at or
    // below the head. With changes at 10 and 20, a head of 15 gives the first one's value.
    const std::uint64_t epoch_blocks = authority::epoch_blocks_in_force(s, head);
    auto key = identity_key(key_text, s);
    if (!key) return fail(std::move(key.error()));
    // Without "at", the node's next height is used; with no "next" and a head of 0, this gives 1.
    const std::uint64_t height = at ? *at : authority::next_height_of(s, head);
    const std::uint64_t snapshot_block = authority::whole_number_member(s, "snapshotBlock").value_or(0);
    // The snapshot block becomes the block tag, for example 100 gives "0x64" and a missing one
    // gives "0x0", so the bond and the total are read at the same block.
    const std::string snapshot_tag = to_quantity(from_u64(snapshot_block).bytes);

    auto latest = rpc::get_bond(client, *key, "latest");
    if (!latest) return fail(std::move(latest.error()));
    auto at_snapshot = rpc::get_bond(client, *key, snapshot_tag);
    if (!at_snapshot) return fail(std::move(at_snapshot.error()));

    // The registry's own record only adds the exit; without it the view is still whole.
    const json::Value call = {{"data", hex_encode(encode_bond_call(*key))}, {"to", registry}};
    std::optional<BondRecord> record;
    // A failed or reverted call only leaves the record empty, and the exit shows as null.
    if (auto answer = rpc::call_contract(client, call)) record = authority::bond_from_reply(std::move(*answer));

    auto balance = rpc::rpc_call(client, "eth_getBalance", json::Value::array({registry, snapshot_tag}));
    if (!balance) return fail(std::move(balance.error()));
    auto total = amount_of(*balance);
    if (!total) return fail(std::move(total.error()));
    // An unbonded key's reply has no amount, which counts as zero here, as its snapshot bond of
    // "0" shows.
    auto bond = amount_of(member_or_null(*at_snapshot, "amount"));
    if (!bond) return fail(std::move(bond.error()));

    const authority::DrawSeed seed = authority::read_draw_seed(s);
    // The draw uses the snapshot bond, not the latest one: 3 ORV out of 65536 with expected 65535
    // gives 3 units and a share of "0.0046".
    const authority::DrawFigures figures = authority::compute_draw(*bond, *total, params->expected, epoch_blocks);
    std::optional<std::uint64_t> round;
    // The round is computed only when the seed decoded to 32 bytes; otherwise it stays empty and
    // the view's round is null.
    if (seed.bytes) round = authority::compute_eligible_round(*params, *seed.bytes, *key, figures.units, height);

    auto now_amount = amount_of(member_or_null(*latest, "amount"));
    if (!now_amount) return fail(std::move(now_amount.error()));

    // Members are set in ascending name order, the order the tool's draw report is compared in.
    json::Value view = json::Value::object();
    view["bond_now"] = {
        {"account", member_or_null(*latest, "account")},
        {"amount_orv", format_amount(*now_amount, view_digits)},
        {"bonded", member_or_null(*latest, "bonded")},
        {"exit", record && record->exit ? json::Value(to_checksum(*record->exit)) : json::Value()},
        {"signer", member_or_null(*latest, "signer")},
    };
    view["chain"] = basis.chain.name;
    view["draw"] = {
        {"epoch_blocks", epoch_blocks},
        {"round0_chance", figures.round0_chance},
        {"round0_heights_per_epoch", figures.round0_heights_per_epoch},
        {"share_percent", authority::share_percent(figures.share)},
        {"units", figures.units},
    };
    view["eligible_round"] = round ? json::Value(*round) : json::Value();
    view["eligible_words"] = eligible_words(round, height, *params, seed);
    view["head"] = head;
    view["head_unix"] = basis.head_unix;
    view["height"] = height;
    view["key"] = hex_encode(*key);
    // The time this answer was built, as distinct from head_unix, which is the head block's own
    // time.
    view["read_unix"] = unix_now();
    view["registry"] = registry;
    view["rule"] = {
        {"delta_secs", params->delta},
        {"expected", params->expected},
        {"max_round", params->max_round},
        {"sortition_active", member_or_null(s, "active")},
        {"unbonded_round", params->unbonded_round},
    };
    view["snapshot"] = {
        {"block", snapshot_block},
        {"bond_orv", format_amount(*bond, view_digits)},
        {"epoch", member_or_null(s, "epoch")},
        {"total_orv", format_amount(*total, view_digits)},
    };
    return view;
}

}  // namespace

RouteResult build_draw_view(EngineState& state, const std::optional<std::string>& key_text,
                            std::optional<std::uint64_t> at) {
    // Reads the state directly and takes no lock, so the caller must own the state or hold it.
    return draw_view(draw_basis(state), key_text, at);
}

RouteResult build_draw_view(SharedState& shared, const std::optional<std::string>& key_text,
                            std::optional<std::uint64_t> at) {
    std::optional<DrawBasis> basis;
    // The basis is copied while the read lock is held. The lock ends with the if statement, so the
    // node requests below run without it.
    if (auto state = shared.lock_to_read()) basis = draw_basis(**state);
    // Not getting the lock refuses the view with the router's engine-lock words.
    if (!basis) return fail(CoreError::refused(std::string(router_text::engine_lock)));
    return draw_view(*basis, key_text, at);
}

}  // namespace orv::engine
