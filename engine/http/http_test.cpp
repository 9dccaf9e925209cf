/*
 * Tests the HTTP connection server by sending raw bytes over a real loopback TCP pair, then
 * checking what the handler saw and the exact bytes written back. For each exchange,
 * serve_connection runs on its own thread with a Recorder as handler. A second thread writes the
 * request and half-closes its side, while the test thread reads until the server closes. The
 * Recorder's mutex guards its list because the handler runs on the serving thread and the test
 * reads the list afterwards. Other tests call write_response over a socket pair to check answers
 * byte for byte, and call misdirected and with_cors_origin directly.
 */
#include "engine/http/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace orv::engine {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Remembers the requests it is given and answers 200 {"ok":true}.
class Recorder : public RequestHandler {
public:
    // Keeps a copy of every request in arrival order, then always answers with the body whose
    // exact bytes kOk spells out.
    HttpResponse handle(const HttpRequest& request) override {
        std::lock_guard lock(mutex_);
        seen_.push_back(request);
        return json_response(200, json::Value{{"ok", true}});
    }
    // Returns a copy under the lock rather than a reference, so the list can be checked after the
    // serving thread has finished.
    std::vector<HttpRequest> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::vector<HttpRequest> seen_;
};

// A connected pair of loopback TCP sockets: {client, server}.
std::pair<int, int> tcp_pair() {
    // addr starts zeroed, so the port is 0 and the kernel picks a free one; getsockname below
    // reads that port back so connect can reach it.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // A backlog of one is enough, since exactly one client connects before accept runs.
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On loopback, connect completes against the listen backlog before accept is called, so one
    // thread can do both steps without blocking.
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), len), 0);
    int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    return {client, server};
}

// Loops because send may take only part of a large buffer, as in the megabyte cases; MSG_NOSIGNAL
// turns a send to a closed peer into an error return instead of a SIGPIPE that would end the test
// process.
void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server may close before it has read everything
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the server sends until it closes.
std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    // recv returns 0 when the peer closes and -1 on error; either ends the loop, and the result is
    // whatever arrived before that.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// The raw answer bytes, and every request the handler received, which is empty when the server
// closed without handling anything.
struct Exchange {
    std::string answer;
    std::vector<HttpRequest> seen;
};

// Sends the bytes, ends the client's side of the stream and collects the answer.
Exchange exchange(std::string_view bytes) {
    auto recorder = std::make_shared<Recorder>();
    auto [client, server] = tcp_pair();
    // The test never closes the server descriptor, and read_to_end below returns only once that
    // side closes, so every exchange relies on serve_connection ending the connection itself.
    std::thread serving([s = server, recorder] { serve_connection(s, recorder); });
    // Sending runs on its own thread so a large request and the answer can flow at the same time.
    // Writing everything before reading could stall once both socket buffers fill, as in
    // BodyLimit, where the server answers before it reads the whole body. SHUT_WR gives the server
    // the end of stream that the cut-short cases need.
    std::thread sending([&, c = client] {
        send_all(c, bytes);
        ::shutdown(c, SHUT_WR);
    });
    std::string answer = read_to_end(client);
    // By now the answer is complete, so the sender has finished or failed on the closed socket;
    // joining before closing the client keeps it from writing to a reused descriptor.
    sending.join();
    serving.join();
    ::close(client);
    // seen() is read after serving.join(), so it includes every request the handler got.
    return {answer, recorder->seen()};
}

