/*
 * Frames the engine's output into lines, builds the quit line, and picks out and checks the page
 * address carried by an ENGINE line. LineFramer keeps unfinished bytes between feed calls. The
 * address functions are plain text scans and do no JSON parsing.
 */
#include "window_host/engine_lines.hpp"

namespace orv::host {

std::vector<std::string> LineFramer::feed(std::string_view bytes) {
    pending_.append(bytes);
    std::vector<std::string> lines;
    std::size_t start = 0;
    // The search resumes after each line feed. Feeding "a\r\nb" yields "a" and keeps "b" for the
    // next call.
    for (auto lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n', start)) {
        std::string line = pending_.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = lf + 1;
    }
    // Only the bytes consumed by whole lines are erased, so the unfinished tail waits for more
    // output.
    pending_.erase(0, start);
    return lines;
}

std::string quit_line(std::uint32_t within_ms) { return "QUIT {\"within_ms\":" + std::to_string(within_ms) + "}\n"; }

std::optional<std::string> engine_line_url(std::string_view rest) {
    // Fewer than five characters cannot even hold the "url" key.
    if (rest.size() < 5) return std::nullopt;
    auto key = rest.find("\"url\"");
    if (key == std::string_view::npos) return std::nullopt;
    auto colon = rest.find(':', key + 5);
    if (colon == std::string_view::npos) return std::nullopt;
    auto open = rest.find('"', colon + 1);
    if (open == std::string_view::npos) return std::nullopt;
    // Escapes are not handled: the value ends at the next quotation mark.
    auto close = rest.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(rest.substr(open + 1, close - open - 1));
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool is_engine_page_url(std::string_view url) {
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return false;
    url.remove_prefix(prefix.size());
    std::size_t digits = 0;
    unsigned long port = 0;
    while (digits < url.size() && is_digit(url[digits])) {
        port = port * 10 + static_cast<unsigned long>(url[digits] - '0');
        // A sixth digit rejects the address before the port can grow.
        if (++digits > 5) return false;
    }
    if (digits == 0 || port == 0 || port > 65535) return false;
    url.remove_prefix(digits);
    if (!url.starts_with("/t/")) return false;
    url.remove_prefix(3);
    // Exactly 32 characters and a closing slash must remain, so a trailing query or path rejects
    // the address.
    if (url.size() != 33 || url.back() != '/') return false;
    for (std::size_t i = 0; i < 32; ++i)
        if (!is_hex(url[i])) return false;
    return true;
}

}  // namespace orv::host
