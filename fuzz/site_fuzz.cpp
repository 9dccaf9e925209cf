// A website's site, from the Origin header a request carries: any text is read without fault, and
// the site of a web origin is its scheme and a host that is the origin's own (lower-cased, its
// port and a trailing dot left out; a name with an empty label as written) or a domain above it,
// "localhost" for every name under it, and its own site again.
#include <string>
#include <string_view>

#include "engine/bridge/bridge.hpp"
#include "engine/bridge/site.hpp"
#include "engine/chain/ascii_text.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orv::engine;
    const std::string_view origin = orv::fuzz::as_text(data, size);
    const std::string site = site_of(origin);
    if (!is_web_origin(origin)) return 0;
    const std::string_view scheme = origin.starts_with("https://") ? "https://" : "http://";
    ORV_FUZZ_CHECK(std::string_view(site).starts_with(scheme));
    ORV_FUZZ_CHECK(site_of(site) == site);
    const std::string host = site.substr(scheme.size());
    std::string named = ascii_lowercase(origin.substr(scheme.size()));
    if (!named.starts_with('[')) {
        named = named.substr(0, named.find(':'));
        const std::string as_written = named;
        if (named.size() > 1 && named.ends_with('.')) named.pop_back();
        ORV_FUZZ_CHECK(host == named || host == as_written || (named.size() > host.size() && named.ends_with("." + host)) ||
                       (host == "localhost" && named.ends_with(".localhost")));
    } else {
        ORV_FUZZ_CHECK(host == named.substr(0, named.find(']') + 1));
    }
    return 0;
}
