/*
 * Sends one JSON POST to a node at a plain-HTTP numeric IPv4 address and reads the HTTP/1.x answer
 * itself. plain_target turns a URL into address, port, Host value and path, or refuses it.
 * plain_post builds the request and takes an idle connection kept for the URL, or connects anew.
 * It hands the stream to an AnswerReader, which parses the status line and headers, then a body
 * framed by Content-Length, by chunks or by the node closing. A connection whose answer ended
 * exactly at the last buffered byte, with no close announced, returns to a process-wide pool
 * guarded by a mutex and keyed by URL. A reused connection that failed before any answer byte
 * arrived is retried once on a new connection.
 */
#include "rpc/plain_http.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/tcp_stream.hpp"

namespace orv::rpc {

namespace {

using Clock = std::chrono::steady_clock;
using platform::TcpStream;

// As many idle connections per URL as the HTTP library keeps handles.
constexpr std::size_t kIdleStreamsPerUrl = 8;
// When the unread head passes this size with no blank line yet, the answer fails; the check runs
// before each read, so the buffer can hold up to one read beyond it.
constexpr std::size_t kMaxAnswerHead = 65536;
// Size of the stack buffer that each receive in fill() reads into.
constexpr std::size_t kReadBytes = 65536;

// The pool shared by every call: `mutex` guards `by_url`, which holds a stack of idle streams for
// each URL.
struct IdleStreams {
    std::mutex mutex;
    std::map<std::string, std::vector<TcpStream>, std::less<>> by_url;
};

IdleStreams& idle_streams() {
    static IdleStreams* idle = new IdleStreams();  // never destroyed, like the library's handles
    return *idle;
}

// Hands out the most recently kept stream for the URL, or none; an emptied vector stays in the
// map.
std::optional<TcpStream> take_stream(const std::string& url) {
    IdleStreams& idle = idle_streams();
    std::lock_guard lock(idle.mutex);
    auto it = idle.by_url.find(url);
    if (it == idle.by_url.end() || it->second.empty()) return std::nullopt;
    TcpStream s = std::move(it->second.back());
    it->second.pop_back();
    return s;
}

// Once a URL already holds kIdleStreamsPerUrl streams, `s` is not kept and goes out of scope here.
void keep_stream(const std::string& url, TcpStream s) {
    IdleStreams& idle = idle_streams();
    std::lock_guard lock(idle.mutex);
    auto& list = idle.by_url[url];
    if (list.size() < kIdleStreamsPerUrl) list.push_back(std::move(s));
}

// A variable set to the empty string counts as unset.
bool set_in_environment(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

std::optional<std::uint32_t> dotted_ipv4(std::string_view text) {
    std::array<std::uint32_t, 4> parts{};
    std::size_t part = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '.') {
            if (digits == 0 || ++part > 3) return std::nullopt;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
            if (parts[part] > 255) return std::nullopt;
            ++digits;
        } else {
            return std::nullopt;
        }
    }
    if (part != 3 || digits == 0) return std::nullopt;
    // Network byte order: the first part in the lowest-addressed byte.
    std::uint32_t address = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&address);
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(parts[i]);
    return address;
}

