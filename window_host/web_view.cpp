// The web view's life: its creation, the one navigation to the engine's page, the browser
// fallback, and what it may load, open and pass on from the page.
#include "window_host/host_core.hpp"
#include "window_host/host_texts.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/page_messages.hpp"
#include "window_host/web_address.hpp"

namespace orv::host {

void HostCore::create_webview() {
    std::optional<std::string> folder;
    if (auto base = os_.environment("LOCALAPPDATA")) {
        char sep = os_.path_separator();
        folder = *base + sep + "orvane" + sep + "webview2";
    }
    if (!os_.create_webview(folder)) browser_fallback(texts::status_runtime_missing);
}

void HostCore::browser_fallback(const std::string& text) {
    state_.status_text = text;
    os_.invalidate_window();
    open_page_in_browser();
}

// Closing the window never stops this: the page opens in the browser once the engine has named
// its page and its data folder. The browser gets the engine's private file that leads to the page,
// never the page's address, whose token any local user could read in the opener's arguments.
void HostCore::open_page_in_browser() {
    if (state_.page_in_browser || state_.engine_url.empty()) return;
    auto file = open_file_address(config_.sealed_file_path);
    if (file.empty()) return;
    os_.open_in_browser(file);
    state_.page_in_browser = true;
}

void HostCore::on_webview_environment(bool ok) {
    if (!ok) browser_fallback(texts::status_runtime_missing);
}

void HostCore::on_webview_controller(bool ok) {
    if (!ok) return browser_fallback(texts::status_controller_failed);
    state_.webview = true;
    state_.webview_ready = true;
    state_.status_text.clear();
    os_.invalidate_window();
    navigate_to_engine();
}

void HostCore::navigate_to_engine() {
    if (state_.webview && !state_.engine_url.empty()) os_.webview_navigate(state_.engine_url + "?host=windows");
}

// Only the engine's page loads in the window; other web addresses open in the browser, and any
// other scheme (file, data, javascript, about, blob) goes nowhere.
bool HostCore::on_navigation_starting(const std::optional<std::string>& uri) {
    if (!uri) return false;
    switch (classify_address(*uri, state_.engine_url)) {
    case AddressKind::engine_page: return true;
    case AddressKind::web: os_.open_in_browser(*uri); return false;
    case AddressKind::other: return false;
    }
    return false;
}

// The backend reports every request as handled, so no window ever opens inside the host.
void HostCore::on_new_window(const std::optional<std::string>& uri) {
    if (uri && classify_address(*uri, "") == AddressKind::web) os_.open_in_browser(*uri);
}

void HostCore::on_web_message(const std::optional<std::string>& source, const std::optional<std::string>& text) {
    if (!source || !text || !is_engine_source(*source, state_.engine_url)) return;
    dispatch_page_message(*this, *text, [this](std::string reply) { post_page_reply(std::move(reply)); });
}

// The text goes in as a JSON string and as text content, so nothing in it is read as script or markup.
std::string front_text_script(const std::string& text) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict) of a false overlap in a literal + a
    // temporary string at -O2.
    std::string script = texts::front_text_script_head;
    script += '"';
    script += json_escape(text);
    script += '"';
    script += texts::front_text_script_tail;
    return script;
}

void HostCore::post_page_reply(std::string reply) {
    os_.post({platform::PostedKind::page_reply, std::move(reply)});
}

}  // namespace orv::host
