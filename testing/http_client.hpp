// A plain HTTP/1.1 client for tests against our own servers on 127.0.0.1: one request per
// connection, the answer read until the server closes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::testing {

struct HttpAnswer {
    int status = 0;                 // 0 when no status line came back
    std::string head;               // the status line and header lines, each ending in CR LF, and the empty line
    std::vector<std::pair<std::string, std::string>> headers;  // as received
    std::string body;
    std::string raw;                // everything received

    // The first header of that name, compared without regard to letter case.
    std::optional<std::string> header(const std::string& name) const;
};

// Sends the bytes as they are and reads the whole answer (a receive may wait up to 30 s).
HttpAnswer http_raw(std::uint16_t port, const std::string& bytes);

// Sends "METHOD target HTTP/1.1" with Host, Connection: close, Content-Length (when there is a
// body or the method is POST) and the given headers.
HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body = {},
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

// The bytes of a website's POST of `body` to the bridge's /rpc on `port`, from `origin`, as a
// browser's fetch writes it (no Connection header: the bridge answers one request a connection).
std::string bridge_post_text(std::uint16_t port, std::string_view origin, const std::string& body);

}  // namespace orv::testing
