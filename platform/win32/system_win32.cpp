#include "platform/system.hpp"

#include <windows.h>
// After windows.h, whose types they use.
#include <shellapi.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <atomic>
#include <cstdio>

#include "platform/win32/long_path.hpp"
#include "platform/win32/private_access.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

std::optional<std::string> environment_utf8(const char* name) {
    const std::wstring wname = widen(name);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
        // Set but empty: the call above returns 0 without an error.
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
    }
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    value.resize(n);
    return narrow_strict(value);
}

std::optional<std::filesystem::path> executable_path() {
    // The buffer grows until the name fits, so a deep folder is never cut.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) return std::filesystem::path(std::wstring_view(buf.data(), n));
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

std::vector<std::string> command_line_utf8(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
    LocalFree(wide);
    return out;
}

Result<FolderCheck> make_private_folder(const std::filesystem::path& p) {
    // Its rules are given here, not taken from the folder above, which may let every user in.
    auto access = CreationAccess::owner_only(ObjectKind::folder);
    if (!access) return fail(std::move(access.error()));
    if (CreateDirectoryW(extended_path(p).c_str(), access->attributes())) return FolderCheck{};
    const DWORD e = GetLastError();
    std::error_code ec;
    if (e != ERROR_ALREADY_EXISTS || !std::filesystem::is_directory(p, ec)) return fail(win32_error(e));
    // One made before, or by hand: the same rules, set now.
    if (auto set = set_owner_only(p, ObjectKind::folder); !set) return fail(std::move(set.error()));
    return FolderCheck{};
}

namespace {

// Set by the console's handler, which the system runs on a thread of its own, and waited for by
// the engine's thread that ends the process. Made once, before the handler.
HANDLE end_event = nullptr;
std::atomic<DWORD> end_kind{0};

BOOL WINAPI on_console_event(DWORD kind) {
    end_kind.store(kind);
    SetEvent(end_event);
    // Returning would end the process now (a close) or let it run on (Ctrl-C); the waiting thread
    // ends it once the data files are written.
    Sleep(INFINITE);
    return TRUE;
}

}  // namespace

Status catch_end_requests() {
    end_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (end_event == nullptr) return fail(last_win32_error());
    if (!SetConsoleCtrlHandler(on_console_event, TRUE)) return fail(last_win32_error());
    return {};
}

EndRequest wait_for_end_request() {
    if (end_event == nullptr || WaitForSingleObject(end_event, INFINITE) != WAIT_OBJECT_0)
        for (;;) Sleep(INFINITE);  // not caught: nothing will come
    switch (end_kind.load()) {
        case CTRL_C_EVENT: return {"Ctrl-C", 128 + 2};
        case CTRL_BREAK_EVENT: return {"Ctrl-Break", 128 + 2};
        case CTRL_CLOSE_EVENT: return {"the console closing", 128 + 1};
        case CTRL_LOGOFF_EVENT: return {"the user signing off", 128 + 1};
        default: return {"the system shutting down", 128 + 1};
    }
}

Result<bool> hold_lock_file(const std::filesystem::path& p) {
    // The handle stays open for the process's whole life; the system drops the lock when it ends.
    auto access = CreationAccess::owner_only(ObjectKind::file);
    if (!access) return fail(std::move(access.error()));
    HANDLE file = CreateFileW(extended_path(p).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              access->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return fail(last_win32_error());
    OVERLAPPED at{};
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD e = GetLastError();
        CloseHandle(file);
        if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return false;
        return fail(win32_error(e));
    }
    return true;
}

Status open_page_in_browser(const std::filesystem::path& page) {
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", page.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // Values of 32 and below are the shell's error codes.
    if (result <= 32) return fail(win32_error(result == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : static_cast<DWORD>(result)));
    return {};
}

Status show_in_file_manager(const std::filesystem::path& file) {
    // The shell's call wants COM on this thread; a thread that already has it keeps its own.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    PIDLIST_ABSOLUTE item = ILCreateFromPathW(file.c_str());
    HRESULT shown = E_FAIL;
    if (item != nullptr) {
        shown = SHOpenFolderAndSelectItems(item, 0, nullptr, 0);
        ILFree(item);
    }
    if (SUCCEEDED(com)) CoUninitialize();
    if (item == nullptr) return fail(win32_error(ERROR_FILE_NOT_FOUND));
    if (FAILED(shown)) return fail(win32_error(static_cast<DWORD>(HRESULT_CODE(shown))));
    return {};
}

void use_raw_standard_streams() {
    _setmode(0, _O_BINARY);
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    // The C runtime buffers standard error when it is a file or a pipe; each line is to be seen
    // when it is written, as on Linux.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void keep_freed_memory_for_reuse() {}

void give_back_free_memory() {}

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into) {
    const unsigned int n = into.size() > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(into.size());
    for (;;) {
        const int got = ::_read(fd, into.data(), n);
        if (got < 0 && errno == EINTR) continue;
        // The writer of a pipe going away is its end, as on Linux.
        if (got < 0 && errno == EPIPE) return std::size_t{0};
        if (got < 0) return fail(CoreError::last_os_error());
        return static_cast<std::size_t>(got);
    }
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const unsigned int chunk = text.size() > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(text.size());
        const int n = ::_write(fd, text.data(), chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CoreError::last_os_error());
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace orv::platform
