// The engine's HTTP request reader, fed raw bytes through a connected socket pair: a request that
// reaches the handler carries no more body than the bound and the input allow, and every answer
// written starts with an HTTP/1.1 status line.
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "engine/http/http.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using namespace orv;

struct Recorder : engine::RequestHandler {
    std::optional<engine::HttpRequest> seen;
    engine::HttpResponse handle(const engine::HttpRequest& request) override {
        seen = request;
        return engine::json_response(200, json::Value{{"ok", true}});
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fuzz::fail("socketpair");
    // The fuzzer's inputs are far smaller than the socket's buffer: one write, then the end.
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = ::write(fds[0], data + off, size - off);
        if (n <= 0) fuzz::fail("write to the socket pair");
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    auto handler = std::make_shared<Recorder>();
    engine::serve_connection(fds[1], handler);  // closes fds[1]

    std::string answer;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);

    if (handler->seen) {
        const engine::HttpRequest& r = *handler->seen;
        ORV_FUZZ_CHECK(r.body.size() <= engine::kMaxBodyBytes);
        ORV_FUZZ_CHECK(r.body.size() + r.method.size() + r.path.size() <= size || r.path == "/");
        ORV_FUZZ_CHECK(!r.path.empty());
    }
    if (!answer.empty()) ORV_FUZZ_CHECK(answer.rfind("HTTP/1.1 ", 0) == 0);
    return 0;
}
