// The host reads the few values it needs from the engine's answers, the HOST line and the page's
// messages by plain text search, and builds its JSON by concatenation with one escaping function.
// All three work byte by byte, validate nothing and never fail; callers and stored data depend on
// their exact behaviour, odd inputs included.
#pragma once

#include <string>
#include <string_view>

namespace orv::host {

// Text that can stand between the quotation marks of a JSON string.
std::string json_escape(std::string_view text);
// The raw text of the first value after "key": (no blank before the colon), or empty.
std::string json_flat_value(std::string_view json, std::string_view key);
// The value after the first "key" (key or string value alike), quoted values unescaped, or empty.
std::string json_string_field(std::string_view json, std::string_view key);

}  // namespace orv::host
