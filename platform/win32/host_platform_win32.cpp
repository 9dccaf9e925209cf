#include "platform/win32/host_platform_win32.hpp"

#include <objbase.h>
#include <commdlg.h>

#include <thread>

#include "core/paths.hpp"
#include "platform/atomic_file.hpp"
#include "platform/detached.hpp"
#include "platform/system.hpp"
#include "platform/win32/spawn.hpp"

namespace orv::platform {

namespace {

constexpr UINT wm_engine_line = WM_APP + 1;
constexpr UINT wm_tray_notify = WM_APP + 2;
constexpr UINT wm_page_reply = WM_APP + 3;
constexpr UINT wm_activate_request = WM_APP + 4;
constexpr wchar_t window_class[] = L"OrvaneWalletWindow";
constexpr wchar_t mutex_name[] = L"Local\\OrvaneWalletWindow";
constexpr wchar_t turn_name[] = L"Local\\OrvaneWalletEngine";
constexpr COLORREF background = RGB(12, 12, 14);

template <std::size_t N>
void copy_cut(wchar_t (&field)[N], const std::wstring& text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    text.copy(field, n);
    field[n] = L'\0';
}

class Win32Child final : public ChildProcess {
public:
    Win32Child(HANDLE process, HANDLE in, HANDLE out) : process_(process), in_(in), out_(out) {}
    ~Win32Child() override {
        close_input();
        CloseHandle(out_);
        CloseHandle(process_);
    }
    std::size_t read_output(char* buffer, std::size_t size) override {
        DWORD n = 0;
        if (!ReadFile(out_, buffer, static_cast<DWORD>(size), &n, nullptr)) return 0;
        return n;
    }
    bool write_input(std::string_view text) override {
        std::lock_guard lock(mutex_);
        while (in_ && !text.empty()) {
            DWORD n = 0;
            if (!WriteFile(in_, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0) return false;
            text.remove_prefix(n);
        }
        return in_ != nullptr;
    }
    void close_input() override {
        std::lock_guard lock(mutex_);
        if (in_) CloseHandle(in_);
        in_ = nullptr;
    }
    std::optional<int> exit_code() override {
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code) || code == STILL_ACTIVE) return std::nullopt;
        return static_cast<int>(code);
    }
    // Waited for a moment, so that what it held (the data folder's lock) is free when this returns.
    void terminate(int code) override {
        TerminateProcess(process_, static_cast<UINT>(code));
        WaitForSingleObject(process_, 5000);
    }

private:
    std::mutex mutex_;
    HANDLE process_;
    HANDLE in_;
    HANDLE out_;
};

}  // namespace

Win32HostPlatform::Win32HostPlatform(HINSTANCE instance) : instance_(instance) {}

Win32HostPlatform::~Win32HostPlatform() {
    release_single_instance();
    end_engine_turn();
    if (window_) CoUninitialize();
}

std::optional<std::vector<std::string>> Win32HostPlatform::arguments() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return std::nullopt;
    std::vector<std::string> out;
    for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i]));
    LocalFree(argv);
    return out;
}

