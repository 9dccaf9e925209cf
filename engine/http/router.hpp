// The page port's handler: the page files behind the page token, and the JSON API router with
// its frame (body, state lock, activity stamp, method and path, host token).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/http/http.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"

namespace orv::engine {

// The page path prefix: "/t/" + page token + "/".
std::string page_prefix(std::string_view page_token);

// The header that names this engine to its page on every API answer behind the page token: the page
// learns the key from its first state read and trusts no answer without it, so a program that
// takes the port after the engine has gone cannot pass itself off as the engine.
inline constexpr std::string_view page_key_header = "X-Orvane-Page-Key";

// The page port's handler on its port, shared by every connection thread. `page_key` is drawn at
// each start like the tokens and never sent by the page.
class PageHandler : public RequestHandler {
public:
    PageHandler(std::string prefix, std::string page_key, std::shared_ptr<SharedState> shared, std::uint16_t port)
        : prefix_(std::move(prefix)), page_key_(std::move(page_key)), shared_(std::move(shared)), port_(port) {}
    HttpResponse handle(const HttpRequest& request) override;
    // The page token is checked from the request line, before anything else is read; a GET without
    // it is answered once its headers say whether a browser opens it as a page.
    std::optional<HttpResponse> screen(std::string_view method, std::string_view path) const override;
    // Then the Host header, before the body.
    std::optional<HttpResponse> screen_head(const HttpRequest& head) const override;
    void dress(HttpResponse& answer) const override;

private:
    std::string prefix_;
    std::string page_key_;
    std::shared_ptr<SharedState> shared_;
    std::uint16_t port_;
};

// The page and every answer of its port say that no other site may frame them, and that no
// referrer may carry their address (whose path holds the page token).
void add_page_headers(HttpResponse& answer);

// 403 {"error":"no token"} outside the prefix (a browser's GET navigation to a document there gets
// a page that says why nothing is there); `api/` paths to the router (200 with its value,
// 400 {"error": text} for its error); everything else a file of the ui folder or 404. Every answer
// carries the page headers.
HttpResponse handle_page_request(std::string_view prefix, SharedState& shared, const HttpRequest& request);

// What the frame runs with the state lock held, given the parsed body.
using ApiBody = std::function<RouteResult(EngineState& state, const json::Value& body)>;

// The frame of every API request: parse the body (an empty one is {}), take the state lock, mark
// the activity, run `body`. Anything unexpected that escapes is answered as an error with its
// text and logged with one "engine: " line; the engine goes on.
RouteResult run_api_frame(SharedState& shared, const HttpRequest& request, const ApiBody& body);

// The frame around the route table; `rest` is the path after the prefix, beginning "api/".
RouteResult route_api(SharedState& shared, const HttpRequest& request, std::string_view rest);

}  // namespace orv::engine
