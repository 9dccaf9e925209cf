#include "window_host/web_address.hpp"

#include <string>

#include "window_host/engine_lines.hpp"

namespace orv::host {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Blanks and control characters are stripped or split on differently by different parsers.
bool has_blank_or_control(std::string_view uri) {
    for (char c : uri) {
        auto b = static_cast<unsigned char>(c);
        if (b <= 0x20 || b == 0x7F) return true;
    }
    return false;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        int hi = text[i] == '%' && i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
        int lo = hi >= 0 ? hex_value(text[i + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The rest of a path after the page folder stays inside it: no backslash and no "." or ".."
// segment, percent-encoded or not.
bool stays_in_folder(std::string_view rest) {
    std::string path = percent_decoded(rest.substr(0, rest.find_first_of("?#")));
    if (path.find('\\') != std::string::npos) return false;
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        std::string_view segment = std::string_view(path).substr(start, slash - start);
        if (segment == "." || segment == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// http or https in any case, then "//" and a host.
bool is_web(std::string_view uri) {
    auto colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(uri[0])) return false;
    std::string scheme;
    for (char c : uri.substr(0, colon)) scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (scheme != "http" && scheme != "https") return false;
    auto rest = uri.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
    return !authority.empty();
}

// "http://127.0.0.1:<port>" of a page folder address.
std::string_view origin_of(std::string_view engine_url) {
    return engine_url.substr(0, engine_url.find('/', std::string_view("http://").size()));
}

}  // namespace

AddressKind classify_address(std::string_view uri, std::string_view engine_url) {
    if (has_blank_or_control(uri)) return AddressKind::other;
    // The page folder ends with a slash right after the port and the token, so a look-alike host,
    // another port or user information cannot share this prefix.
    if (is_engine_page_url(engine_url) && uri.starts_with(engine_url) &&
        stays_in_folder(uri.substr(engine_url.size())))
        return AddressKind::engine_page;
    return is_web(uri) ? AddressKind::web : AddressKind::other;
}

bool is_engine_source(std::string_view source, std::string_view engine_url) {
    if (!is_engine_page_url(engine_url)) return false;
    return source == origin_of(engine_url) || classify_address(source, engine_url) == AddressKind::engine_page;
}

std::string open_file_address(std::string_view sealed_file_path) {
    const auto cut = sealed_file_path.find_last_of("/\\");
    if (cut == std::string_view::npos || cut == 0) return {};
    std::string folder(sealed_file_path.substr(0, cut));
    if (folder.starts_with('/')) return "file://" + folder + "/open.html";
    for (char& c : folder)
        if (c == '\\') c = '/';
    return "file:///" + folder + "/open.html";
}

}  // namespace orv::host
