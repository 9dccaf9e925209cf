#include "engine/http/port_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <filesystem>
#include <set>
#include <vector>

#include "engine/http/router.hpp"
#include "testing/other_user.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers 200 {"ok":true}, or a body of `big_body` bytes for the path "/big"; "/slow" holds its
// thread until the test opens the gate. It refuses paths outside "/t/ok/" from the request line,
// as the page port does.
class Handler : public RequestHandler {
public:
    HttpResponse handle(const HttpRequest& request) override {
        ++calls;
        if (request.path == "/t/ok/big") return {200, "text/plain", std::string(big_body, 'b'), std::nullopt};
        if (request.path == "/t/ok/slow") {
            std::unique_lock lock(gate_mutex);
            ++held;
            gate.notify_all();
            gate.wait_for(lock, 20s, [this] { return open; });
            --held;
        }
        if (request.path == "/t/ok/aside") {
            // Waits for the gate like "/slow", but out of its party's places.
            request.step_aside();
            std::unique_lock lock(gate_mutex);
            ++held;
            gate.notify_all();
            gate.wait_for(lock, 20s, [this] { return open; });
            --held;
        }
        if (request.path == "/t/ok/until-gone") {
            there_at_first = !client_has_left(request);
            const auto until = Clock::now() + 20s;
            while (!client_has_left(request) && Clock::now() < until) std::this_thread::sleep_for(5ms);
            saw_it_leave = client_has_left(request);
        }
        return json_response(200, json::Value{{"ok", true}});
    }
    // Waits until `n` slow requests hold their threads.
    bool wait_held(int n) {
        std::unique_lock lock(gate_mutex);
        return gate.wait_for(lock, 5s, [&] { return held == n; });
    }
    void open_gate() {
        std::lock_guard lock(gate_mutex);
        open = true;
        gate.notify_all();
    }
    std::optional<HttpResponse> screen(std::string_view, std::string_view path) const override {
        if (path.starts_with("/t/ok/")) return std::nullopt;
        return json_response(403, json::Value{{"error", "no token"}});
    }
    std::optional<HttpResponse> screen_head(const HttpRequest& head) const override {
        if (host_port == 0) return std::nullopt;
        return misdirected(head, host_port);
    }
    // Every complete request that joined no party yet is looked at here first.
    bool quick(const HttpRequest&) const override {
        ++looked_at;
        return false;
    }
    // "X-Party: NAME/MEMBER" names the request's party; without it, the port's common party.
    std::optional<RequestParty> party(const HttpRequest& request) const override {
        for (const auto& [name, value] : request.headers) {
            if (name != "x-party") continue;
            const auto slash = value.find('/');
            return RequestParty{value.substr(0, slash), value.substr(slash + 1), 1, party_holding, party_wait};
        }
        return std::nullopt;
    }
    // "X-Sender: NAME" names whose bytes the request's are; without it, no one's.
    std::optional<std::string> sender(const HttpRequest& head) const override {
        for (const auto& [name, value] : head.headers)
            if (name == "x-sender") return value;
        return std::nullopt;
    }
    HttpResponse turned_away(const HttpRequest&, TurnedAway why) const override {
        const char* words = why == TurnedAway::party_full   ? "party full"
                            : why == TurnedAway::party_tied ? "party tied"
                            : why == TurnedAway::party_busy ? "party busy"
                            : why == TurnedAway::waited     ? "waited"
                                                            : "port full";
        return json_response(503, json::Value{{"turned_away", words}});
    }
    std::size_t party_holding = 3;
    std::chrono::milliseconds party_wait{0};
    mutable std::atomic<int> looked_at{0};
    std::uint16_t host_port = 0;  // when set, the Host header is checked against it
    std::atomic<int> calls{0};
    std::atomic<bool> there_at_first{false};
    std::atomic<bool> saw_it_leave{false};
    std::size_t big_body = 64 << 20;
    std::mutex gate_mutex;
    std::condition_variable gate;
    int held = 0;
    bool open = false;
};

