#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace orv::platform {

namespace fs = std::filesystem;

namespace {

Status close_with(int fd, CoreError e) {
    ::close(fd);
    return fail(std::move(e));
}

Status write_synced(const fs::path& p, std::string_view text, mode_t mode) {
    // A stale temporary file (or anything planted under its name) is dropped, never written through.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(CoreError::last_os_error());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(CoreError::last_os_error());
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_with(fd, CoreError::last_os_error());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return close_with(fd, CoreError::last_os_error());
    if (::close(fd) != 0) return fail(CoreError::last_os_error());
    return {};
}

// Makes the rename durable. It has happened either way, so a failure here is not reported.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Status replace_file(const fs::path& p, std::string_view text, mode_t mode) {
    fs::path temp = p;
    temp += ".tmp";
    if (auto w = write_synced(temp, text, mode); !w) {
        ::unlink(temp.c_str());
        return w;
    }
    if (::rename(temp.c_str(), p.c_str()) != 0) {
        CoreError e = CoreError::last_os_error();
        ::unlink(temp.c_str());
        return fail(std::move(e));
    }
    sync_folder(p.parent_path());
    return {};
}

}  // namespace orv::platform
