// bond, set-signer and set-exit, and the tail that they and claim share: a transaction to the
// chain's bond registry, shown, then sent or printed unsigned.
#include <string>

#include "authority/registry_calls.hpp"
#include "cli/commands.hpp"
#include "cli/streams.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/registry.hpp"
#include "rpc/operations.hpp"

namespace orv::cli {

using authority::check_coins_with_exit;

Status send_registry_call(const Cli& cli, rpc::RpcClient& client, const U256& value, const Bytes& data,
                          const RegistrySend& how) {
    auto preset = identify_chain(client);
    if (!preset) return fail(std::move(preset.error()));
    if (!preset->authority)
        return fail(CoreError::refused(
            fill(text::no_registry, {preset->name, preset->genesis.value_or(std::string(text::genesis_unread))})));

    // A dry run without any key source shows the envelope for nobody in particular.
    std::optional<WalletKey> key;
    Address sender;
    if (!how.dry_run || cli.vault || cli.key_hex) {
        auto unlocked = unlock_signing_key(cli, how.password_file);
        if (!unlocked) return fail(std::move(unlocked.error()));
        key.emplace(std::move(*unlocked));
        sender = key->address();
    }
    auto envelope = build_envelope(client, sender, preset->authority->registry, value, data, how.gas);
    if (!envelope) return fail(std::move(envelope.error()));
    for (const std::string& sentence : envelope->sentences)
        if (auto ok = print_note(sentence); !ok) return ok;
    if (how.dry_run) return print_record(write_unsigned_envelope(*envelope));

    // The key unlocked for the sender signs: the same key, derived once.
    auto signed_envelope = sign_unsigned_envelope(*envelope, *key);
    if (!signed_envelope) return fail(std::move(signed_envelope.error()));
    auto sent = rpc::send_raw_transaction(client, signed_envelope->raw);
    if (!sent) return fail(std::move(sent.error()));
    return print_broadcast(*sent);
}

Status run_bond(const Cli& cli, rpc::RpcClient& client, const Bond& c) {
    auto key = parse_identity_key(c.key);
    if (!key) return fail(std::move(key.error()));
    Bytes data;
    if (c.exit) {
        auto exit = parse_address(*c.exit);
        if (!exit) return fail(std::move(exit.error()));
        data = encode_bond_exit_call(*key, *exit);
    } else {
        data = encode_bond_call(*key);
    }
    auto value = parse_amount(c.amount);
    if (!value) return fail(std::move(value.error()));
    if (c.exit)
        if (auto ok = check_coins_with_exit("bond --exit", *value); !ok) return ok;
    return send_registry_call(cli, client, *value, data, {c.password_file, c.gas, c.dry_run});
}

Status run_set_signer(const Cli& cli, rpc::RpcClient& client, const SetSigner& c) {
    auto key = parse_identity_key(c.key);
    if (!key) return fail(std::move(key.error()));
    // Zero bytes are a real choice: the identity key itself signs.
    auto signer = parse_identity_key(c.signer);
    if (!signer) return fail(std::move(signer.error()));
    return send_registry_call(cli, client, U256{}, encode_set_signer_call(*key, *signer),
                              {c.password_file, c.gas, c.dry_run});
}

Status run_set_exit(const Cli& cli, rpc::RpcClient& client, const SetExit& c) {
    auto key = parse_identity_key(c.key);
    if (!key) return fail(std::move(key.error()));
    auto value = parse_amount(c.amount);
    if (!value) return fail(std::move(value.error()));
    if (auto ok = check_coins_with_exit("set-exit", *value); !ok) return ok;
    auto exit = parse_address(c.exit);
    if (!exit) return fail(std::move(exit.error()));
    return send_registry_call(cli, client, *value, encode_bond_exit_call(*key, *exit),
                              {c.password_file, c.gas, c.dry_run});
}

}  // namespace orv::cli