// Content-Length 11 is the length of {"ok":true}; the three headers after it are the same fixed
// set that every case in AnswerHeadByteForByte expects.
const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n{\"ok\":true}";

// One input, and the request the handler must get from it: method and path split from the request
// line, headers as ordered pairs with lowercase names, and the body cut by Content-Length.
struct ParseCase {
    std::string name;
    std::string raw;
    std::string method;
    std::string path;
    Headers headers;
    std::string body;
};

// Every case must reach the handler exactly once and get kOk back, even when the input is
// malformed or cut short. A bare LF ends a line like CRLF, and a missing path becomes "/". Unicode
// white space separates words and is trimmed from names and values, and only ASCII letters in
// names are lowercased. Content-Length takes digits with an optional plus; a minus, junk, nothing,
// a lone plus or a value above 64 bits gives an empty body. The last Content-Length wins, and
// bytes after the body are ignored.
TEST(HttpServer, ReadsRequestsFromRawBytes) {
    const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80", em = "\xE2\x80\x83", nel = "\xC2\x85",
                      line_sep = "\xE2\x80\xA8";
    const std::vector<ParseCase> cases = {
        {"crlf", "GET /t/abc/ HTTP/1.1\r\nHost: 127.0.0.1:5000\r\n\r\n", "GET", "/t/abc/",
         {{"host", "127.0.0.1:5000"}}, ""},
        {"lf", "POST /api/x?y=1 HTTP/1.1\nContent-Type: application/json\nContent-Length: 2\n\n{}", "POST",
         "/api/x?y=1", {{"content-type", "application/json"}, {"content-length", "2"}}, "{}"},
        {"no version", "get /a\r\n\r\n", "get", "/a", {}, ""},
        {"blank request line", "\r\n\r\n", "", "/", {}, ""},
        {"one word", "OPTIONS\r\n\r\n", "OPTIONS", "/", {}, ""},
        {"extra words", "GET  /b   HTTP/1.1 more\r\n\r\n", "GET", "/b", {}, ""},
        {"unicode white space", "GET" + nbsp + "/x" + ideographic + "HTTP/1.1\r\n" + em + "X-Name" + nbsp + ": " +
                                    nel + "v a l" + line_sep + "\r\n\r\n",
         "GET", "/x", {{"x-name", "v a l"}}, ""},
        {"name and value trimmed, later colons kept", "GET / HTTP/1.1\r\nOrIgIn : http://a.example:8080 \r\n\r\n",
         "GET", "/", {{"origin", "http://a.example:8080"}}, ""},
        {"only ascii letters fold", "GET / HTTP/1.1\r\n\xC3\x84-Tag: X\r\n\r\n", "GET", "/", {{"\xC3\x84-tag", "X"}},
         ""},
        {"line without colon skipped", "GET / HTTP/1.1\r\njunk line\r\nA: b\r\n\r\n", "GET", "/", {{"a", "b"}}, ""},
        {"empty name and value", "GET / HTTP/1.1\r\n:\r\n\r\n", "GET", "/", {{"", ""}}, ""},
        {"white space only line ends headers", "GET / HTTP/1.1\r\nA: b\r\n \t\r\nC: d\r\n\r\n", "GET", "/",
         {{"a", "b"}}, ""},
        {"plus length", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello!", "POST", "/",
         {{"content-length", "+5"}}, "hello"},
        {"minus length", "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nhello", "POST", "/",
         {{"content-length", "-5"}}, ""},
        {"junk length", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", "POST", "/",
         {{"content-length", "5x"}}, ""},
        {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\nhello", "POST", "/", {{"content-length", ""}},
         ""},
        {"lone plus", "POST / HTTP/1.1\r\nContent-Length: +\r\n\r\nhello", "POST", "/", {{"content-length", "+"}},
         ""},
        {"length above 64 bits", "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\nhello", "POST",
         "/", {{"content-length", "18446744073709551616"}}, ""},
        {"last length counts", "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 2\r\n\r\nabc", "POST", "/",
         {{"content-length", "3"}, {"content-length", "2"}}, "ab"},
        {"bad utf-8 header ends headers", "GET / HTTP/1.1\r\nA: b\r\nBad: \xFF\r\nC: d\r\n\r\n", "GET", "/",
         {{"a", "b"}}, ""},
        {"stream ends among headers", "GET / HTTP/1.1\r\nA: b\r\n", "GET", "/", {{"a", "b"}}, ""},
        {"last header without line feed", "GET / HTTP/1.1\r\nA: b", "GET", "/", {{"a", "b"}}, ""},
        {"request line without line feed", "GET /x", "GET", "/x", {}, ""},
        {"bytes after the body unread", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nxGET / HTTP/1.1\r\n\r\n", "POST",
         "/", {{"content-length", "1"}}, "x"},
        {"megabytes after the body", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx" + std::string(2 << 20, 'j'),
         "POST", "/", {{"content-length", "1"}}, "x"},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange ex = exchange(c.raw);
        // ASSERT returns from the whole test, so seen[0] below is never read from an empty list,
        // but the cases after a failure then go unchecked.
        ASSERT_EQ(ex.seen.size(), 1u);
        EXPECT_EQ(ex.seen[0].method, c.method);
        EXPECT_EQ(ex.seen[0].path, c.path);
        EXPECT_EQ(ex.seen[0].headers, c.headers);
        EXPECT_EQ(ex.seen[0].body, c.body);
        EXPECT_EQ(ex.answer, kOk);
    }
}

// Each input must end the connection with nothing handled and no bytes written: an empty stream,
// bad UTF-8 in the request line, a body shorter than its Content-Length once the client
// half-closes, or a head past the limits on line length, total size or line count.
TEST(HttpServer, ClosesWithoutAnAnswer) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"nothing sent", ""},
        {"bad utf-8 request line", "GET /\xC3\x28 HTTP/1.1\r\n\r\n"},
        {"short body", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
        {"body announced, none sent", "POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n"},
        {"over-long request line", "GET /" + std::string(300000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"over-long header line", "GET / HTTP/1.1\r\nCookie: " + std::string(300000, 'a') + "\r\n\r\n"},
        {"over-long header block", "GET / HTTP/1.1\r\n" + [] {
             std::string h;
             // 200 lines of about 2,008 bytes each come to roughly 400 KB, well past the 256 KiB
             // head limit, while each single line stays short.
             for (int i = 0; i < 200; ++i) h += "X-" + std::to_string(i) + ": " + std::string(2000, 'v') + "\r\n";
             return h;
         }() + "\r\n"},
        {"too many header lines", "GET / HTTP/1.1\r\n" + [] {
             std::string h;
             // 300 lines of 3 bytes are only about 900 bytes. Lines without a colon are skipped as
             // headers, so the line count alone must be what closes the connection; the 62 headers
             // of RealSizedRequestsPass stay under that count.
             for (int i = 0; i < 300; ++i) h += "x\r\n";
             return h;
         }() + "\r\n"},
    };
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        Exchange ex = exchange(raw);
        EXPECT_EQ(ex.seen.size(), 0u);
        // An empty answer means no error reply is sent for these inputs, unlike the 400 that
        // BodyLimit expects for an oversized body.
        EXPECT_EQ(ex.answer, "");
    }
}

