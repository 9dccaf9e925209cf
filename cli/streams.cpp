#include "cli/streams.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/text.hpp"

namespace orv::cli {

namespace {

constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(CoreError::last_os_error());
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string fill_too_large(std::string_view what, std::size_t max_bytes);

// Reads to the end, but never past `max_bytes`: a longer stream is refused as soon as it shows.
Result<SecretString> read_all(int fd, std::size_t max_bytes, std::string_view what) {
    SecretString out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            CoreError e = CoreError::last_os_error();
            wipe(buf, sizeof buf);
            return fail(std::move(e));
        }
        if (n == 0) break;
        // A file may have grown since it was measured.
        if (static_cast<std::size_t>(n) > max_bytes - out.view().size()) {
            wipe(buf, sizeof buf);
            return fail(CoreError::input(fill_too_large(what, max_bytes)));
        }
        out.append(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    wipe(buf, sizeof buf);
    if (!is_valid_utf8(out.view())) return fail(CoreError::from_io({0, std::string(not_utf8)}));
    return out;
}

std::string fill_too_large(std::string_view what, std::size_t max_bytes) {
    return std::string(what) + " is larger than " + std::to_string(max_bytes) + " bytes";
}

Status print_line(std::string text) {
    text += '\n';
    return print_out(text);
}

}  // namespace

Status print_out(std::string_view text) { return write_all(STDOUT_FILENO, text); }

Status print_note(std::string_view text) {
    std::string line = "  ";
    line += text;
    line += '\n';
    return write_all(STDERR_FILENO, line);
}

Status print_record(std::string_view pretty) { return print_line(std::string(pretty)); }
Status print_result(const json::Value& result) { return print_line(json::write_compact(result)); }
Status print_report(const json::Value& report) { return print_line(json::write_pretty(report)); }

Result<SecretString> read_stdin() { return read_all(STDIN_FILENO, max_stdin_bytes, "standard input"); }

Result<SecretString> read_text_file(std::string_view path, std::size_t max_bytes) {
    const std::string p(path);
    // Without O_NONBLOCK, opening a pipe that nobody writes would wait for ever.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return fail(CoreError::last_os_error());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(CoreError::input(p + " is not a regular file"));
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        ::close(fd);
        return fail(CoreError::input(fill_too_large(p, max_bytes)));
    }
    auto text = read_all(fd, max_bytes, p);
    ::close(fd);
    return text;
}

}  // namespace orv::cli
