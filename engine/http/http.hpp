// The engine's small HTTP/1.1 server: one request and one answer per connection, shared by the
// page port and the bridge port, and the answer builders both handlers use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "engine/http/party_turns.hpp"

namespace orv::engine {

// Why a request was turned away without its handler.
enum class TurnedAway : std::uint8_t {
    // Its party holds as many requests as it may (`RequestParty::holding`) and its member holds the
    // most of them: it was the newcomer, or its newest waiting request made room for one.
    party_full,
    party_tied,  // its party is full, and no other member holds more than its member then would
    party_busy,  // its party is full, and the members that hold more have none waiting to give way
    waited,      // it waited in its party's line longer than the party allows
};

struct HttpRequest {
    std::string method;  // the request line's first word as received; empty when it has none
    std::string path;    // its second word as received, query included; "/" when it has none
    // In arrival order, duplicates kept; names trimmed and lower-cased (A to Z only), values trimmed.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // raw bytes, exactly as many as content-length announced
    // Whether the client has closed its connection meanwhile, for a handler whose answer takes a
    // while; set by the server that answers it (none: a request made otherwise, whose client stays).
    std::function<bool()> client_left = nullptr;
    // For a handler that goes on to wait for something other than its own work (a person's answer):
    // the request gives back its party's places (`RequestHandler::party`), so that the party's next
    // requests are answered meanwhile. Set by the server that answers it; none otherwise.
    std::function<void()> step_aside = nullptr;
    // For a handler that has more to do after it stepped aside: the request joins a party again
    // (none: the port's common party) as a new request would, and waits there for its turn; the
    // reason when it was turned away instead. Set with `step_aside`.
    std::function<std::optional<TurnedAway>(const std::optional<RequestParty>&)> rejoin = nullptr;
};

// Whether the request's client has gone: its answer would reach nobody.
inline bool client_has_left(const HttpRequest& request) { return request.client_left && request.client_left(); }

struct HttpResponse {
    std::uint16_t status = 200;
    std::string content_type;
    std::string body;  // raw bytes
    // When present the answer carries the CORS header block echoing this origin.
    std::optional<std::string> cors_origin;
    // Further header lines, written after the fixed ones in this order.
    std::vector<std::pair<std::string, std::string>> headers = {};
    // Whatever the handler keeps taken until the answer is written or given up.
    std::shared_ptr<void> held = nullptr;
};

// The longest body of a request that a handler may answer at once (`RequestHandler::quick`).
inline constexpr std::size_t kQuickBodyBytes = 4096;


// One handler serves every connection of its port, from many threads at once.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual HttpResponse handle(const HttpRequest& request) = 0;
    // Looks at the request line alone, before any header or body is read: an answer here is
    // sent at once and the rest of the request is never read. None lets the request go on.
    virtual std::optional<HttpResponse> screen(std::string_view method, std::string_view path) const {
        (void)method;
        (void)path;
        return std::nullopt;
    }
    // Looks at the head (the request line and the headers) before any of the body is read, in the
    // same way.
    virtual std::optional<HttpResponse> screen_head(const HttpRequest& head) const {
        (void)head;
        return std::nullopt;
    }
    // Gives an answer that the server makes itself (a body too large) what every answer of this
    // port carries.
    virtual void dress(HttpResponse& answer) const { (void)answer; }
    // Whether a complete request is answered at once, from what the handler holds, with nothing
    // to wait for (no node, no user) and a short answer: such a request never waits for a place
    // among the answering threads behind slow ones.
    virtual bool quick(const HttpRequest& request) const {
        (void)request;
        return false;
    }
    // Whose the request is, once it is complete and not quick: the party whose places it takes and
    // whose line it waits in. None: the port's one common party, which holds any number and takes
    // none of the port's places (`PortLimits::party_places`).
    virtual std::optional<RequestParty> party(const HttpRequest& request) const {
        (void)request;
        return std::nullopt;
    }
    // Whose bytes the request's are, from its head: the requests of one sender are read only while
    // their bytes are within its share of the port's bound (`PortLimits::max_waiting_bytes`).
    // None: a request of no sender, whose bytes share a bound of their own with every other such
    // (`PortLimits::max_unnamed_bytes`).
    virtual std::optional<std::string> sender(const HttpRequest& head) const {
        (void)head;
        return std::nullopt;
    }
    // The answer to a request turned away before its handler saw it; `request` holds what came of
    // it (its head at least).
    virtual HttpResponse turned_away(const HttpRequest& request, TurnedAway why) const;
};

