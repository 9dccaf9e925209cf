// The window host's backend on a Linux desktop: a GTK 3 window that paints the status text, the
// GTK main loop for posted events and timers, a WebKitGTK web view filling the window, and an
// AppIndicator tray icon carrying the host's menu; user verification through polkit and sealing
// through the Secret Service. Children, workers, the single instance, files
// and loopback HTTP are the headless backend's, unchanged.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "platform/host_platform_linux.hpp"

struct _GtkWidget;
struct _AppIndicator;
struct _cairo;
struct _GMainLoop;

namespace orv::platform {

// Sets, before GTK and WebKit start, what this program's window and web view are to run with
// (no OpenGL driver in this process, no JIT in the web process), leaving alone what the user set;
// the names of the variables it set, which are no business of the programs the host starts.
// Called first thing, while the process has one thread.
std::vector<std::string> set_desktop_environment();

// Opens the display for GTK; false when there is none (the host then runs headless).
bool gtk_display_present(int& argc, char**& argv);

class GtkHostPlatform final : public LinuxHostPlatform {
public:
    explicit GtkHostPlatform(LinuxHostOptions options) : LinuxHostPlatform(std::move(options)) {}
    ~GtkHostPlatform() override;

    void post(PostedEvent event) override;
    void run_event_loop(HostEvents& events) override;
    void end_event_loop() override;
    void create_main_window(const std::string& title, int width, int height) override;
    void show_window() override;
    void hide_window() override;
    void bring_to_front() override;
    void invalidate_window() override;
    void destroy_window() override;
    void paint_status(const std::string& status_text) override;
    void message_box(const std::string& text, const std::string& caption) override;
    void tray_add(const std::string& tooltip) override;
    void tray_set_tooltip(const std::string& tooltip) override;
    void tray_balloon(const std::string& title, const std::string& text) override;
    void tray_remove() override;
    bool tray_shown() override;
    void tray_show_menu(const std::vector<MenuItem>& items) override;
    void set_timer(int id, std::uint32_t interval_ms) override;
    void kill_timer(int id) override;
    bool create_webview(const std::optional<std::string>& user_data_folder) override;
    void webview_navigate(const std::string& url) override;
    void webview_execute_script(const std::string& script) override;
    void webview_post_json(const std::string& json) override;
    void webview_fit_to_window() override {}  // the window's layout keeps it filling the window
    std::optional<std::string> choose_save_file(const std::string& suggested_name) override;
    // On a desktop the user's polkit agent verifies and the Secret Service holds the seal's key.
    VerifierAvailability verifier_availability() override;
    Verification verify_user(const std::string& prompt) override;
    std::optional<std::string> seal(std::string_view secret, const std::string& description) override;
    bool unseal(const std::string& box, std::string& secret) override;

    // The C callbacks' way in; they run on the user-interface thread.
    struct Callbacks;

private:
    // Runs `task` on the user-interface thread once the event loop runs, in the order queued.
    void later(std::function<void()> task);
    bool run_one_task();
    void build_webview(const std::optional<std::string>& user_data_folder);
    void ask_for_menu();

    std::mutex tasks_mutex_;
    std::deque<std::function<void()>> tasks_;
    bool task_source_ = false;
    HostEvents* events_ = nullptr;
    _GMainLoop* loop_ = nullptr;
    std::map<int, unsigned> timers_;

    _GtkWidget* window_ = nullptr;
    _GtkWidget* overlay_ = nullptr;
    _GtkWidget* area_ = nullptr;
    _cairo* painting_ = nullptr;  // the drawing context while a paint is under way
    _GtkWidget* webview_ = nullptr;

    _AppIndicator* indicator_ = nullptr;
    _GtkWidget* menu_ = nullptr;
    std::vector<int> menu_ids_;  // the shown items' ids, -1 for a separator
    bool menu_asked_ = false;
};

}  // namespace orv::platform
