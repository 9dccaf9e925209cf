#include "platform/win32/spawn.hpp"

#include <atomic>
#include <filesystem>

#include "platform/win32/long_path.hpp"

namespace orv::platform {

std::wstring quote_argument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    for (std::size_t i = 0;; ++i) {
        std::size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++backslashes;
            ++i;
        }
        if (i == arg.size()) {
            // Doubled, so that the closing quotation mark stays one.
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
            out += L'"';
        } else {
            out.append(backslashes, L'\\');
            out += arg[i];
        }
    }
    out += L'"';
    return out;
}

namespace {

// A bare name is looked up on PATH only (as posix_spawnp does), never in the working folder.
std::optional<std::wstring> find_program(const std::string& program) {
    const std::wstring wide = widen(program);
    if (program.find_first_of("/\\:") != std::string::npos) {
        // A path without an extension names the program with ".exe", as on the command line.
        const std::filesystem::path p(wide);
        if (!p.has_extension() && GetFileAttributesW(extended_path(p).c_str()) == INVALID_FILE_ATTRIBUTES)
            return wide + L".exe";
        return wide;
    }
    const DWORD need = GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (need == 0) return std::nullopt;
    std::wstring path(need, L'\0');
    path.resize(GetEnvironmentVariableW(L"PATH", path.data(), need));
    std::wstring found(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = SearchPathW(path.c_str(), wide.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (n == 0) return std::nullopt;
        if (n < found.size()) {
            found.resize(n);
            return found;
        }
        found.resize(n);
    }
}

// The block CreateProcessW takes: "NAME=value" strings sorted by name, each ended by a zero, and
// one more zero at the end.
std::wstring environment_block(const std::map<std::string, std::string>& env) {
    std::map<std::wstring, std::wstring> sorted;
    for (const auto& [k, v] : env) sorted[widen(k)] = widen(v);
    std::wstring block;
    for (const auto& [k, v] : sorted) {
        block += k;
        block += L'=';
        block += v;
        block += L'\0';
    }
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

std::wstring current_folder() {
    std::wstring out(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(out.size()), out.data());
        if (n == 0) return {};
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.resize(n);
    }
}

}  // namespace

Result<Started> start_program(const Launch& launch) {
    if (launch.argv.empty()) return fail(CoreError::os_error(EINVAL));
    const auto program = find_program(launch.argv[0]);
    if (!program) return fail(CoreError::os_error(ENOENT));
    std::wstring line;
    for (const std::string& a : launch.argv) {
        if (!line.empty()) line += L' ';
        line += quote_argument(widen(a));
    }
    // Only the three standard handles pass to the child, whatever else of ours is inheritable
    // at this moment (another thread may be starting another child).
    HANDLE handles[3] = {launch.in, launch.out, launch.err};
    DWORD count = 0;
    for (HANDLE h : {launch.in, launch.out, launch.err}) {
        SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        bool seen = false;
        for (DWORD i = 0; i < count; ++i) seen = seen || handles[i] == h;
        if (!seen) handles[count++] = h;
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return fail(last_win32_error());
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                   nullptr, nullptr)) {
        const CoreError e = last_win32_error();
        DeleteProcThreadAttributeList(attributes);
        return fail(e);
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = launch.in;
    si.StartupInfo.hStdOutput = launch.out;
    si.StartupInfo.hStdError = launch.err;
    si.lpAttributeList = attributes;
    std::wstring block;
    if (launch.env) block = environment_block(*launch.env);
    // A program or working folder deep in a folder tree is given in a form the call takes; our
    // own working folder, which the child takes when none is named, too.
    std::wstring cwd = launch.cwd ? widen(*launch.cwd) : current_folder();
    if (!launch.cwd && cwd.size() < MAX_PATH - 1) cwd.clear();
    if (!cwd.empty()) cwd = startable_folder(cwd);
    const std::wstring started = startable_program(*program);
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(started.c_str(), line.data(), nullptr, nullptr, TRUE,
                                   CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                   launch.env ? block.data() : nullptr, cwd.empty() ? nullptr : cwd.c_str(),
                                   &si.StartupInfo, &pi);
    const DWORD error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    for (HANDLE h : {launch.in, launch.out, launch.err}) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    if (!ok) return fail(win32_error(error));
    CloseHandle(pi.hThread);
    return Started{UniqueHandle(pi.hProcess), pi.dwProcessId};
}

Result<Pipe> make_pipe() {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return fail(last_win32_error());
    return Pipe{UniqueHandle(r), UniqueHandle(w)};
}

Result<Pipe> make_overlapped_read_pipe() {
    static std::atomic<unsigned> counter{0};
    const std::wstring name = L"\\\\.\\pipe\\orvane-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(GetTickCount64());
    UniqueHandle read(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       0, 65536, 0, nullptr));
    if (!read) return fail(last_win32_error());
    UniqueHandle write(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!write) return fail(last_win32_error());
    return Pipe{std::move(read), std::move(write)};
}

UniqueHandle shared_standard_error() {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    HANDLE copy = nullptr;
    if (err != nullptr && err != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), err, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return UniqueHandle(copy);
    return null_device(GENERIC_WRITE);
}

UniqueHandle null_device(DWORD access) {
    return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}

}  // namespace orv::platform