// One 60,000-byte cookie plus 60 headers of about 515 bytes each comes to roughly 91 KB, about a
// third of the 256 KiB head limit.
TEST(HttpServer, RealSizedRequestsPass) {
    // A browser with a large cookie jar for the loopback host and many headers still gets through.
    std::string raw = "POST /rpc HTTP/1.1\r\nCookie: " + std::string(60000, 'c') + "\r\n";
    for (int i = 0; i < 60; ++i) raw += "X-Header-" + std::to_string(i) + ": " + std::string(500, 'v') + "\r\n";
    raw += "Content-Length: 2\r\n\r\n{}";
    Exchange ex = exchange(raw);
    ASSERT_EQ(ex.seen.size(), 1u);
    // The cookie, the 60 X-Header lines and Content-Length.
    EXPECT_EQ(ex.seen[0].headers.size(), 62u);
    EXPECT_EQ(ex.seen[0].body, "{}");
    EXPECT_EQ(ex.answer, kOk);
}

TEST(HttpServer, HeadLimit) {
    // A head of exactly 256 KiB, its line feeds and the blank line included, is served; one byte
    // more closes the connection without an answer.
    const auto head_of = [](std::size_t total) {
        const std::string start = "GET / HTTP/1.1\r\nCookie: ", end = "\r\n\r\n";
        // start is 24 bytes and end is 4, so head_of(262144) pads the cookie with 262,116 'c's;
        // the ASSERT below checks this sum before the limit itself is tested.
        return start + std::string(total - start.size() - end.size(), 'c') + end;
    };
    const std::string largest = head_of(262144);
    ASSERT_EQ(largest.size(), 262144u);
    Exchange fits = exchange(largest);
    ASSERT_EQ(fits.seen.size(), 1u);
    EXPECT_EQ(fits.answer, kOk);
    // The extra 'c' makes the head 262,145 bytes, and the server must close without handling the
    // request or answering.
    Exchange over = exchange(head_of(262145));
    EXPECT_EQ(over.seen.size(), 0u);
    EXPECT_EQ(over.answer, "");
}

