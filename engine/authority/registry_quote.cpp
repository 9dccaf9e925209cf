// api/authority/quote: an action on the bond registry (bond, set-exit, set-signer, claim-exit)
// turned into its call data and value, then quoted like any payment to the registry's address.
// The checks run in a fixed order; the first failure is the answer.
#include <string>

#include "authority/prover.hpp"
#include "authority/registry_calls.hpp"
#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/registry.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/authority/authority_views.hpp"
#include "engine/http/routes.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"

namespace orv::engine {

namespace {

// What goes to the registry: the coins and the call data.
struct ActionCall {
    U256 value;
    Bytes data;
};

// A required body text read as an address, or as 32 bytes of hex.
Result<Address> address_field(const json::Value& body, std::string_view name) {
    auto text = required_text_field(body, name);
    if (!text) return fail(std::move(text.error()));
    return parse_address(*text);
}
Result<Bytes32> key_field(const json::Value& body, std::string_view name) {
    auto text = required_text_field(body, name);
    if (!text) return fail(std::move(text.error()));
    return parse_identity_key(*text);
}

Result<ActionCall> bond_call(const Bytes32& key, const json::Value& body) {
    auto amount = required_text_field(body, "amount");
    if (!amount) return fail(std::move(amount.error()));
    auto value = parse_amount(*amount);
    if (!value) return fail(std::move(value.error()));
    const std::string exit_text = optional_string_field(body, "exit");
    if (exit_text.empty()) return ActionCall{*value, encode_bond_call(key)};
    auto exit = parse_address(exit_text);
    if (!exit) return fail(std::move(exit.error()));
    if (auto ok = authority::check_coins_with_exit(authority_text::bond_with_exit, *value); !ok)
        return fail(std::move(ok.error()));
    return ActionCall{*value, encode_bond_exit_call(key, *exit)};
}

Result<ActionCall> set_exit_call(const Bytes32& key, const json::Value& body) {
    const json::Value* amount = find_field(body, "amount");
    const std::string amount_text = amount != nullptr && amount->is_string()
                                        ? amount->get<std::string>()
                                        : std::string(authority_text::set_exit_default_amount);
    auto value = parse_amount(amount_text);
    if (!value) return fail(std::move(value.error()));
    if (auto ok = authority::check_coins_with_exit(authority_text::set_exit, *value); !ok)
        return fail(std::move(ok.error()));
    auto exit = address_field(body, "exit");
    if (!exit) return fail(std::move(exit.error()));
    return ActionCall{*value, encode_bond_exit_call(key, *exit)};
}

Result<ActionCall> set_signer_call(const Bytes32& key, const json::Value& body) {
    auto signer = key_field(body, "signer");
    if (!signer) return fail(std::move(signer.error()));
    return ActionCall{U256{}, encode_set_signer_call(key, *signer)};
}

Result<ActionCall> claim_call(const Bytes32& key, const json::Value& body) {
    auto exit = address_field(body, "exit");
    if (!exit) return fail(std::move(exit.error()));
    auto share = key_field(body, "share");
    if (!share) return fail(std::move(share.error()));
    auto path = required_text_field(body, "pi_file");
    if (!path) return fail(std::move(path.error()));
    // The path comes from the page: only a regular file, and no more of it than a proof may hold,
    // so a pipe or a huge file cannot hold the request up.
    auto proof = authority::read_claim_proof(*path);
    if (!proof) return fail(std::move(proof.error()));
    auto data = encode_claim_call(key, *exit, *share, *proof);
    if (!data) return fail(std::move(data.error()));
    return ActionCall{U256{}, std::move(*data)};
}

Result<ActionCall> action_call(std::string_view action, const Bytes32& key, const json::Value& body) {
    if (action == "bond") return bond_call(key, body);
    if (action == "set-exit") return set_exit_call(key, body);
    if (action == "set-signer") return set_signer_call(key, body);
    if (action == "claim-exit") return claim_call(key, body);
    return fail(CoreError::input(fill(authority_text::no_action, {action})));
}

}  // namespace

namespace {

// The registry to call and the call, from the chain followed and the body.
Result<std::pair<Address, ActionCall>> registry_call(const ChainPreset& chain, std::string_view action,
                                                     const json::Value& body) {
    if (!chain.authority) return fail(CoreError::refused(fill(authority_text::no_registry, {chain.name})));
    auto key = key_field(body, "key");
    if (!key) return fail(std::move(key.error()));
    auto call = action_call(action, *key, body);
    if (!call) return fail(std::move(call.error()));
    return std::pair<Address, ActionCall>{chain.authority->registry, std::move(*call)};
}

}  // namespace

RouteResult quote_registry_action(SharedState& shared, std::string_view action, const json::Value& body) {
    // A quote names the chain it is for: one asked before the node in use was read waits for it.
    if (!wait_for_node_read(shared)) return fail(CoreError::refused(std::string(node_being_read)));
    // The registry and the quote's basis from one hold of the lock: the call goes to the registry
    // of the chain the quote is read and kept for, and the quote is kept only if that chain still
    // stands.
    std::optional<ChainPreset> chain;
    std::optional<Result<QuoteBasis>> basis;
    if (auto state = shared.lock_to_read()) {
        chain = (*state)->chain;
        basis = plan_quote(**state);
    }
    if (!chain || !basis) return fail(CoreError::refused(std::string(router_text::engine_lock)));
    auto call = registry_call(*chain, action, body);
    if (!call) return fail(std::move(call.error()));
    if (!*basis) return fail(std::move(basis->error()));
    return finish_quote(shared, **basis, call->first, call->second.value, call->second.data);
}

}  // namespace orv::engine
