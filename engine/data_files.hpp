// The engine's own documents in the data folder: settings.json, watch.json, history.json and
// sites.json. Read once at start-up; rewritten whole from their records after every change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/u256.hpp"

namespace orv::engine {

inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kWatchFile = "watch.json";
inline constexpr std::string_view kHistoryFile = "history.json";
inline constexpr std::string_view kSitesFile = "sites.json";

// The members are in the order the file holds them; the initial values are those a file may leave
// out (`rpc`, `idle_lock_min` and `theme` it must hold).
struct Settings {
    std::string rpc;
    bool rpc_named = false;
    std::uint64_t idle_lock_min = 5;
    bool ask_on_open = true;
    bool auto_update = true;
    std::string theme = "system";
    bool bridge_on = true;
    std::vector<json::Value> tokens;  // each kept as the JSON value it is
};

// A token a website asked the wallet to show; stored in `Settings::tokens` as a JSON object.
struct WatchedToken {
    Address address;
    std::string origin;
    std::string symbol;
};

struct WatchFile {
    bool watch_only = true;
    Address address;
    std::uint64_t created_unix = 0;
};

// One payment the engine broadcast.
struct Sent {
    std::string hash;
    Address to;
    U256 value;
    std::uint64_t sent_unix = 0;
    std::vector<std::string> sentences;
};

// A website the user let connect.
struct Site {
    std::string origin;
    std::uint64_t connected_unix = 0;
    std::uint64_t last_seen_unix = 0;
};

// rpc: the first node URL of the devnet5 preset; everything else as a file may leave it out.
Settings default_settings();

// ---- reading: never fails ----
// A missing file gives the default. A file that is there but does not read as a whole is moved
// aside as "<name>.unreadable-<unix time>" (one "engine: " line on standard error), so that the
// next save cannot destroy it, and the default is used.

Settings read_settings(const std::filesystem::path& data_dir);
std::optional<WatchFile> read_watch_file(const std::filesystem::path& data_dir);
std::vector<Sent> read_history(const std::filesystem::path& data_dir);
std::vector<Site> read_sites(const std::filesystem::path& data_dir);

// ---- writing: pretty JSON in declaration order, no final line feed ----
// Each file is replaced through a temporary file beside it (flushed, renamed over, folder synced),
// so an interrupted write leaves the old file or the new one, never a part.

Status save_settings(const std::filesystem::path& data_dir, const Settings& settings);
Status save_history(const std::filesystem::path& data_dir, const std::vector<Sent>& history);
Status save_sites(const std::filesystem::path& data_dir, const std::vector<Site>& sites);
Status save_watch_file(const std::filesystem::path& data_dir, const WatchFile& watch);
// The pretty text of watch.json.
Result<std::string> encode_watch_file_json(const WatchFile& watch);

// ---- value forms for the API: objects with their keys in ascending order ----

// {"address": EIP-55 text, "origin": ..., "symbol": ...}
json::Value watched_token_json(const WatchedToken& token);
// The eight settings members; `tokens` as stored.
json::Value encode_settings_json(const Settings& settings);
// [{"connected_unix", "last_seen_unix", "origin"}, ...] in list order.
json::Value encode_sites_json(const std::vector<Site>& sites);
json::Value encode_string_json(std::string_view text);
// null when absent.
json::Value encode_opt_string_json(const std::optional<std::string>& text);

}  // namespace orv::engine
