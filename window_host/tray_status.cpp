#include "window_host/host_core.hpp"
#include "window_host/host_texts.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/host_text.hpp"

namespace orv::host {

namespace {

std::string fill(std::string_view templ, std::initializer_list<std::string_view> values) {
    std::string out;
    auto it = values.begin();
    for (std::size_t i = 0; i < templ.size(); ++i) {
        if (templ.substr(i, 2) == "{}" && it != values.end()) {
            out += *it++;
            ++i;
        } else {
            out += templ[i];
        }
    }
    return out;
}

// A whole number of at most 19 digits, or 0.
std::uint64_t flat_number(std::string_view json, std::string_view key) {
    const std::string text = json_flat_value(json, key);
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return 0;
    std::uint64_t n = 0;
    for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

}  // namespace

std::uint64_t waiting_requests(const std::string& state_json) { return flat_number(state_json, "pending_count"); }

std::uint64_t newest_waiting_request(const std::string& state_json) {
    return flat_number(state_json, "pending_newest");
}

std::string tray_text_from_state(const std::string& state_json, bool quitting) {
    if (quitting) return texts::tray_stopping;
    auto phase = json_flat_value(state_json, "phase");
    auto balance = json_flat_value(state_json, "balance_orv");
    std::string node_state, block;
    constexpr std::string_view node_key = "\"node\":{";
    if (auto at = state_json.find(node_key); state_json.size() >= node_key.size() && at != std::string::npos) {
        std::string_view node = std::string_view(state_json).substr(at);
        node_state = json_flat_value(node, "state");
        block = json_flat_value(node, "block");
    }
    std::string word = node_state == "ok" ? texts::node_synced : node_state;
    std::string text;
    if (phase == "home") {
        text = fill(texts::tray_home, {balance, word, block});
    } else if (phase == "unlock") {
        text = fill(texts::tray_locked, {word, block});
    } else {
        text = texts::tray_set_up;
    }
    // Waiting requests come first, where a cut never reaches them.
    const std::uint64_t waiting = waiting_requests(state_json);
    const std::string_view prefix = texts::tray_prefix;
    if (waiting > 0 && text.starts_with(prefix)) {
        const std::string count = waiting == 1 ? std::string(texts::tray_waiting_one)
                                               : fill(texts::tray_waiting_many, {std::to_string(waiting)});
        text = std::string(prefix) + count + text.substr(prefix.size());
    }
    // The text never grows past what the tray line holds.
    return cut_utf16_units(text, tray_text_units);
}

void HostCore::set_tray_status(const std::string& text) {
    state_.tray_text = text;
    os_.tray_set_tooltip(cut_utf16_units(text, tooltip_units));
}

void HostCore::update_tray_from_state(const std::string& state_json) {
    set_tray_status(tray_text_from_state(state_json, state_.quitting));
}

void HostCore::attend_to_requests(const std::string& state_json) {
    if (state_.quitting) return;
    const std::uint64_t newest = newest_waiting_request(state_json);
    if (newest <= state_.newest_request_seen) return;
    state_.newest_request_seen = newest;
    os_.show_window();
    os_.bring_to_front();
}

void HostCore::poll_engine_state() {
    while (!state_.quitting && state_.main_window) {
        auto reply = engine_get("api/state");
        if (reply.status == 200 && !reply.body.empty())
            os_.post({platform::PostedKind::engine_line, "STATE " + reply.body});
        for (int i = 0; i < 100 && !state_.quitting; ++i) os_.sleep_ms(100);
    }
}

void HostCore::lock_from_tray() { engine_post("api/lock", "{}"); }

}  // namespace orv::host
