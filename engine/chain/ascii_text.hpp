// ASCII-only case folding, for hashes and addresses that nodes write in either case.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace orv::engine {

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Same length, and the same bytes once ASCII letters are folded to lower case.
inline bool same_ascii_folded(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace orv::engine
