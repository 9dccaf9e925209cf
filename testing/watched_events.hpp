// Passes every window-host event on to the host and then tells the test about each posted one,
// so a test running the real event loop can wait for lines and end the loop when it has seen enough.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/host_platform.hpp"

namespace orv::testing {

struct WatchedEvents final : platform::HostEvents {
    using PostedEvent = platform::PostedEvent;
    platform::HostEvents& host;
    std::function<void(const PostedEvent&)> after;

    WatchedEvents(platform::HostEvents& h, std::function<void(const PostedEvent&)> a) : host(h), after(std::move(a)) {}
    void on_posted(PostedEvent e) override {
        PostedEvent copy = e;
        host.on_posted(std::move(e));
        after(copy);
    }
    void on_close() override { host.on_close(); }
    void on_destroy() override { host.on_destroy(); }
    void on_resize() override { host.on_resize(); }
    void on_paint() override { host.on_paint(); }
    void on_tray(platform::TrayMouse m) override { host.on_tray(m); }
    void on_command(int id) override { host.on_command(id); }
    void on_timer(int id) override { host.on_timer(id); }
    void on_webview_environment(bool ok) override { host.on_webview_environment(ok); }
    void on_webview_controller(bool ok) override { host.on_webview_controller(ok); }
    void on_session_ending() override { host.on_session_ending(); }
    void on_session_end(bool ending) override { host.on_session_end(ending); }
    bool on_navigation_starting(const std::optional<std::string>& u) override { return host.on_navigation_starting(u); }
    void on_new_window(const std::optional<std::string>& u) override { host.on_new_window(u); }
    void on_web_message(const std::optional<std::string>& s, const std::optional<std::string>& t) override {
        host.on_web_message(s, t);
    }
};

}  // namespace orv::testing
