// Helpers for the tests of the Win32 backend, which run under wine: the folder of the test
// program (the stub engine and "Orvane Wallet.exe" are built beside it), private temporary
// folders, waiting, and a look at the screen. Paths are UTF-8, as the host's are.
#pragma once

#include "platform/detached.hpp"
#include "platform/win32/host_platform_win32.hpp"
#include "testing/support.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

inline std::filesystem::path wide_path(const std::string& utf8) { return {platform::widen(utf8)}; }
inline std::string utf8_path(const std::filesystem::path& p) { return platform::narrow(p.native()); }

// The folder of the running test program.
inline std::string program_folder() {
    wchar_t buf[4096] = {};
    DWORD n = GetModuleFileNameW(nullptr, buf, 4096);
    return utf8_path(std::filesystem::path(std::wstring(buf, n)).parent_path());
}

inline std::string stub_engine_path() { return program_folder() + "\\stub_engine.exe"; }

inline std::string read_text(const std::string& path) {
    std::ifstream f(wide_path(path), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
// Its name has a space, an accent and a letter outside the ANSI code page in it.
class TempFolder {
public:
    TempFolder() {
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        static int serial = 0;
        path_ = std::filesystem::path(base) /
                (L"orvane test \u00e9\u03a9 " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path() const { return utf8_path(path_); }
    std::string operator/(const std::string& name) const { return path() + "\\" + name; }

private:
    std::filesystem::path path_;
};

inline bool wait_until(const std::function<bool()>& done, int ms = 60000) {
    return eventually(done, std::chrono::milliseconds(ms));
}

// A child's output cut into lines by a thread of its own, so that output that never comes, or
// never ends, fails a test instead of hanging it. The thread keeps the child while it reads.
class OutputLines {
public:
    explicit OutputLines(std::shared_ptr<platform::ChildProcess> child) : state_(std::make_shared<State>()) {
        const bool reading = platform::run_detached([state = state_, child] {
            std::string pending;
            char buf[4096];
            for (;;) {
                auto n = child->read_output(buf, sizeof buf);
                std::lock_guard lock(state->mutex);
                if (n == 0) break;
                pending.append(buf, n);
                for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
                    state->lines.push_back(pending.substr(0, at));
                    pending.erase(0, at + 1);
                }
                state->changed.notify_all();
            }
            std::lock_guard lock(state->mutex);
            state->ended = true;
            state->changed.notify_all();
        });
        if (!reading) throw std::runtime_error("cannot start the output reader");
    }
    // Line `index` (from 0), waiting up to `ms` for it: "(end)" when the output ended before it,
    // "(none)" when it did not come in time.
    std::string line(std::size_t index, int ms = 10000) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return state_->lines.size() > index || state_->ended; });
        if (state_->lines.size() > index) return state_->lines[index];
        return state_->ended ? "(end)" : "(none)";
    }
    bool ended(int ms = 10000) {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->ended; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
};

// The host's start of a child, asked once more when wine's CreateProcessW answered
// ERROR_INTERNAL_ERROR (1359), as `started_again_once` does (testing/start_again.hpp): the host's
// start gives no reason but the thread's last error, which nothing after the failed call sets.
inline std::unique_ptr<platform::ChildProcess> start_child_again_once(platform::HostPlatform& os,
                                                                     const platform::ChildLaunch& launch) {
    auto child = os.start_child(launch);
    if (!child && GetLastError() == ERROR_INTERNAL_ERROR) child = os.start_child(launch);
    return child;
}

// Ends a child that is still running when a test leaves, as a failed test may.
inline void stop_child(platform::ChildProcess& child) {
    child.close_input();
    if (!wait_until([&] { return child.exit_code().has_value(); }, 5000)) child.terminate(9);
}

// Ends the calling thread's event loop after `ms` unless `done` is set first, so that a loop
// waiting for something that never comes fails the test instead of hanging it.
inline std::shared_ptr<std::atomic<bool>> event_loop_watchdog(int ms) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    DWORD thread = GetCurrentThreadId();
    const bool watching = platform::run_detached([done, thread, ms] {
        for (int waited = 0; waited < ms && !*done; waited += 50) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!*done) PostThreadMessageW(thread, WM_QUIT, 0, 0);
    });
    if (!watching) throw std::runtime_error("cannot start the event loop's watchdog");
    return done;
}

// Whether this session can make windows at all: under wine only with an X display.
inline bool windows_can_be_made() {
    HWND w = CreateWindowExW(0, L"STATIC", L"probe", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!w) return false;
    DestroyWindow(w);
    return true;
}

inline constexpr char no_display[] =
    "no display: windows cannot be made in this session (wine needs an X display; install Xvfb)";

// Saves the whole screen as a 24-bit BMP file; false when it could not be read or written.
inline bool save_screen(const std::string& path) {
    int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
    HGDIOBJ old = SelectObject(mem, bmp);
    BOOL copied = BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
    SelectObject(mem, old);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    const DWORD row = static_cast<DWORD>((w * 3 + 3) & ~3);
    std::string pixels(static_cast<std::size_t>(row) * static_cast<std::size_t>(h), '\0');
    int lines = GetDIBits(mem, bmp, 0, static_cast<UINT>(h), pixels.data(), reinterpret_cast<BITMAPINFO*>(&info),
                          DIB_RGB_COLORS);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    if (!copied || lines != h) return false;
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    std::ofstream out(wide_path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info), sizeof info);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
    return static_cast<bool>(out);
}

}  // namespace orv::testing
