// The wallet page's files, served from the ui folder and never from outside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/http/http.hpp"

namespace orv::engine {

// The content type by the text after the name's last "." (the whole name without one).
std::string_view page_content_type(std::string_view name);

// 200 with the file's bytes, or 404 when there is no ui folder, the name could lead outside it
// (".." anywhere, a leading "/", a backslash, a NUL, or a resolved path outside the resolved
// folder), or the file cannot be read as a regular file. An empty name or "/" is "index.html".
HttpResponse serve_page_file(const std::optional<std::filesystem::path>& ui_dir, std::string_view name);

}  // namespace orv::engine