void Win32HostPlatform::write_console(std::string_view text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE) {
        if (AttachConsole(ATTACH_PARENT_PROCESS)) out = GetStdHandle(STD_OUTPUT_HANDLE);
    }
    if (!out || out == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// The whole path: the buffer grows until the name fits, so a deep folder is never cut.
std::string Win32HostPlatform::executable_path() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> Win32HostPlatform::environment(const std::string& name) {
    std::wstring wname = widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow(value);
}

InstanceClaim Win32HostPlatform::claim_single_instance() {
    mutex_ = CreateMutexW(nullptr, TRUE, mutex_name);
    if (GetLastError() == ERROR_ALREADY_EXISTS) return InstanceClaim::already_running;
    return InstanceClaim::first;
}

void Win32HostPlatform::bring_first_instance_forward() {
    HWND other = FindWindowW(window_class, nullptr);
    if (!other) return;
    ShowWindow(other, SW_SHOW);
    SetForegroundWindow(other);
}

void Win32HostPlatform::release_single_instance() {
    if (mutex_) CloseHandle(mutex_);
    mutex_ = nullptr;
}

// A mutex is owned by the thread that waited for it, and an owner that ends without releasing it
// leaves it abandoned, which the next waiter takes as its own: a copy that was ended by force
// hands its turn on all the same.
bool Win32HostPlatform::take_engine_turn(std::uint64_t wait_ms) {
    turn_ = CreateMutexW(nullptr, FALSE, turn_name);
    if (!turn_) return true;
    const DWORD got = WaitForSingleObject(turn_, static_cast<DWORD>(wait_ms));
    if (got == WAIT_OBJECT_0 || got == WAIT_ABANDONED) return true;
    CloseHandle(turn_);
    turn_ = nullptr;
    return false;
}

void Win32HostPlatform::end_engine_turn() {
    if (!turn_) return;
    ReleaseMutex(turn_);
    CloseHandle(turn_);
    turn_ = nullptr;
}

void Win32HostPlatform::hold_session_end(const std::string& reason) {
    ShutdownBlockReasonCreate(window_, widen(reason).c_str());
}

// The one way children start on Windows: each argument quoted as the child splits it, and only
// its three standard handles passed on.
std::unique_ptr<ChildProcess> Win32HostPlatform::start_child(const ChildLaunch& launch) {
    auto input = make_pipe();
    if (!input) return nullptr;
    auto output = make_pipe();
    if (!output) return nullptr;
    UniqueHandle err = shared_standard_error();
    std::vector<std::string> argv{launch.program};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    const auto folder = launch.folder.empty() ? std::nullopt : std::optional(launch.folder);
    auto started = start_program(Launch{argv, std::nullopt, folder, input->read.get(), output->write.get(), err.get()});
    if (!started) return nullptr;
    return std::make_unique<Win32Child>(started->process.release(), input->write.release(), output->read.release());
}

bool Win32HostPlatform::start_worker(std::function<void()> body, Apartment apartment) {
    return run_detached([body = std::move(body), apartment] {
        if (apartment == Apartment::multithreaded) CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        body();
    });
}

// A heap text rides in lParam; the window procedure takes ownership.
void Win32HostPlatform::post(PostedEvent event) {
    switch (event.kind) {
    case PostedKind::engine_line:
        PostMessageW(window_, wm_engine_line, 0, reinterpret_cast<LPARAM>(new std::string(std::move(event.text))));
        break;
    case PostedKind::engine_ended: PostMessageW(window_, wm_engine_line, 1, 0); break;
    case PostedKind::page_reply:
        PostMessageW(window_, wm_page_reply, 0, reinterpret_cast<LPARAM>(new std::string(std::move(event.text))));
        break;
    case PostedKind::activate: PostMessageW(window_, wm_activate_request, 0, 0); break;
    }
}

void Win32HostPlatform::run_event_loop(HostEvents& events) {
    events_ = &events;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void Win32HostPlatform::create_main_window(const std::string& title, int width, int height) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance_;
    wc.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(1));
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = CreateSolidBrush(background);
    wc.lpszClassName = window_class;
    RegisterClassW(&wc);
    int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
    std::wstring wtitle = widen(title);
    window_ = CreateWindowExW(0, window_class, wtitle.c_str(), WS_OVERLAPPEDWINDOW, x, y, width, height, nullptr,
                              nullptr, instance_, this);
}

LRESULT CALLBACK Win32HostPlatform::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32HostPlatform*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self || !self->events_) {
        // Posted texts are owned here even when nobody listens yet.
        if ((message == wm_engine_line && wparam == 0) || message == wm_page_reply)
            delete reinterpret_cast<std::string*>(lparam);
        return DefWindowProcW(window, message, wparam, lparam);
    }
    return self->handle(window, message, wparam, lparam);
}

LRESULT Win32HostPlatform::handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_DESTROY: events_->on_destroy(); return 0;
    case WM_SIZE: events_->on_resize(); return 0;
    case WM_PAINT: events_->on_paint(); return 0;
    case WM_CLOSE: events_->on_close(); return 0;
    case WM_COMMAND: events_->on_command(LOWORD(wparam)); return 0;
    case WM_TIMER: events_->on_timer(static_cast<int>(wparam)); return 0;
    // The session may end: the wallet ends (its last saves held against the end), and lets it.
    case WM_QUERYENDSESSION: events_->on_session_ending(); return TRUE;
    case WM_ENDSESSION: events_->on_session_end(wparam != FALSE); return 0;
    case wm_engine_line:
        if (wparam == 1) {
            events_->on_posted({PostedKind::engine_ended, {}});
        } else {
            std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lparam));
            events_->on_posted({PostedKind::engine_line, std::move(*text)});
        }
        return 0;
    case wm_page_reply: {
        std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lparam));
        events_->on_posted({PostedKind::page_reply, std::move(*text)});
        return 0;
    }
    case wm_activate_request: events_->on_posted({PostedKind::activate, {}}); return 0;
    case wm_webview_outcome: events_->on_webview_controller(wparam != 0); return 0;
    case wm_tray_notify: {
        TrayMouse m = TrayMouse::other;
        switch (LOWORD(lparam)) {
        case WM_LBUTTONUP: m = TrayMouse::left_up; break;
        case WM_LBUTTONDBLCLK: m = TrayMouse::left_double; break;
        case WM_RBUTTONUP: m = TrayMouse::right_up; break;
        case WM_CONTEXTMENU: m = TrayMouse::context_menu; break;
        }
        events_->on_tray(m);
        return 0;
    }
    default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

