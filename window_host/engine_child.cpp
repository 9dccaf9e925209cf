#include "window_host/engine_lines.hpp"
#include "window_host/hello.hpp"
#include "window_host/host_core.hpp"
#include "window_host/host_texts.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/host_text.hpp"
#include "window_host/web_address.hpp"

namespace orv::host {

std::string HostCore::sibling(const std::string& folder, const std::string& name) {
    return folder + os_.path_separator() + name;
}

bool HostCore::start_engine() {
    auto folder = exe_folder(os_.executable_path());
    auto suffix = os_.executable_suffix();
    platform::ChildLaunch launch;
    launch.program = sibling(folder, "orvane-wallet-engine" + suffix);
    launch.args = {"--ui", sibling(folder, "ui"), "--signer", sibling(folder, "orvane-signer" + suffix),
                   "--exit-with-parent"};
    launch.folder = folder;
    std::shared_ptr<platform::ChildProcess> engine = os_.start_child(launch);
    if (!engine) return false;
    state_.engine = engine;
    // Without its reader the engine's lines never arrive; say so as for a missing engine.
    if (!os_.start_worker([this, engine] { read_engine_output(engine); }, platform::Apartment::none)) {
        engine->close_input();
        state_.engine.reset();
        return false;
    }
    return true;
}

void HostCore::read_engine_output(std::shared_ptr<platform::ChildProcess> engine) {
    LineFramer framer;
    char buffer[4096];
    for (;;) {
        auto n = engine->read_output(buffer, sizeof buffer);
        if (n == 0) break;
        for (auto& line : framer.feed(std::string_view(buffer, n)))
            os_.post({platform::PostedKind::engine_line, std::move(line)});
    }
    os_.post({platform::PostedKind::engine_ended, {}});
}

void HostCore::handle_engine_line(const std::string& line) {
    std::string_view text = line;
    if (text.starts_with("ENGINE ")) {
        auto url = engine_line_url(text.substr(7));
        // Only the engine's own loopback page is ever shown or opened.
        if (!url || !is_engine_page_url(*url)) return;
        state_.engine_url = *url;
        if (state_.webview_ready) {
            navigate_to_engine();
        } else if (!state_.webview && state_.status_text.find("WebView2") != std::string::npos) {
            open_page_in_browser();  // the web view failed before the address was known
        }
    } else if (text.starts_with("STATE ")) {
        const std::string state(text.substr(6));
        update_tray_from_state(state);
        attend_to_requests(state);
    } else if (text.starts_with("HOST ")) {
        // The engine sends one; a second would rewrite the configuration under running workers.
        if (host_line_seen_) return;
        host_line_seen_ = true;
        state_.host_line = std::string(text.substr(5));
        configure_hello(state_.host_line, state_.engine_url);
        if (!state_.webview && state_.status_text.find("WebView2") != std::string::npos) open_page_in_browser();
        os_.start_worker([this] { poll_engine_state(); }, platform::Apartment::none);
    }
}

void HostCore::configure_hello(const std::string& host_line, const std::string& engine_url) {
    config_.product_title = texts::product_title;
    config_.enrol_prompt = texts::enrol_prompt;
    config_.engine_base_url = engine_url;
    config_.host_token = json_string_field(host_line, "token");
    config_.sealed_file_path = json_string_field(host_line, "biometric_file");
    // The engine learns once per HOST line whether user verification can be used here.
    os_.start_worker([this] { report_hello_status(*this); }, platform::Apartment::multithreaded);
}

void HostCore::handle_engine_end() {
    state_.engine_stopped = true;
    // Its output ends as it does: the data folder is free for the next copy's engine.
    os_.end_engine_turn();
    if (state_.quitting) return os_.destroy_window();
    state_.status_text = texts::status_engine_stopped;
    set_tray_status(texts::tray_stopped);
    os_.invalidate_window();
    // The page covers the window's own text, so the page shows it in front of everything.
    if (state_.webview) os_.webview_execute_script(front_text_script(texts::status_engine_stopped));
    // Opening the wallet again must start a new engine: this copy no longer holds the claim, and
    // closing its window ends it (see on_close).
    os_.release_single_instance();
}

EngineResponse HostCore::engine_request(const std::string& method, const std::string& path, const std::string& body) {
    return host::engine_request(os_, config_.engine_base_url, config_.host_token, method, path, body);
}

}  // namespace orv::host
