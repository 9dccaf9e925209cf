// Reading a file named by someone else: only a regular file, and no further than a bound, so that
// a device, a pipe or a huge file at the path cannot hang the reader or exhaust its memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace orv::platform {

struct FileReadError {
    enum class Kind {
        missing,      // no such file (nor folder on the way)
        not_regular,  // a folder, a device, a pipe, or a link where links are refused
        too_large,    // longer than the bound
        failed,       // any other failure; `error` says which
    };
    Kind kind = Kind::failed;
    CoreError error;  // the system's error for missing and failed
    // Failed: another program holds the file open and lets no one read it (Windows' sharing or lock
    // violation), still so after the reader tried again for `held_file_wait`. Not damage: the file
    // reads once that program lets go.
    bool held = false;
};

inline constexpr std::chrono::milliseconds held_file_wait{3000};

template <class T>
using FileResult = std::expected<T, FileReadError>;

// The first `limit` bytes of a regular file, and the file's length (at least the bytes read).
// Opening never waits (a FIFO that nobody writes is refused, not waited for). With
// `follow_links` false, a symbolic link (or other reparse point) at the path itself is refused.
struct FileStart {
    std::string bytes;
    std::uint64_t size = 0;
};
FileResult<FileStart> read_file_start(const std::filesystem::path& p, std::size_t limit, bool follow_links = true);

// The whole regular file when it is at most `max_bytes` long.
FileResult<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes,
                                          bool follow_links = true);

// Whether the system can say anything about what the path names (links followed).
bool path_exists(const std::filesystem::path& p);

}  // namespace orv::platform
