// The HTTP under the node client: one POST to the node's URL on a handle that keeps its connection
// for the next. libcurl's on Linux (client_http.cpp), WinHTTP's on Windows (client_http_win32.cpp).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "rpc/client.hpp"

namespace orv::rpc {

struct HttpOutcome {
    enum class Kind {
        answered,      // `body` holds the whole answer
        too_large,     // the body (or its announced length) passed the limit
        error_status,  // a status of 400 or more; `message` is "{url}: status code {n}", with where
                       // the answer came from after redirects
        broken_body,   // the body broke off or ran out of time part way; `message` says how
        failed,        // no answer: `message` is the transport's own words
        unreached,     // as `failed`, and no byte of the request went out: no connection to the
                       // node could be made (its name not found, or the connection refused)
    };
    Kind kind = Kind::failed;
    std::string body;
    std::string message;
    long status = 0;  // of an error status
    // How long the node asked to be left alone (its Retry-After, in either form), when it did.
    std::optional<std::chrono::seconds> retry_after;
};

struct RpcClient::Http {
    virtual ~Http() = default;
    // Whether the handle could be made; one that could not is never kept.
    virtual bool ready() const = 0;
    // Posts the JSON body with "Content-Type: application/json", following at most 5 redirects
    // over HTTP or HTTPS only, within the time limits, reading at most `limit` bytes of answer.
    // `fresh`: on a new connection, closed afterwards and never used for another request.
    virtual HttpOutcome post(const std::string& url, const Timeouts& timeouts, const std::string& body,
                             std::size_t limit, bool fresh) = 0;
    // The connection the last answer came on is out of step with its calls: it is never used
    // again, and the next post goes on a new connection.
    virtual void drop_connection() = 0;
};

std::unique_ptr<RpcClient::Http> make_http();

// A URL as errors show it: a password written into it stays out of messages.
std::string shown_url(const std::string& url);

}  // namespace orv::rpc
