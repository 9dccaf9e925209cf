/*
 * Owns one POSIX descriptor opened for writing and closes it in the destructor or in close(). A
 * move hands the descriptor over and leaves the source at -1, so only one object ever closes it.
 */
#include "platform/output_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orv::platform {

Result<OutputFile> OutputFile::open(const std::filesystem::path& p, bool append, mode_t mode) {
    // The append flags lack O_CREAT, so appending to a missing file fails with the system's error;
    // `mode` is used only when the truncating open creates the file.
    const int flags = append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    const int fd = ::open(p.c_str(), flags, mode);
    if (fd < 0) return fail(CoreError::last_os_error());
    OutputFile f;
    f.fd_ = fd;
    return f;
}

OutputFile::OutputFile(OutputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::is_open() const { return fd_ >= 0; }

Status OutputFile::write(std::span<const char> data) {
    while (!data.empty()) {
        // A short write resumes from the unwritten rest: 400 bytes taken 150 at a time shrink the
        // span to 250, then 100. A write of zero bytes is reported as EIO so the loop cannot spin.
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CoreError::last_os_error());
        if (n == 0) return fail(CoreError::os_error(EIO));
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status OutputFile::close() {
    // The descriptor is given up before close runs, so even a failed close leaves nothing for the
    // destructor to close again.
    const int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0) return fail(CoreError::last_os_error());
    return {};
}

}  // namespace orv::platform