// A server on a free loopback port, run on a thread of its own.
class Served {
public:
    explicit Served(PortLimits limits)
        : listener_(platform::LoopbackListener::bind(0).value()),
          handler_(std::make_shared<Handler>()),
          server_(listener_, handler_, limits),
          loop_([this] { server_.run(); }) {}
    ~Served() {
        server_.stop();
        loop_.join();
    }
    std::uint16_t port() const { return listener_.port(); }
    Handler& handler() { return *handler_; }

private:
    platform::LoopbackListener listener_;
    std::shared_ptr<Handler> handler_;
    PortServer server_;
    std::thread loop_;
};

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

void send_text(int fd, std::string_view text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// What the server sends until it closes, or until `limit` has passed.
std::string read_until_closed(int fd, std::chrono::milliseconds limit = 5000ms) {
    std::string out;
    const auto until = Clock::now() + limit;
    char buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// One whole request on a new connection; the answer's status line, or empty.
// Bounds that tests check leave room for a machine busy with other work: an answer that must come
// "at once" or "after the bound" may take this long, far less than the wait it is told apart from.
constexpr std::chrono::milliseconds kRoom = 15000ms;

std::string status_of(std::uint16_t port, std::string_view path = "/t/ok/state",
                      std::chrono::milliseconds limit = 5000ms) {
    const int fd = connect_to(port);
    send_text(fd, "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = read_until_closed(fd, limit);
    ::close(fd);
    return answer.substr(0, answer.find("\r\n"));
}

PortLimits small_limits() {
    PortLimits l;
    l.max_connections = 8;
    l.max_workers = 2;
    l.stack_bytes = 256 * 1024;
    l.times.request = 1000ms;
    l.times.write = 500ms;
    return l;
}

TEST(PortServer, AnswersRequestsOnItsPool) {
    Served s(small_limits());
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&] {
            for (int i = 0; i < 25; ++i) ok += status_of(s.port()) == "HTTP/1.1 200 OK";
        });
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok, 100);
    EXPECT_EQ(s.handler().calls, 100);
}

// A handler sees its client close the connection while the answer is being made, and not before.
TEST(PortServer, AHandlerSeesItsClientLeave) {
    Served s(small_limits());
    const int fd = connect_to(s.port());
    send_text(fd, "GET /t/ok/until-gone HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto until = Clock::now() + kRoom;
    while (s.handler().calls == 0 && Clock::now() < until) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(s.handler().saw_it_leave);
    ::close(fd);
    while (!s.handler().saw_it_leave && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(s.handler().there_at_first);
    EXPECT_TRUE(s.handler().saw_it_leave);
}

// At the bound the idle connection nearest its deadline makes room: a client that never ends its
// request cannot keep a further request out, which is answered at once while the later idle
// connections stay. Many more than the bound do not harm the server.
TEST(PortServer, AtTheBoundTheOldestIdleConnectionMakesRoom) {
    PortLimits limits = small_limits();
    limits.times.head = limits.times.request = 2 * kRoom;  // no idle connection reaches its deadline meanwhile
    Served s(limits);
    std::vector<int> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(connect_to(s.port()));
        send_text(idle.back(), "GET");
        std::this_thread::sleep_for(20ms);  // each one's deadline after the one before
    }
    const auto closed = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, static_cast<int>(kRoom.count())) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(closed(idle.front()));
    const int waiting = connect_to(s.port());
    send_text(waiting, "GET /t/ok/a HTTP/1.1\r\n\r\n");
    const std::string answer = read_until_closed(waiting);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    ::close(waiting);
    EXPECT_TRUE(closed(idle[1]));
    char byte;
    EXPECT_EQ(::recv(idle.back(), &byte, 1, MSG_DONTWAIT), -1);  // still open, nothing sent
    EXPECT_EQ(errno, EAGAIN);

    std::vector<int> crowd;
    for (int i = 0; i < 200; ++i) {
        crowd.push_back(connect_to(s.port()));
        send_text(crowd.back(), "G");
    }
    EXPECT_EQ(status_of(s.port()), "HTTP/1.1 200 OK");
    for (int fd : crowd) ::close(fd);
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(status_of(s.port()), "HTTP/1.1 200 OK");
}

