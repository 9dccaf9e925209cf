/*
 * Writes, replaces, appends to, empties and removes files with POSIX calls so that a crash leaves
 * whole content at a path, flushing the data with fsync or fdatasync and syncing the parent folder
 * after a name changes. replace_file runs write_new_synced on "NAME.tmp" and then rename_durably,
 * while place_new_file writes to a random mkostemp name and moves it in without replacing. Each of
 * those flushes first calls wait_sync_delay. Errors come back as a Status built from errno.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

// The close's own result is ignored so that the first error is the one reported, and no early
// return leaks the descriptor.
Status close_with(int fd, CoreError e) {
    ::close(fd);
    return fail(std::move(e));
}

// A write may take only part of the text, so the loop advances by n until all of it is written;
// EINTR retries instead of failing, and empty text returns at once.
Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(CoreError::last_os_error());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_all_synced(int fd, std::string_view text) {
    if (auto w = write_all(fd, text); !w) return w;
    wait_sync_delay();
    if (::fsync(fd) != 0) return fail(CoreError::last_os_error());
    return {};
}

// Makes a rename durable. It has happened either way, so a failure here is not reported.
void sync_folder(const fs::path& folder) {
    // An empty parent means the current folder: a bare "vault.json" syncs ".".
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    wait_sync_delay();
    ::fsync(fd);
    ::close(fd);
}

// Moves the finished file into place unless something is there already. Where the file system
// cannot rename without replacing, a hard link does the same: it too fails on an existing name.
int move_into_place(const char* temp, const char* path) {
    // EEXIST and any other error are returned as they are; only EINVAL or ENOSYS, where no-replace
    // renaming is not supported, fall back to a hard link.
    if (::renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(temp, path) != 0) return errno;
    ::unlink(temp);
    return 0;
}

}  // namespace

Status write_new_synced(const fs::path& p, std::string_view text, mode_t mode) {
    // A stale temporary file (or anything planted under its name) is dropped, never written through.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(CoreError::last_os_error());
    // O_EXCL with O_NOFOLLOW makes the open fail if anything takes the name again between the
    // unlink and the open.
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(CoreError::last_os_error());
    if (auto w = write_all_synced(fd, text); !w) return close_with(fd, std::move(w.error()));
    if (::close(fd) != 0) return fail(CoreError::last_os_error());
    return {};
}

Status rename_durably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(CoreError::last_os_error());
    sync_folder(to.parent_path());
    return {};
}

Status remove_durably(const fs::path& p) {
    // ENOENT counts as success, so removing twice answers the same.
    if (::unlink(p.c_str()) != 0) return errno == ENOENT ? Status{} : fail(CoreError::last_os_error());
    sync_folder(p.parent_path());
    return {};
}

fs::path replace_temp_path(const fs::path& p) {
    fs::path temp = p;
    temp += ".tmp";
    return temp;
}

Status replace_file(const fs::path& p, std::string_view text, mode_t mode) {
    const fs::path temp = replace_temp_path(p);
    // The temporary file is unlinked on either failure, so no partial NAME.tmp is left and the old
    // file at p stays as it was.
    if (auto w = write_new_synced(temp, text, mode); !w) {
        ::unlink(temp.c_str());
        return w;
    }
    if (auto r = rename_durably(temp, p); !r) {
        ::unlink(temp.c_str());
        return r;
    }
    return {};
}

Status replace_file_unsynced(const fs::path& p, std::string_view text, mode_t mode) {
    const fs::path temp = replace_temp_path(p);
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return fail(CoreError::last_os_error());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(CoreError::last_os_error());
    Status written = write_all(fd, text);
    // A close error replaces the status only when the write succeeded, and the rename runs only
    // after the whole text is written.
    if (::close(fd) != 0 && written) written = fail(CoreError::last_os_error());
    if (written && ::rename(temp.c_str(), p.c_str()) != 0) written = fail(CoreError::last_os_error());
    if (!written) ::unlink(temp.c_str());
    return written;
}

Status sync_file(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(CoreError::last_os_error());
    wait_sync_delay();
    if (::fsync(fd) != 0) return close_with(fd, CoreError::last_os_error());
    ::close(fd);
    return {};
}

Status place_new_file(const fs::path& p, std::string_view text, mode_t mode) {
    const fs::path folder = p.parent_path();
    // Built piece by piece: GCC 12 mistakes `"." + name` here for an overlapping copy.
    std::string name = ".";
    name += p.filename().string();
    name += ".XXXXXX";
    // For "/d/vault.json" the pattern is "/d/.vault.json.XXXXXX"; mkostemp overwrites the six X's
    // inside the buffer, which is why temp is a mutable string.
    std::string temp = (folder / name).string();
    // mkostemp creates the file for its owner alone (0600) and never opens an existing one.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(CoreError::last_os_error());
    // fchmod sets the requested mode exactly, since mkostemp made the file 0600.
    Status written = ::fchmod(fd, mode) == 0 ? write_all_synced(fd, text) : fail(CoreError::last_os_error());
    if (::close(fd) != 0 && written) written = fail(CoreError::last_os_error());
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (const int err = move_into_place(temp.c_str(), p.c_str()); err != 0) {
        ::unlink(temp.c_str());
        return fail(CoreError::os_error(err));
    }
    sync_folder(folder);
    return {};
}

Status append_line_synced(const fs::path& p, std::string_view line, mode_t mode) {
    // Without blocking: a FIFO put at the path must not hold the writer up.
    constexpr int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(p.c_str(), flags);
    bool created = false;
    // Opening first without O_CREAT tells an existing file from a new one, so the folder is synced
    // only when the file is created here.
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(p.c_str(), flags | O_CREAT | O_EXCL, mode);
        created = fd >= 0;
    }
    if (fd < 0) return fail(CoreError::last_os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0) return close_with(fd, CoreError::last_os_error());
    // O_NONBLOCK lets a FIFO open without waiting; this check then refuses it, like any
    // non-regular file, with EINVAL.
    if (!S_ISREG(st.st_mode)) return close_with(fd, CoreError::os_error(EINVAL));
    std::string text;
    char last = '\n';
    // last starts as '\n' so an empty file gets no extra line feed, and a failed read forces one.
    // A file "a\nb" ends in 'b', so the text becomes "\n", then the line, then "\n".
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) != 1) last = '\0';
    if (last != '\n') text += '\n';
    text.append(line);
    text += '\n';
    if (auto w = write_all(fd, text); !w) return close_with(fd, std::move(w.error()));
    wait_sync_delay();
    if (::fdatasync(fd) != 0) return close_with(fd, CoreError::last_os_error());
    if (::close(fd) != 0) return fail(CoreError::last_os_error());
    if (created) sync_folder(p.parent_path());
    return {};
}

Status truncate_synced(const fs::path& p) {
    // O_TRUNC empties the file as it opens, and a missing file counts as already empty.
    int fd = ::open(p.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? Status{} : fail(CoreError::last_os_error());
    wait_sync_delay();
    if (::fsync(fd) != 0) return close_with(fd, CoreError::last_os_error());
    if (::close(fd) != 0) return fail(CoreError::last_os_error());
    return {};
}

}  // namespace orv::platform
