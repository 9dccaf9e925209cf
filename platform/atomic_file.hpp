// Replacing a file so that a crash or a kill at any moment leaves either the old content or the
// new one at the path, never a part.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.hpp"

namespace orv::platform {

// Writes the text to a temporary file beside the path, flushes it to disk, renames it over the
// path and syncs the folder. The folder must exist. The new file gets `mode` (before the umask).
Status replace_file(const std::filesystem::path& p, std::string_view text, mode_t mode);

}  // namespace orv::platform