// Lowers ASCII letters only; other bytes pass unchanged.
std::string lower_text(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Strips spaces and tabs at both ends, and a trailing carriage return as well.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// A length of decimal digits only; none for anything else or for an absurd size.
std::optional<std::uint64_t> decimal(std::string_view text) {
    // At most 18 digits keeps `n` below 10^18, so the sum cannot overflow 64 bits.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// The answer as it is read from one connection.
class AnswerReader {
public:
    // Reads from a borrowed stream; `until` bounds every receive, `started` only feeds the elapsed
    // time in timeout texts, and `limit` caps the body.
    AnswerReader(TcpStream& stream, Clock::time_point started, Clock::time_point until, std::size_t limit)
        : stream_(stream), started_(started), until_(until), limit_(limit) {}

    PlainAnswer read();
    bool reusable() const { return reusable_; }
    // The connection ended before any byte of an answer, and not for lack of time: a kept
    // connection that the node had closed.
    bool closed_before_answering() const { return received_ == 0 && !in_body_ && error_.io.code != ETIMEDOUT; }

private:
    // more: bytes were appended; end: the peer closed (a zero-byte receive); failed: `error_`
    // holds the cause.
    enum class Got { more, end, failed };
    // Reads more bytes into the buffer.
    Got fill();
    // At least `n` unread bytes in the buffer.
    Got need(std::size_t n);
    PlainAnswer failure(std::string text) const;
    PlainAnswer failure_from(Got got, std::string_view at_end) const;
    bool read_head(PlainAnswer& out);
    bool read_body(PlainAnswer& out);
    bool read_chunked(PlainAnswer& out);

    TcpStream& stream_;
    Clock::time_point started_;
    Clock::time_point until_;
    std::size_t limit_;
    std::string buf_;
    std::size_t at_ = 0;  // the first unread byte of the buffer
    // Counts received bytes; read_body resets it to the unread bytes already buffered, so within
    // the body it counts only bytes after the head.
    std::size_t received_ = 0;
    CoreError error_;
    bool in_body_ = false;
    bool reusable_ = false;
    // Empty when Content-Length is absent or not plain decimal; the body is then read until the
    // node closes.
    std::optional<std::uint64_t> length_;
    bool chunked_ = false;
    // Whether the node will close after this answer, which bars keeping the connection.
    bool closes_ = false;
    // Set by a non-empty Location header; together with a 3xx status it turns the answer into a
    // redirect.
    bool located_ = false;
};

AnswerReader::Got AnswerReader::fill() {
    // The buffer is only emptied once fully consumed, so unread bytes never move.
    if (at_ > 0 && at_ == buf_.size()) {
        buf_.clear();
        at_ = 0;
    }
    std::array<char, kReadBytes> chunk;
    // Every receive shares the one deadline: a zero-byte result means end, an error means failed.
    auto got = stream_.receive(chunk.data(), chunk.size(), until_);
    if (!got) {
        error_ = std::move(got.error());
        return Got::failed;
    }
    if (*got == 0) return Got::end;
    received_ += *got;
    buf_.append(chunk.data(), *got);
    return Got::more;
}

// Repeats fill() until `n` unread bytes are buffered or the stream ends or fails.
AnswerReader::Got AnswerReader::need(std::size_t n) {
    while (buf_.size() - at_ < n)
        if (Got g = fill(); g != Got::more) return g;
    return Got::more;
}

PlainAnswer AnswerReader::failure(std::string text) const {
    PlainAnswer a;
    a.kind = PlainAnswer::Kind::failed;
    a.failure = std::move(text);
    a.in_body = in_body_;
    return a;
}

// A receive that ended the answer early, in the HTTP library's words.
PlainAnswer AnswerReader::failure_from(Got got, std::string_view at_end) const {
    // An end uses the caller's text; a timeout reports elapsed milliseconds and body bytes (0
    // before the body), e.g. "Operation timed out after 301 milliseconds with 10 bytes received".
    if (got == Got::end) return failure(std::string(at_end));
    if (error_.io.code == ETIMEDOUT) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
        return failure("Operation timed out after " + std::to_string(ms) + " milliseconds with " +
                       std::to_string(in_body_ ? received_ : 0) + " bytes received");
    }
    // Only the OS code of the stored error is kept for the message.
    return failure("Recv failure: " + format_io_error(CoreError::os_error(error_.io.code).io));
}

// A failure with no text: the caller reads it from `too_large` and `in_body`.
PlainAnswer too_large_answer() {
    PlainAnswer a;
    a.kind = PlainAnswer::Kind::failed;
    a.too_large = true;
    a.in_body = true;
    return a;
}

// The status line and the headers, skipping interim 1xx answers. False with `out` set when the
// answer ends here.
bool AnswerReader::read_head(PlainAnswer& out) {
    // Loops once per answer head, so interim 1xx answers are consumed and the next head is read.
    for (;;) {
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n", at_)) == std::string::npos) {
            // Up to five unread bytes must be a prefix of "HTTP/": "HT" waits for more, but
            // "hello" fails at once.
            const std::string_view start = std::string_view(buf_).substr(at_, 5);
            if (!std::string_view("HTTP/").starts_with(start)) {
                out = failure("Received HTTP/0.9 when not allowed");
                return false;
            }
            if (buf_.size() - at_ > kMaxAnswerHead) {
                out = failure("Too large response headers");
                return false;
            }
            if (Got g = fill(); g != Got::more) {
                // With no byte received at all, the node sent nothing: "Empty reply from server".
                out = failure_from(g, received_ == 0 ? "Empty reply from server"
                                                     : "transfer closed with outstanding read data remaining");
                return false;
            }
        }
        const std::string_view head(buf_.data() + at_, end - at_);
        // `head` stays valid because no fill() runs before it is parsed.
        at_ = end + 4;
        const std::size_t line_end = head.find("\r\n");
        const std::string_view status_line = head.substr(0, line_end);
        // Requires "HTTP/1.x", a space at index 8 and at least 12 characters, so "HTTP/1.1 200 OK"
        // puts the status digits at indices 9 to 11.
        if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 || status_line[8] != ' ') {
            out = failure("Received HTTP/0.9 when not allowed");
            return false;
        }
        long status = 0;
        for (char c : status_line.substr(9, 3)) {
            if (c < '0' || c > '9') {
                out = failure("Unsupported response code in HTTP response");
                return false;
            }
            status = status * 10 + (c - '0');
        }
        if (status >= 100 && status < 200) continue;
        out.status = status;
        // The minor version digit: HTTP/1.0 closes by default unless it names keep-alive, while
        // 1.1 stays open unless it names close.
        const bool one_zero = status_line[7] == '0';
        closes_ = one_zero;
        // A head with no line break is a status line alone, with no headers.
        std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            const std::size_t eol = rest.find("\r\n");
            const std::string_view line = rest.substr(0, eol);
            rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
            const std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string name = lower_text(trimmed(line.substr(0, colon)));
            const std::string value = lower_text(trimmed(line.substr(colon + 1)));
            if (name == "content-length") {
                // A later Content-Length replaces an earlier one; an invalid one clears it.
                length_ = decimal(value);
            } else if (name == "transfer-encoding") {
                // Any value containing "chunked" selects chunked framing, which read_body prefers
                // over a length.
                chunked_ = value.find("chunked") != std::string::npos;
            } else if (name == "connection") {
                closes_ = one_zero ? value.find("keep-alive") == std::string::npos : value.find("close") != std::string::npos;
            } else if (name == "location") {
                located_ = !value.empty();
            }
        }
        return true;
    }
}

