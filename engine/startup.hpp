// The engine's start-up: its options and environment, and the steps from the data folder to the
// hand-over lines and the page port's accept loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::engine {

// The command line, the program path first.
using Args = std::vector<std::string>;

struct EngineOptions {
    std::filesystem::path data_dir;
    std::optional<std::filesystem::path> ui_dir;
    std::filesystem::path signer;
    std::uint16_t port = 0;
    std::uint16_t bridge_port = 0;
    bool light_kdf = false;
    std::optional<std::string> rpc;  // replaces the settings' node URL
    bool exit_with_parent = false;
    bool open_browser = false;
    std::optional<std::filesystem::path> url_file;
};

// The words of a start-up failure report, and the other start-up texts.
namespace startup_text {
inline constexpr std::string_view version_line = "orvane-wallet-engine {}\n";
inline constexpr std::string_view data_dir = "data dir";
inline constexpr std::string_view signer_process = "the signer process";
inline constexpr std::string_view open_vault = "open the vault path";
inline constexpr std::string_view signer_status = "signer status";
inline constexpr std::string_view serve = "serve";
// The page's port named with --port, held by another program (often a wallet started before).
inline constexpr std::string_view page_port_in_use =
    "the page's port {} is in use by another program; start with --port naming a free port, or 0 for any";
inline constexpr std::string_view spawn = "failed to spawn thread";
inline constexpr std::string_view printing = "failed printing to stdout";
inline constexpr std::string_view report = "engine: could not start: {}: {}\n";
inline constexpr std::string_view no_browser = "engine: could not open a browser ({}); open the ENGINE url above by hand\n";
inline constexpr std::string_view not_unicode = "the data folder's path is not valid UTF-8";
inline constexpr std::string_view data_dir_in_use = "another engine is using this data folder";
// A data folder someone else can change: the vault and history are not kept there.
inline constexpr std::string_view data_dir_not_ours =
    "the data folder {} belongs to another user, who could change the wallet's files in it; name a folder of "
    "your own (it is left as it is)";
inline constexpr std::string_view data_dir_open =
    "the data folder {} can be written by other users (mode {}), who could change the wallet's files in it; "
    "name a folder only you can write to (it is left as it is)";
inline constexpr std::string_view owners_unchecked =
    "engine: connection owners cannot be checked under wine; every local connection is served\n";
}  // namespace startup_text

// The argument right after the first one equal to the option; none when there is none or the
// option is the last argument.
std::optional<std::string> arg_value(const Args& args, std::string_view option);
// Some argument, the program path included, is exactly the option.
bool has_arg(const Args& args, std::string_view option);
// One or more decimal digits, optionally after one "+", at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

// The options and the environment as start-up reads them.
EngineOptions read_options(const Args& args);

struct StartupFailure {
    std::string message;  // one of the words of `startup_text`
    std::string details;
};

// Runs the engine from its data folder to the accept loop; returns only when start-up fails.
StartupFailure run_engine(const EngineOptions& options);

// 16 random bytes as 32 lower-case hex digits.
std::string random_token();

// The text with every part that is not valid UTF-8 replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace orv::engine
