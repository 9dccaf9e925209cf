/*
 * Turns an engine address plus a path into one HTTP request through the host platform and folds
 * every outcome into an EngineResponse. split_engine_url parses the joined address into host, port
 * and path with query. engine_request fills a platform request with the host token header and
 * fixed timeouts, wipes its copy of the body, and then reads the reply's failure kind before it
 * looks at status or body.
 */
#include "window_host/engine_client.hpp"

#include "window_host/host_texts.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/wipe.hpp"

namespace orv::host {

namespace {

// Longer hosts or paths make split_engine_url return none, so engine_request answers with
// texts::body_bad_engine_url.
constexpr std::size_t max_host = 63;
constexpr std::size_t max_path = 1023;

}  // namespace

std::optional<EngineUrl> split_engine_url(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    url.remove_prefix(scheme.size());
    auto host_end = url.find_first_of(":/?");
    EngineUrl out;
    out.host = std::string(url.substr(0, host_end));
    if (out.host.empty() || out.host.size() > max_host) return std::nullopt;
    url.remove_prefix(host_end == std::string_view::npos ? url.size() : host_end);
    if (url.starts_with(":")) {
        url.remove_prefix(1);
        std::size_t n = 0;
        unsigned long port = 0;
        while (n < url.size() && url[n] >= '0' && url[n] <= '9' && n < 6) port = port * 10 + static_cast<unsigned long>(url[n++] - '0');
        if (n == 0 || port == 0 || port > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(port);
        url.remove_prefix(n);
    }
    if (!url.empty() && url.front() != '/' && url.front() != '?') return std::nullopt;
    // A bare query "?a=1" becomes "/?a=1", and nothing at all becomes "/".
    out.path = url.starts_with("/") ? std::string(url) : "/" + std::string(url);
    if (out.path.size() > max_path) return std::nullopt;
    return out;
}

EngineResponse engine_request(platform::HostPlatform& os, const std::string& base_url, const std::string& host_token,
                              const std::string& method, const std::string& path, const std::string& body) {
    EngineResponse r;
    // The two parts are joined as given. An address that will not split leaves ok false and status
    // 0.
    auto url = split_engine_url(base_url + path);
    if (!url) {
        r.body = texts::body_bad_engine_url;
        return r;
    }
    platform::HttpRequest req;
    req.method = method;
    req.host = url->host;
    req.port = url->port;
    req.path = url->path;
    req.headers = "X-Orvane-Host: " + host_token + "\r\nContent-Type: application/json\r\n";
    req.body = body;
    req.user_agent = "OrvaneHost/1";
    req.resolve_timeout_ms = 5000;
    req.connect_timeout_ms = 5000;
    req.send_timeout_ms = 15000;
    req.receive_timeout_ms = 15000;
    auto reply = os.http_request(req);
    // Bodies can carry the wallet password; this copy is not left behind.
    wipe_text(req.body);
    switch (reply.failure) {
    case platform::HttpFailure::session: r.body = texts::body_winhttp; return r;
    // A handle failure leaves the body empty, unlike the other two failure kinds.
    case platform::HttpFailure::handle: return r;
    case platform::HttpFailure::exchange: r.body = texts::body_no_answer; return r;
    case platform::HttpFailure::none: break;
    }
    r.status = reply.status;
    r.body = std::move(reply.body);
    // A 200 reply counts as ok unless json_string_field reads the body's "ok" as "false". Any
    // other status is never ok.
    r.ok = r.status == 200 && json_string_field(r.body, "ok") != "false";
    return r;
}

}  // namespace orv::host