void Win32HostPlatform::paint_status(const std::string& status_text) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window_, &ps);
    RECT rc;
    GetClientRect(window_, &rc);
    HBRUSH brush = CreateSolidBrush(background);
    FillRect(dc, &rc, brush);
    DeleteObject(brush);
    if (!status_text.empty()) {
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(154, 154, 158));
        HFONT font = CreateFontW(-15, 0, 0, 0, 400, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                                 CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
        HGDIOBJ old = SelectObject(dc, font);
        RECT text_rc = rc;
        text_rc.left += 40;
        text_rc.right -= 40;
        std::wstring w = widen(status_text);
        DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &text_rc, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
        SelectObject(dc, old);
        DeleteObject(font);
    }
    EndPaint(window_, &ps);
}

void Win32HostPlatform::message_box(const std::string& text, const std::string& caption) {
    MessageBoxW(window_, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONERROR);
}

void Win32HostPlatform::tray_add(const std::string& tooltip) {
    tray_.cbSize = sizeof tray_;
    tray_.hWnd = window_;
    tray_.uID = 1;
    tray_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    tray_.uCallbackMessage = wm_tray_notify;
    tray_.hIcon = static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
    copy_cut(tray_.szTip, widen(tooltip));
    Shell_NotifyIconW(NIM_ADD, &tray_);
}

void Win32HostPlatform::tray_set_tooltip(const std::string& tooltip) {
    copy_cut(tray_.szTip, widen(tooltip));
    Shell_NotifyIconW(NIM_MODIFY, &tray_);
}

void Win32HostPlatform::tray_balloon(const std::string& title, const std::string& text) {
    tray_.uFlags |= NIF_INFO;
    copy_cut(tray_.szInfoTitle, widen(title));
    copy_cut(tray_.szInfo, widen(text));
    tray_.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &tray_);
    tray_.uFlags &= ~static_cast<UINT>(NIF_INFO);
}

void Win32HostPlatform::tray_show_menu(const std::vector<MenuItem>& items) {
    HMENU menu = CreatePopupMenu();
    for (const auto& item : items) {
        if (item.text.empty()) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
        } else {
            UINT flags = MF_STRING | (item.grayed ? MF_GRAYED : 0);
            AppendMenuW(menu, flags, static_cast<UINT_PTR>(item.id), widen(item.text).c_str());
        }
    }
    POINT pt;
    GetCursorPos(&pt);
    SetForegroundWindow(window_);
    TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, window_, nullptr);
    DestroyMenu(menu);
}

void Win32HostPlatform::open_in_browser(const std::string& url) {
    shell_execute(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// The common Save dialog, owned by the main window; it runs its own loop on the asking thread.
std::optional<std::string> Win32HostPlatform::choose_save_file(const std::string& suggested_name) {
    std::wstring file = widen(suggested_name);
    file.resize(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrFile = file.data();
    dialog.nMaxFile = static_cast<DWORD>(file.size());
    dialog.lpstrFilter = L"JSON files (*.json)\0*.json\0All files\0*.*\0";
    dialog.lpstrDefExt = L"json";
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetSaveFileNameW(&dialog)) return std::nullopt;
    return narrow(file.c_str());
}

PathKind Win32HostPlatform::path_kind(const std::string& path) {
    DWORD attrs = GetFileAttributesW(widen(path).c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return PathKind::none;
    return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::folder : PathKind::file;
}

bool Win32HostPlatform::read_whole_file(const std::string& path, std::string& content) {
    HANDLE f = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    content.clear();
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) content.append(buf, n);
    CloseHandle(f);
    return true;
}

// A new file beside it, flushed, then moved over it (a failed write never truncates the file that
// still unlocks the wallet); the folder and the file for the user alone, as the engine's are.
bool Win32HostPlatform::write_whole_file(const std::string& path, std::string_view content) {
    const std::filesystem::path p = path_from_utf8(path);
    if (p.has_parent_path() && !make_private_folder(p.parent_path())) return false;
    return replace_file(p, content, 0600).has_value();
}

}  // namespace orv::platform
