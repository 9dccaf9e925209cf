// The engine's output as lines, what the host takes from them, and the one line it writes there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::host {

// Cuts output into lines at each line feed, dropping one carriage return before it. Empty lines
// are lines too; bytes after the last line feed wait for more output (and are lost at its end).
class LineFramer {
public:
    std::vector<std::string> feed(std::string_view bytes);

private:
    std::string pending_;
};

// The line on the engine's input that asks it to end within that time: QUIT {"within_ms":N}.
std::string quit_line(std::uint32_t within_ms);

// The text between the quotation marks after "url": in the rest of an ENGINE line, unchanged.
std::optional<std::string> engine_line_url(std::string_view rest);
// True only for the engine's own page address: http://127.0.0.1:<port>/t/<32 hex digits>/.
bool is_engine_page_url(std::string_view url);

}  // namespace orv::host