// The body limit is 1,048,576 bytes: a Content-Length of exactly that is read and served, while
// any larger one, up to the largest 64-bit value, gets a 400 and no handler call.
TEST(HttpServer, BodyLimit) {
    const std::string head = "POST /api/x HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: ";
    Exchange largest = exchange(head + "1048576\r\n\r\n" + std::string(1048576, 'b'));
    ASSERT_EQ(largest.seen.size(), 1u);
    EXPECT_EQ(largest.seen[0].body, std::string(1048576, 'b'));
    EXPECT_EQ(largest.answer, kOk);

    // Content-Length 26 is the length of {"error":"body too large"}; the rest of the head matches
    // every other answer's fixed headers.
    const std::string too_large =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 26\r\n"
        "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n"
        "{\"error\":\"body too large\"}";
    // The second value is the largest unsigned 64-bit number, so a length at the very edge of the
    // type is refused just like one a byte over the limit.
    for (std::string_view length : {"1048577", "18446744073709551615"}) {
        SCOPED_TRACE(length);
        // The client sends its whole body at once; the answer still reaches it.
        Exchange ex = exchange(head + std::string(length) + "\r\n\r\n" + std::string(1048577, 'b'));
        EXPECT_EQ(ex.seen.size(), 0u);
        EXPECT_EQ(ex.answer, too_large);
    }
}

