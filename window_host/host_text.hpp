// The host's text conversions: UTF-16 for the window system, UTF-8 for the engine and the page.
// Invalid input is never reported: it comes out with replacement characters.
#pragma once

#include <string>
#include <string_view>

namespace orv::host {

std::string utf16_to_utf8(std::u16string_view text);
std::u16string utf8_to_utf16(std::string_view text);
// The first `units` UTF-16 code units of a UTF-8 text, as UTF-8.
std::string cut_utf16_units(std::string_view text, std::size_t units);
// The folder of a program path without a trailing separator; "." when the path has none.
std::string exe_folder(std::string_view program_path);

}  // namespace orv::host
