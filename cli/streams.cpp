#include "cli/streams.hpp"

#include <cstdint>
#include <string>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/file_read.hpp"
#include "platform/system.hpp"

namespace orv::cli {

namespace {

constexpr std::string_view not_utf8 = "stream did not contain valid UTF-8";

constexpr int stdin_fd = 0;
constexpr int stdout_fd = 1;
constexpr int stderr_fd = 2;

Status write_all(int fd, std::string_view text) { return platform::write_all(fd, text); }

std::string fill_too_large(std::string_view what, std::size_t max_bytes);

// Reads to the end, but never past `max_bytes`: a longer stream is refused as soon as it shows.
Result<SecretString> read_all(int fd, std::size_t max_bytes, std::string_view what) {
    SecretString out;
    std::uint8_t buf[8192];
    for (;;) {
        const auto got = platform::read_some(fd, buf);
        if (!got) {
            wipe(buf, sizeof buf);
            return fail(std::move(got.error()));
        }
        const std::size_t n = *got;
        if (n == 0) break;
        // A file may have grown since it was measured.
        if (n > max_bytes - out.view().size()) {
            wipe(buf, sizeof buf);
            return fail(CoreError::input(fill_too_large(what, max_bytes)));
        }
        out.append(std::string_view(reinterpret_cast<const char*>(buf), n));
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

Status print_out(std::string_view text) { return write_all(stdout_fd, text); }

Status print_note(std::string_view text) {
    std::string line = "  ";
    line += text;
    line += '\n';
    return write_all(stderr_fd, line);
}

Status print_record(std::string_view pretty) { return print_line(std::string(pretty)); }
Status print_result(const json::Value& result) { return print_line(json::write_compact(result)); }
Status print_report(const json::Value& report) { return print_line(json::write_pretty(report)); }

Result<SecretString> read_stdin() { return read_all(stdin_fd, max_stdin_bytes, "standard input"); }

Result<SecretString> read_text_file(std::string_view option, std::string_view path, std::size_t max_bytes) {
    const std::string p(path);
    // Only a regular file, opened without waiting (a pipe that nobody writes would wait for ever).
    auto text = platform::read_regular_file(path_from_utf8(p), max_bytes);
    if (!text) {
        switch (text.error().kind) {
            case platform::FileReadError::Kind::not_regular: return fail(CoreError::input(p + " is not a regular file"));
            case platform::FileReadError::Kind::too_large: return fail(CoreError::input(fill_too_large(p, max_bytes)));
            default:
                return fail(CoreError::from_io(
                    {0, std::string(option) + " " + p + ": " + os_error_words(text.error().error)}));
        }
    }
    SecretString out(*text);
    wipe_string(*text);
    if (!is_valid_utf8(out.view())) return fail(CoreError::from_io({0, std::string(not_utf8)}));
    return out;
}

}  // namespace orv::cli
