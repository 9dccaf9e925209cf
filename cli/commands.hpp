// The bodies of the tool's subcommands and the operations they share. Each body returns nothing
// or the error that the entry prints as the failure line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tree.hpp"
#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/envelope.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/keys.hpp"
#include "core/secret.hpp"
#include "core/chain/settlement.hpp"
#include "core/chain/u256.hpp"
#include "core/vault/vault.hpp"
#include "rpc/client.hpp"
#include "rpc/operations.hpp"

namespace orv::cli {

// The messages the commands make themselves, in one place.
namespace text {
inline constexpr std::string_view vault_needed = "--vault is needed";
inline constexpr std::string_view vault_exists = "that vault file exists; choose another path";
inline constexpr std::string_view pass_stdin = "pass --stdin and pipe the words or the key in";
inline constexpr std::string_view password_file_needed = "--password-file is needed";
inline constexpr std::string_view hash_size = "a hash has 32 bytes";
inline constexpr std::string_view estimate_refused =
    "the chain refuses this call at the estimate ({}); nothing signed. --gas <limit> sends it anyway to record the "
    "refusal on the chain";
inline constexpr std::string_view words_heading = "words (shown once; write them down; anyone with them has your ORV):";
inline constexpr std::string_view no_head_block = "no head block";
// After the node client's own words, in the same line, when no connection reached the node.
inline constexpr std::string_view node_absent = "no node answers at {}: start it, or name another with --rpc";
// The tool never sent what it is asked about: a hash that the node has neither in a block nor in
// its pool may never have reached it at all.
inline constexpr std::string_view word_unknown = "unknown";
inline constexpr std::string_view unknown_to_node =
    "the node does not know this transaction: it is in no block and not in the node's pool (never sent to this "
    "node, or dropped and forgotten)";
inline constexpr std::string_view settlement_note =
    "reorganisation depth is 0 here: the CLI keeps no header history; the engine measures it";
// After the JSON reader's words when sign is given an envelope that already carries its signature.
inline constexpr std::string_view envelope_signed =
    "the envelope on standard input is signed already: broadcast it (orvane-wallet broadcast) as it is";
// After the JSON reader's words when broadcast is given one that nobody signed.
inline constexpr std::string_view envelope_unsigned =
    "the envelope on standard input is not signed yet: sign it first (orvane-wallet sign), then broadcast what sign "
    "prints";
// What broadcast refuses before anything reaches the node.
inline constexpr std::string_view raw_unreadable = "the envelope's raw transaction cannot be read: {}; nothing sent";
inline constexpr std::string_view raw_hash_differs =
    "the envelope's raw transaction does not hash to its hash; nothing sent";
inline constexpr std::string_view raw_chain_differs =
    "the envelope's raw transaction is for chain {}, not the envelope's chain {}; nothing sent";
inline constexpr std::string_view raw_sender_differs =
    "the envelope's raw transaction is signed by {}, not by its sender {}; nothing sent";
// A broadcast the node neither answered with its hash nor showed when asked: it may have it.
inline constexpr std::string_view unconfirmed =
    "the node did not confirm taking this transaction; it may still be mined: follow it with its hash before "
    "sending it again";
// The registry, claim and draw commands.
inline constexpr std::string_view no_registry =
    "{} carries no bond registry the wallet knows (genesis {}); a bond is only built for a pinned authority chain";
inline constexpr std::string_view genesis_unread = "unread";
inline constexpr std::string_view reveal_needs_sk = "--reveal needs --sk-file";
inline constexpr std::string_view c_hex_decimal =
    "--c-hex now takes the chain id in decimal (the envelope's C is u64be(chain id))";
inline constexpr std::string_view no_proof_source = "give --prover with --sk-file, or --pi-file with --key and --share";
inline constexpr std::string_view key_with_pi = "--key is needed with --pi-file";
inline constexpr std::string_view share_with_pi = "--share is needed with --pi-file";
inline constexpr std::string_view default_proof_path = "claim.bin";
inline constexpr std::string_view c_bound_elsewhere =
    "the claim message is bound to chain id {}, not this node's {}: a fixture's row, the registry will refuse it";
inline constexpr std::string_view c_line = "C in the claim message: {} ({})";
inline constexpr std::string_view proving = "proving the claim with {}: {}";
inline constexpr std::string_view proving_how =
    "the claim's proof is the Groth16 wrap, made behind the risc0 container (x86 and docker on this machine): about "
    "23 s warm on a server, 51 s cold with the image pull, longer on a laptop";
inline constexpr std::string_view proof_made = "proof {} bytes in {} ms, written to {}; pk {}";
inline constexpr std::string_view claim_names = "the claim names the identity {} and binds the claimant {} (nonce {})";
inline constexpr std::string_view reveal_warning =
    "DEV-ONLY: the lab registry's stand-in: the identity {} (pk = G(sk)) is claimed by revealing its secret on the "
    "chain to {}";
inline constexpr std::string_view no_bond_key = "the node has no bond key of its own; pass --key";
inline constexpr std::string_view not_drawn =
    "not drawn by round {} at height {}: only the unbonded round {} ({} s after the parent) is open to it";
inline constexpr std::string_view draw_note =
    "the share is bond over the bonded total at the snapshot (the last block of epoch e minus 2); a bond posted now "
    "enters the draw two epochs on; a key is paid only when its block is sealed, and hashing decides only who is "
    "paid (the frozen rule set)";
}  // namespace text

// "{}" in the template replaced by each argument in turn.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args);
// The number with exactly this many fraction digits, rounded.
std::string fixed_digits(double v, int digits);

// ---- vault (create, import, address, derive) ----

// The key derivation of every vault the tool writes: 256 MiB and three passes per guess. Not in
// the tool's library: each program links its own choice (cli/vault_kdf).
KdfParams vault_kdf();

// The password: the file's whole text less the carriage returns and line feeds at its end.
Result<SecretString> read_password_file(std::string_view path);
// The --vault file read as a vault; "--vault is needed" without the option.
Result<VaultFile> parse_vault_file(const std::optional<std::string>& path);
// The key of --key-hex, or of the vault opened with the password file.
Result<WalletKey> unlock_signing_key(const Cli& cli, const std::optional<std::string>& password_file);
// Raw key or phrase: a raw key is 64 hex digits, or any text that begins with "0x".
bool looks_like_raw_key(std::string_view trimmed);
// Creates the file with mode 0600 through a temporary file beside it, and never replaces a file
// already at the path, not even one that appeared after the caller's check.
Status write_new_file(const std::string& path, std::string_view text);

Status run_create(const Cli& cli, const Create& c);
Status run_import(const Cli& cli, const Import& c);
Status run_address(const Cli& cli);
Status run_derive(const Derive& c);

// ---- transactions ----

// The call object of a payment: data, from, to, value (and gas when given), keys ascending.
json::Value call_object(const Address& from, const std::optional<Address>& to, const U256& value, const Bytes& data,
                        std::optional<std::uint64_t> gas);
Result<UnsignedEnvelope> build_envelope(rpc::RpcClient& client, const Address& from, const Address& to,
                                        const U256& value, const Bytes& data, std::optional<std::uint64_t> gas_limit);
Result<UnsignedEnvelope> prepare_payment(rpc::RpcClient& client, const Address& from, const Address& to,
                                         std::string_view amount, std::string_view data);
// That the raw bytes are the envelope's: their hash, chain and recovered sender.
Status check_signed_envelope(const SignedEnvelope& envelope);
// The broadcast's hash on standard output, and on standard error a note when the node did not
// confirm taking it (no failure: it may have it).
Status print_broadcast(const rpc::Broadcast& sent);

Status run_prepare(rpc::RpcClient& client, const Prepare& c);
Status run_simulate(rpc::RpcClient& client, const Simulate& c);
Status run_sign(const Cli& cli, const Sign& c);
Status run_broadcast(rpc::RpcClient& client);
Status run_send(const Cli& cli, rpc::RpcClient& client, const Send& c);
Status run_sign_hash(const Cli& cli, const SignHash& c);
Status run_sign_tx(const Cli& cli, const SignTx& c);

// ---- reports ----

// Hex of exactly 32 bytes: "a hash has 32 bytes" otherwise.
Result<Bytes32> read_hash32(std::string_view text);

// The node's chain id and genesis, matched to a preset; the client's URL when the preset has none.
Result<ChainPreset> identify_chain(rpc::RpcClient& client);
json::Value chain_authority_to_json(const std::optional<ChainAuthority>& authority);
json::Value chain_facts_to_json(const ChainFacts& facts);
json::Value settlement_verdict_to_json(const SettlementVerdict& verdict);
json::Value tx_status_to_json(const TxStatus& status);
Result<json::Value> chain_report(rpc::RpcClient& client);
Result<json::Value> settlement_report(rpc::RpcClient& client, const Bytes32& hash);

Status run_chain(rpc::RpcClient& client);
Status run_settlement(rpc::RpcClient& client, const Settlement& c);

// ---- registry and claim ----

// What a registry command hands over besides the call itself.
struct RegistrySend {
    std::optional<std::string> password_file;
    std::optional<std::uint64_t> gas;
    bool dry_run = false;
};

// The tail of every registry command: the chain and its registry, the sender, the envelope and
// its sentences, then either the unsigned envelope (dry run) or the sent transaction's hash.
Status send_registry_call(const Cli& cli, rpc::RpcClient& client, const U256& value, const Bytes& data,
                          const RegistrySend& how);

Status run_bond(const Cli& cli, rpc::RpcClient& client, const Bond& c);
Status run_set_signer(const Cli& cli, rpc::RpcClient& client, const SetSigner& c);
Status run_set_exit(const Cli& cli, rpc::RpcClient& client, const SetExit& c);
Status run_claim(const Cli& cli, rpc::RpcClient& client, const Claim& c);
Status run_identity(const Identity& c);
Status run_signing_key(const SigningKey& c);

// ---- draw and receipts ----

Result<json::Value> draw_report(rpc::RpcClient& client, const Draw& c);
Status run_draw(rpc::RpcClient& client, const Draw& c);
// The exit status of a receipts run that did its job: 0, or 2 when text mode met a bad receipt.
Result<int> run_receipts(const Receipts& c);

// ---- entry ----

// The exit status of a run that did its job (0, or 2 from receipts), or the failure to report.
Result<int> run_command(Cli cli);
// The process entry: parse, run, report; returns the exit status.
int cli_main(int argc, char** argv);

}  // namespace orv::cli
