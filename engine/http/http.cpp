/*
 * Serves one HTTP request per connection. RequestReader is a state machine fed raw bytes: it moves
 * from the request line through the headers to a body of the announced length, and asks the
 * handler's screens after the request line and again after the head. serve_connection drives it in
 * a blocking loop under one deadline. It then writes either the early answer or the handler's
 * answer through write_response and send_all, and closes gently when unread bytes could reset the
 * connection. The rest builds JSON answers and checks the Host header.
 */
#include "engine/http/http.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>

#include "core/text.hpp"
#include "platform/stream_socket.hpp"

namespace orv::engine {

namespace {

using Clock = std::chrono::steady_clock;

// The head (request line and header lines) is bounded in size and in lines, so that a client
// cannot grow memory by sending it; browsers send a few hundred bytes to a few kilobytes of cookies.
constexpr std::size_t kBufferBytes = 8192;
// Counts the request line and every header line, including the part of a line still being
// received; going past it closes the connection without an answer.
constexpr std::size_t kMaxHeadBytes = 262144;
// Counts every line after the request line, the blank line that ends the head included; the 257th
// closes the connection.
constexpr std::size_t kMaxHeaderLines = 256;
// The first room given to a body; a longer announced body grows only as its bytes arrive, unless
// reserve_body is called.
constexpr std::uint64_t kBodyReserve = kBufferBytes;
// An answer this short fits an unused connection's send buffer: written without waiting.
constexpr std::size_t kShortAnswerBytes = 16384;

// Drops trailing white space only, keeping any leading space, by cutting s where its trimmed view
// ends; this needs trim to return a view into s. Text that is all white space gives the empty
// view.
std::string_view trim_end(std::string_view s) {
    std::string_view t = trim(s);
    if (t.empty()) return t;
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An optional "+" and decimal digits that fit 64 bits; anything else is 0.
std::uint64_t parse_content_length(std::string_view v) {
    // Any non-digit, an empty text or an overflow gives 0, which head_ended reads as no body. For
    // example, "+12" gives 12 and "1a" gives 0.
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying: n * 10 + digit fits only while n <= (UINT64_MAX - digit) / 10.
        if (n > (UINT64_MAX - digit) / 10) return 0;
        n = n * 10 + digit;
    }
    return n;
}

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 409: return "Conflict";
        case 421: return "Misdirected Request";
        case 503: return "Service Unavailable";
        case 500: return "Internal Server Error";
        // Any status not listed still gets a reason word, so the status line stays well formed.
        default: return "Status";
    }
}

Status timed_out() { return fail(CoreError::from_io({ETIMEDOUT, "the client did not take the answer in time"})); }

// Sends every byte of the two parts, as one stream; with a deadline each wait for room in the
// socket is cut to the time left. Both parts go in one call, so that a short answer leaves as one
// segment.
Status send_all(int fd, std::string_view first, std::string_view second, std::optional<Clock::time_point> deadline) {
    while (!first.empty() || !second.empty()) {
        auto sent = platform::send_parts(fd, first, second, deadline.has_value());
        // An EAGAIN is waited out only under a deadline; without one it fails like any other
        // error.
        if (!sent && deadline && sent.error().io.code == EAGAIN) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return timed_out();
            auto ready = platform::wait_socket(fd, platform::SocketWait::write, left);
            if (!ready) return fail(std::move(ready.error()));
            if (!*ready) return timed_out();
            continue;
        }
        if (!sent) return fail(std::move(sent.error()));
        // A send that took nothing would loop forever, so zero bytes sent is an error.
        if (*sent == 0) return fail(CoreError::from_io({0, "failed to write whole buffer"}));
        // The count sent spans both parts. For example, 100 sent with 60 left in first empties
        // first and removes 40 from second.
        const std::size_t from_first = std::min(*sent, first.size());
        first.remove_prefix(from_first);
        second.remove_prefix(*sent - from_first);
    }
    return {};
}

}  // namespace

