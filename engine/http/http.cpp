#include "engine/http/http.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>

#include "core/text.hpp"

namespace orv::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReceiveTimeoutMs = 10000;
constexpr std::size_t kBufferBytes = 8192;
// The head (request line and header lines) is bounded in size, in lines and in time, so that a
// client cannot grow memory or hold its thread by dripping bytes: it must arrive within one
// receive time-out. Browsers send a few hundred bytes to a few kilobytes of cookies.
constexpr std::size_t kMaxHeadBytes = 262144;
constexpr std::size_t kMaxHeaderLines = 256;
constexpr std::size_t kMaxSend = INT_MAX;
constexpr auto kLinger = std::chrono::seconds(2);

enum class Read { Ok, End, Failed, TooLong };

// A buffered reader over the connection; each receive waits at most the receive time-out, and
// while a deadline is set, no longer than the deadline.
class Reader {
public:
    explicit Reader(int fd) : fd_(fd) {}

    void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

    // A line up to and including its LF (or up to the end of the stream), at most `limit` bytes;
    // it must be valid UTF-8. End: the stream ended before any byte.
    Read read_line(std::string& line, std::size_t limit) {
        line.clear();
        for (;;) {
            if (pos_ == len_) {
                Read r = fill();
                if (r == Read::End) break;
                if (r != Read::Ok) return r;
            }
            const char* begin = buf_.data() + pos_;
            const char* stop = buf_.data() + len_;
            const char* lf = std::find(begin, stop, '\n');
            const bool found = lf != stop;
            const std::size_t take = static_cast<std::size_t>(lf - begin) + (found ? 1 : 0);
            if (line.size() + take > limit) return Read::TooLong;
            line.append(begin, take);
            pos_ += take;
            if (found) break;
        }
        if (line.empty()) return Read::End;
        return is_valid_utf8(line) ? Read::Ok : Read::Failed;
    }

    // Exactly n bytes, first from the buffer.
    bool read_exact(std::string& out, std::size_t n) {
        out.clear();
        out.reserve(n);
        while (out.size() < n) {
            if (pos_ == len_ && fill() != Read::Ok) return false;
            const std::size_t take = std::min(len_ - pos_, n - out.size());
            out.append(buf_.data() + pos_, take);
            pos_ += take;
        }
        return true;
    }

    bool has_buffered() const { return pos_ < len_; }

private:
    int wait_ms() const {
        if (!deadline_) return kReceiveTimeoutMs;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, kReceiveTimeoutMs));
    }

    Read fill() {
        pos_ = len_ = 0;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            int ready = ::poll(&p, 1, wait_ms());
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return Read::Failed;  // time-out or error
            ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Read::Failed;
            if (n == 0) return Read::End;
            len_ = static_cast<std::size_t>(n);
            return Read::Ok;
        }
    }

    int fd_;
    std::array<char, kBufferBytes> buf_{};
    std::size_t pos_ = 0, len_ = 0;
    std::optional<Clock::time_point> deadline_;
};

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
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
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
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

Status send_all(int fd, std::string_view bytes, int flags = 0) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), std::min(bytes.size(), kMaxSend), flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CoreError::last_os_error());
        if (n == 0) return fail(CoreError::from_io({0, "failed to write whole buffer"}));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Reads the head; none when the connection is to be closed without an answer.
std::optional<HttpRequest> read_head(Reader& reader, std::uint64_t& body_length) {
    reader.set_deadline(Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs));
    std::string line;
    if (reader.read_line(line, kMaxHeadBytes) != Read::Ok) return std::nullopt;
    std::size_t head_bytes = line.size();

    HttpRequest request;
    const std::vector<std::string_view> words = split_white_space(line);
    request.method = words.size() > 0 ? std::string(words[0]) : std::string();
    request.path = words.size() > 1 ? std::string(words[1]) : std::string("/");

    body_length = 0;
    for (std::size_t count = 0;; ++count) {
        if (count == kMaxHeaderLines) return std::nullopt;
        Read r = reader.read_line(line, kMaxHeadBytes - head_bytes);
        if (r == Read::TooLong) return std::nullopt;
        if (r != Read::Ok) break;  // a failed read or the end of the stream ends the headers
        head_bytes += line.size();
        const std::string_view text = trim_end(line);
        if (text.empty()) break;
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name = lower_ascii(trim(text.substr(0, colon)));
        std::string value(trim(text.substr(colon + 1)));
        if (name == "content-length") body_length = parse_content_length(value);
        request.headers.emplace_back(std::move(name), std::move(value));
    }
    reader.set_deadline(std::nullopt);
    return request;
}

bool has_unread(int fd, const Reader& reader) {
    int pending = 0;
    return reader.has_buffered() || (::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0);
}

// Closing a socket that still holds unread bytes (a body too large to read, bytes after the body)
// resets the connection, and the reset can destroy the answer before the client has read it. So
// then the sending side is shut first, and whatever still arrives is thrown away until the client
// closes, for a short while at most.
void close_after_answer(int fd, bool unread) {
    if (!unread) {
        ::close(fd);
        return;
    }
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + kLinger;
    std::array<char, kBufferBytes> discard;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        ssize_t n = ::recv(fd, discard.data(), discard.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    ::close(fd);
}

}  // namespace

void serve_connection(int fd, std::shared_ptr<RequestHandler> handler) {
    Reader reader(fd);
    std::uint64_t body_length = 0;
    std::optional<HttpRequest> request = read_head(reader, body_length);
    if (!request) {
        ::close(fd);
        return;
    }
    if (body_length > kMaxBodyBytes) {
        (void)write_response(fd, json_response(400, json::Value{{"error", "body too large"}}));
        close_after_answer(fd, true);
        return;
    }
    if (!reader.read_exact(request->body, static_cast<std::size_t>(body_length))) {
        ::close(fd);
        return;
    }
    std::optional<HttpResponse> response;
    // A handler that throws ends only this connection, without an answer; the listener, the other
    // connections and the engine go on.
    try {
        response = handler->handle(*request);
    } catch (...) {
        ::close(fd);
        return;
    }
    (void)write_response(fd, *response);
    close_after_answer(fd, has_unread(fd, reader));
}

Status write_response(int fd, const HttpResponse& response) {
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " ";
    head += reason_phrase(response.status);
    head += "\r\nContent-Type: " + response.content_type;
    head += "\r\nContent-Length: " + std::to_string(response.body.size());
    head += "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    if (response.cors_origin) {
        head += "Access-Control-Allow-Origin: " + *response.cors_origin;
        head += "\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type"
                "\r\nAccess-Control-Max-Age: 600\r\nVary: Origin\r\n";
    }
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    // The head is held back until the body follows, so that the two writes leave as one segment
    // instead of the body waiting out the client's delayed acknowledgement.
    if (auto w = send_all(fd, head, response.body.empty() ? 0 : MSG_MORE); !w) return w;
    return send_all(fd, response.body);
}

HttpResponse json_response(std::uint16_t status, const json::Value& value) {
    return {status, "application/json", json::write_compact(value), std::nullopt};
}

HttpResponse not_found_response() { return json_response(404, json::Value{{"error", "not found"}}); }

HttpResponse with_cors_origin(HttpResponse response, std::string_view origin) {
    response.cors_origin = std::string(origin);
    return response;
}

}  // namespace orv::engine
