#include "platform/atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/chain/hex.hpp"
#include "core/crypto/random.hpp"
#include "platform/win32/long_path.hpp"
#include "platform/win32/private_access.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

// Writes the whole text into a file made new here, and flushes it to disk when asked.
Status write_flushed(HANDLE file, std::string_view text, bool flush = true) {
    while (!text.empty()) {
        const DWORD chunk = static_cast<DWORD>(text.size() > (1u << 30) ? (1u << 30) : text.size());
        DWORD n = 0;
        if (!WriteFile(file, text.data(), chunk, &n, nullptr)) return fail(last_win32_error());
        text.remove_prefix(n);
    }
    if (!flush) return {};
    wait_sync_delay();
    if (!FlushFileBuffers(file)) return fail(last_win32_error());
    return {};
}

// The file is made with its access rules (owner-only for a mode that gives others nothing), never
// left to what its folder passes on.
Status create_and_write(const fs::path& p, std::string_view text, mode_t mode, bool flush = true) {
    auto access = CreationAccess::for_mode(mode);
    if (!access) return fail(std::move(access.error()));
    UniqueHandle file(CreateFileW(extended_path(p).c_str(), GENERIC_WRITE, 0, access->attributes(), CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(last_win32_error());
    if (auto w = write_flushed(file.get(), text, flush); !w) return w;
    if (!CloseHandle(file.release())) return fail(last_win32_error());
    return {};
}

// Opens a file that must be a regular one (a link, a folder or a device is refused, as O_NOFOLLOW
// and the type check refuse them on Linux). Every kind of sharing is allowed: a reader that holds
// it (a backup tool, an indexer) must not make the record fail, and the engine's appends go to
// the end whatever another handle does. `open_code`, when given, gets the open's own error code.
Result<UniqueHandle> open_regular(const fs::path& p, DWORD access, DWORD disposition, mode_t mode,
                                  DWORD* open_code = nullptr) {
    auto rules = CreationAccess::for_mode(mode);
    if (!rules) return fail(std::move(rules.error()));
    UniqueHandle file(CreateFileW(extended_path(p).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  rules->attributes(), disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
    if (!file) {
        const DWORD code = GetLastError();
        if (open_code != nullptr) *open_code = code;
        return fail(win32_error(code));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return fail(last_win32_error());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return fail(CoreError::os_error(ELOOP));
    if (GetFileType(file.get()) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(CoreError::os_error(EINVAL));
    return file;
}

// A program that holds a file open without sharing its deletion (backup tools and indexers do)
// refuses a rename over it for as long as it holds it, usually a moment.
constexpr std::chrono::milliseconds kHeldOpenWait{2000};
constexpr DWORD kHeldOpenPauseMs = 25;

// Whether another handle holds the file without sharing its deletion: opening it for deletion is
// then a sharing violation.
bool held_open_by_another(const fs::path& p) {
    UniqueHandle probe(CreateFileW(extended_path(p).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !probe && GetLastError() == ERROR_SHARING_VIOLATION;
}

// A folder or a read-only file is refused for what it is; no wait changes that.
bool refused_for_good(const fs::path& p) {
    const DWORD attributes = GetFileAttributesW(extended_path(p).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
}

CoreError held_open_error(const fs::path& p) {
    return CoreError::from_io(IoError{0, "another program has " + narrow(p.filename().native()) + " open"});
}

// A reader that shares only reading (a file copy, .NET's File.OpenRead) refuses our opening for
// writing while it holds the file, usually a moment: tried again for about 2 s, as a rename is.
Result<UniqueHandle> open_regular_for_writing(const fs::path& p, DWORD access, DWORD disposition, mode_t mode) {
    const ULONGLONG started = GetTickCount64();
    const auto wait_ms = static_cast<ULONGLONG>(HeldFileWaitUntil::wait_now(kHeldOpenWait).count());
    for (;;) {
        DWORD code = 0;
        auto file = open_regular(p, access, disposition, mode, &code);
        if (file || code != ERROR_SHARING_VIOLATION) return file;
        if (GetTickCount64() - started >= wait_ms) return fail(held_open_error(p));
        Sleep(kHeldOpenPauseMs);
    }
}

}  // namespace

Status write_new_synced(const fs::path& p, std::string_view text, mode_t mode) {
    // A stale temporary file (or a link planted under its name) is dropped, never written through.
    if (!DeleteFileW(extended_path(p).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return fail(last_win32_error());
    return create_and_write(p, text, mode);
}

Status rename_durably(const fs::path& from, const fs::path& to) {
    const ULONGLONG started = GetTickCount64();
    const auto wait_ms = static_cast<ULONGLONG>(HeldFileWaitUntil::wait_now(kHeldOpenWait).count());
    for (;;) {
        // Write-through: the call returns once the rename is on disk.
        if (MoveFileExW(extended_path(from).c_str(), extended_path(to).c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return {};
        const DWORD code = GetLastError();
        const bool may_pass = (code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED) &&
                              !refused_for_good(to) && !refused_for_good(from);
        if (!may_pass) return fail(win32_error(code));
        if (GetTickCount64() - started >= wait_ms) {
            if (held_open_by_another(to)) return fail(held_open_error(to));
            if (held_open_by_another(from)) return fail(held_open_error(from));
            return fail(win32_error(code));
        }
        Sleep(kHeldOpenPauseMs);
    }
}

Status remove_durably(const fs::path& p) {
    // The file system's own journal keeps the name's removal: nothing to flush.
    if (DeleteFileW(extended_path(p).c_str())) return {};
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
    return fail(win32_error(code));
}

fs::path replace_temp_path(const fs::path& p) {
    fs::path temp = p;
    temp += ".tmp";
    return temp;
}

Status replace_file(const fs::path& p, std::string_view text, mode_t mode) {
    const fs::path temp = replace_temp_path(p);
    if (auto w = write_new_synced(temp, text, mode); !w) {
        DeleteFileW(extended_path(temp).c_str());
        return w;
    }
    if (auto r = rename_durably(temp, p); !r) {
        DeleteFileW(extended_path(temp).c_str());
        return r;
    }
    return {};
}

Status replace_file_unsynced(const fs::path& p, std::string_view text, mode_t mode) {
    const fs::path temp = replace_temp_path(p);
    if (!DeleteFileW(extended_path(temp).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return fail(last_win32_error());
    Status written = create_and_write(temp, text, mode, false);
    if (written && !MoveFileExW(extended_path(temp).c_str(), extended_path(p).c_str(), MOVEFILE_REPLACE_EXISTING))
        written = fail(last_win32_error());
    if (!written) DeleteFileW(extended_path(temp).c_str());
    return written;
}

Status sync_file(const fs::path& p) {
    auto file = open_regular(p, GENERIC_WRITE, OPEN_EXISTING, 0600);
    if (!file) return fail(std::move(file.error()));
    wait_sync_delay();
    if (!FlushFileBuffers(file->get())) return fail(last_win32_error());
    return {};
}

Status place_new_file(const fs::path& p, std::string_view text, mode_t mode) {
    std::uint8_t random[6];
    random_bytes(random);
    fs::path temp = p.parent_path() / (L"." + p.filename().native() + L"." +
                                       fs::path(std::string(drop_hex_prefix(hex_encode(random)))).native());
    if (auto w = create_and_write(temp, text, mode); !w) {
        DeleteFileW(extended_path(temp).c_str());
        return w;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a name that is taken.
    if (!MoveFileExW(extended_path(temp).c_str(), extended_path(p).c_str(), MOVEFILE_WRITE_THROUGH)) {
        const CoreError e = last_win32_error();
        DeleteFileW(extended_path(temp).c_str());
        return fail(e);
    }
    return {};
}

Status append_line_synced(const fs::path& p, std::string_view line, mode_t mode) {
    auto file = open_regular_for_writing(p, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, mode);
    if (!file) return fail(std::move(file.error()));
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file->get(), &size)) return fail(last_win32_error());
    std::string text;
    char last = '\n';
    if (size.QuadPart > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(size.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        DWORD n = 0;
        if (!ReadFile(file->get(), &last, 1, &n, &at) || n != 1) last = '\0';
    }
    if (last != '\n') text += '\n';
    text.append(line);
    text += '\n';
    // Both offsets at their highest: the write goes to the end, whatever was read.
    OVERLAPPED end{};
    end.Offset = 0xFFFFFFFF;
    end.OffsetHigh = 0xFFFFFFFF;
    DWORD n = 0;
    if (!WriteFile(file->get(), text.data(), static_cast<DWORD>(text.size()), &n, &end) || n != text.size())
        return fail(last_win32_error());
    // A new file's name is kept by the file system's own journal: only the data needs flushing.
    wait_sync_delay();
    if (!FlushFileBuffers(file->get())) return fail(last_win32_error());
    return {};
}

Status truncate_synced(const fs::path& p) {
    auto file = open_regular(p, GENERIC_WRITE, OPEN_EXISTING, 0600);
    if (!file) {
        const int code = file.error().io.code;
        return code == ENOENT ? Status{} : fail(std::move(file.error()));
    }
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(file->get(), zero, nullptr, FILE_BEGIN) || !SetEndOfFile(file->get()))
        return fail(last_win32_error());
    wait_sync_delay();
    if (!FlushFileBuffers(file->get())) return fail(last_win32_error());
    return {};
}

}  // namespace orv::platform
