#include "platform/atomic_file.hpp"

#include <cstdio>
#include <string>

#include "core/chain/hex.hpp"
#include "core/crypto/random.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

// Writes and flushes to disk the whole text into a file made new here; the handle is closed.
Status write_flushed(HANDLE file, std::string_view text) {
    while (!text.empty()) {
        const DWORD chunk = static_cast<DWORD>(text.size() > (1u << 30) ? (1u << 30) : text.size());
        DWORD n = 0;
        if (!WriteFile(file, text.data(), chunk, &n, nullptr)) return fail(last_win32_error());
        text.remove_prefix(n);
    }
    if (!FlushFileBuffers(file)) return fail(last_win32_error());
    return {};
}

Status create_and_write(const fs::path& p, std::string_view text) {
    UniqueHandle file(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return fail(last_win32_error());
    if (auto w = write_flushed(file.get(), text); !w) return w;
    if (!CloseHandle(file.release())) return fail(last_win32_error());
    return {};
}

}  // namespace

// The mode has no meaning here: a new file takes the access rules of its folder, which for the
// data folder under the user's profile are the user's alone.
Status write_new_synced(const fs::path& p, std::string_view text, mode_t) {
    // A stale temporary file (or a link planted under its name) is dropped, never written through.
    if (!DeleteFileW(p.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return fail(last_win32_error());
    return create_and_write(p, text);
}

Status rename_durably(const fs::path& from, const fs::path& to) {
    // Write-through: the call returns once the rename is on disk.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return fail(last_win32_error());
    return {};
}

Status replace_file(const fs::path& p, std::string_view text, mode_t mode) {
    fs::path temp = p;
    temp += ".tmp";
    if (auto w = write_new_synced(temp, text, mode); !w) {
        DeleteFileW(temp.c_str());
        return w;
    }
    if (auto r = rename_durably(temp, p); !r) {
        DeleteFileW(temp.c_str());
        return r;
    }
    return {};
}

Status place_new_file(const fs::path& p, std::string_view text, mode_t) {
    std::uint8_t random[6];
    random_bytes(random);
    fs::path temp = p.parent_path() / (L"." + p.filename().native() + L"." +
                                       fs::path(std::string(drop_hex_prefix(hex_encode(random)))).native());
    if (auto w = create_and_write(temp, text); !w) {
        DeleteFileW(temp.c_str());
        return w;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a name that is taken.
    if (!MoveFileExW(temp.c_str(), p.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const CoreError e = last_win32_error();
        DeleteFileW(temp.c_str());
        return fail(e);
    }
    return {};
}

}  // namespace orv::platform
