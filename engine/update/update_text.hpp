// Small text helpers of the update code: lossy UTF-8 for texts shown to users, URL parts, and the
// shape of SHA-256 texts.
#pragma once

#include <string>
#include <string_view>

namespace orv::engine {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one per maximal invalid part).
std::string utf8_lossy(std::string_view bytes);
// Every byte outside RFC 3986's unreserved characters written as "%XX".
std::string percent_encode(std::string_view text);
// Exactly 64 hexadecimal digits of either case.
bool is_sha256_hex(std::string_view text);
std::string ascii_lower(std::string_view text);
// "{}" in the template replaced by each argument in turn.
std::string fill(std::string_view template_text, std::string_view a);
std::string fill(std::string_view template_text, std::string_view a, std::string_view b);

}  // namespace orv::engine
