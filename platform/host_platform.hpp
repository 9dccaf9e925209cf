// Everything the window host asks of the operating system, in one interface. The host's logic,
// texts and timing live above it and never touch the system directly; each backend (Win32, Linux,
// and the tests' scripted fake) answers these calls in its own way.
//
// All text here is UTF-8; a backend converts to its own wide text at the edge. Calls marked "any
// thread" may be made from worker threads; every other call belongs to the user-interface thread.
// This header stands on the standard library alone so that every backend builds with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::platform {

// Messages that worker threads hand to the user-interface thread.
enum class PostedKind {
    engine_line,   // one line of the engine's output (or the poller's STATE line)
    engine_ended,  // the engine's output has ended
    page_reply,    // a reply for the page
    activate,      // a second start asked for the window to come forward
};

struct PostedEvent {
    PostedKind kind = PostedKind::engine_line;
    std::string text;
};

enum class TrayMouse { left_up, left_double, right_up, context_menu, other };

// Where the events of the window, the tray, the timers and the web view arrive, one at a time
// on the user-interface thread.
class HostEvents {
public:
    virtual void on_posted(PostedEvent event) = 0;
    virtual void on_close() = 0;    // the user closed the window
    virtual void on_destroy() = 0;  // the window is being destroyed
    virtual void on_resize() = 0;
    virtual void on_paint() = 0;
    virtual void on_tray(TrayMouse mouse) = 0;
    virtual void on_command(int id) = 0;
    virtual void on_timer(int id) = 0;
    virtual void on_webview_environment(bool ok) = 0;
    virtual void on_webview_controller(bool ok) = 0;
    // The user's session is about to end (signing off, shutting down): the wallet ends as Quit
    // ends it, in the time the system leaves. Then whether it does end; when it does, the process
    // may be ended as soon as this returns.
    virtual void on_session_ending() = 0;
    virtual void on_session_end(bool ending) = 0;
    // False cancels the navigation.
    virtual bool on_navigation_starting(const std::optional<std::string>& uri) = 0;
    virtual void on_new_window(const std::optional<std::string>& uri) = 0;
    // `text` is none when the page posted something other than a string.
    virtual void on_web_message(const std::optional<std::string>& source, const std::optional<std::string>& text) = 0;

protected:
    ~HostEvents() = default;
};

// A child program started with piped standard input and output and our own standard error.
struct ChildLaunch {
    std::string program;            // full path
    std::vector<std::string> args;  // after the program name
    std::string folder;             // working folder
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Any thread. Blocks until output arrives; 0 at the end of the output or on a read failure.
    virtual std::size_t read_output(char* buffer, std::size_t size) = 0;
    // Writes to its standard input while it is open; false when that failed.
    virtual bool write_input(std::string_view text) = 0;
    // Closes our end of its standard input (once; later calls do nothing).
    virtual void close_input() = 0;
    // Its exit code once it has ended; none while it runs or when that cannot be told.
    virtual std::optional<int> exit_code() = 0;
    virtual void terminate(int exit_code) = 0;
};

enum class Apartment { none, multithreaded };

// One plain HTTP/1.1 request to a loopback port. `headers` are whole lines, each ended by CR LF.
struct HttpRequest {
    std::string method;
    std::string host;
    std::uint16_t port = 0;
    std::string path;  // with its query
    std::string headers;
    std::string body;
    std::string user_agent;
    std::uint32_t resolve_timeout_ms = 0;
    std::uint32_t connect_timeout_ms = 0;
    std::uint32_t send_timeout_ms = 0;
    std::uint32_t receive_timeout_ms = 0;
};

enum class HttpFailure {
    none,
    session,   // the client could not be set up
    handle,    // the connection or request could not be prepared
    exchange,  // sending or receiving failed (nothing listening, a time-out)
};

struct HttpReply {
    HttpFailure failure = HttpFailure::none;
    std::uint32_t status = 0;  // 0 when no status was read
    std::string body;
};

enum class InstanceClaim { first, already_running };

enum class VerifierAvailability {
    available, device_not_present, not_configured_for_user, disabled_by_policy, device_busy, other,
    error,  // the platform could not be asked
};

enum class VerificationOutcome {
    verified, device_not_present, not_configured_for_user, disabled_by_policy, device_busy,
    retries_exhausted, canceled, other,
    platform_error,  // the platform raised an error; `error_text` holds its message
    failure,         // any other failure
};

struct Verification {
    VerificationOutcome outcome = VerificationOutcome::failure;
    std::string error_text;
};

enum class PathKind { none, file, folder };

struct MenuItem {
    int id = 0;          // 0 for a separator or a line that cannot be chosen
    std::string text;    // empty for a separator
    bool grayed = false;
};

class HostPlatform {
public:
    virtual ~HostPlatform() = default;

