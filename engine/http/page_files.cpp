#include "engine/http/page_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace orv::engine {

namespace {

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"json", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"woff2", "font/woff2"},
};

bool refused_name(std::string_view name) {
    return name.find("..") != std::string_view::npos || name.starts_with('/') ||
           name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

// The resolved file when it lies inside the resolved folder.
std::optional<std::filesystem::path> confined(const std::filesystem::path& dir, std::string_view name) {
    std::error_code ec;
    const auto root = std::filesystem::canonical(dir, ec);
    if (ec) return std::nullopt;
    const auto file = std::filesystem::canonical(root / std::filesystem::path(name), ec);
    if (ec) return std::nullopt;
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f)
        if (f == file.end() || *r != *f) return std::nullopt;
    if (f == file.end()) return std::nullopt;  // the folder itself
    return file;
}

std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::string_view page_content_type(std::string_view name) {
    const auto dot = name.rfind('.');
    const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    for (const ContentType& c : kContentTypes)
        if (c.extension == extension) return c.type;
    return "application/octet-stream";
}

HttpResponse serve_page_file(const std::optional<std::filesystem::path>& ui_dir, std::string_view name) {
    if (!ui_dir) return not_found_response();
    if (name.empty() || name == "/") name = "index.html";
    if (refused_name(name)) return not_found_response();
    const auto path = confined(*ui_dir, name);
    if (!path) return not_found_response();
    auto bytes = read_regular_file(*path);
    if (!bytes) return not_found_response();
    HttpResponse response;
    response.status = 200;
    response.content_type = std::string(page_content_type(name));
    response.body = std::move(*bytes);
    return response;
}

}  // namespace orv::engine
