// identity, signing-key and claim: the 32-byte secret behind a bonded mining identity, the keys it
// yields, and the registry transaction that claims the bond.
#include <limits>
#include <string>

#include "authority/prover.hpp"
#include "authority/sortition.hpp"
#include "cli/commands.hpp"
#include "cli/streams.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/registry.hpp"
#include "core/text.hpp"

namespace orv::cli {

namespace {

using authority::Key32;

// A secret or seed file: 32 bytes of hex. The text and the bytes live in wiped storage.
Result<SecretBytes> read_secret_file(std::string_view option, const std::string& path) {
    auto text = read_text_file(option, path);
    if (!text) return fail(std::move(text.error()));
    return authority::parse_secret_hex(text->view());
}

Key32 key32(const SecretBytes& secret) { return Key32(secret.data(), 32); }

Status print_key(const Bytes32& key) { return print_out(hex_encode(key) + "\n"); }

// --c-hex: a decimal chain id, white space around and a leading "+" allowed.
Result<std::uint64_t> read_claim_chain_id(std::string_view text) {
    std::string_view t = trim(text);
    if (t.starts_with('+')) t.remove_prefix(1);
    auto id = read_decimal(t, std::numeric_limits<std::uint64_t>::max());
    if (!id) return fail(CoreError::input(std::string(text::c_hex_decimal)));
    return *id;
}

// The registry call data of the development form: the bond's secret itself, in the clear.
Status claim_by_reveal(const Cli& cli, rpc::RpcClient& client, const Claim& c, const Address& claimant) {
    if (!c.sk_file) return fail(CoreError::input(std::string(text::reveal_needs_sk)));
    auto secret = read_secret_file("--sk-file", *c.sk_file);
    if (!secret) return fail(std::move(secret.error()));
    const Bytes32 identity = authority::derive_identity_key(key32(*secret));
    if (auto ok = print_note(fill(text::reveal_warning, {hex_encode(identity), to_checksum(claimant)})); !ok) return ok;
    Bytes data = encode_reveal_call(key32(*secret), claimant);
    auto sent = send_registry_call(cli, client, U256{}, data, {c.password_file, c.gas, c.dry_run});
    wipe(data.data(), data.size());
    return sent;
}

struct ClaimParts {
    Bytes32 identity{};
    Bytes32 share{};
    Bytes proof;
};

Result<ClaimParts> prove_with_prover(const Claim& c, std::uint64_t chain_c, const Address& claimant) {
    const std::string out = c.out.value_or(std::string(text::default_proof_path));
    if (auto ok = print_note(fill(text::proving, {*c.prover, text::proving_how})); !ok) return fail(ok.error());
    auto reply = authority::run_prover(*c.prover, *c.sk_file, chain_c, c.claim_nonce, claimant, out);
    if (!reply) return fail(std::move(reply.error()));
    const std::string ms = fixed_digits(reply->prove_ms, 0);
    if (auto ok = print_note(
            fill(text::proof_made, {std::to_string(reply->proof.size()), ms, out, hex_encode(reply->pk)}));
        !ok)
        return fail(ok.error());
    return ClaimParts{reply->pk, reply->share, std::move(reply->proof)};
}

Result<ClaimParts> proof_from_file(const Claim& c) {
    if (!c.pi_file) return fail(CoreError::input(std::string(text::no_proof_source)));
    if (!c.key) return fail(CoreError::input(std::string(text::key_with_pi)));
    auto identity = parse_identity_key(*c.key);
    if (!identity) return fail(std::move(identity.error()));
    if (!c.share) return fail(CoreError::input(std::string(text::share_with_pi)));
    auto share = parse_identity_key(*c.share);
    if (!share) return fail(std::move(share.error()));
    auto proof = authority::read_claim_proof(*c.pi_file);
    if (!proof) return fail(std::move(proof.error()));
    return ClaimParts{*identity, *share, std::move(*proof)};
}

}  // namespace

Status run_identity(const Identity& c) {
    auto secret = read_secret_file("--seed-file", c.seed_file);
    if (!secret) return fail(std::move(secret.error()));
    return print_key(authority::derive_identity_key(key32(*secret)));
}

Status run_signing_key(const SigningKey& c) {
    auto seed = read_secret_file("--seed-file", c.seed_file);
    if (!seed) return fail(std::move(seed.error()));
    return print_key(authority::derive_signing_key(key32(*seed)));
}

Status run_claim(const Cli& cli, rpc::RpcClient& client, const Claim& c) {
    auto claimant = parse_address(c.to);
    if (!claimant) return fail(std::move(claimant.error()));
    auto preset = identify_chain(client);
    if (!preset) return fail(std::move(preset.error()));
    if (c.reveal) return claim_by_reveal(cli, client, c, *claimant);

    std::uint64_t chain_c = preset->chain_id;
    if (c.c_hex) {
        auto given = read_claim_chain_id(*c.c_hex);
        if (!given) return fail(std::move(given.error()));
        chain_c = *given;
        if (chain_c != preset->chain_id)
            if (auto ok = print_note(fill(text::c_bound_elsewhere,
                                          {std::to_string(chain_c), std::to_string(preset->chain_id)}));
                !ok)
                return ok;
    }
    if (auto ok = print_note(
            fill(text::c_line, {hex_encode(authority::claim_chain_part(chain_c)), authority::encode_claim_c(*preset).label}));
        !ok)
        return ok;

    auto parts = c.prover && c.sk_file ? prove_with_prover(c, chain_c, *claimant) : proof_from_file(c);
    if (!parts) return fail(std::move(parts.error()));
    if (auto ok = print_note(fill(text::claim_names, {hex_encode(parts->identity), to_checksum(*claimant),
                                                       std::to_string(c.claim_nonce)}));
        !ok)
        return ok;
    auto data = encode_claim_call(parts->identity, *claimant, parts->share, parts->proof);
    if (!data) return fail(std::move(data.error()));
    return send_registry_call(cli, client, U256{}, *data, {c.password_file, c.gas, c.dry_run});
}

}  // namespace orv::cli