// Each chunk is a hex size line, that many data bytes and a CRLF; a zero size starts the trailer.
// In "7\r\n{\"resul\r\n", seven bytes are appended and nine consumed.
bool AnswerReader::read_chunked(PlainAnswer& out) {
    for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n", at_)) == std::string::npos) {
            // A size line longer than 1024 bytes is refused rather than buffered further.
            if (buf_.size() - at_ > 1024) {
                out = failure("Illegal or missing hexadecimal sequence in chunked-encoding");
                return false;
            }
            if (Got g = fill(); g != Got::more) {
                out = failure_from(g, "transfer closed with outstanding read data remaining");
                return false;
            }
        }
        const std::string_view line = trimmed(std::string_view(buf_).substr(at_, eol - at_));
        std::uint64_t size = 0;
        std::size_t digits = 0;
        for (char c : line) {
            // Digits end at the first non-hex character, so "1a;x" reads as 26 and the extension
            // is ignored.
            const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (v < 0) break;
            // A sixteenth digit is refused, which keeps the size below 16^15.
            if (++digits > 15) break;
            size = size * 16 + static_cast<std::uint64_t>(v);
        }
        if (digits == 0 || digits > 15) {
            out = failure("Illegal or missing hexadecimal sequence in chunked-encoding");
            return false;
        }
        at_ = eol + 2;
        if (size == 0) {
            // Trailer lines, up to the empty line that ends the answer.
            for (;;) {
                while ((eol = buf_.find("\r\n", at_)) == std::string::npos) {
                    if (Got g = fill(); g != Got::more) {
                        out = failure_from(g, "transfer closed with outstanding read data remaining");
                        return false;
                    }
                }
                // Trailer lines are skipped unread; an empty line ends the answer.
                const bool last = eol == at_;
                at_ = eol + 2;
                if (last) return true;
            }
        }
        // Checked before the chunk's data is read, so an oversized chunk is never buffered whole.
        if (out.body.size() + size > limit_) {
            out = too_large_answer();
            return false;
        }
        // The two bytes after the data are required but their content is not checked.
        if (Got g = need(static_cast<std::size_t>(size) + 2); g != Got::more) {
            out = failure_from(g, "transfer closed with outstanding read data remaining");
            return false;
        }
        out.body.append(buf_, at_, static_cast<std::size_t>(size));
        at_ += static_cast<std::size_t>(size) + 2;
    }
}

