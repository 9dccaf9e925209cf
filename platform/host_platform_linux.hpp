// The window host's backend on Linux: the command line, the console, the program's path, one
// copy per user (a lock file, with a Unix socket through which a second start brings the first
// window forward, and a second lock file for the turn to run an engine), child processes on pipes, worker threads, the event loop with its timers and
// loopback HTTP over plain sockets. The window, the tray and the web view are not drawn here: their
// calls only keep what they were given, for the tests to read. Where a display is present, the GTK
// backend (platform/gtk) draws them on top of this one.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/host_platform.hpp"

namespace orv::platform {

// The first of the folders that is ours and closed to others, made (private) when missing; empty
// when there is none.
std::string first_private_folder(const std::vector<std::string>& candidates);

struct LinuxHostOptions {
    std::vector<std::string> args;             // after the program name
    std::optional<std::string> program_path;   // none: the running program's own path
    std::optional<std::string> instance_folder;  // none: $XDG_RUNTIME_DIR, else a folder in /tmp
    // The program that opens a web address in the default browser (looked up on PATH); none: the
    // address is only kept, so that tests never open a browser.
    std::optional<std::string> browser_program = std::nullopt;
    // Variables this program set for its own window and web view alone (see
    // set_desktop_environment); kept out of every program it starts.
    std::vector<std::string> own_variables = {};
};

class LinuxHostPlatform : public HostPlatform {
public:
    explicit LinuxHostPlatform(LinuxHostOptions options);
    ~LinuxHostPlatform() override;
    LinuxHostPlatform(const LinuxHostPlatform&) = delete;
    LinuxHostPlatform& operator=(const LinuxHostPlatform&) = delete;

    // Waits for every worker started so far (tests end only after their workers).
    void join_workers();

    // What the window, tray and browser calls were given.
    std::string tooltip() const;
    std::string painted_status() const;
    bool window_visible() const;
    std::vector<std::string> opened_urls() const;
    int times_brought_forward() const;

    std::optional<std::vector<std::string>> arguments() override { return options_.args; }
    void write_console(std::string_view text) override;
    std::string executable_path() override;
    std::string executable_suffix() override { return ""; }
    char path_separator() override { return '/'; }
    std::optional<std::string> environment(const std::string& name) override;
    InstanceClaim claim_single_instance() override;
    void bring_first_instance_forward() override;
    void release_single_instance() override;
    bool take_engine_turn(std::uint64_t wait_ms) override;
    void end_engine_turn() override;
    void hold_session_end(const std::string&) override {}
    void let_session_end() override {}
    std::unique_ptr<ChildProcess> start_child(const ChildLaunch& launch) override;
    bool start_worker(std::function<void()> body, Apartment apartment) override;
    std::uint64_t tick_ms() override;
    void sleep_ms(std::uint32_t ms) override;
    void post(PostedEvent event) override;
    void run_event_loop(HostEvents& events) override;
    void end_event_loop() override;
    void create_main_window(const std::string& title, int width, int height) override;
    void show_window() override;
    void hide_window() override;
    void bring_to_front() override;
    void invalidate_window() override {}
    void destroy_window() override;
    void paint_status(const std::string& status_text) override;
    void message_box(const std::string& text, const std::string& caption) override;
    void tray_add(const std::string& tooltip) override { tray_set_tooltip(tooltip); }
    void tray_set_tooltip(const std::string& tooltip) override;
    void tray_balloon(const std::string&, const std::string&) override {}
    void tray_remove() override {}
    bool tray_shown() override { return false; }
    void tray_show_menu(const std::vector<MenuItem>&) override {}
    void set_timer(int id, std::uint32_t interval_ms) override;
    void kill_timer(int id) override;
    bool create_webview(const std::optional<std::string>&) override { return false; }
    void webview_navigate(const std::string&) override {}
    void webview_execute_script(const std::string&) override {}
    void webview_post_json(const std::string&) override {}
    void webview_fit_to_window() override {}
    void open_in_browser(const std::string& url) override;
    // Without a window nobody can be asked.
    std::optional<std::string> choose_save_file(const std::string&) override { return std::nullopt; }
    HttpReply http_request(const HttpRequest& request) override;
    VerifierAvailability verifier_availability() override { return VerifierAvailability::error; }
    Verification verify_user(const std::string&) override { return {}; }
    std::optional<std::string> seal(std::string_view, const std::string&) override { return std::nullopt; }
    bool unseal(const std::string&, std::string&) override { return false; }
    PathKind path_kind(const std::string& path) override;
    bool read_whole_file(const std::string& path, std::string& content) override;
    bool write_whole_file(const std::string& path, std::string_view content) override;

private:
    struct Timer {
        std::uint32_t interval_ms;
        std::uint64_t next_ms;
    };
    std::string instance_folder();
    void accept_activations();

    LinuxHostOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<PostedEvent> posted_;
    std::map<int, Timer> timers_;
    bool loop_ended_ = false;
    HostEvents* events_ = nullptr;
    std::vector<std::thread> workers_;

    int lock_fd_ = -1;
    int turn_fd_ = -1;
    int listen_fd_ = -1;
    std::string socket_path_;
    std::thread activation_thread_;

    bool window_visible_ = false;
    std::string tooltip_;
    std::string painted_status_;
    std::vector<std::string> opened_urls_;
    int brought_forward_ = 0;
};

// One plain HTTP/1.1 exchange over a loopback socket (shared by the backend and its tests).
HttpReply linux_http_request(const HttpRequest& request);

// The backend's file calls, shared with the tests' fake when it works on disk. A write goes to a
// temporary file beside the path, is flushed and renamed over it (mode 0600), after creating the
// one missing folder above it.
PathKind linux_path_kind(const std::string& path);
bool linux_read_whole_file(const std::string& path, std::string& content);
bool linux_write_whole_file(const std::string& path, std::string_view content);

}  // namespace orv::platform
