// Writing a file that must not exist yet: the vault of create and import.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "cli/commands.hpp"

namespace orv::cli {

namespace {

Status write_synced(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(CoreError::last_os_error());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return fail(CoreError::last_os_error());
    return {};
}

// Moves the finished file into place unless something is there already. Where the file system
// cannot rename without replacing, a hard link does the same: it too fails on an existing name.
int move_into_place(const char* temp, const char* path) {
    if (::renameat2(AT_FDCWD, temp, AT_FDCWD, path, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::link(temp, path) != 0) return errno;
    ::unlink(temp);
    return 0;
}

void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

Status write_new_file(const std::string& path, std::string_view text) {
    const std::filesystem::path p(path);
    const std::filesystem::path folder = p.parent_path();
    // Built piece by piece: GCC 12 mistakes `"." + name` here for an overlapping copy.
    std::string name = ".";
    name += p.filename().string();
    name += ".XXXXXX";
    std::string temp = (folder / name).string();
    // mkostemp creates the file for its owner alone (0600) and never opens an existing one.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return fail(CoreError::last_os_error());
    Status written = write_synced(fd, text);
    if (::close(fd) != 0 && written) written = fail(CoreError::last_os_error());
    if (!written) {
        ::unlink(temp.c_str());
        return written;
    }
    if (const int err = move_into_place(temp.c_str(), path.c_str()); err != 0) {
        ::unlink(temp.c_str());
        if (err == EEXIST) return fail(CoreError::input(std::string(text::vault_exists)));
        return fail(CoreError::os_error(err));
    }
    sync_folder(folder);
    return {};
}

}  // namespace orv::cli
