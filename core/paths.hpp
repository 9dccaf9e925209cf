// Paths to and from the UTF-8 text the wallet keeps everywhere else. A path made from a plain
// string, or read back with string(), takes the system's code page on Windows, which garbles every
// name outside ASCII; these take UTF-8 on every system (on Linux the bytes pass through as they are).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orv {

inline std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& p) {
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace orv
