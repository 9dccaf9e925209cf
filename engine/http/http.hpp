// The engine's small HTTP/1.1 server: one request and one answer per connection, shared by the
// page port and the bridge port, and the answer builders both handlers use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace orv::engine {

struct HttpRequest {
    std::string method;  // the request line's first word as received; empty when it has none
    std::string path;    // its second word as received, query included; "/" when it has none
    // In arrival order, duplicates kept; names trimmed and lower-cased (A to Z only), values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // raw bytes, exactly as many as content-length announced
};

struct HttpResponse {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;  // raw bytes
    // When present the answer carries the CORS header block echoing this origin.
    std::optional<std::string> cors_origin;
    // Further header lines, written after the fixed ones in this order.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// One handler serves every connection of its port, from many threads at once.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual HttpResponse handle(const HttpRequest& request) = 0;
};

// The largest body a request may carry; a longer one is answered 400 {"error":"body too large"}.
inline constexpr std::uint64_t kMaxBodyBytes = 1048576;

// Takes ownership of an accepted connection: reads one request, hands it to the handler, writes
// its answer and closes the connection. Nothing fails out of it.
void serve_connection(int fd, std::shared_ptr<RequestHandler> handler);

// Writes the head, then the body; the I/O error when a send fails.
Status write_response(int fd, const HttpResponse& response);

// "application/json" with the compact text of the value.
HttpResponse json_response(std::uint16_t status, const json::Value& value);
// 404 {"error":"not found"}
HttpResponse not_found_response();
// The same answer with its CORS origin replaced by the given one.
HttpResponse with_cors_origin(HttpResponse response, std::string_view origin);

}  // namespace orv::engine
