// The settings, the website switch and the list of connected websites, the update buttons and
// cancelling a Windows Hello enrolment. None of them asks the signer.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "engine/text_fill.hpp"
#include "engine/update/update_status.hpp"
#include "platform/system.hpp"

namespace orv::engine {

namespace {

namespace settings_text {
constexpr std::string_view no_update = "no downloaded update to open";
constexpr std::string_view cannot_open = "could not open the download's folder: {}";
constexpr std::string_view updates_folder = "updates";
constexpr std::string_view not_a_node_url =
    "the node URL must be an http:// or https:// URL, such as http://127.0.0.1:8545; nothing was changed";
}  // namespace settings_text

// A JSON number that is a whole number and not negative.
std::optional<std::uint64_t> minutes_value(const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// The downloaded package named in the update record, resolved, when it is there and lies inside
// the data folder's updates folder, so nothing outside that folder is opened. Asks the disk: never
// under the state lock.
std::optional<std::filesystem::path> downloaded_package(const std::string& recorded,
                                                        const std::filesystem::path& data_dir) {
    namespace fs = std::filesystem;
    if (recorded.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path file = fs::canonical(fs::path(recorded), ec);
    if (ec) return std::nullopt;
    const fs::path folder = fs::canonical(data_dir / settings_text::updates_folder, ec);
    if (ec) return std::nullopt;
    const auto [end, _] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    if (end != folder.end() || file == folder) return std::nullopt;
    return file;
}

// "http://" or "https://" (in any case) and a host, with no white space or control anywhere.
bool is_node_url(std::string_view url) {
    std::size_t scheme = 0;
    for (std::string_view prefix : {std::string_view("http://"), std::string_view("https://")}) {
        if (url.size() > prefix.size() &&
            std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
                return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
            }))
            scheme = prefix.size();
    }
    if (scheme == 0) return false;
    const std::string_view rest = url.substr(scheme);
    if (rest.empty() || rest.front() == '/' || rest.front() == ':' || rest.front() == '?' || rest.front() == '#') return false;
    return std::none_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

json::Value update_answer(const EngineState& state) {
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["update"] = encode_update_status_json(state.update);
    return v;
}

// The settings changed in memory and staged for settings.json; whether the node must be chosen
// again, which waits on the node and so happens after.
struct SettingsChange {
    RouteResult answer;
    bool rpc_changed = false;
    std::optional<StagedFile> file = std::nullopt;
};

// Writes the staged settings; a failed write turns the answer into its error (the change stays
// in memory).
RouteResult written(SettingsChange& change) {
    if (change.file) {
        if (auto saved = write_staged(*change.file); !saved) return fail(std::move(saved.error()));
    }
    return std::move(change.answer);
}

SettingsChange change_settings(EngineState& state, const json::Value& body) {
    SettingsChange change{fail(not_in_build())};
    Settings& s = state.settings;
    if (const json::Value* rpc = find_field(body, "rpc"); rpc != nullptr && rpc->is_string()) {
        const std::string_view named = trim(rpc->get_ref<const std::string&>());
        // Anything else could never be read, and would leave the page naming a node nobody reads.
        if (!named.empty() && !is_node_url(named))
            return SettingsChange{fail(CoreError::input(std::string(settings_text::not_a_node_url)))};
        s.rpc = named.empty() ? default_settings().rpc : std::string(named);
        s.rpc_named = !named.empty();
        change.rpc_changed = true;
    }
    if (const json::Value* v = find_field(body, "ask_on_open"); v != nullptr && v->is_boolean())
        s.ask_on_open = v->get<bool>();
    if (const json::Value* v = find_field(body, "auto_update"); v != nullptr && v->is_boolean()) {
        s.auto_update = v->get<bool>();
        state.update.auto_download = s.auto_update;
    }
    if (const json::Value* v = find_field(body, "idle_lock_min"); v != nullptr) {
        if (auto minutes = minutes_value(*v)) s.idle_lock_min = *minutes;
    }
    if (const json::Value* v = find_field(body, "theme"); v != nullptr && v->is_string())
        s.theme = v->get<std::string>();
    change.file = stage_file(state, DataFile::settings);
    change.answer = encode_settings_json(s);
    return change;
}

}  // namespace

RouteResult route_change_settings(EngineState& state, const json::Value& body) {
    SettingsChange change = change_settings(state, body);
    RouteResult answer = written(change);
    if (change.rpc_changed) choose_endpoint(state);
    return answer;
}

RouteResult route_change_settings(SharedState& shared, const json::Value& body) {
    SettingsChange change{fail(CoreError::refused(std::string(router_text::engine_lock)))};
    if (auto state = shared.lock()) change = change_settings(**state, body);
    RouteResult answer = written(change);
    if (change.rpc_changed) choose_endpoint(shared);
    return answer;
}

namespace {

SettingsChange bridge_on(EngineState& state, const json::Value& body) {
    const json::Value* on = find_field(body, "on");
    state.settings.bridge_on = on == nullptr || !on->is_boolean() || on->get<bool>();
    return SettingsChange{json::Value{{"on", state.settings.bridge_on}}, false, stage_file(state, DataFile::settings)};
}

SettingsChange forget_site(EngineState& state, const json::Value& body) {
    auto origin = required_text_field(body, "origin");
    if (!origin) return SettingsChange{fail(std::move(origin.error()))};
    std::erase_if(state.sites, [&](const Site& s) { return s.origin == *origin; });
    // What the site asked that needs its connection goes with it, in the same hold of the lock.
    withdraw_site(*state.request_queue, *origin);
    return SettingsChange{json::Value{{"sites", encode_sites_json(state.sites)}}, false, stage_file(state, DataFile::sites)};
}

// A change made under the lock and written after it.
RouteResult change_then_write(SharedState& shared, SettingsChange (*change)(EngineState&, const json::Value&),
                              const json::Value& body) {
    SettingsChange made{fail(CoreError::refused(std::string(router_text::engine_lock)))};
    if (auto state = shared.lock()) made = change(**state, body);
    return written(made);
}

}  // namespace

RouteResult route_bridge_on(EngineState& state, const json::Value& body) {
    SettingsChange change = bridge_on(state, body);
    return written(change);
}

RouteResult route_bridge_on(SharedState& shared, const json::Value& body) {
    return change_then_write(shared, bridge_on, body);
}

RouteResult route_forget_site(EngineState& state, const json::Value& body) {
    SettingsChange change = forget_site(state, body);
    return written(change);
}

RouteResult route_forget_site(SharedState& shared, const json::Value& body) {
    return change_then_write(shared, forget_site, body);
}

RouteResult route_update_open(SharedState& shared, const json::Value&) {
    std::string recorded;
    std::filesystem::path data_dir;
    {
        auto state = shared.lock_to_read();
        if (!state) return fail(CoreError::refused(std::string(router_text::engine_lock)));
        recorded = (*state)->update.file;
        data_dir = (*state)->data_dir;
    }
    // The file is looked for and shown with the lock let go: the disk and the file manager take
    // their time.
    const auto file = downloaded_package(recorded, data_dir);
    if (!file) return fail(CoreError::refused(std::string(settings_text::no_update)));
    if (auto shown = platform::show_in_file_manager(*file); !shown)
        return fail(CoreError::refused(fill(settings_text::cannot_open, {os_error_words(shown.error())})));
    json::Value v = json::Value::object();
    v["file"] = recorded;
    v["ok"] = true;
    return v;
}

RouteResult route_update_check(EngineState& state, const json::Value&) {
    state.update.check_requested = true;
    return update_answer(state);
}

RouteResult route_update_download(EngineState& state, const json::Value&) {
    if (state.update.status == "available") state.update.auto_download = true;
    return update_answer(state);
}

RouteResult route_enrol_cancel(EngineState& state, const json::Value&) {
    state.held_enrolment.reset();
    return json::Value{{"ok", true}};
}

}  // namespace orv::engine
