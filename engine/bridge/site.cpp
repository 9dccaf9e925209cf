#include "engine/bridge/site.hpp"

#include <libpsl.h>

#include "engine/chain/ascii_text.hpp"

namespace orv::engine {

namespace {

bool decimal_label(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool hex_label(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A name whose last label is a number (decimal, or hexadecimal after "0x") is an IPv4 address to
// a URL parser, however it is written.
bool ipv4_address(std::string_view host) {
    const std::string_view last = host.substr(host.rfind('.') + 1);
    return decimal_label(last) || (last.starts_with("0x") && hex_label(last.substr(2)));
}

// The registrable domain of a lower-cased host name.
std::string registrable_name(const std::string& host) {
    if (host == "localhost" || host.ends_with(".localhost")) return "localhost";
    if (ipv4_address(host)) return host;
    const psl_ctx_t* list = psl_builtin();
    if (list == nullptr) return host;
    // None for a public suffix itself (or a name the list cannot place): the host is its own site.
    const char* domain = psl_registrable_domain(list, host.c_str());
    return domain != nullptr ? std::string(domain) : host;
}

}  // namespace

std::string site_of(std::string_view origin) {
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) return std::string(origin);
    const std::string_view scheme = origin.substr(0, scheme_end + 3);
    std::string_view rest = origin.substr(scheme_end + 3);
    std::string host;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return std::string(origin);
        host = ascii_lowercase(rest.substr(0, close + 1));
    } else {
        const std::string_view named = rest.substr(0, rest.find(':'));
        rest = named;
        if (rest.size() > 1 && rest.ends_with('.')) rest.remove_suffix(1);
        // A name with an empty label ("a..b", ".a", "a.." before its one trailing dot went) names
        // no host a page can be served from: it is its own site, as written.
        if (rest.empty() || rest.starts_with('.') || rest.ends_with('.') || rest.find("..") != std::string_view::npos)
            host = ascii_lowercase(named);
        else
            host = registrable_name(ascii_lowercase(rest));
    }
    std::string site(scheme);
    site += host;
    return site;
}

}  // namespace orv::engine