    // Command line, console and environment.
    // The arguments after the program name; none when the command line cannot be split.
    virtual std::optional<std::vector<std::string>> arguments() = 0;
    // Writes to standard output, or to the parent's console when there is none; silent otherwise.
    virtual void write_console(std::string_view text) = 0;
    // The running program's whole path.
    virtual std::string executable_path() = 0;
    // What program files end with here (".exe" or nothing), and what separates folders in a path.
    virtual std::string executable_suffix() = 0;
    virtual char path_separator() = 0;
    virtual std::optional<std::string> environment(const std::string& name) = 0;

    // Single instance per logon session.
    virtual InstanceClaim claim_single_instance() = 0;
    // From a second start: shows the first copy's window and brings it to the front.
    virtual void bring_first_instance_forward() = 0;
    virtual void release_single_instance() = 0;
    // The turn to run an engine, which one copy holds from before its engine starts until that
    // engine has ended: a copy that quits gives up its claim at once but keeps its turn while its
    // engine writes its last saves. Waits at most `wait_ms` for an earlier copy to give it up;
    // false when the wait ran out (the turn is then not held).
    virtual bool take_engine_turn(std::uint64_t wait_ms) = 0;
    virtual void end_engine_turn() = 0;

    // The session's end: while held, the system tells the user why the wallet keeps it from
    // ending (Windows; nothing elsewhere).
    virtual void hold_session_end(const std::string& reason) = 0;
    virtual void let_session_end() = 0;

    // Processes and threads.
    virtual std::unique_ptr<ChildProcess> start_child(const ChildLaunch& launch) = 0;
    // Any thread. Runs `body` on a new detached thread; false when it could not be started.
    virtual bool start_worker(std::function<void()> body, Apartment apartment) = 0;

    // Clocks. Any thread.
    virtual std::uint64_t tick_ms() = 0;  // monotonic milliseconds
    virtual void sleep_ms(std::uint32_t ms) = 0;

    // The user-interface thread's events.
    virtual void post(PostedEvent event) = 0;  // any thread
    // Delivers events to `events` until `end_event_loop`.
    virtual void run_event_loop(HostEvents& events) = 0;
    virtual void end_event_loop() = 0;

    // The main window.
    virtual void create_main_window(const std::string& title, int width, int height) = 0;
    virtual void show_window() = 0;
    virtual void hide_window() = 0;
    virtual void bring_to_front() = 0;
    virtual void invalidate_window() = 0;
    virtual void destroy_window() = 0;  // leads to HostEvents::on_destroy
    // Paints the background and, when not empty, the status text.
    virtual void paint_status(const std::string& status_text) = 0;
    virtual void message_box(const std::string& text, const std::string& caption) = 0;

    // The tray icon. Tooltips arrive already cut to what the icon can hold.
    virtual void tray_add(const std::string& tooltip) = 0;
    virtual void tray_set_tooltip(const std::string& tooltip) = 0;
    virtual void tray_balloon(const std::string& title, const std::string& text) = 0;
    virtual void tray_remove() = 0;
    // Whether the icon is where the user can see it: a desktop may have no tray at all, and then a
    // hidden window has no way back.
    virtual bool tray_shown() = 0;
    // Opens the menu at the cursor; the chosen item arrives as HostEvents::on_command.
    virtual void tray_show_menu(const std::vector<MenuItem>& items) = 0;

    // Timers on the main window; each tick arrives as HostEvents::on_timer.
    virtual void set_timer(int id, std::uint32_t interval_ms) = 0;
    virtual void kill_timer(int id) = 0;

    // The web view inside the main window and the default browser.
    // Starts creating it; the outcome arrives as on_webview_environment, then on_webview_controller.
    // False when the request itself failed.
    virtual bool create_webview(const std::optional<std::string>& user_data_folder) = 0;
    virtual void webview_navigate(const std::string& url) = 0;
    virtual void webview_execute_script(const std::string& script) = 0;
    virtual void webview_post_json(const std::string& json) = 0;
    virtual void webview_fit_to_window() = 0;
    virtual void open_in_browser(const std::string& url) = 0;
    // Any thread but the user-interface thread: asks the user where to save a file, offering
    // `suggested_name`; the chosen path, or none when the user cancelled or no window can ask.
    virtual std::optional<std::string> choose_save_file(const std::string& suggested_name) = 0;

    // Loopback HTTP. Any thread; blocks until the reply, a failure or a time-out.
    virtual HttpReply http_request(const HttpRequest& request) = 0;

    // User verification. Any thread; both wait without a time limit.
    virtual VerifierAvailability verifier_availability() = 0;
    virtual Verification verify_user(const std::string& prompt) = 0;

    // Sealing for the signed-in user. Any thread. `box` is one line of standard Base64.
    virtual std::optional<std::string> seal(std::string_view secret, const std::string& description) = 0;
    // The caller overwrites `secret` when done with it; false when the box does not unseal.
    virtual bool unseal(const std::string& box, std::string& secret) = 0;

    // Files. Any thread.
    virtual PathKind path_kind(const std::string& path) = 0;
    virtual bool read_whole_file(const std::string& path, std::string& content) = 0;
    // Creates the one folder above the file when missing, replaces the file, writes it whole.
    virtual bool write_whole_file(const std::string& path, std::string_view content) = 0;
};

}  // namespace orv::platform