RequestReader::Step RequestReader::feed(std::string_view bytes) {
    // Stops at the first step other than More; any bytes still in `bytes` then mark the request
    // unread.
    while (!bytes.empty() && step_ == Step::More) {
        if (phase_ == Phase::Body) {
            // Takes no more than the body still lacks, so bytes beyond the announced length stay
            // behind and set unread_.
            const std::size_t take = std::min<std::uint64_t>(bytes.size(), body_length_ - request_.body.size());
            request_.body.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (request_.body.size() == body_length_) {
                phase_ = Phase::Done;
                step_ = Step::Ready;
            }
            continue;
        }
        const std::size_t lf = bytes.find('\n');
        const std::size_t take = lf == std::string_view::npos ? bytes.size() : lf + 1;
        // Counts the incomplete line held in partial_, so a client that never sends a newline
        // cannot grow memory past the bound.
        if (head_bytes_ + partial_.size() + take > kMaxHeadBytes) return step_ = Step::Close;
        const std::string_view piece = bytes.substr(0, take);
        bytes.remove_prefix(take);
        if (lf == std::string_view::npos) {
            partial_.append(piece);
            // No newline means every byte was taken; the line goes on in the next feed.
            break;
        }
        if (partial_.empty()) {
            // The whole line came in this read: read where it lies.
            step_ = line(piece);
            continue;
        }
        // The line is moved out and partial_ cleared, since a moved-from string is only left
        // valid, not empty.
        std::string text = std::move(partial_);
        partial_.clear();
        text.append(piece);
        step_ = line(text);
    }
    if (!bytes.empty()) unread_ = true;
    return step_;
}

RequestReader::Step RequestReader::end_of_stream() {
    // Once a step other than More is reached, later events do not change it.
    if (step_ != Step::More) return step_;
    // What came after the last line feed is a line of its own, then the head is over.
    if (!partial_.empty()) {
        std::string text = std::move(partial_);
        partial_.clear();
        step_ = line(text);
        if (step_ != Step::More) return step_;
    }
    // A stream that ends before any request line, or part way through a body, cannot be answered.
    if (phase_ == Phase::RequestLine || phase_ == Phase::Body) return step_ = Step::Close;
    step_ = head_ended();
    // The head ended but announced a body that can no longer come, so the connection is closed.
    return step_ == Step::More ? step_ = Step::Close : step_;
}

RequestReader::Step RequestReader::out_of_time() {
    if (step_ != Step::More) return step_;
    // Headers that stop coming end the head: the request is served with what came, as long as it
    // announced no body, which could no longer arrive in time.
    if (phase_ != Phase::Headers) return step_ = Step::Close;
    // The unfinished header line is dropped, not read as a header.
    partial_.clear();
    step_ = head_ended();
    return step_ == Step::More ? step_ = Step::Close : step_;
}

RequestReader::Step RequestReader::line(std::string_view text) {
    // Each completed line counts whole, newline included, toward kMaxHeadBytes.
    head_bytes_ += text.size();
    if (phase_ == Phase::RequestLine) {
        if (!is_valid_utf8(text)) return Step::Close;
        const std::vector<std::string_view> words = split_white_space(text);
        request_.method = words.size() > 0 ? std::string(words[0]) : std::string();
        request_.path = words.size() > 1 ? std::string(words[1]) : std::string("/");
        phase_ = Phase::Headers;
        // Runs before any header is read; an early answer leaves the rest of the request unread,
        // so unread_ makes the caller close gently.
        if (auto answer = screen_.screen(request_.method, request_.path)) {
            answer_ = std::move(*answer);
            unread_ = true;
            return Step::Answer;
        }
        return Step::More;
    }
    if (++header_lines_ > kMaxHeaderLines) return Step::Close;
    // A line that is not UTF-8 ends the head like a failed read would.
    if (!is_valid_utf8(text)) return head_ended();
    const std::string_view trimmed = trim_end(text);
    if (trimmed.empty()) return head_ended();
    const std::size_t colon = trimmed.find(':');
    // A header line without a colon is skipped, not refused.
    if (colon == std::string_view::npos) return Step::More;
    std::string name = lower_ascii(trim(trimmed.substr(0, colon)));
    std::string value(trim(trimmed.substr(colon + 1)));
    // With several content-length headers, the last one read sets the body length.
    if (name == "content-length") body_length_ = parse_content_length(value);
    request_.headers.emplace_back(std::move(name), std::move(value));
    return Step::More;
}

