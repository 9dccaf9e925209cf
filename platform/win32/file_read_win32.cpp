#include "platform/file_read.hpp"

#include <algorithm>

#include "platform/win32/long_path.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

namespace {

// Another program has the file open without sharing reading, or has locked the part read.
bool held_code(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

FileReadError failure(DWORD code) {
    const bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    FileReadError e{missing ? FileReadError::Kind::missing : FileReadError::Kind::failed, win32_error(code)};
    e.held = held_code(code);
    return e;
}

FileReadError not_regular() { return {FileReadError::Kind::not_regular, win32_error(ERROR_INVALID_PARAMETER)}; }

FileResult<FileStart> read_file_start_once(const std::filesystem::path& p, std::size_t limit, bool follow_links) {
    // Backup semantics let a folder open too, so that it is told apart below as Linux's fstat does.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    UniqueHandle file(CreateFileW(extended_path(p).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, flags, nullptr));
    if (!file) return std::unexpected(failure(GetLastError()));
    // Only a file on a disk: a pipe, a console or another device is refused.
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return std::unexpected(not_regular());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) return std::unexpected(failure(GetLastError()));
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(not_regular());
    if (!follow_links && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) return std::unexpected(not_regular());
    const std::uint64_t measured = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    FileStart out;
    out.bytes.resize(std::min<std::uint64_t>(limit, measured + 1));
    std::size_t got = 0;
    for (;;) {
        if (got == out.bytes.size()) {
            // The file may have grown since it was measured.
            if (got >= limit) break;
            out.bytes.resize(std::min(limit, got + 65536));
        }
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.bytes.size() - got, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(file.get(), out.bytes.data() + got, want, &n, nullptr)) return std::unexpected(failure(GetLastError()));
        if (n == 0) break;
        got += n;
    }
    out.bytes.resize(got);
    out.size = got < limit ? got : std::max<std::uint64_t>(got, measured);
    return out;
}

}  // namespace

// A file another program holds (a backup or a virus scanner reading it) is tried again for a while:
// such a hold is usually short.
FileResult<FileStart> read_file_start(const std::filesystem::path& p, std::size_t limit, bool follow_links) {
    const auto until = std::chrono::steady_clock::now() + held_file_wait;
    for (;;) {
        auto start = read_file_start_once(p, limit, follow_links);
        if (start || !start.error().held || std::chrono::steady_clock::now() >= until) return start;
        Sleep(50);
    }
}

FileResult<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes, bool follow_links) {
    auto start = read_file_start(p, max_bytes + 1, follow_links);
    if (!start) return std::unexpected(std::move(start.error()));
    if (start->size > max_bytes) return std::unexpected(FileReadError{FileReadError::Kind::too_large, {}});
    return std::move(start->bytes);
}

bool path_exists(const std::filesystem::path& p) {
    return GetFileAttributesW(extended_path(p).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace orv::platform