TEST(HttpServer, ClientDrippingHeadersIsServedWithWhatCameByTheTimeOut) {
    // One header byte now and then never lets a receive time out; the head as a whole still must
    // arrive within one time-out, after which the request is served with the headers read so far.
    auto recorder = std::make_shared<Recorder>();
    auto [client, server] = tcp_pair();
    std::thread serving([s = server, recorder] { serve_connection(s, recorder); });
    // The head is left open inside the X-Drip value, so the server is still waiting for that line
    // to end.
    send_all(client, "GET /slow HTTP/1.1\r\nA: b\r\nX-Drip: ");
    // atomic because the dripping thread reads it while the test thread sets it.
    std::atomic<bool> stop = false;
    std::thread dripping([&, c = client] {
        while (!stop) {
            send_all(c, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    });
    // Returns once the server gives up on the head, answers and closes. The dripper is stopped
    // only after that, and its later sends fail with errors that send_all ignores.
    std::string answer = read_to_end(client);
    stop = true;
    dripping.join();
    serving.join();
    ::close(client);
    EXPECT_EQ(answer, kOk);
    auto seen = recorder->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/slow");
    // The unfinished X-Drip line is dropped; only the completed A header reaches the handler.
    EXPECT_EQ(seen[0].headers, (Headers{{"a", "b"}}));
}

class Thrower : public RequestHandler {
public:
    // Throws on every call, to check that serve_connection keeps a handler's exception from
    // leaving the serving thread.
    HttpResponse handle(const HttpRequest&) override { throw std::runtime_error("handler failed"); }
};

TEST(HttpServer, HandlerThatThrowsEndsOnlyItsConnection) {
    auto [client, server] = tcp_pair();
    std::thread serving([s = server] { serve_connection(s, std::make_shared<Thrower>()); });
    send_all(client, "GET / HTTP/1.1\r\n\r\n");
    // No bytes come back, so the throw ends the connection without an error reply. The join below
    // returning shows the exception did not escape the thread, which would terminate the process.
    EXPECT_EQ(read_to_end(client), "");
    serving.join();
    ::close(client);
}

struct HeadCase {
    std::string name;
    HttpResponse response;
    std::string expected;
};

// Closing the write end before reading lets read_to_end see the end of stream right after the
// response bytes.
std::string written(const HttpResponse& response) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(write_response(fds[1], response).has_value());
    ::close(fds[1]);
    std::string out = read_to_end(fds[0]);
    ::close(fds[0]);
    return out;
}

// Pins the exact answer head: status line with reason phrase, with "Status" for a code like 418;
// then Content-Type, Content-Length, the three fixed headers, the CORS headers when an origin is
// set, and the extra headers in the order given.
TEST(HttpServer, AnswerHeadByteForByte) {
    const std::string common = "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
    const std::string cors =
        "Access-Control-Allow-Origin: https://dapp.example\r\nAccess-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
        "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Max-Age: 600\r\nVary: Origin\r\n";
    // In the json case, key b is inserted before a but a is written first, 15 bytes in all.
    const std::vector<HeadCase> cases = {
        {"json", json_response(200, json::Value{{"b", 1}, {"a", "x"}}),
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n" + common +
             "\r\n{\"a\":\"x\",\"b\":1}"},
        {"not found", not_found_response(),
         "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n" + common +
             "\r\n{\"error\":\"not found\"}"},
        {"no content", {204, "text/plain", "", std::nullopt},
         "HTTP/1.1 204 No Content\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n" + common + "\r\n"},
        {"teapot", {418, "text/html; charset=utf-8", "<p>", std::nullopt},
         "HTTP/1.1 418 Status\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 3\r\n" + common +
             "\r\n<p>"},
        {"with cors", with_cors_origin(json_response(403, json::Value{{"e", 1}}), "https://dapp.example"),
         "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 7\r\n" + common + cors +
             "\r\n{\"e\":1}"},
        {"other phrases", {409, "a", "", std::nullopt},
         "HTTP/1.1 409 Conflict\r\nContent-Type: a\r\nContent-Length: 0\r\n" + common + "\r\n"},
        {"server error", {500, "a", "", std::nullopt},
         "HTTP/1.1 500 Internal Server Error\r\nContent-Type: a\r\nContent-Length: 0\r\n" + common + "\r\n"},
        {"bad request", {400, "a", "", std::nullopt},
         "HTTP/1.1 400 Bad Request\r\nContent-Type: a\r\nContent-Length: 0\r\n" + common + "\r\n"},
        {"further headers", {200, "a", "", std::nullopt, {{"X-Frame-Options", "DENY"}, {"B", "c"}}},
         "HTTP/1.1 200 OK\r\nContent-Type: a\r\nContent-Length: 0\r\n" + common +
             "X-Frame-Options: DENY\r\nB: c\r\n\r\n"},
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = written(c.response);
        EXPECT_EQ(out, c.expected);
        const std::string head = out.substr(0, out.find("\r\n\r\n"));
        // Counts the line feeds in the head, plus one for its last line.
        const auto lines = std::count(head.begin(), head.end(), '\n') + 1;
        // A plain answer has 6 head lines (status, Content-Type, Content-Length and the three
        // fixed headers); CORS adds 5 and each extra header adds 1.
        EXPECT_EQ(lines, (c.response.cors_origin ? 11 : 6) + static_cast<long>(c.response.headers.size()));
    }
}

// A port answers only its own loopback names; a name that DNS rebinding pointed at 127.0.0.1 is
// refused, and so is a request with no Host or with two.
TEST(HttpServer, OnlyThePortsOwnHostIsServed) {
    struct Case {
        Headers headers;
        bool served;
    };
    const Case cases[] = {
        {{{"host", "127.0.0.1:8123"}}, true},
        {{{"host", "localhost:8123"}}, true},
        {{{"host", "LocalHost:8123"}}, true},
        {{{"accept", "*/*"}, {"host", "127.0.0.1:8123"}}, true},
        {{}, false},
        {{{"host", ""}}, false},
        {{{"host", "127.0.0.1"}}, false},
        {{{"host", "localhost"}}, false},
        {{{"host", "127.0.0.1:8124"}}, false},
        {{{"host", "127.0.0.1:08123"}}, false},
        {{{"host", "evil.example:8123"}}, false},
        {{{"host", "wallet.evil.example:8123"}}, false},
        {{{"host", "localhost.:8123"}}, false},
        {{{"host", "127.0.0.2:8123"}}, false},
        {{{"host", "[::1]:8123"}}, false},
        {{{"host", "x127.0.0.1:8123"}}, false},
        {{{"host", "127.0.0.1:8123"}, {"host", "evil.example:8123"}}, false},
        {{{"host", "127.0.0.1:8123"}, {"host", "127.0.0.1:8123"}}, false},
    };
    for (const Case& c : cases) {
        // Names the case in failure output by its last header value.
        const std::string shown = c.headers.empty() ? "none" : c.headers.back().second;
        // Holds the refusal response, or nothing when the request may be served.
        const auto refused = misdirected(HttpRequest{"GET", "/", c.headers, ""}, 8123);
        EXPECT_EQ(!refused, c.served) << shown;
        if (refused) {
            EXPECT_EQ(refused->status, 421) << shown;
            EXPECT_EQ(refused->body, R"({"error":"wrong host"})");
            EXPECT_FALSE(refused->cors_origin);
        }
    }
}

// Applying with_cors_origin twice keeps only the second origin and leaves the status unchanged.
TEST(HttpServer, CorsOriginIsReplacedAndWriteFailuresReported) {
    HttpResponse r = with_cors_origin(with_cors_origin(not_found_response(), "http://a"), "http://b");
    EXPECT_EQ(r.cors_origin, "http://b");
    EXPECT_EQ(r.status, 404);

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[0]);
    auto w = write_response(fds[1], not_found_response());
    ::close(fds[1]);
    ASSERT_FALSE(w.has_value());
    // format_error gives the system message followed by the error number.
    EXPECT_EQ(format_error(w.error()), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace orv::engine
