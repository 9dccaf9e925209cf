// The window host: its state, its start, the engine child and its lines, the tray status, the
// quit sequence, the web view and the window's events. It reaches the operating system only
// through platform::HostPlatform, so the same logic runs over the Win32, Linux and test backends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/host_platform.hpp"
#include "window_host/engine_client.hpp"
#include "window_host/host_texts.hpp"

namespace orv::host {

inline constexpr int id_tray_open = 1001;
inline constexpr int id_tray_lock = 1002;
inline constexpr int id_tray_quit = 1003;
inline constexpr int quit_timer = 7;
inline constexpr std::uint32_t quit_tick_ms = 500;
inline constexpr std::uint64_t quit_grace_ms = 45000;
// A start while an earlier copy quits waits for it and its engine, which may take the whole grace.
inline constexpr std::uint64_t earlier_copy_wait_ms = quit_grace_ms + 15000;
// Windows ends a program that has not finished with the session's end within about 5 s: the
// engine's last saves get 4 of them, and the host waits for it no longer than 5.
inline constexpr std::uint32_t session_end_within_ms = 4000;
inline constexpr std::uint64_t session_end_wait_ms = 5000;
inline constexpr std::size_t tooltip_units = 127;
inline constexpr std::size_t tray_text_units = 159;

// What the HOST line gives the rest of the host. Written once on the user-interface thread
// before any worker that reads it starts; never rewritten, since later HOST lines are ignored.
struct HostConfig {
    std::string product_title;
    std::string enrol_prompt;
    std::string engine_base_url;
    std::string host_token;
    std::string sealed_file_path;
};

// The host's process-wide state. The user-interface thread owns it; workers read only
// `main_window`, `quitting` and the engine's output.
struct HostState {
    std::atomic<bool> main_window{false};
    std::shared_ptr<platform::ChildProcess> engine;  // its process and our ends of both pipes
    std::string status_text = texts::status_starting;
    std::string tray_text = texts::tray_menu_line;
    std::string engine_url;
    std::string host_line;
    bool webview = false;  // the controller and the web view exist
    std::atomic<bool> quitting{false};
    bool engine_stopped = false;
    bool webview_ready = false;
    bool balloon_shown = false;    // the close-to-tray balloon, at most once
    bool page_in_browser = false;  // the browser fallback, at most once
    std::uint64_t quit_started = 0;
    std::uint64_t newest_request_seen = 0;  // the newest website request a state answer named
};

class HostCore final : public platform::HostEvents {
public:
    explicit HostCore(platform::HostPlatform& os) : os_(os) {}

    // The whole run: options, single instance, window, tray, engine, web view, event loop.
    // The exit code is always 0.
    int host_main();
    // Everything before the event loop; false when the process must end at once.
    bool start_up();
    // True when an informational option was answered and the process must end now.
    bool handle_host_command_line();
    bool start_engine();
    // The reader thread's body: the engine's output as posted lines, then its end.
    void read_engine_output(std::shared_ptr<platform::ChildProcess> engine);
    void configure_hello(const std::string& host_line, const std::string& engine_url);

    EngineResponse engine_request(const std::string& method, const std::string& path, const std::string& body);
    EngineResponse engine_get(const std::string& path) { return engine_request("GET", path, ""); }
    EngineResponse engine_post(const std::string& path, const std::string& body) {
        return engine_request("POST", path, body);
    }

    // The poller thread's body: api/state about every 10 s until Quit.
    void poll_engine_state();
    void lock_from_tray();
    void update_tray_from_state(const std::string& state_json);
    // A website request newer than any seen before brings the window forward, as the tray's Open does.
    void attend_to_requests(const std::string& state_json);
    void set_tray_status(const std::string& text);
    void navigate_to_engine();
    // Any thread: hands a reply for the page to the user-interface thread.
    void post_page_reply(std::string reply);
    // Quit: the engine's input closes, which ends it; with `within_ms` it is first told to end
    // within that time.
    void quit(std::optional<std::uint32_t> within_ms = std::nullopt);

    // platform::HostEvents
    void on_posted(platform::PostedEvent event) override;
    void on_close() override;
    void on_destroy() override;
    void on_resize() override;
    void on_paint() override;
    void on_tray(platform::TrayMouse mouse) override;
    void on_command(int id) override;
    void on_timer(int id) override;
    void on_webview_environment(bool ok) override;
    void on_webview_controller(bool ok) override;
    void on_session_ending() override;
    void on_session_end(bool ending) override;
    bool on_navigation_starting(const std::optional<std::string>& uri) override;
    void on_new_window(const std::optional<std::string>& uri) override;
    void on_web_message(const std::optional<std::string>& source, const std::optional<std::string>& text) override;

    const HostState& state() const { return state_; }
    const HostConfig& config() const { return config_; }
    platform::HostPlatform& os() { return os_; }

private:
    void handle_engine_line(const std::string& line);
    void handle_engine_end();
    void create_webview();
    void browser_fallback(const std::string& text);
    void open_page_in_browser();
    void quit_timer_tick();
    void close_window_now();
    // Waits on this thread, at most `ms`, for the engine to end.
    void wait_for_engine_end(std::uint64_t ms);
    std::string sibling(const std::string& folder, const std::string& name);

    platform::HostPlatform& os_;
    HostState state_;
    HostConfig config_;
    bool host_line_seen_ = false;
};

// What --version and --help print.
std::string version_text();
std::string help_text();

// A script that shows `text` in front of the page, above everything on it, as an alert.
std::string front_text_script(const std::string& text);

// The tray text for one api/state answer.
std::string tray_text_from_state(const std::string& state_json, bool quitting);
// How many website requests wait, and the newest one's id, from one api/state answer; 0 when the
// answer does not say.
std::uint64_t waiting_requests(const std::string& state_json);
std::uint64_t newest_waiting_request(const std::string& state_json);

}  // namespace orv::host