RequestReader::Step RequestReader::head_ended() {
    if (auto answer = screen_.screen_head(request_)) {
        answer_ = std::move(*answer);
        unread_ = true;
        return Step::Answer;
    }
    // Checked after screen_head, so a screened head is answered ahead of a body that is too large.
    if (body_length_ > kMaxBodyBytes) {
        answer_ = json_response(400, json::Value{{"error", "body too large"}});
        // The server's own answer gets the port's usual dressing, as screened answers do.
        screen_.dress(answer_);
        unread_ = true;
        return Step::Answer;
    }
    if (body_length_ == 0) {
        phase_ = Phase::Done;
        return Step::Ready;
    }
    phase_ = Phase::Body;
    // A long body grows as it comes, so that a request whose body stops part way, or waits to be
    // read, holds no more than came of it.
    request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(body_length_, kBodyReserve)));
    return Step::More;
}

void RequestReader::reserve_body() {
    // Only while a body is still coming; in any other phase it does nothing.
    if (phase_ == Phase::Body) request_.body.reserve(static_cast<std::size_t>(body_length_));
}

void close_gently(int fd) {
    platform::shutdown_send(fd);
    const auto until = Clock::now() + linger_time;
    std::array<char, kBufferBytes> discard;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) break;
        auto ready = platform::wait_socket(fd, platform::SocketWait::read, left);
        if (!ready || !*ready) break;
        auto n = platform::receive_now(fd, discard);
        // EAGAIN after a ready wait only means no data yet: wait again. An error or 0 bytes (the
        // client closed) ends the linger.
        if (!n && n.error().io.code == EAGAIN) continue;
        if (!n || *n == 0) break;
    }
    platform::close_socket(fd);
}

bool answer_request(int fd, RequestHandler& handler, HttpRequest request, bool unread,
                    std::chrono::milliseconds write_time, const std::function<void()>& made) {
    // The handler can poll this while it works; it reads the connection's own fd.
    request.client_left = [fd] { return platform::peer_left(fd); };
    std::optional<HttpResponse> response;
    // A handler that throws ends only this connection, without an answer; the listener, the other
    // connections and the engine go on.
    try {
        // Any exception, not only std::exception, ends the connection unanswered.
        response = handler.handle(request);
    } catch (...) {
        return false;
    }
    // made is called only for answers longer than kShortAnswerBytes, the ones whose write may have
    // to wait for the client.
    if (made && response->body.size() > kShortAnswerBytes) made();
    if (!write_response(fd, *response, write_time)) return false;
    // True when the reader saw bytes it never used or the socket still holds some, so the caller
    // lingers before closing.
    return unread || platform::has_unread(fd);
}

void serve_connection(int fd, std::shared_ptr<RequestHandler> handler, ConnectionTimes times) {
    RequestReader reader(*handler);
    // One deadline covers the head and the body together.
    const auto deadline = Clock::now() + times.request;
    std::array<char, kBufferBytes> buf;
    RequestReader::Step step = RequestReader::Step::More;
    while (step == RequestReader::Step::More) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A spent deadline counts as a wait that found nothing, so out_of_time decides what the
        // request becomes.
        auto ready = left.count() <= 0 ? Result<bool>(false)
                                       : platform::wait_socket(fd, platform::SocketWait::read, left);
        if (ready && !*ready) {
            step = reader.out_of_time();
            break;
        }
        // A failed wait is carried into n as its error; unless it is EAGAIN, it ends in Close
        // below.
        auto n = ready ? platform::receive_now(fd, buf) : Result<std::size_t>(fail(std::move(ready.error())));
        if (!n && n.error().io.code == EAGAIN) continue;
        if (!n) step = RequestReader::Step::Close;
        else if (*n == 0) step = reader.end_of_stream();
        else step = reader.feed(std::string_view(buf.data(), *n));
    }
    switch (step) {
        case RequestReader::Step::Answer:
            // Only a write that succeeded lingers; a failed one falls through to an immediate
            // close.
            if (write_response(fd, reader.early_answer(), times.write)) {
                close_gently(fd);
                return;
            }
            break;
        case RequestReader::Step::Ready:
            if (answer_request(fd, *handler, reader.take_request(), reader.left_unread(), times.write)) {
                close_gently(fd);
                return;
            }
            break;
        default: break;
    }
    platform::close_socket(fd);
}

