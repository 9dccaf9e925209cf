// A scripted stand-in for the operating system under the window host: nothing runs by itself.
// Workers wait until the test runs them, posted events until it delivers them, the clock moves
// only when someone sleeps or the test moves it, and every window, tray and web-view call is
// written to a log the test reads.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/host_platform.hpp"

namespace orv::testing {

// A child whose output is a list of chunks; the end of the list is the end of its output.
struct FakeChildScript {
    std::deque<std::string> output;
    std::string input;  // what was written to its input
    bool input_closed = false;
    std::optional<int> exit_code;  // none: still running
    std::optional<int> terminated_with;
};

class FakeChild final : public platform::ChildProcess {
public:
    explicit FakeChild(std::shared_ptr<FakeChildScript> script) : script_(std::move(script)) {}
    std::size_t read_output(char* buffer, std::size_t size) override;
    bool write_input(std::string_view text) override {
        if (script_->input_closed) return false;
        script_->input += text;
        return true;
    }
    void close_input() override { script_->input_closed = true; }
    std::optional<int> exit_code() override { return script_->exit_code; }
    void terminate(int code) override {
        script_->terminated_with = code;
        script_->exit_code = code;
    }

private:
    std::shared_ptr<FakeChildScript> script_;
};

class FakeHostPlatform final : public platform::HostPlatform {
public:
    // Script.
    std::optional<std::vector<std::string>> args = std::vector<std::string>{};
    std::string exe_path = "/opt/orvane/Orvane Wallet";
    std::map<std::string, std::string> env;
    platform::InstanceClaim claim = platform::InstanceClaim::first;
    bool turn_taken = true;  // what take_engine_turn answers
    std::shared_ptr<FakeChildScript> child;  // none: starting a child fails
    bool workers_fail = false;
    bool webview_request_ok = false;
    bool tray_visible = true;  // whether the desktop shows a tray
    std::function<platform::HttpReply(const platform::HttpRequest&)> http;
    std::function<void(platform::HostEvents&)> event_loop;  // what happens while host_main waits
    std::function<void()> on_sleep;
    std::uint64_t now_ms = 1000000;
    // User verification: what every check and every dialog answers.
    platform::VerifierAvailability availability = platform::VerifierAvailability::error;
    platform::Verification verification;  // default: a failure
    // Sealing: a box opens only for the user it was sealed for (set another to play a second
    // account or machine); it is Base64 but not the secret's plain bytes.
    std::string user = "alice";
    bool seal_fails = false;
    // Files: kept in `files` and `folders`, or on the real file system when `disk` is set (on Linux). A
    // failing write leaves the old file as it was, as a replacing write does.
    bool disk = false;
    bool write_fails = false;
    std::map<std::string, std::string> files;
    std::set<std::string> folders;

    // What happened.
    std::string console;
    std::vector<std::string> log;
    std::vector<platform::ChildLaunch> launches;
    std::vector<platform::HttpRequest> requests;
    std::string tooltip;
    std::map<int, std::uint32_t> timers;
    std::vector<platform::Apartment> worker_apartments;  // of every worker started
    std::vector<std::string> prompts;       // every verification's prompt
    std::vector<std::string> descriptions;  // every seal's description

    // Runs the queued workers (and those they queue) to their end.
    void run_workers();
    std::size_t queued_workers() const { return workers_.size(); }
    // Hands the queued posted events to `events`, in order.
    void deliver(platform::HostEvents& events);
    std::size_t queued_events() const { return posted_.size(); }
    bool logged(const std::string& entry) const;
    // Where destroy_window's on_destroy goes when no event loop runs.
    void attach(platform::HostEvents& events) { events_ = &events; }

    std::optional<std::vector<std::string>> arguments() override { return args; }
    void write_console(std::string_view text) override { console += text; }
    std::string executable_path() override { return exe_path; }
    std::string executable_suffix() override { return ""; }
    char path_separator() override { return '/'; }
    std::optional<std::string> environment(const std::string& name) override;
    platform::InstanceClaim claim_single_instance() override { return claim; }
    void bring_first_instance_forward() override { log.push_back("forward"); }
    void release_single_instance() override { log.push_back("release"); }
    bool take_engine_turn(std::uint64_t wait_ms) override {
        log.push_back("turn: wait " + std::to_string(wait_ms) + " ms");
        return turn_taken;
    }
    void end_engine_turn() override { log.push_back("turn ends"); }
    void hold_session_end(const std::string& reason) override { log.push_back("hold session end: " + reason); }
    void let_session_end() override { log.push_back("let session end"); }
    std::unique_ptr<platform::ChildProcess> start_child(const platform::ChildLaunch& launch) override;
    bool start_worker(std::function<void()> body, platform::Apartment apartment) override;
    std::uint64_t tick_ms() override { return now_ms; }
    void sleep_ms(std::uint32_t ms) override;
    void post(platform::PostedEvent event) override { posted_.push_back(std::move(event)); }
    void run_event_loop(platform::HostEvents& events) override;
    void end_event_loop() override { log.push_back("end loop"); }
    void create_main_window(const std::string& title, int width, int height) override;
    void show_window() override { log.push_back("show"); }
    void hide_window() override { log.push_back("hide"); }
    void bring_to_front() override { log.push_back("front"); }
    void invalidate_window() override { log.push_back("invalidate"); }
    void destroy_window() override;
    void paint_status(const std::string& text) override { log.push_back("paint: " + text); }
    void message_box(const std::string& text, const std::string& caption) override;
    void tray_add(const std::string& tip) override;
    void tray_set_tooltip(const std::string& tip) override { tooltip = tip; }
    void tray_balloon(const std::string& title, const std::string& text) override;
    void tray_remove() override { log.push_back("tray remove"); }
    bool tray_shown() override { return tray_visible; }
    void tray_show_menu(const std::vector<platform::MenuItem>& items) override;
    void set_timer(int id, std::uint32_t interval_ms) override { timers[id] = interval_ms; }
    void kill_timer(int id) override { timers.erase(id); }
    bool create_webview(const std::optional<std::string>& folder) override;
    void webview_navigate(const std::string& url) override { log.push_back("navigate: " + url); }
    void webview_execute_script(const std::string& s) override { log.push_back("script: " + s); }
    void webview_post_json(const std::string& json) override { log.push_back("post json: " + json); }
    void webview_fit_to_window() override { log.push_back("fit"); }
    void open_in_browser(const std::string& url) override { log.push_back("browser: " + url); }
    std::optional<std::string> choose_save_file(const std::string& name) override {
        log.push_back("save dialog: " + name);
        return save_choice;
    }
    std::optional<std::string> save_choice;  // what the user picks in the save dialog
    platform::HttpReply http_request(const platform::HttpRequest& request) override;
    platform::VerifierAvailability verifier_availability() override { return availability; }
    platform::Verification verify_user(const std::string& prompt) override;
    std::optional<std::string> seal(std::string_view secret, const std::string& description) override;
    bool unseal(const std::string& box, std::string& secret) override;
    platform::PathKind path_kind(const std::string& path) override;
    bool read_whole_file(const std::string& path, std::string& content) override;
    bool write_whole_file(const std::string& path, std::string_view content) override;

private:
    std::deque<std::function<void()>> workers_;
    std::deque<platform::PostedEvent> posted_;
    platform::HostEvents* events_ = nullptr;
};

}  // namespace orv::testing
