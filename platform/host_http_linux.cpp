/*
 * Sends one HTTP/1.1 request to a numeric IPv4 address over a plain TCP socket and reads the
 * reply. The socket connects without blocking within a deadline, then gets send and receive
 * timeouts, and the whole request goes out from one buffer with "Connection: close". Received
 * bytes collect in one string; once the head is complete it is parsed for the status,
 * Content-Length and chunked encoding, and the reply returns as soon as the body is complete by
 * its rule, or when the peer closes. The request text, the received bytes and the read buffer are
 * wiped on every return after the socket connects.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/secret.hpp"
#include "platform/host_platform_linux.hpp"

namespace orv::platform {

namespace {

// Owns one IPv4 stream descriptor and closes it on destruction; copying is deleted so it is closed
// once. fd_ stays negative when socket() fails.
class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Splits milliseconds into a timeval, e.g. 2500 ms gives 2 s and 500000 µs; the setsockopt result
// is ignored.
void set_timeout(int fd, int option, std::uint32_t ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Non-blocking mode makes connect return at once with EINPROGRESS; poll then waits up to ms for
// writability, and SO_ERROR tells whether the connection succeeded. A poll timeout (0) or error
// (-1) fails. The original flags are restored only on success, since a failed socket is discarded.
bool connect_within(int fd, const sockaddr_in& addr, std::uint32_t ms) {
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) return false;
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(ms)) != 1) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    ::fcntl(fd, F_SETFL, flags);
    return true;
}

// send may write only part of the data, so this loops. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, EINTR is retried, and a send timeout or a zero-byte write fails.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// ASCII-only lowering, enough for header names and the transfer-encoding value.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct Head {
    std::uint32_t status = 0;
    std::optional<std::size_t> content_length;
    bool chunked = false;
};

// The status line must start "HTTP/1.", have a space at index 8 and three digits at 9 to 11:
// "HTTP/1.1 204 No Content" gives 204. Each header line follows a CRLF, and the last one runs to
// the end because the caller cuts off the blank line. Lines without a colon are skipped, and a
// repeated header overwrites the earlier one.
std::optional<Head> parse_head(std::string_view head) {
    if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') return std::nullopt;
    Head h;
    for (std::size_t i = 9; i < 12; ++i) {
        if (head[i] < '0' || head[i] > '9') return std::nullopt;
        h.status = h.status * 10 + static_cast<std::uint32_t>(head[i] - '0');
    }
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos && at + 2 < head.size()) {
        auto end = head.find("\r\n", at + 2);
        auto line = head.substr(at + 2, (end == std::string_view::npos ? head.size() : end) - at - 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            auto name = lower(line.substr(0, colon));
            auto value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            if (name == "content-length") {
                // Digits are read until the first non-digit, so "12abc" gives 12 and an empty
                // value gives 0.
                std::size_t n = 0;
                for (char c : value) {
                    if (c < '0' || c > '9') break;
                    n = n * 10 + static_cast<std::size_t>(c - '0');
                }
                h.content_length = n;
            } else if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) {
                h.chunked = true;
            }
        }
        at = end;
    }
    return h;
}

// A chunked body as far as it is complete; none while more is needed.
std::optional<std::string> unchunk(std::string_view raw) {
    std::string out;
    for (;;) {
        auto eol = raw.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        // Hex digits are read until the first non-hex character, so "1a;ext" gives 26; a size line
        // with no digits counts as 0 and ends the body.
        std::size_t size = 0;
        for (char c : raw.substr(0, eol)) {
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0) break;
            size = size * 16 + static_cast<std::size_t>(d);
        }
        raw.remove_prefix(eol + 2);
        // The zero chunk ends the body; trailers and the final CRLF are not waited for.
        if (size == 0) return out;
        // A chunk needs its data plus two more bytes for its CRLF, which are skipped without being
        // checked.
        if (raw.size() < size + 2) return std::nullopt;
        out.append(raw.substr(0, size));
        raw.remove_prefix(size + 2);
    }
}

}  // namespace

HttpReply linux_http_request(const HttpRequest& request) {
    HttpReply reply;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(request.port);
    // "localhost" is the only name mapped to an address.
    std::string host = request.host == "localhost" ? "127.0.0.1" : request.host;
    // Only numeric addresses: the host never asks a name server.
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
        reply.failure = HttpFailure::exchange;
        return reply;
    }
    Socket sock;
    if (sock.fd() < 0) {
        reply.failure = HttpFailure::handle;
        return reply;
    }
    if (!connect_within(sock.fd(), addr, request.connect_timeout_ms)) {
        reply.failure = HttpFailure::exchange;
        return reply;
    }
    set_timeout(sock.fd(), SO_SNDTIMEO, request.send_timeout_ms);
    set_timeout(sock.fd(), SO_RCVTIMEO, request.receive_timeout_ms);

    // Bodies can carry the wallet password: the request is built in one allocation, and it and
    // everything received are wiped on the way out.
    std::string text, raw;
    char buf[8192];
    struct Wiper {
        std::string& text;
        std::string& raw;
        char (&buf)[8192];
        ~Wiper() {
            wipe_string(text);
            wipe_string(raw);
            wipe(buf, sizeof buf);
        }
    } wiper{text, raw, buf};
    // The fixed words, the port and the length digits take under 128 bytes, so the appends below
    // stay within this one allocation.
    text.reserve(request.method.size() + request.path.size() + request.host.size() + request.user_agent.size() +
                 request.headers.size() + request.body.size() + 128);
    text.append(request.method).append(" ").append(request.path).append(" HTTP/1.1\r\n");
    text.append("Host: ").append(request.host).append(":").append(std::to_string(request.port)).append("\r\n");
    text.append("User-Agent: ").append(request.user_agent).append("\r\n");
    // Appended as is, so it has to hold whole CRLF-ended lines or nothing.
    text.append(request.headers);
    // Any method other than GET sends a length even when the body is empty ("Content-Length: 0");
    // GET sends one only with a body.
    if (!request.body.empty() || request.method != "GET")
        text.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
    text.append("Connection: close\r\n\r\n");
    text.append(request.body);
    if (!send_all(sock.fd(), text)) {
        reply.failure = HttpFailure::exchange;
        return reply;
    }

    std::optional<Head> head;
    std::size_t body_at = 0;
    // Bytes already held are checked before each recv, and the head is searched for until it is
    // found.
    for (;;) {
        if (!head) {
            auto end = raw.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = parse_head(std::string_view(raw).substr(0, end));
                // A malformed head leaves head empty, so the exchange fails.
                if (!head) break;
                body_at = end + 4;
            }
        }
        if (head) {
            std::string_view body = std::string_view(raw).substr(body_at);
            if (head->chunked) {
                if (auto done = unchunk(body)) {
                    reply.status = head->status;
                    reply.body = std::move(*done);
                    return reply;
                }
            } else if (head->content_length && body.size() >= *head->content_length) {
                reply.status = head->status;
                reply.body = std::string(body.substr(0, *head->content_length));
                return reply;
            }
        }
        // SO_RCVTIMEO bounds each wait; a timeout returns a negative count and ends the loop with
        // what has arrived.
        auto n = ::recv(sock.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
            // A body without a length ends with the connection.
            if (head && !head->chunked && !head->content_length) {
                reply.status = head->status;
                reply.body = raw.substr(body_at);
                return reply;
            }
            break;
        }
        raw.append(buf, static_cast<std::size_t>(n));
    }
    // A reply cut short keeps its status and what of its body arrived.
    if (head && !head->chunked) {
        reply.status = head->status;
        reply.body = raw.substr(body_at);
        return reply;
    }
    reply.failure = HttpFailure::exchange;
    return reply;
}

}  // namespace orv::platform
