// Replacing a file so that a crash or a kill at any moment leaves either the old content or the
// new one at the path, never a part; and appending lines to a file so that a line reported
// written is on the disk.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace orv::platform {

// On Windows a write waits about 2 s for another program to let go of a file it holds. Within
// the scope of one of these, writes on its thread wait no later than `until` (not at all once it
// has passed): the last writes before an exit have only the time that is left.
class HeldFileWaitUntil {
public:
    explicit HeldFileWaitUntil(std::chrono::steady_clock::time_point until) : before_(until_) { until_ = until; }
    ~HeldFileWaitUntil() { until_ = before_; }
    HeldFileWaitUntil(const HeldFileWaitUntil&) = delete;
    HeldFileWaitUntil& operator=(const HeldFileWaitUntil&) = delete;
    // How long a write may wait now, at most `usual`.
    static std::chrono::milliseconds wait_now(std::chrono::milliseconds usual) {
        if (!until_) return usual;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until_ - std::chrono::steady_clock::now());
        return std::clamp(left, std::chrono::milliseconds(0), usual);
    }

private:
    static inline thread_local std::optional<std::chrono::steady_clock::time_point> until_;
    std::optional<std::chrono::steady_clock::time_point> before_;
};

// Writes the text to a temporary file beside the path, flushes it to disk, renames it over the
// path and syncs the folder. The folder must exist. The new file gets `mode` (before the umask;
// on Windows it takes its folder's access rules).
Status replace_file(const std::filesystem::path& p, std::string_view text, mode_t mode);
// The temporary file's place beside the path ("NAME.tmp"), which a failure may name.
std::filesystem::path replace_temp_path(const std::filesystem::path& p);

// The steps of the above, for writers that do more between them. A file (or link) already at
// the path is removed first and never written through; the new one is flushed to disk.
Status write_new_synced(const std::filesystem::path& p, std::string_view text, mode_t mode);
// Renames a file over another (replacing it) and makes the rename durable. On Windows another
// program that holds either file open without sharing its deletion refuses the rename: it is tried
// again for about 2 s, and then the error says "another program has NAME open".
Status rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// As replace_file, but neither flushed nor synced: for a second copy of what a synced file already
// holds, whose reader can tell a copy torn by a crash. sync_file makes it durable later.
Status replace_file_unsynced(const std::filesystem::path& p, std::string_view text, mode_t mode);
// Flushes a file's contents to disk; one already on disk costs next to nothing.
Status sync_file(const std::filesystem::path& p);

// Puts a new file at the path with all of the text, or nothing: it never replaces a file that is
// already there (the error is then EEXIST), and a reader never sees it half written.
Status place_new_file(const std::filesystem::path& p, std::string_view text, mode_t mode);

// Appends the line and a line feed, and flushes them to disk before answering. The file is made
// with `mode` when it is not there (the folder is synced then, so that it stays). When the file
// does not end with a line feed (a line torn by a crash), one is written first, so that the new
// line stands on its own. Only a regular file is written; a link at the path is refused. On
// Windows another program that holds the file without sharing writing refuses the append: it is
// tried again for about 2 s, and then the error says "another program has NAME open".
Status append_line_synced(const std::filesystem::path& p, std::string_view line, mode_t mode);

// Removes the file and makes the removal durable; a missing file is already removed.
Status remove_durably(const std::filesystem::path& p);

// Empties the file and flushes that to disk; a missing file is already empty.
Status truncate_synced(const std::filesystem::path& p);

// For tests of what waits on the disk: every flush to disk above first waits this long (none by
// default), in every thread, as a slow disk would.
void set_sync_delay(std::chrono::milliseconds delay);
// That wait, made by the flushes above.
void wait_sync_delay();

}  // namespace orv::platform
