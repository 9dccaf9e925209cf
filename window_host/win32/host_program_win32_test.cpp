// "Orvane Wallet.exe" itself under wine: its options on redirected output, and a whole run in a
// program folder with the stub engine beside it: the engine started with its arguments and
// folder, its lines read, the state polled with the host token, the window hidden by closing it
// and brought back by a second start, and Quit ending the engine and the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <vector>

#include "platform/win32/host_platform_win32.hpp"
#include "testing/win32_support.hpp"

namespace orv::host {
namespace {

using orv::testing::program_folder;
using orv::testing::read_text;
using orv::testing::TempFolder;
using orv::testing::wait_until;
using platform::narrow;
using platform::widen;

const std::string stub_page_token = "0123456789abcdef0123456789abcdef";
const std::string stub_host_token = "fedcba9876543210fedcba9876543210";
const std::string version_line = "Orvane Wallet 0.0.2 (window host)\r\n";

struct Started {
    HANDLE process = nullptr;
    ~Started() {
        if (!process) return;
        // A failed test may leave it running.
        if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 9);
        CloseHandle(process);
    }
    // The exit code once it ended within the time; none otherwise.
    std::optional<DWORD> wait(DWORD ms) const {
        if (WaitForSingleObject(process, ms) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        return code;
    }
};

// Starts the program; its standard output goes to `out` when given.
Started start(const std::string& program, const std::string& args, HANDLE out = nullptr) {
    std::wstring line = L"\"" + widen(program) + L"\"" + (args.empty() ? L"" : L" " + widen(args));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (out) {
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = out;
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    Started s;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, out != nullptr, 0, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        s.process = pi.hProcess;
    }
    return s;
}

const std::string built_program = program_folder() + "\\Orvane Wallet.exe";

// What the program writes for its options, read through a pipe and through a file.
std::string answer_through_pipe(const std::string& args) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &sa, 0)) return "(no pipe)";
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    auto p = start(built_program, args, write);
    CloseHandle(write);
    std::string out;
    char buf[512];
    DWORD n = 0;
    while (ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(read);
    if (p.wait(60000) != 0u) return "(did not end with 0)";
    return out;
}

