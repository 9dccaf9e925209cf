#include "platform/system.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "core/text.hpp"

namespace orv::platform {

std::optional<std::string> environment_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> command_line_utf8(int argc, char** argv) { return {argv, argv + argc}; }

void use_raw_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CoreError::last_os_error());
        return static_cast<std::size_t>(n);
    }
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CoreError::last_os_error());
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace orv::platform
