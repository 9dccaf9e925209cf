// The node client's kept connections against nodes that misbehave on them: an answer sent twice,
// an answer with another call's id, an answer framed in endless chunk extensions or trailers, a connection dropped after the call was
// taken, an answer's head that trickles in.
#include "rpc/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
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

// The HTTP framing of a second answer sent on a connection after the first.
std::string framed(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Every "echo" call is answered with its own parameter; a "twice" call likewise, and then the
// same answer once more on the same kept connection, in the same write or `pause` later.
void script_echo_and_twice(FakeNode& node, std::chrono::milliseconds pause = {}) {
    node.handle("echo", [](const FakeRequest& req) {
        FakeReply r;
        r.body = rpc_answer(req.id, first_param(req));
        return r;
    });
    node.handle("twice", [pause](const FakeRequest& req) {
        FakeReply r;
        r.after_pause = pause;
        r.body = rpc_answer(req.id, first_param(req));
        r.after = framed(r.body);
        return r;
    });
}

// After an answer sent twice on a kept connection, every later caller, one after another or many
// at once from several threads each with its own client, gets its own answer and never the copy
// or another caller's; and every call carried an id of its own. The copy comes once the connection
// is idle, with the answer, or a moment later, when the next call may already be on its way.
TEST(RpcConnections, AnAnswerSentTwiceNeverReachesAnotherCaller) {
    FakeNode node;
    script_echo_and_twice(node, std::chrono::milliseconds(20));
    {
        RpcClient client(node.url());
        auto asked = client.request("twice", json::Value::array({-1}));
#if defined(_WIN32)
        // As below: WinHTTP under wine may read on into the copy and fail this call; what is
        // judged is that no later caller gets the copy.
        if (asked) {
            EXPECT_EQ(*asked, -1);
        }
#else
        ASSERT_TRUE(asked) << format_error(asked.error());
        EXPECT_EQ(*asked, -1);
#endif
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the copy lands meanwhile
    for (int i = 0; i < 5; ++i) {
        RpcClient client(node.url());
        auto r = client.request("echo", json::Value::array({i}));
        ASSERT_TRUE(r) << format_error(r.error());
        EXPECT_EQ(*r, i);
    }

#if defined(_WIN32)
    constexpr int kThreads = 4;  // wine's WinHTTP is slow with many at once
    constexpr int kCalls = 15;
#else
    constexpr int kThreads = 12;
    constexpr int kCalls = 40;
#endif
    for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
        SCOPED_TRACE(pause.count());
        script_echo_and_twice(node, pause);
        std::atomic<int> wrong{0}, failed{0};
        std::mutex mutex;
        std::string first_failure;
        std::vector<std::uint64_t> ids;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kCalls; ++i) {
                    RpcClient client(node.url(), Timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)});
                    const bool twice = i % 7 == 3;  // more answers sent twice, among the others
                    const json::Value mine = t * 1000 + i;
                    auto r = client.request(twice ? "twice" : "echo", json::Value::array({mine}));
                    std::lock_guard lock(mutex);
                    ids.push_back(client.last_id());
                    // The call answered twice may fail (WinHTTP under wine reads on into the copy);
                    // any other call gets its own answer.
                    if (!r && twice) continue;
                    if (!r) {
                        ++failed;
                        if (first_failure.empty()) first_failure = r.error().text;
                    } else if (*r != mine) {
                        ++wrong;
                    }
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(failed, 0) << first_failure;
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id was used twice";
    }
}

// A batch's answer sent twice, a moment apart: each batch after it gets its own results.
TEST(RpcConnections, ABatchAnswerSentTwiceNeverReachesTheNextBatch) {
    FakeNode node;
    script_echo_and_twice(node);
    node.handle_batch([&node](const std::vector<FakeRequest>& calls) {
        FakeReply r = node.batch_reply(calls);
        r.after_pause = std::chrono::milliseconds(50);
        r.after = framed(r.body);
        return r;
    });
    for (int b = 0; b < 6; ++b) {
        const std::vector<Call> calls = {{"echo", json::Value::array({b * 10})}, {"echo", json::Value::array({b * 10 + 1})}};
        RpcClient client(node.url());
        const auto results = client.request_batch(calls);
        ASSERT_EQ(results.size(), 2u) << b;
        for (std::size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(results[i]) << b << ": " << format_error(results[i].error());
            EXPECT_EQ(*results[i], calls[i].params[0]) << b;
        }
    }
}