TEST(HostProgramWin32, AnswersItsOptionsOnItsRedirectedOutput) {
    const std::string help_start = version_line + "Usage: \"Orvane Wallet.exe\" [--version | --help]\r\n";
    EXPECT_EQ(answer_through_pipe("--version"), version_line);
    EXPECT_EQ(answer_through_pipe("--help --version"), version_line);
    EXPECT_TRUE(answer_through_pipe("--version --help").starts_with(help_start));
    EXPECT_TRUE(answer_through_pipe("/?").starts_with(help_start));

    TempFolder dir;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE file = CreateFileW(widen(dir / "out.txt").c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    auto p = start(built_program, "-V", file);
    CloseHandle(file);
    EXPECT_EQ(p.wait(60000), 0u);
    EXPECT_EQ(read_text(dir / "out.txt"), version_line);
}

// The program folder as the installer lays it out, with the stub as the engine.
struct ProgramFolder {
    TempFolder dir;
    std::string app = dir / "Orvane Wallet app";
    std::string program = app + "\\Orvane Wallet.exe";
    std::string record = dir / "record.txt";
    ProgramFolder() {
        std::filesystem::create_directories(orv::testing::wide_path(app));
        CopyFileW(widen(built_program).c_str(), widen(program).c_str(), FALSE);
        CopyFileW(widen(orv::testing::stub_engine_path()).c_str(), widen(app + "\\orvane-wallet-engine.exe").c_str(), FALSE);
        SetEnvironmentVariableW(L"STUB_ENGINE_RECORD", widen(record).c_str());
        SetEnvironmentVariableW(L"STUB_ENGINE_MODE", L"normal");
    }
    std::string recorded() const { return read_text(record); }
};

HWND host_window() { return FindWindowW(L"OrvaneWalletWindow", nullptr); }

// Without a tray in the desktop, wine shows the icons in a small window of its own.
bool wine_tray_shown() { return IsWindowVisible(FindWindowW(L"__winex11_standalone_tray", nullptr)); }

// Opens the tray menu as a right click on the icon does and chooses an item with the keyboard.
bool choose_from_tray_menu(HWND window, const std::vector<WPARAM>& keys, const std::string& shot = "") {
    PostMessageW(window, WM_APP + 2, 1, WM_RBUTTONUP);
    HWND menu = nullptr;
    if (!wait_until([&] { return (menu = FindWindowW(L"#32768", nullptr)) && IsWindowVisible(menu); })) return false;
    if (!shot.empty()) {
        Sleep(300);
        orv::testing::save_screen(shot);
    }
    for (auto key : keys) PostMessageW(menu, WM_KEYDOWN, key, 0);
    return wait_until([&] { return !IsWindowVisible(menu); });
}

TEST(HostProgramWin32, RunsTheEngineShowsItsWindowAndQuits) {
    if (!orv::testing::windows_can_be_made()) GTEST_SKIP() << orv::testing::no_display;
    ProgramFolder folder;
    const bool tray_before = wine_tray_shown();
    auto first = start(folder.program, "");
    ASSERT_TRUE(first.process);
    // The poller's first request shows that the ENGINE and HOST lines came over the pipe.
    ASSERT_TRUE(wait_until([&] { return folder.recorded().find("/api/state ") != std::string::npos; }, 30000))
        << folder.recorded();
    HWND window = host_window();
    ASSERT_NE(window, nullptr);
    wchar_t title[64] = {};
    GetWindowTextW(window, title, 64);
    EXPECT_EQ(std::wstring(title), L"Orvane Wallet");
    EXPECT_TRUE(IsWindowVisible(window));
    RECT rc{};
    GetWindowRect(window, &rc);
    EXPECT_EQ(rc.right - rc.left, 1120);
    EXPECT_EQ(rc.bottom - rc.top, 820);

    auto rec = folder.recorded();
    const std::string& d = folder.app;
    EXPECT_NE(rec.find("argv --ui|" + d + "\\ui|--signer|" + d + "\\orvane-signer.exe|--exit-with-parent\ncwd " + d + "\n"),
              std::string::npos) << rec;
    EXPECT_NE(rec.find("GET /t/" + stub_page_token + "/api/state HTTP/1.1\r\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("\r\nX-Orvane-Host: " + stub_host_token + "\r\nContent-Type: application/json\r\n\r\n"),
              std::string::npos) << rec;

    // A look at the screen while the window shows its status text.
    Sleep(500);
    const std::string shot = program_folder() + "\\host_win32_window.bmp";
    EXPECT_TRUE(orv::testing::save_screen(shot));
    std::cout << "screenshot: " << shot << "\n";

    // The tray icon, and its menu: Lock asks the engine with the host token.
    const bool tray_seen = wait_until([] { return wine_tray_shown(); }, 5000);
    if (tray_before || !tray_seen) {
        std::cout << "tray: skipped, wine shows no tray window of its own here (a desktop tray took the icon?)\n";
    } else {
        std::cout << "tray: the icon is shown in wine's tray window\n";
    }
    ASSERT_TRUE(choose_from_tray_menu(window, {VK_DOWN, VK_DOWN, VK_RETURN}, program_folder() + "\\host_win32_tray_menu.bmp"));
    EXPECT_TRUE(wait_until([&] { return folder.recorded().find("POST /t/" + stub_page_token + "/api/lock ") != std::string::npos; }))
        << folder.recorded();

    // Closing only hides it; a second start brings it back and ends at once.
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wait_until([&] { return !IsWindowVisible(window); }));
    auto second = start(folder.program, "");
    ASSERT_TRUE(second.process);
    EXPECT_EQ(second.wait(60000), 0u);
    EXPECT_TRUE(wait_until([&] { return IsWindowVisible(window) != FALSE; }));
    EXPECT_EQ(first.wait(0), std::nullopt);

    // Quit, the menu's last item: the engine's input closes, it ends, and so does the program,
    // taking its tray icon with it.
    ASSERT_TRUE(choose_from_tray_menu(window, {VK_UP, VK_RETURN}));
    EXPECT_EQ(first.wait(60000), 0u);
    EXPECT_NE(folder.recorded().find("input ended"), std::string::npos);
    EXPECT_EQ(host_window(), nullptr);
    if (tray_seen && !tray_before) {
        EXPECT_TRUE(wait_until([] { return !wine_tray_shown(); }));
    }
}

}  // namespace
}  // namespace orv::host
