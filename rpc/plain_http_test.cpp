#include "rpc/plain_http.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/fake_node.hpp"

namespace orv::rpc {
namespace {

using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;

std::string outcome(const Result<json::Value>& r, const RpcClient& client) {
    if (r) return "result " + json::write_compact(*r);
    return "error " + r.error().text + " / node error " + json::write_compact(client.last_node_error());
}

TEST(PlainTarget, OnlyPlainHttpToANumericAddressWithoutAProxy) {
    struct Case {
        std::string url;
        bool plain;
        std::string host;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8545", true, "127.0.0.1:8545", "/"},
        {"http://127.0.0.1:8545/", true, "127.0.0.1:8545", "/"},
        {"http://10.1.2.3/rpc/v1?key=x", true, "10.1.2.3", "/rpc/v1?key=x"},
        {"http://127.0.0.1:8545?key=x", true, "127.0.0.1:8545", "/?key=x"},
        {"https://127.0.0.1:8545", false, "", ""},
        {"http://localhost:8545", false, "", ""},
        {"http://node.example:8545", false, "", ""},
        {"http://user:pw@127.0.0.1:8545", false, "", ""},
        {"http://[::1]:8545", false, "", ""},
        {"http://127.0.0.1:0", false, "", ""},
        {"http://127.0.0.1:65536", false, "", ""},
        {"http://127.0.0.1:", false, "", ""},
        {"http://256.0.0.1", false, "", ""},
        {"http://1.2.3", false, "", ""},
        {"http://1.2.3.4.5", false, "", ""},
        {"http://127.0.0.1:8545/#top", false, "", ""},
        {"HTTP://127.0.0.1:8545", false, "", ""},
    };
    for (const Case& c : cases) {
        const auto t = plain_target(c.url);
        EXPECT_EQ(t.has_value(), c.plain) << c.url;
        if (t && c.plain) {
            EXPECT_EQ(t->host, c.host) << c.url;
            EXPECT_EQ(t->path, c.path) << c.url;
        }
    }
    // A proxy named in the environment is the HTTP library's to use.
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        ::setenv(name, "http://127.0.0.1:3128", 1);
        EXPECT_FALSE(plain_target("http://127.0.0.1:8545")) << name;
        ::unsetenv(name);
    }
    EXPECT_TRUE(plain_target("http://127.0.0.1:8545"));
}

// A call handed on reads as the ordinary request would: its result, the node's own error, a
// failed status, an answer too long, broken off or not HTTP at all, framed by length, by chunks or
// by the node closing.
TEST(PlainTarget, AForwardedCallAnswersAsARequestDoes) {
    FakeNode node;
    auto reply = [](int status, std::string body) {
        FakeReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    auto raw = [](std::string bytes) {
        FakeReply r;
        r.raw = true;
        r.body = std::move(bytes);
        return r;
    };
    FakeReply unframed = reply(200, R"({"result":"0x7"})");
    unframed.with_length = false;
    FakeReply padded = reply(200, R"({"result":"0x1"})");
    padded.padding = 2000;
    struct Case {
        std::string name;
        FakeReply answer;
    };
    const std::vector<Case> cases = {
        {"a result", reply(200, R"({"jsonrpc":"2.0","id":1,"result":"0x2a"})")},
        {"the node's error", reply(200, R"({"id":1,"error":{"code":3,"message":"execution reverted","data":"0x08"}})")},
        {"no result", reply(200, R"({"id":1})")},
        {"not JSON", reply(200, "<html>")},
        {"a failed status", reply(500, R"({"error":{"code":-32000,"message":"the node's own words"}})")},
        {"a status without body", reply(404, "")},
        {"a body until the node closes", unframed},
        {"an answer past the limit", padded},
        {"chunks", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\n{\"resul\r\n9\r\nt\":\"0x9\"}\r\n0\r\n\r\n")},
        {"a body broken off",
         raw("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"result\":")},
        {"no HTTP", raw("hello, this is no HTTP\r\n")},
        {"nothing", raw("")},
    };
    for (const Case& c : cases) {
        node.reply("m", c.answer);
        RpcClient asked(node.url(), Timeouts{}, 1000);
        RpcClient forwarded(node.url(), Timeouts{}, 1000);
        const std::string expected = outcome(asked.request("m", json::Value::array()), asked);
        EXPECT_EQ(outcome(forwarded.forward("m", json::Value::array()), forwarded), expected) << c.name;
        EXPECT_EQ(forwarded.next_id(), 2u) << c.name;
    }
    // Out of time, before the answer or within its body: the same words, the time aside.
    FakeReply stalled = raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"result\":");
    stalled.hold = true;
    node.reply("stalled", stalled);
    node.never_answer("silent");
    for (const auto& [method, starts] : {std::pair<std::string, std::string>{"silent", "silent: Operation timed out after "},
                                         {"stalled", "stalled: bad JSON: Operation timed out after "}}) {
        RpcClient forwarded(node.url(), Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
        auto r = forwarded.forward(method, json::Value::array());
        ASSERT_FALSE(r) << method;
        EXPECT_TRUE(r.error().text.starts_with(starts)) << r.error().text;
    }
}

// Calls one after another share one kept connection, and the same POST reaches the node; a node
// that closes after each answer is reached on a new connection each time.
TEST(PlainTarget, ForwardedCallsShareAKeptConnection) {
    FakeNode node;
    node.answer_result("eth_blockNumber", "0x5");
    for (int i = 0; i < 20; ++i) {
        RpcClient client(node.url());
        auto r = client.forward("eth_blockNumber", json::Value::array({"latest"}));
        ASSERT_TRUE(r) << format_error(r.error());
        EXPECT_EQ(*r, "0x5");
    }
    EXPECT_EQ(node.connections(), 1u);
    const auto got = node.requests();
    ASSERT_EQ(got.size(), 20u);
    EXPECT_EQ(got[0].verb, "POST");
    EXPECT_EQ(got[0].body, R"({"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":["latest"]})");
    EXPECT_EQ(got[0].headers.at("content-type"), "application/json");

    FakeNode closing;
    FakeReply once;
    once.body = R"({"result":"0x7"})";
    once.headers.emplace_back("Connection", "close");
    closing.reply("eth_blockNumber", once);
    for (int i = 0; i < 3; ++i) {
        RpcClient client(closing.url());
        ASSERT_TRUE(client.forward("eth_blockNumber", json::Value::array()));
    }
    EXPECT_EQ(closing.connections(), 3u);
}

// What the client's own road does not serve goes through the HTTP library before the node did
// anything with the call: a port where nothing listens (the library's own words), and a redirect
// (the library follows it; the node saw the first POST only as far as redirecting it).
TEST(PlainTarget, NoConnectionOrARedirectGoesThroughTheLibrary) {
    std::string closed;
    {
        FakeNode gone;
        closed = gone.url();
    }
    RpcClient asked(closed);
    RpcClient forwarded(closed);
    EXPECT_EQ(outcome(forwarded.forward("m", json::Value::array()), forwarded),
              outcome(asked.request("m", json::Value::array()), asked));

    FakeNode node;
    node.handle("m", [](const FakeRequest& req) {
        FakeReply r;
        if (req.target == "/") {
            r.status = 307;
            r.headers = {{"Location", "/moved"}};
        } else {
            r.body = R"({"result":"0x2a"})";
        }
        return r;
    });
    RpcClient moved(node.url());
    auto ok = moved.forward("m", json::Value::array());
    ASSERT_TRUE(ok) << format_error(ok.error());
    EXPECT_EQ(*ok, "0x2a");
    const auto got = node.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].target, "/moved");
    EXPECT_EQ(got[0].id, 1);  // this road's call, redirected
    EXPECT_EQ(got[1].id, 2);  // the library's, which follows the redirect
    EXPECT_EQ(got[2].id, 2);
}

}  // namespace
}  // namespace orv::rpc
