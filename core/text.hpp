// Small text helpers shared by every reader of user and file text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Removes Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view s);
// The pieces between runs of Unicode white space; no piece is empty.
std::vector<std::string_view> split_white_space(std::string_view s);
bool is_valid_utf8(std::string_view s);
// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_chars(std::string_view s);

}  // namespace orv
