// Small text helpers shared by every reader of user and file text.
#pragma once

#include <cstdint>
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

// Text as a user must read it before signing it: every character that shows nothing or moves
// others (controls, direction marks and overrides, zero-width and other invisible characters,
// tags, variation selectors) becomes a visible "<U+202E>"; bytes that are not UTF-8 become
// "<0xFF>". With `keep_line_breaks`, line feed, tab and a carriage return before a line feed
// stay as they are (the reader shows them as breaks and space). `escaped` is set when anything
// was replaced and left alone otherwise.
std::string visible_text(std::string_view s, bool keep_line_breaks, bool& escaped);
// Whether a code point is one that `visible_text` shows as an escape.
bool is_hidden_char(std::uint32_t cp);

}  // namespace orv
