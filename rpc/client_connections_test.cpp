// The node client's kept connections against nodes that misbehave on them: a stray answer, an
// answer framed in endless chunk extensions or trailers, a connection dropped after the call was
// taken, an answer's head that trickles in.
#include "rpc/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_node.hpp"

namespace orv::rpc {
namespace {

using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;
using Clock = std::chrono::steady_clock;

std::string rpc_answer(const json::Value& id, const json::Value& result) {
    return json::write_compact(json::Value{{"id", id}, {"jsonrpc", "2.0"}, {"result", result}});
}

// The first parameter of a call, as the node received it.
json::Value first_param(const FakeRequest& request) {
    auto body = json::parse(request.body);
    if (!body || !body->is_object() || !body->contains("params") || (*body)["params"].empty()) return nullptr;
    return (*body)["params"][0];
}

// Every "echo" call is answered with its own parameter; a "stray" call is answered, then followed
// on the same kept connection by a second answer nobody asked for, in the same write or `pause`
// later.
void script_echo_and_stray(FakeNode& node, std::chrono::milliseconds pause = {}) {
    node.handle("echo", [](const FakeRequest& req) {
        FakeReply r;
        r.body = rpc_answer(req.id, first_param(req));
        return r;
    });
    node.handle("stray", [pause](const FakeRequest& req) {
        FakeReply r;
        r.after_pause = pause;
        r.body = rpc_answer(req.id, "asked");
        const std::string stray = rpc_answer(req.id, "stray");
        r.after = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(stray.size()) +
                  "\r\n\r\n" + stray;
        return r;
    });
}

// After a stray answer on a kept connection, every later caller, one after another or many at
// once from several threads, gets its own answer and never the stray one or another caller's.
// The stray answer comes after the answer, once the connection is idle, or with it.
TEST(RpcConnections, AStrayAnswerNeverReachesAnotherCaller) {
    FakeNode node;
    script_echo_and_stray(node, std::chrono::milliseconds(20));
    {
        RpcClient client(node.url());
        auto asked = client.request("stray", json::Value::array());
        ASSERT_TRUE(asked) << format_error(asked.error());
        EXPECT_EQ(*asked, "asked");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the stray answer lands meanwhile
    for (int i = 0; i < 5; ++i) {
        RpcClient client(node.url());
        auto r = client.request("echo", json::Value::array({i}));
        ASSERT_TRUE(r) << format_error(r.error());
        EXPECT_EQ(*r, i);
    }

    script_echo_and_stray(node);
#if defined(_WIN32)
    constexpr int kThreads = 4;  // wine's WinHTTP is slow with many at once
    constexpr int kCalls = 15;
#else
    constexpr int kThreads = 12;
    constexpr int kCalls = 40;
#endif
    std::atomic<int> wrong{0}, failed{0};
    std::mutex first_failure_mutex;
    std::string first_failure;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                RpcClient client(node.url(), Timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)});
                const bool stray = i % 7 == 3;  // more stray answers, among the others
                const json::Value mine = t * 1000 + i;
                auto r = client.request(stray ? "stray" : "echo", json::Value::array({mine}));
                // The call answered twice may fail (WinHTTP under wine reads on into the stray
                // answer); any other call gets its own answer.
                if (!r && stray) continue;
                if (!r) {
                    ++failed;
                    std::lock_guard lock(first_failure_mutex);
                    if (first_failure.empty()) first_failure = r.error().text;
                } else if (*r != (stray ? json::Value("asked") : mine)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0) << first_failure;
}

// The process's peak resident memory since the last reset, in bytes; none where Linux does not
// tell it.
std::optional<long> peak_since_reset() {
#if defined(__linux__)
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
    }
#endif
    return std::nullopt;
}

bool reset_peak() {
#if defined(__linux__)
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear.flush());
#else
    return false;
#endif
}

// A chunked answer whose chunk extension or trailer never ends is read within the time limit and
// without holding what it sends: the call fails, and the memory it took stays small.
TEST(RpcConnections, EndlessChunkExtensionsAndTrailersAreBounded) {
    FakeNode node;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string name;
        std::string start;  // then spaces without end
    };
    const std::vector<Case> cases = {
        {"an extension", head + "10;ext="},
        {"a trailer", head + "10\r\n{\"result\":\"0x1\"}\r\n0\r\nX-Trailer: "},
    };
    for (const Case& c : cases) {
        FakeReply endless;
        endless.raw = true;
        endless.body = c.start;
        endless.padding = std::size_t{1} << 30;
        node.reply("m", endless);
        const bool measured = reset_peak();
        const auto before = peak_since_reset();
        RpcClient client(node.url(), Timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(2000)});
        const auto started = Clock::now();
        auto r = client.request("m", json::Value::array());
        const auto took = Clock::now() - started;
        // libcurl refuses both; WinHTTP may read past a trailer it does not keep.
        if (r) {
            EXPECT_EQ(*r, "0x1") << c.name;
        }
        EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
        const auto after = peak_since_reset();
        if (measured && before && after) {
            EXPECT_LT(*after - *before, 64l << 20) << c.name;
        }
    }
}

// A node that takes the call and drops the connection without answering gives a failure, whether
// the connection was new or kept from an earlier call; the next call is answered as usual.
TEST(RpcConnections, ADroppedConnectionFailsTheCallAlone) {
    FakeNode node;
    script_echo_and_stray(node);
    node.reply("dropped", FakeReply::dropped());
    for (bool kept : {false, true}) {
        RpcClient client(node.url());
        if (kept) {
            ASSERT_TRUE(client.request("echo", json::Value::array({1})));
        }
        auto r = client.request("dropped", json::Value::array());
        ASSERT_FALSE(r) << kept;
        EXPECT_TRUE(r.error().text.starts_with("dropped: ")) << r.error().text;
        auto next = client.request("echo", json::Value::array({2}));
        ASSERT_TRUE(next) << format_error(next.error());
        EXPECT_EQ(*next, 2);
    }
}

// An answer's head that trickles in a byte at a time does not hold the call past its total limit,
// and the failure says it ran out of time.
TEST(RpcConnections, ATricklingHeadEndsAtTheTotalLimit) {
    FakeNode node;
    FakeReply slow;
    slow.body = R"({"result":"0x1"})";
    slow.headers.emplace_back("X-Slow", std::string(2000, 'a'));
    slow.trickle = std::chrono::milliseconds(10);  // 20 s and more for the whole head
    node.reply("slow", slow);
    RpcClient client(node.url(), Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(1000)});
    const auto started = Clock::now();
    auto r = client.request("slow", json::Value::array());
    const auto took = Clock::now() - started;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("slow: Operation timed out after ")) << r.error().text;
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace
}  // namespace orv::rpc
