// Paths past the old limit of MAX_PATH (260) characters, as a package unpacked deep in a folder
// tree has them. The programs declare themselves long-path aware in their manifest; where the
// system has not turned long paths on, the file calls still take the "\\?\" form, and
// CreateProcessW, which takes neither a long program path nor a long working folder, takes the
// folder's short (8.3) form.
#pragma once

#include <filesystem>
#include <string>

namespace orv::platform {

// The path for a file call: as it is while short enough, else made whole and given the "\\?\"
// form ("\\?\UNC\" for a share).
std::wstring extended_path(const std::filesystem::path& p);

// The program path for CreateProcessW: as it is while short enough, else its short form in the
// "\\?\" form (which the system resolves without growing it back), else the long one in that form.
std::wstring startable_program(const std::wstring& program);

// The working folder for CreateProcessW: as it is while short enough, else its short form when
// there is one.
std::wstring startable_folder(const std::wstring& folder);

}  // namespace orv::platform
