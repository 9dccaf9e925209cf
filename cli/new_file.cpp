// Writing a file that must not exist yet: the vault of create and import.
#include <cerrno>

#include "cli/commands.hpp"
#include "core/paths.hpp"
#include "platform/atomic_file.hpp"

namespace orv::cli {

Status write_new_file(const std::string& path, std::string_view text) {
    // For its owner alone: its seal is as strong as its password.
    auto placed = platform::place_new_file(path_from_utf8(path), text, 0600);
    if (!placed && placed.error().kind == ErrorKind::Io && placed.error().io.code == EEXIST)
        return fail(CoreError::input(std::string(text::vault_exists)));
    return placed;
}

}  // namespace orv::cli
