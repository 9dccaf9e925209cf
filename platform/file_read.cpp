#include "platform/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orv::platform {

namespace {

FileReadError os_failure() {
    const int e = errno;
    return {e == ENOENT ? FileReadError::Kind::missing : FileReadError::Kind::failed, CoreError::os_error(e)};
}

FileReadError not_regular() { return {FileReadError::Kind::not_regular, CoreError::os_error(EINVAL)}; }

}  // namespace

FileResult<FileStart> read_file_start(const std::filesystem::path& p, std::size_t limit, bool follow_links) {
    // Without O_NONBLOCK, opening a pipe that nobody writes would wait for ever.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
    const int fd = ::open(p.c_str(), flags);
    if (fd < 0) return std::unexpected(errno == ELOOP && !follow_links ? not_regular() : os_failure());
    auto failed = [fd](FileReadError e) -> FileResult<FileStart> {
        ::close(fd);
        return std::unexpected(std::move(e));
    };
    struct stat st{};
    if (::fstat(fd, &st) != 0) return failed(os_failure());
    if (!S_ISREG(st.st_mode)) return failed(not_regular());
    FileStart out;
    out.bytes.resize(std::min<std::uint64_t>(limit, static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0)) + 1));
    std::size_t got = 0;
    for (;;) {
        if (got == out.bytes.size()) {
            // The file may have grown since it was measured.
            if (got >= limit) break;
            out.bytes.resize(std::min(limit, got + 65536));
        }
        const ssize_t n = ::read(fd, out.bytes.data() + got, out.bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(os_failure());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.bytes.resize(got);
    out.size = got < limit ? got : std::max<std::uint64_t>(got, static_cast<std::uint64_t>(st.st_size));
    return out;
}

FileResult<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes, bool follow_links) {
    auto start = read_file_start(p, max_bytes + 1, follow_links);
    if (!start) return std::unexpected(std::move(start.error()));
    if (start->size > max_bytes) return std::unexpected(FileReadError{FileReadError::Kind::too_large, {}});
    return std::move(start->bytes);
}

bool path_exists(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace orv::platform