// The whole request must come within one deadline: a body dripped a byte at a time is cut off
// without an answer, and the handler never sees it. Headers that stop coming end the head.
TEST(PortServer, ARequestMustArriveWithinOneDeadline) {
    Served s(small_limits());
    const int fd = connect_to(s.port());
    send_text(fd, "POST /t/ok/x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
    const auto started = Clock::now();
    // Dripped on until the server closes; a server that waited for the whole body would not close
    // within kRoom, as the 1000 bytes take longer to come.
    bool closed = false;
    std::string answer;
    while (!closed && Clock::now() - started < kRoom) {
        send_text(fd, "x");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            answer = read_until_closed(fd, 100ms);
            closed = true;
        }
    }
    const auto took = Clock::now() - started;
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer, "");
    EXPECT_GE(took, 900ms);  // the request's deadline (1 s) ran from the connection, a little earlier
    EXPECT_EQ(s.handler().calls, 0);

    const int slow = connect_to(s.port());
    send_text(slow, "GET /t/ok/y HTTP/1.1\r\nA: b\r\nX-Drip: ");
    const std::string served = read_until_closed(slow);
    ::close(slow);
    EXPECT_TRUE(served.starts_with("HTTP/1.1 200 OK")) << served;
    EXPECT_EQ(s.handler().calls, 1);
}

