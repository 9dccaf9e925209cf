// The window host's readers of outside text: its flat JSON search, the engine's output lines, the
// addresses the web view is asked to load, and the page's messages. Escaped text reads back as
// itself; only the engine's own page is ever the engine's page; a page message's id is empty or
// a short number. Two-part inputs are split at their first NUL.
#include <cctype>

#include "fuzz/fuzz_support.hpp"
#include "window_host/engine_lines.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/page_messages.hpp"
#include "window_host/web_address.hpp"

namespace {

constexpr std::string_view kEngineUrl = "http://127.0.0.1:5000/t/0123456789abcdef0123456789abcdef/";

bool short_number(std::string_view id) {
    if (!id.empty() && id[0] == '-') id.remove_prefix(1);
    if (id.empty() || id.size() > 18) return false;
    for (char c : id)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv::host;
    const std::string_view text = orv::fuzz::as_text(data, size);
    const auto [first, second] = orv::fuzz::split_at_nul(text);

    const std::string doc = "{\"k\":\"" + json_escape(first) + "\"}";
    ORV_FUZZ_CHECK(json_string_field(doc, "k") == first);
    (void)json_flat_value(first, second);
    (void)json_string_field(first, second);

    if (auto url = engine_line_url(text)) (void)is_engine_page_url(*url);
    if (is_engine_page_url(first)) ORV_FUZZ_CHECK(classify_address(first, first) == AddressKind::engine_page);
    if (classify_address(first, kEngineUrl) == AddressKind::engine_page)
        ORV_FUZZ_CHECK(first.rfind("http://127.0.0.1:5000/t/0123456789abcdef0123456789abcdef/", 0) == 0);
    if (is_engine_source(first, kEngineUrl)) ORV_FUZZ_CHECK(first.rfind("http://127.0.0.1:5000", 0) == 0);
    (void)classify_address(first, second);

    const PageMessage m = read_page_message(text);
    ORV_FUZZ_CHECK(m.id.empty() || short_number(m.id));

    LineFramer framer;
    std::size_t total = 0;
    for (const std::string& line : framer.feed(text)) total += line.size() + 1;
    ORV_FUZZ_CHECK(total <= text.size());
    return 0;
}