Status write_response(int fd, const HttpResponse& response, std::optional<std::chrono::milliseconds> write_time) {
    std::optional<Clock::time_point> deadline;
    if (write_time) deadline = Clock::now() + *write_time;
    // Written into one buffer made large enough at once.
    std::size_t size = 512 + response.content_type.size();
    if (response.cors_origin) size += response.cors_origin->size();
    for (const auto& [name, value] : response.headers) size += name.size() + value.size() + 4;
    std::string head;
    head.reserve(size);
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reason_phrase(response.status);
    head += "\r\nContent-Type: ";
    head += response.content_type;
    head += "\r\nContent-Length: ";
    head += std::to_string(response.body.size());
    // Connection: close matches one request per connection; the client must not send another on
    // it.
    head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    if (response.cors_origin) {
        head += "Access-Control-Allow-Origin: ";
        head += *response.cors_origin;
        head += "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type"
                "\r\nAccess-Control-Max-Age: 600\r\nVary: Origin\r\n";
    }
    for (const auto& [name, value] : response.headers) {
        head += name;
        head += ": ";
        head += value;
        head += "\r\n";
    }
    head += "\r\n";
    // Head and body go to send_all as two parts of one stream, so a short answer can leave in one
    // segment.
    return send_all(fd, head, response.body, deadline);
}

HttpResponse json_response(std::uint16_t status, const json::Value& value) {
    return {status, "application/json", json::write_compact(value), std::nullopt};
}

std::optional<HttpResponse> misdirected(const HttpRequest& head, std::uint16_t port) {
    const std::string port_text = ":" + std::to_string(port);
    std::size_t hosts = 0;
    bool ours = false;
    for (const auto& [name, value] : head.headers) {
        if (name != "host") continue;
        ++hosts;
        const std::string_view v(value);
        // A Host value without exactly this port's suffix counts toward hosts but is never taken
        // as ours.
        if (!v.ends_with(port_text)) continue;
        const std::string name_part = lower_ascii(v.substr(0, v.size() - port_text.size()));
        // ours reflects only the last Host header; with more than one, the hosts count refuses the
        // request anyway.
        ours = name_part == "127.0.0.1" || name_part == "localhost";
    }
    if (hosts == 1 && ours) return std::nullopt;
    return json_response(421, json::Value{{"error", "wrong host"}});
}

HttpResponse RequestHandler::turned_away(const HttpRequest& request, TurnedAway why) const {
    (void)request;
    // The three party reasons answer "too many requests" and waited answers "busy"; both are 503
    // with Retry-After of 1.
    const bool party_full = why == TurnedAway::party_full || why == TurnedAway::party_tied || why == TurnedAway::party_busy;
    HttpResponse answer = json_response(503, json::Value{{"error", party_full ? "too many requests" : "busy"}});
    answer.headers.emplace_back("Retry-After", "1");
    dress(answer);
    return answer;
}

HttpResponse not_found_response() { return json_response(404, json::Value{{"error", "not found"}}); }

HttpResponse with_cors_origin(HttpResponse response, std::string_view origin) {
    // Replaces any origin the response already carried.
    response.cors_origin = std::string(origin);
    return response;
}

}  // namespace orv::engine