// Marks the failure as within the body, which also lets timeout texts report body bytes.
bool AnswerReader::read_body(PlainAnswer& out) {
    in_body_ = true;
    received_ = buf_.size() - at_;
    if (chunked_) return read_chunked(out);
    if (length_) {
        if (*length_ > limit_) {
            out = too_large_answer();
            return false;
        }
        const auto n = static_cast<std::size_t>(*length_);
        if (Got g = need(n); g != Got::more) {
            // With Content-Length 100 and 10 body bytes buffered, the text reads "transfer closed
            // with 90 bytes remaining to read".
            const std::size_t left = n - std::min(n, buf_.size() - at_);
            out = failure_from(g, "transfer closed with " + std::to_string(left) + " bytes remaining to read");
            return false;
        }
        out.body.assign(buf_, at_, n);
        at_ += n;
        return true;
    }
    // No length: the body is everything until the node closes.
    closes_ = true;
    for (;;) {
        // Checked before each read, so a body over the limit fails at most one read past it.
        if (buf_.size() - at_ > limit_) {
            out = too_large_answer();
            return false;
        }
        const Got g = fill();
        if (g == Got::end) break;
        if (g == Got::failed) {
            out = failure_from(g, "");
            return false;
        }
    }
    // `closes_` was set above, so this connection is never kept.
    out.body.assign(buf_, at_, std::string::npos);
    at_ = buf_.size();
    return true;
}

PlainAnswer AnswerReader::read() {
    PlainAnswer out;
    if (!read_head(out)) return out;
    // The body is not read and `reusable_` stays false, so a redirected connection is dropped.
    if (out.status >= 300 && out.status < 400 && located_) {
        out.kind = PlainAnswer::Kind::redirected;
        return out;
    }
    out.kind = PlainAnswer::Kind::answered;
    // Without reading the body, `reusable_` stays false and the connection is dropped.
    if (out.status >= 400) return out;  // the body is not read, as the library does not read it
    if (!read_body(out)) return out;
    // Bytes beyond the answer would be taken for the next one: such a connection is not kept.
    reusable_ = !closes_ && at_ == buf_.size();
    return out;
}

}  // namespace

std::optional<PlainTarget> plain_target(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    if (set_in_environment("http_proxy") || set_in_environment("all_proxy") || set_in_environment("ALL_PROXY"))
        return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t slash = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, slash);
    PlainTarget t;
    if (slash == std::string_view::npos) t.path = "/";
    else if (rest[slash] == '?') t.path = "/" + std::string(rest.substr(slash));
    else t.path = std::string(rest.substr(slash));
    // A fragment, or whitespace that would break the request line, makes the URL refused.
    if (t.path.find('#') != std::string::npos || t.path.find_first_of(" \r\n\t") != std::string::npos) return std::nullopt;
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    auto address = dotted_ipv4(host);
    if (!address) return std::nullopt;
    t.address = *address;
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        // At most five digits keeps the value at 99999, so it cannot overflow before the range
        // check.
        if (port.empty() || port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        t.port = static_cast<std::uint16_t>(value);
    }
    t.host = std::string(host);
    // Port 80, written or implied, is left out of the Host value.
    if (t.port != 80) t.host += ":" + std::to_string(t.port);
    return t;
}

PlainAnswer plain_post(const std::string& url, const PlainTarget& target, std::string_view body, std::size_t limit,
                       const Timeouts& timeouts) {
    const auto started = Clock::now();
    // One deadline spans both attempts, connecting, sending and reading.
    const auto until = started + timeouts.total;
    std::string request = "POST " + target.path + " HTTP/1.1\r\nHost: " + target.host +
                          "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n";
    request += body;
    // A kept connection may have been closed by the node meanwhile: then the call goes once more
    // on a new connection, as the HTTP library does.
    for (int attempt = 0;; ++attempt) {
        // Only the first attempt takes a pooled stream, so the retry always uses a new connection
        // and happens at most once.
        std::optional<TcpStream> stream = attempt == 0 ? take_stream(url) : std::nullopt;
        const bool reused = stream.has_value();
        if (!stream) {
            // Connecting may take the connect timeout but never beyond the total deadline.
            auto made = TcpStream::connect(target.address, target.port, std::min(until, started + timeouts.connect));
            if (!made) {
                PlainAnswer none;
                none.kind = PlainAnswer::Kind::not_sent;
                return none;
            }
            stream.emplace(std::move(*made));
        }
        if (auto sent = stream->send_all(request, until); !sent) {
            // A send failure on a reused stream goes to the retry; on a fresh one it ends the
            // call.
            if (reused) continue;
            PlainAnswer a;
            // `kind` stays at its default, failed.
            a.failure = "Send failure: " + format_io_error(sent.error().io);
            return a;
        }
        AnswerReader reader(*stream, started, until, limit);
        PlainAnswer answer = reader.read();
        // Retried only when nothing of an answer arrived and the time did not run out, which marks
        // a kept connection the node had closed.
        if (reused && answer.kind == PlainAnswer::Kind::failed && reader.closed_before_answering()) continue;
        if (reader.reusable()) keep_stream(url, std::move(*stream));
        return answer;
    }
}

}  // namespace orv::rpc