// The token is checked from the request line: a request outside it is refused at once, before
// its headers and body come.
TEST(PortServer, TheTokenIsCheckedBeforeTheBody) {
    // The request's deadline far beyond the room a busy machine needs: an answer within the room
    // came without waiting for the head's end.
    PortLimits limits = small_limits();
    limits.times.request = 4 * kRoom;
    Served s(limits);
    const int fd = connect_to(s.port());
    const auto started = Clock::now();
    send_text(fd, "POST /t/wrong/api/state HTTP/1.1\r\n");
    const std::string answer = read_until_closed(fd, kRoom);
    EXPECT_LT(Clock::now() - started, kRoom);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden")) << answer;
    EXPECT_TRUE(answer.ends_with("{\"error\":\"no token\"}"));
    EXPECT_EQ(s.handler().calls, 0);

    // The page handler screens the same way.
    PageHandler page(page_prefix("abc"), std::string(32, 'e'), nullptr, 0);
    EXPECT_FALSE(page.screen("POST", "/t/abc/api/state"));
    EXPECT_FALSE(page.screen("GET", "/t/abc/?x=1"));
    for (std::string_view path : {"/t/abd/api/state", "/t/ab", "/", "/t/abc"}) {
        SCOPED_TRACE(path);
        auto refused = page.screen("POST", path);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->body, R"({"error":"no token"})");
        // A GET without the token waits for its head, which says whether a browser opens it as a page.
        EXPECT_FALSE(page.screen("GET", path));
    }
    using HeadLines = std::vector<std::pair<std::string, std::string>>;
    const std::pair<HeadLines, std::string> heads[] = {
        {{{"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}}, "text/html; charset=utf-8"},
        {{{"accept", "text/html"}}, "application/json"},
        {{{"accept", "*/*"}}, "application/json"},
    };
    for (const auto& [lines, type] : heads) {
        auto refused = page.screen_head(HttpRequest{"GET", "/", lines, {}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 403);
        EXPECT_EQ(refused->content_type, type);
    }
}

// A client that never reads its answer holds a thread only for the write time-out: with one
// worker, the next request is answered after it.
TEST(PortServer, AWriteThatIsNotTakenTimesOut) {
    PortLimits limits = small_limits();
    limits.max_workers = 1;
    Served s(limits);
    const int stuck = connect_to(s.port());
    const int tiny = 4096;
    ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    send_text(stuck, "GET /t/ok/big HTTP/1.1\r\n\r\n");
    std::this_thread::sleep_for(100ms);
    // The one worker comes free only when the write's bound (500 ms) gives up on the stuck client,
    // which would otherwise hold it for ever.
    const auto started = Clock::now();
    EXPECT_EQ(status_of(s.port(), "/t/ok/state", kRoom), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - started, kRoom);
    ::close(stuck);
}

// Clients that connect and send nothing cost no thread: with two workers, a real request is still
// answered at once beside two hundred of them.
TEST(PortServer, SilentClientsDoNotHoldTheWorkers) {
    PortLimits limits = small_limits();
    limits.max_connections = 512;
    limits.times.request = 4 * kRoom;  // what silent clients holding the workers would cost
    Served s(limits);
    std::vector<int> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(connect_to(s.port()));
        send_text(silent.back(), "POST /t/ok/x HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
    }
    std::this_thread::sleep_for(100ms);
    const auto started = Clock::now();
    EXPECT_EQ(status_of(s.port(), "/t/ok/state", kRoom), "HTTP/1.1 200 OK");
    EXPECT_LT(Clock::now() - started, kRoom);
    for (int fd : silent) ::close(fd);
}

// While every thread that may answer is held by a slow handler, the loop goes on: a request
// outside the token is refused at once, a body that drips is cut off at the request's deadline,
// and a complete request waits for a thread and is answered once one frees.
TEST(PortServer, WhileEveryThreadAnswersTheLoopGoesOn) {
    for (std::size_t workers : {1u, 2u}) {
        SCOPED_TRACE(workers);
        PortLimits limits = small_limits();
        limits.max_workers = workers;
        Served s(limits);
        std::vector<int> slow;
        for (std::size_t i = 0; i < workers; ++i) {
            slow.push_back(connect_to(s.port()));
            send_text(slow.back(), "GET /t/ok/slow HTTP/1.1\r\n\r\n");
        }
        ASSERT_TRUE(s.handler().wait_held(static_cast<int>(workers)));

        const int waiting = connect_to(s.port());
        send_text(waiting, "GET /t/ok/next HTTP/1.1\r\n\r\n");

        // Held threads would hold this answer until the gate opens, which only the test does.
        auto started = Clock::now();
        EXPECT_EQ(status_of(s.port(), "/t/wrong/api/state", kRoom), "HTTP/1.1 403 Forbidden");
        EXPECT_LT(Clock::now() - started, kRoom);

        const int drip = connect_to(s.port());
        send_text(drip, "POST /t/ok/x HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
        started = Clock::now();
        bool cut = false;
        while (!cut && Clock::now() - started < kRoom) {
            send_text(drip, "x");
            pollfd p{drip, POLLIN, 0};
            cut = ::poll(&p, 1, 100) > 0 && read_until_closed(drip, 100ms).empty();
        }
        const auto took = Clock::now() - started;
        ::close(drip);
        EXPECT_TRUE(cut);  // a server that waited for the body would not cut it within kRoom
        EXPECT_GE(took, 900ms);

        EXPECT_EQ(read_until_closed(waiting, 100ms), "");  // still waiting for a thread
        s.handler().open_gate();
        const std::string next = read_until_closed(waiting);
        EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK")) << next;
        ::close(waiting);
        for (int fd : slow) {
            EXPECT_TRUE(read_until_closed(fd).starts_with("HTTP/1.1 200 OK"));
            ::close(fd);
        }
        EXPECT_EQ(status_of(s.port()), "HTTP/1.1 200 OK");
    }
}

// Only the processes of the user the server runs as are answered: another user's connection is
// closed without an answer and its request never reaches the handler.
TEST(PortServer, AnotherUsersConnectionIsClosedWithoutAnAnswer) {
    if (!testing::can_act_as_other_user()) GTEST_SKIP() << "taking another user's identity needs root";
    Served s(small_limits());
    auto stranger = testing::OtherUserClient::start(s.port(), "GET /t/ok/state HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(stranger.finish(), "");
    EXPECT_EQ(s.handler().calls, 0);
    EXPECT_EQ(status_of(s.port()), "HTTP/1.1 200 OK");
    EXPECT_EQ(s.handler().calls, 1);
}

// A request addressed to another host is refused as soon as its head is in, without its body.
TEST(PortServer, AnotherHostIsRefusedBeforeTheBody) {
    // The body never comes, and the request's deadline lies far beyond the wait for the answer.
    PortLimits limits = small_limits();
    limits.times.request = 4 * kRoom;
    Served s(limits);
    s.handler().host_port = s.port();
    const std::string port = std::to_string(s.port());
    const std::vector<std::string> refused = {"Host: evil.example:" + port + "\r\n", "Host: 127.0.0.1\r\n", ""};
    for (const std::string& host : refused) {
        SCOPED_TRACE(host);
        const int fd = connect_to(s.port());
        send_text(fd, "POST /t/ok/x HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n");
        const std::string answer = read_until_closed(fd, kRoom);
        ::close(fd);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 421 Misdirected Request\r\n")) << answer;
        EXPECT_TRUE(answer.ends_with(R"({"error":"wrong host"})")) << answer;
    }
    EXPECT_EQ(s.handler().calls, 0);
    const int fd = connect_to(s.port());
    send_text(fd, "POST /t/ok/x HTTP/1.1\r\nHost: localhost:" + port + "\r\nContent-Length: 2\r\n\r\n{}");
    const std::string answer = read_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_EQ(s.handler().calls, 1);
}

// The threads wait for work in the system, each report going to one of them: a thread woken by
// anything else (here a signal, again and again, to every thread of the pool) goes back to waiting,
// and the port is never left without a thread while the others answer.
void ignore_signal(int) {}

std::set<pid_t> own_threads() {
    std::set<pid_t> tids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        tids.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
    return tids;
}

TEST(PortServer, ThreadsWokenWithoutCauseLeaveThePortAttended) {
    struct sigaction interrupt{};
    interrupt.sa_handler = ignore_signal;  // no SA_RESTART: every wait returns early
    struct sigaction before{};
    ASSERT_EQ(::sigaction(SIGUSR2, &interrupt, &before), 0);
    const std::set<pid_t> others = own_threads();
    {
        PortLimits limits = small_limits();
        limits.max_workers = 2;
        Served s(limits);
        std::vector<int> slow;
        for (int i = 0; i < 2; ++i) {
            slow.push_back(connect_to(s.port()));
            send_text(slow.back(), "GET /t/ok/slow HTTP/1.1\r\n\r\n");
        }
        ASSERT_TRUE(s.handler().wait_held(2));
        auto interrupt_all = [&] {
            for (pid_t tid : own_threads())
                if (!others.contains(tid))
                    for (int i = 0; i < 50; ++i) (void)::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2);
        };
        interrupt_all();
        EXPECT_EQ(status_of(s.port(), "/t/wrong/api/state"), "HTTP/1.1 403 Forbidden");
        const int waiting = connect_to(s.port());
        send_text(waiting, "GET /t/ok/next HTTP/1.1\r\n\r\n");
        interrupt_all();
        EXPECT_EQ(status_of(s.port(), "/t/wrong/again"), "HTTP/1.1 403 Forbidden");
        s.handler().open_gate();
        EXPECT_TRUE(read_until_closed(waiting).starts_with("HTTP/1.1 200 OK"));
        ::close(waiting);
        for (int fd : slow) {
            EXPECT_TRUE(read_until_closed(fd).starts_with("HTTP/1.1 200 OK"));
            ::close(fd);
        }
        for (int i = 0; i < 20; ++i) {
            interrupt_all();
            EXPECT_EQ(status_of(s.port()), "HTTP/1.1 200 OK");
        }
    }
    ::sigaction(SIGUSR2, &before, nullptr);
}

// A request sent whole on a connection of its own, which the test reads when it likes.
int send_request(std::uint16_t port, std::string_view path, std::string_view party, std::size_t body = 0,
                 std::string_view sender = {}) {
    const int fd = connect_to(port);
    std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n";
    if (!party.empty()) head += "X-Party: " + std::string(party) + "\r\n";
    if (!sender.empty()) head += "X-Sender: " + std::string(sender) + "\r\n";
    send_text(fd, head + "Content-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b'));
    return fd;
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// Requests take their turns by party: a party whose one answering place is held has its further
// requests wait in its own line while another party's request is answered at once; past what the
// party may hold, the member with the most is refused (its newest waiting request, or the
// newcomer), a long request once its body is whole; a request that steps aside lets its party's
// next one be answered while it waits; and one that waits longer than its party allows is turned
// away.
TEST(PortServer, RequestsTakeTheirTurnsByParty) {
    PortLimits limits = small_limits();
    limits.max_workers = 8;
    limits.max_connections = 64;
    limits.times.request = 4 * kRoom;
    Served s(limits);
    const int slow = send_request(s.port(), "/t/ok/slow", "p/a");
    ASSERT_TRUE(s.handler().wait_held(1));
    const int waiting = send_request(s.port(), "/t/ok/next", "p/a");
    const int newest = send_request(s.port(), "/t/ok/newest", "p/a");
    // Another party's request, and one of the common party, are answered at once.
    for (std::string_view other : {"q/b", ""}) {
        const auto started = Clock::now();
        const int fd = send_request(s.port(), "/t/ok/other", other);
        EXPECT_EQ(status_line(read_until_closed(fd, kRoom)), "HTTP/1.1 200 OK") << other;
        EXPECT_LT(Clock::now() - started, kRoom);
        ::close(fd);
    }
    // The party holds three: a's newcomer is refused, and so is a long one; another member's
    // newcomer takes the place of a's newest waiting request.
    const int refused = send_request(s.port(), "/t/ok/more", "p/a");
    EXPECT_EQ(read_until_closed(refused, kRoom).substr(0, 12), "HTTP/1.1 503");
    ::close(refused);
    const int long_one = send_request(s.port(), "/t/ok/long", "p/a", 100000);
    EXPECT_TRUE(read_until_closed(long_one, kRoom).ends_with(R"({"turned_away":"party full"})"));
    ::close(long_one);
    const int member_b = send_request(s.port(), "/t/ok/b", "p/b");
    EXPECT_TRUE(read_until_closed(newest, kRoom).ends_with(R"({"turned_away":"party full"})"));
    ::close(newest);
    EXPECT_EQ(read_until_closed(waiting, 100ms), "");  // still waiting for its party's place

    // A request that steps aside gives its party's place to the next.
    s.handler().open_gate();
    EXPECT_EQ(status_line(read_until_closed(slow)), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(read_until_closed(waiting)), "HTTP/1.1 200 OK");
    EXPECT_EQ(status_line(read_until_closed(member_b)), "HTTP/1.1 200 OK");
    for (int fd : {slow, waiting, member_b}) ::close(fd);
    {
        std::lock_guard lock(s.handler().gate_mutex);
        s.handler().open = false;
    }
    const int aside = send_request(s.port(), "/t/ok/aside", "p/a");
    ASSERT_TRUE(s.handler().wait_held(1));
    const int after = send_request(s.port(), "/t/ok/after", "p/a");
    EXPECT_EQ(status_line(read_until_closed(after, kRoom)), "HTTP/1.1 200 OK");
    ::close(after);
    s.handler().open_gate();
    EXPECT_EQ(status_line(read_until_closed(aside)), "HTTP/1.1 200 OK");
    ::close(aside);
}

// A request that waits in its party's line past the party's bound is turned away, unless its
// party's next place is its own: that one waits on for its turn.
TEST(PortServer, ARequestThatWaitsTooLongForItsTurnIsTurnedAwayUnlessItIsNext) {
    PortLimits limits = small_limits();
    limits.max_workers = 4;
    limits.times.request = 4 * kRoom;
    Served s(limits);
    s.handler().party_wait = 500ms;
    const int slow = send_request(s.port(), "/t/ok/slow", "p/a");
    ASSERT_TRUE(s.handler().wait_held(1));
    const auto started = Clock::now();
    const int first = send_request(s.port(), "/t/ok/first", "p/a");
    std::this_thread::sleep_for(100ms);
    const int waiting = send_request(s.port(), "/t/ok/next", "p/a");
    EXPECT_TRUE(read_until_closed(waiting, kRoom).ends_with(R"({"turned_away":"waited"})"));
    EXPECT_GE(Clock::now() - started, 450ms);
    EXPECT_LT(Clock::now() - started, kRoom);
    ::close(waiting);
    // The first in line waits on past its time: its party's next place is its own.
    std::this_thread::sleep_for(1s);
    s.handler().open_gate();
    EXPECT_EQ(status_line(read_until_closed(slow)), "HTTP/1.1 200 OK");
    const std::string answer = read_until_closed(first);
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
    EXPECT_FALSE(answer.ends_with(R"({"turned_away":"waited"})")) << answer;
    ::close(first);
    ::close(slow);
}

// The head must come within its own time, shorter than the request's: a head that stops after
// announcing a body is closed then, without an answer.
TEST(PortServer, TheHeadMustComeWithinItsTime) {
    PortLimits limits = small_limits();
    limits.times.head = 500ms;
    limits.times.request = 4 * kRoom;
    Served s(limits);
    const int fd = connect_to(s.port());
    const auto started = Clock::now();
    send_text(fd, "POST /t/ok/x HTTP/1.1\r\nContent-Length: 5\r\n");
    EXPECT_EQ(read_until_closed(fd, kRoom), "");
    EXPECT_GE(Clock::now() - started, 450ms);
    EXPECT_LT(Clock::now() - started, kRoom);
    ::close(fd);
    EXPECT_EQ(s.handler().calls, 0);
}

// While every answering thread is held, the port reads the requests of no sender only while they
// fit their own bound, and a sender's past three quarters of the bound on every sender's bytes
// only while it holds no more than an even share: the rest wait with their heads read, while
// another sender's request is still read whole; and every one is answered once the threads come
// free.
TEST(PortServer, TheBytesOfWaitingRequestsAreBoundedBySender) {
    PortLimits limits = small_limits();
    limits.max_workers = 1;
    limits.max_connections = 64;
    limits.times.request = 4 * kRoom;
    limits.max_waiting_bytes = 262144;
    limits.max_unnamed_bytes = 262144;
    Served s(limits);
    const int slow = send_request(s.port(), "/t/ok/slow", "");
    ASSERT_TRUE(s.handler().wait_held(1));
    std::vector<int> waiting;
    struct Flood {
        std::string_view sender;
        std::string_view other;
        int read;  // of 20 requests of 20,000 bytes and their heads
    };
    // One sender: 9 fit three quarters of the bound, and it then holds more than half. No sender: 13
    // fit their bound.
    for (const Flood& flood : {Flood{"a", "b", 9}, Flood{"", "c", 13}}) {
        SCOPED_TRACE(flood.sender.empty() ? "no sender" : "one sender");
        const int before = s.handler().looked_at;
        for (int i = 0; i < 20; ++i) waiting.push_back(send_request(s.port(), "/t/ok/w", "", 20000, flood.sender));
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(s.handler().looked_at - before, flood.read);
        // Another sender's request is read whole meanwhile.
        waiting.push_back(send_request(s.port(), "/t/ok/w", "", 20000, flood.other));
        EXPECT_TRUE(testing::eventually([&] { return s.handler().looked_at - before == flood.read + 1; }, kRoom));
    }
    s.handler().open_gate();
    for (int fd : waiting) {
        EXPECT_EQ(status_line(read_until_closed(fd, kRoom)), "HTTP/1.1 200 OK");
        ::close(fd);
    }
    EXPECT_EQ(status_line(read_until_closed(slow)), "HTTP/1.1 200 OK");
    ::close(slow);
}

TEST(PortServer, TheBoundFollowsTheDescriptorLimit) {
    EXPECT_GE(connection_bound(4096), 16u);
    EXPECT_LE(connection_bound(4096), 4096u);
    EXPECT_EQ(connection_bound(16), 16u);
}

}  // namespace
}  // namespace orv::engine
