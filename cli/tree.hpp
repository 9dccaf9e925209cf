// The command tree of orvane-wallet, declared as data and handed to CLI11, and the parsed call
// that the tool's commands receive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/version.hpp"

namespace CLI {
class App;
}

namespace orv::cli {

// ---- the parsed call: one variant per subcommand, in the order of the tree ----

struct Create {
    std::string password_file;
};
struct Import {
    std::string password_file;
    bool use_stdin = false;  // the option --stdin (`stdin` itself names the C stream)
};
struct ShowAddress {};
struct Derive {
    std::uint32_t index = 0;
};
struct Prepare {
    std::string from;
    std::string to;
    std::string amount;
    std::string data;
};
struct Sign {
    std::optional<std::string> password_file;
};
struct Broadcast {};
struct Send {
    std::string to;
    std::string amount;
    std::optional<std::string> password_file;
};
struct Simulate {
    std::string from;
    std::string to;
    std::string amount;
    std::string data;
};
struct Settlement {
    std::string hash;
};
struct SignHash {
    std::string hash;
};
struct SignTx {
    std::optional<std::string> password_file;
    std::string network;
};
struct Chain {};
struct Bond {
    std::string key;
    std::string amount;
    std::optional<std::string> exit;
    std::optional<std::string> password_file;
    std::optional<std::uint64_t> gas;
    bool dry_run = false;
};
struct SetSigner {
    std::string key;
    std::string signer;
    std::optional<std::string> password_file;
    std::optional<std::uint64_t> gas;
    bool dry_run = false;
};
struct SetExit {
    std::string key;
    std::string exit;
    std::string amount;
    std::optional<std::string> password_file;
    std::optional<std::uint64_t> gas;
    bool dry_run = false;
};
struct Claim {
    std::optional<std::string> sk_file;
    std::optional<std::string> key;
    std::string to;
    std::optional<std::string> c_hex;
    std::uint64_t claim_nonce = 0;
    std::optional<std::string> prover;
    std::optional<std::string> out;
    std::optional<std::string> pi_file;
    bool reveal = false;
    std::optional<std::string> share;
    std::optional<std::string> password_file;
    std::optional<std::uint64_t> gas;
    bool dry_run = false;
};
struct Identity {
    std::string seed_file;
};
struct SigningKey {
    std::string seed_file;
};
struct Draw {
    std::optional<std::string> key;
    std::optional<std::uint64_t> at;
};
struct Receipts {
    std::string file;
    std::string pool_key;
    std::string member_key;
    bool json = false;
};

using CliCommand = std::variant<Create, Import, ShowAddress, Derive, Prepare, Sign, Broadcast, Send, Simulate,
                                Settlement, SignHash, SignTx, Chain, Bond, SetSigner, SetExit, Claim, Identity,
                                SigningKey, Draw, Receipts>;

struct Cli {
    std::string rpc;
    std::optional<std::string> vault;
    std::optional<std::string> key_hex;
    CliCommand command;
};

// ---- the tree as data ----

enum class ValueKind : std::uint8_t { Text, Path, U32, U64, Flag };
enum class Requirement : std::uint8_t { Required, Optional, Default };

struct OptionSpec {
    std::string_view field;  // the long name is this with hyphens; a positional's value name is it in upper case
    ValueKind kind;
    Requirement requirement;
    std::string_view default_text;  // for Requirement::Default
    std::string_view help;          // empty: no help text
    bool positional = false;
};

struct SubcommandSpec {
    std::string_view name;
    std::string_view about;
    std::vector<OptionSpec> options;
};

inline constexpr std::string_view program_name = "orvane-wallet";
inline constexpr std::string_view program_version = wallet_version;
inline constexpr std::string_view default_rpc = "http://127.0.0.1:8545";

// The three global options, then the 21 subcommands, in the order help lists them.
std::span<const OptionSpec> global_options();
std::span<const SubcommandSpec> subcommand_table();

// The complete command definition: the top-level command with its global options, extended by
// add_subcommands.
std::unique_ptr<CLI::App> build_cli_command();
CLI::App& add_subcommands(CLI::App& app);

// A whole decimal number, digits only: no sign, no exponent, no hexadecimal, no overflow.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max);

// What the parser decided instead of a call to run: a help or version screen (status 0) or a
// refusal with the usage (status 2), with the texts for each stream.
struct ParseExit {
    int status = 0;
    std::string out;
    std::string err;
};

// Reads the process arguments (the first being the program path) against the tree.
std::variant<Cli, ParseExit> parse_cli(std::span<const std::string> args);

}  // namespace orv::cli