// An answer that is not the call's is never taken: the call goes once more on a new connection,
// and the connection that carried it is not used again; a second such answer is the call's
// failure. An error about the request itself may come without the call's id, and is the call's.
TEST(RpcConnections, AnAnswerWithAnotherIdIsAskedAgainOnANewConnection) {
    const auto answer_with = [](std::string id_member) {
        return [id_member](const json::Value&) { return "{" + id_member + R"("jsonrpc":"2.0","result":"0xbad"})"; };
    };
    struct Case {
        std::string name;
        std::function<std::string(const json::Value& id)> first;  // the first answer, to the call with id
        int wrong;            // how many answers come that way before the call's own
        std::string outcome;  // the result's JSON, or the failure
        std::size_t asked;
    };
    const std::string other_id = "error: m: the node's answer carries another call's id";
    const std::vector<Case> cases = {
        {"another id", [](const json::Value& id) { return rpc_answer(id.get<std::uint64_t>() + 1000, "0xbad"); }, 1, R"("0x1")", 2},
        {"an id that went before", [](const json::Value& id) { return rpc_answer(id.get<std::uint64_t>() - 1, "0xbad"); }, 1, R"("0x1")", 2},
        {"the id as text", [](const json::Value& id) { return rpc_answer(json::write_compact(id), "0xbad"); }, 1, R"("0x1")", 2},
        {"a result with a null id", answer_with(R"("id":null,)"), 1, R"("0x1")", 2},
        {"a result without an id", answer_with(""), 1, R"("0x1")", 2},
        {"a batch's answer", [](const json::Value& id) { return "[" + rpc_answer(id, "0xbad") + "]"; }, 1, R"("0x1")", 2},
        {"another id twice", [](const json::Value& id) { return rpc_answer(id.get<std::uint64_t>() + 1000, "0xbad"); }, 2, other_id, 2},
        {"a batch's answer twice", [](const json::Value& id) { return "[" + rpc_answer(id, "0xbad") + "]"; }, 2,
         "error: m: no result", 2},
        {"an error with a null id",
         [](const json::Value&) { return R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"; },
         1, "error: m: parse error", 1},
        {"an error without an id", [](const json::Value&) { return R"({"error":{"message":"parse error"}})"; }, 1,
         "error: m: parse error", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> answered{0};
        FakeNode node;
        script_echo_and_twice(node);
        node.handle("m", [&](const FakeRequest& req) {
            FakeReply r;
            r.keep_id = true;
            r.body = answered++ < c.wrong ? c.first(req.id) : rpc_answer(req.id, "0x1");
            return r;
        });
        {
            RpcClient warm(node.url());
            // The connection the call finds kept (where the HTTP client keeps plain-HTTP ones).
            ASSERT_TRUE(warm.request("echo", json::Value::array({0})));
        }
        RpcClient client(node.url());
        auto r = client.request("m", json::Value::array());
        EXPECT_EQ(r ? json::write_compact(*r) : "error: " + r.error().text, c.outcome);
        const auto got = node.requests();
        ASSERT_EQ(got.size(), 1 + c.asked);
        const std::size_t first = got[1].connection;
#if !defined(_WIN32)
        EXPECT_EQ(first, got[0].connection);  // libcurl keeps it; WinHTTP makes one per plain-HTTP call
#endif
        if (c.asked > 1) {
            EXPECT_EQ(got[2].body, got[1].body);  // the same call, its id the same
            EXPECT_NE(got[2].connection, first);
        }
        // Later calls never go on a connection that carried another call's answer.
        for (int i = 1; i <= 3; ++i) {
            RpcClient later(node.url());
            auto e = later.request("echo", json::Value::array({i}));
            ASSERT_TRUE(e) << format_error(e.error());
            EXPECT_EQ(*e, i);
            if (c.asked > 1) {
                EXPECT_NE(node.requests().back().connection, first);
            }
        }
    }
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
    script_echo_and_twice(node);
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
