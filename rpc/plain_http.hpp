// The node client's own road for a call it hands on: one POST over a kept-alive connection of its
// own, for a node at a plain-HTTP numeric IPv4 address with no proxy named in the environment.
// The HTTP library's work for each request costs more than a call to such a node; this road does
// only what that node needs. Whatever it does not serve itself (no connection could be made, a
// redirect) is left to the HTTP library, before the node did anything with the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rpc/client.hpp"

namespace orv::rpc {

// Where such a node is: "http://" + a dotted IPv4 address + an optional ":port" + an optional path
// (a query included), and no user, password or fragment; none for any other URL, or when
// http_proxy, all_proxy or ALL_PROXY is set.
struct PlainTarget {
    std::uint32_t address = 0;  // network byte order
    std::uint16_t port = 80;
    std::string host;           // the Host header's value
    std::string path;           // "/" when the URL has none
};
std::optional<PlainTarget> plain_target(std::string_view url);

// What one POST got.
struct PlainAnswer {
    enum class Kind {
        answered,    // `status` and, below 400, the whole `body`
        not_sent,    // no connection could be made: nothing reached the node
        redirected,  // a 3xx with a Location: the node did nothing with the call
        failed,      // `failure` says why, in the HTTP library's words
    };
    Kind kind = Kind::failed;
    long status = 0;
    std::string body;
    std::string failure;
    bool in_body = false;    // the failure came after the answer's headers
    bool too_large = false;  // the body is longer than the limit
};

// Sends the body as a JSON POST to the target over a connection kept for `url`, within the
// timeouts, reading at most `limit` bytes of answer body.
PlainAnswer plain_post(const std::string& url, const PlainTarget& target, std::string_view body, std::size_t limit,
                       const Timeouts& timeouts);

}  // namespace orv::rpc
