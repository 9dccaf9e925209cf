// The bodies of the tool's subcommands and the operations they share. Each body returns nothing
// or the error that the entry prints as the failure line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/tree.hpp"
#include "core/address.hpp"
#include "core/bytes.hpp"
#include "core/chain.hpp"
#include "core/envelope.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/keys.hpp"
#include "core/secret.hpp"
#include "core/settlement.hpp"
#include "core/u256.hpp"
#include "core/vault.hpp"
#include "rpc/client.hpp"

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
inline constexpr std::string_view settlement_note =
    "reorganisation depth is 0 here: the CLI keeps no header history; the engine measures it";
inline constexpr std::string_view not_built = "{} is not available in this build of the tool";
// What broadcast refuses before anything reaches the node.
inline constexpr std::string_view raw_unreadable = "the envelope's raw transaction cannot be read: {}; nothing sent";
inline constexpr std::string_view raw_hash_differs =
    "the envelope's raw transaction does not hash to its hash; nothing sent";
inline constexpr std::string_view raw_chain_differs =
    "the envelope's raw transaction is for chain {}, not the envelope's chain {}; nothing sent";
inline constexpr std::string_view raw_sender_differs =
    "the envelope's raw transaction is signed by {}, not by its sender {}; nothing sent";
}  // namespace text

// "{}" in the template replaced by each argument in turn.
std::string fill(std::string_view templ, std::initializer_list<std::string_view> args);

// ---- vault (create, import, address, derive) ----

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

// ---- entry ----

Status run_command(Cli cli);
// The process entry: parse, run, report; returns the exit status.
int cli_main(int argc, char** argv);

}  // namespace orv::cli
