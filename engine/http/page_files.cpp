/*
 * Serves a page's static files from an optional folder. An empty name or "/" becomes index.html,
 * and names with path tricks are refused. The file is resolved and must lie strictly inside the
 * resolved folder; it is then read with a size bound and labelled by its extension. Every failure
 * becomes the same 404, so a caller cannot tell a refused name from a missing file.
 */
#include "engine/http/page_files.hpp"

#include <string>
#include <system_error>

#include "core/paths.hpp"
#include "platform/file_read.hpp"

namespace orv::engine {

namespace {

struct ContentType {
    std::string_view extension;
    std::string_view type;
};

// Extensions match exactly and by case, so "JS" falls back to application/octet-stream.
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

// A text check before the file system is touched. ".." anywhere refuses even "a..b", and a name
// starting with "/" would make the path join below replace the folder.
bool refused_name(std::string_view name) {
    return name.find("..") != std::string_view::npos || name.starts_with('/') ||
           name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos;
}

// The resolved file when it lies inside the resolved folder.
std::optional<std::filesystem::path> confined(const std::filesystem::path& dir, std::string_view name) {
    std::error_code ec;
    // Both paths are made canonical, so links and "." parts are resolved before comparing; a
    // missing folder or file yields nullopt here.
    const auto root = std::filesystem::canonical(dir, ec);
    if (ec) return std::nullopt;
    const auto file = std::filesystem::canonical(root / path_from_utf8(name), ec);
    if (ec) return std::nullopt;
    auto r = root.begin();
    auto f = file.begin();
    // Compares path elements rather than text, so a sibling folder such as "ui2" does not pass as
    // inside "ui".
    for (; r != root.end(); ++r, ++f)
        if (f == file.end() || *r != *f) return std::nullopt;
    // A path equal to the root has no element past it and is refused.
    if (f == file.end()) return std::nullopt;  // the folder itself
    return file;
}

// The page's files are small; the bound only keeps a huge file put in the folder out of memory.
constexpr std::size_t kMaxPageFileBytes = std::size_t{64} << 20;

// A link swapped in after the path was checked is not followed.
std::optional<std::string> read_page_file(const std::filesystem::path& path) {
    auto bytes = platform::read_regular_file(path, kMaxPageFileBytes, false);
    // Any read failure becomes nullopt here and a 404 in serve_page_file.
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

std::string_view page_content_type(std::string_view name) {
    const auto dot = name.rfind('.');
    // "app.min.js" gives "js"; "README" has no dot and is compared whole; "dir.v2/file" gives
    // "v2/file", which matches nothing.
    const std::string_view extension = dot == std::string_view::npos ? name : name.substr(dot + 1);
    for (const ContentType& c : kContentTypes)
        if (c.extension == extension) return c.type;
    return "application/octet-stream";
}

HttpResponse serve_page_file(const std::optional<std::filesystem::path>& ui_dir, std::string_view name) {
    if (!ui_dir) return not_found_response();
    // Set before the checks, so the default name goes through the same checks as any other name.
    if (name.empty() || name == "/") name = "index.html";
    if (refused_name(name)) return not_found_response();
    const auto path = confined(*ui_dir, name);
    if (!path) return not_found_response();
    auto bytes = read_page_file(*path);
    if (!bytes) return not_found_response();
    HttpResponse response;
    response.status = 200;
    // The type follows the requested name, not the resolved path, so a link inside the folder is
    // labelled by its own name.
    response.content_type = std::string(page_content_type(name));
    response.body = std::move(*bytes);
    return response;
}

}  // namespace orv::engine
