// The window host's backend on Windows: Win32 for the window, tray, timers, processes, the
// single-instance and engine-turn mutexes and the session's end, WinHTTP for the engine, DPAPI and Crypt32 for sealing. Wide text stops
// here; the host above sees UTF-8 only.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "platform/host_platform.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

class Win32HostPlatform final : public HostPlatform {
public:
    explicit Win32HostPlatform(HINSTANCE instance);
    ~Win32HostPlatform() override;

    std::optional<std::vector<std::string>> arguments() override;
    void write_console(std::string_view text) override;
    std::string executable_path() override;
    std::string executable_suffix() override { return ".exe"; }
    char path_separator() override { return '\\'; }
    std::optional<std::string> environment(const std::string& name) override;
    InstanceClaim claim_single_instance() override;
    void bring_first_instance_forward() override;
    void release_single_instance() override;
    bool take_engine_turn(std::uint64_t wait_ms) override;
    void end_engine_turn() override;
    void hold_session_end(const std::string& reason) override;
    void let_session_end() override { ShutdownBlockReasonDestroy(window_); }
    std::unique_ptr<ChildProcess> start_child(const ChildLaunch& launch) override;
    bool start_worker(std::function<void()> body, Apartment apartment) override;
    std::uint64_t tick_ms() override { return GetTickCount64(); }
    void sleep_ms(std::uint32_t ms) override { Sleep(ms); }
    void post(PostedEvent event) override;
    void run_event_loop(HostEvents& events) override;
    void end_event_loop() override { PostQuitMessage(0); }
    void create_main_window(const std::string& title, int width, int height) override;
    void show_window() override { ShowWindow(window_, SW_SHOW); }
    void hide_window() override { ShowWindow(window_, SW_HIDE); }
    void bring_to_front() override { SetForegroundWindow(window_); }
    void invalidate_window() override { InvalidateRect(window_, nullptr, TRUE); }
    void destroy_window() override { DestroyWindow(window_); }
    void paint_status(const std::string& status_text) override;
    void message_box(const std::string& text, const std::string& caption) override;
    void tray_add(const std::string& tooltip) override;
    void tray_set_tooltip(const std::string& tooltip) override;
    void tray_balloon(const std::string& title, const std::string& text) override;
    void tray_remove() override { Shell_NotifyIconW(NIM_DELETE, &tray_); }
    // The taskbar's notification area is always there.
    bool tray_shown() override { return true; }
    void tray_show_menu(const std::vector<MenuItem>& items) override;
    void set_timer(int id, std::uint32_t interval_ms) override { SetTimer(window_, static_cast<UINT_PTR>(id), interval_ms, nullptr); }
    void kill_timer(int id) override { KillTimer(window_, static_cast<UINT_PTR>(id)); }
    bool create_webview(const std::optional<std::string>& user_data_folder) override;
    void webview_navigate(const std::string& url) override;
    void webview_execute_script(const std::string& script) override;
    void webview_post_json(const std::string& json) override;
    void webview_fit_to_window() override;
    void open_in_browser(const std::string& url) override;
    std::optional<std::string> choose_save_file(const std::string& suggested_name) override;
    HttpReply http_request(const HttpRequest& request) override;
    VerifierAvailability verifier_availability() override;
    Verification verify_user(const std::string& prompt) override;
    std::optional<std::string> seal(std::string_view secret, const std::string& description) override;
    bool unseal(const std::string& box, std::string& secret) override;
    PathKind path_kind(const std::string& path) override;
    bool read_whole_file(const std::string& path, std::string& content) override;
    bool write_whole_file(const std::string& path, std::string_view content) override;

    // How a page is handed to the default browser: the shell's own call, which a test replaces to
    // see what would be opened.
    using ShellExecuteCall = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
    ShellExecuteCall shell_execute = ShellExecuteW;

private:
    // Posted to the window with the web view's outcome (wParam 1: it started; 0: it did not), so
    // that it reaches the host from the event loop as the runtime's own callbacks do.
    static constexpr UINT wm_webview_outcome = WM_APP + 5;

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HINSTANCE instance_;
    HANDLE mutex_ = nullptr;
    HANDLE turn_ = nullptr;  // the engine turn's mutex, owned by the user-interface thread
    HWND window_ = nullptr;
    NOTIFYICONDATAW tray_{};
    HostEvents* events_ = nullptr;
};

}  // namespace orv::platform