// A port answers only requests addressed to it by its loopback name: a Host header of exactly
// "127.0.0.1:PORT" or "localhost:PORT". Any other, none, or more than one is answered 421
// {"error":"wrong host"}, since a web page whose own name was pointed at 127.0.0.1 (DNS
// rebinding) sends its name there.
std::optional<HttpResponse> misdirected(const HttpRequest& head, std::uint16_t port);

// The largest body a request may carry; a longer one is answered 400 {"error":"body too large"}.
inline constexpr std::uint64_t kMaxBodyBytes = 1048576;

// How long a connection may take: its head (the request line and the headers) must arrive within
// `head`, the whole request (head and body) within `request`, and the whole answer must be taken by
// the client within `write`.
struct ConnectionTimes {
    std::chrono::milliseconds head{2000};  // the head alone, from the connection (at most `request`)
    std::chrono::milliseconds request{10000};
    std::chrono::milliseconds write{10000};
};

// Reads one request from bytes as they arrive, whether from a blocking loop or an event loop.
class RequestReader {
public:
    enum class Step {
        More,    // waiting for more bytes
        Ready,   // the request is complete: `take_request`
        Answer,  // answered before the handler (body too large, screened out): `early_answer`
        Close,   // close without an answer
    };

    explicit RequestReader(const RequestHandler& screen) : screen_(screen) {}

    Step feed(std::string_view bytes);
    // The client ended its side of the stream.
    Step end_of_stream();
    // The request's time ran out.
    Step out_of_time();

    HttpRequest take_request() { return std::move(request_); }
    // The request will be read whole: room for its whole body at once, rather than as it comes.
    void reserve_body();
    // The request as far as it came: its head once `head_read`.
    const HttpRequest& request() const { return request_; }
    // Whether the head has been read whole (its body may still be coming).
    bool head_read() const { return phase_ == Phase::Body || phase_ == Phase::Done; }
    std::uint64_t body_length() const { return body_length_; }
    const HttpResponse& early_answer() const { return answer_; }
    // Bytes came that were never read into the request (after the body, or a body not read).
    bool left_unread() const { return unread_; }

private:
    enum class Phase { RequestLine, Headers, Body, Done };
    Step line(std::string_view text);
    Step head_ended();

    const RequestHandler& screen_;
    Phase phase_ = Phase::RequestLine;
    Step step_ = Step::More;
    std::string partial_;  // the head line being received
    std::size_t head_bytes_ = 0;
    std::size_t header_lines_ = 0;
    std::uint64_t body_length_ = 0;
    HttpRequest request_;
    HttpResponse answer_;
    bool unread_ = false;
};

// Takes ownership of an accepted connection: reads one request, hands it to the handler, writes
// its answer and closes the connection. Nothing fails out of it.
void serve_connection(int fd, std::shared_ptr<RequestHandler> handler, ConnectionTimes times = {});

// Calls the handler for a complete request, which can tell whether its client has left meanwhile,
// and writes its answer; a handler that throws gets no answer written. `made`, when given, is
// called once the handler has returned, before an answer that may have to wait for its client (a
// long one) is written. True when the connection
// still holds bytes the client sent, so that it must be closed gently (`close_gently`) rather than
// at once.
bool answer_request(int fd, RequestHandler& handler, HttpRequest request, bool unread,
                    std::chrono::milliseconds write_time, const std::function<void()>& made = nullptr);

// Closing a socket that still holds unread bytes resets the connection, and the reset can destroy
// the answer before the client has read it. So the sending side is shut first and whatever still
// arrives is thrown away until the client closes, for a short while at most.
inline constexpr std::chrono::milliseconds linger_time{2000};
void close_gently(int fd);

// Writes the head, then the body, within the write time (none: no limit); the I/O error when a
// send fails or the client does not take the answer in time.
Status write_response(int fd, const HttpResponse& response,
                      std::optional<std::chrono::milliseconds> write_time = std::nullopt);

// "application/json" with the compact text of the value.
HttpResponse json_response(std::uint16_t status, const json::Value& value);
// 404 {"error":"not found"}
HttpResponse not_found_response();
// The same answer with its CORS origin replaced by the given one.
HttpResponse with_cors_origin(HttpResponse response, std::string_view origin);

}  // namespace orv::engine
