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

}  // namespace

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
