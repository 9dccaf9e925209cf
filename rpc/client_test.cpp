#include "rpc/client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"

namespace orv::rpc {
namespace {

using testing::DevNode;
using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;

// Replaces every "{url}" in a text with the node's URL.
std::string with_url(std::string text, const std::string& url) {
    for (std::size_t at; (at = text.find("{url}")) != std::string::npos;) text.replace(at, 5, url);
    return text;
}

std::string error_text(const Result<json::Value>& r) {
    if (r) return "(success: " + json::write_compact(*r) + ")";
    EXPECT_EQ(r.error().kind, ErrorKind::Rpc);
    return r.error().text;
}

// A port on which nothing listens: the fake node's, once it has gone.
std::string closed_url() {
    FakeNode gone;
    return gone.url();
}

TEST(RpcRequest, SendsOneCompactPostWithKeysInOrder) {
    struct Case {
        std::string method;
        json::Value params;
        std::string body;  // after the id
    };
    const std::vector<Case> cases = {
        {"eth_blockNumber", json::Value::array(), R"(,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})"},
        {"eth_call", json::Value::parse(R"([{"to":"0x01","data":"0x"},"pending"])"),
         R"(,"jsonrpc":"2.0","method":"eth_call","params":[{"data":"0x","to":"0x01"},"pending"]})"},
    };
    FakeNode node;
    RpcClient client = new_rpc_client(node.url());
    for (const auto& c : cases) {
        node.answer(c.method, R"({"jsonrpc":"2.0","id":1,"result":"0x0"})");
        ASSERT_TRUE(rpc_call(client, c.method, c.params)) << c.method;
    }
    const std::vector<FakeRequest> got = node.requests();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(got[i].body, R"({"id":)" + json::write_compact(got[i].id) + cases[i].body);
        EXPECT_EQ(got[i].verb, "POST");
        EXPECT_EQ(got[i].target, "/");
        EXPECT_EQ(got[i].headers.at("content-type"), "application/json");
        // No user agent of our own, and no "Expect: 100-continue" round trip.
        EXPECT_FALSE(got[i].headers.contains("user-agent"));
        EXPECT_FALSE(got[i].headers.contains("expect"));
    }
}

// Ids go up by one per request, from one counter for the whole process (here one thread calls),
// also over failures.
TEST(RpcRequest, IdsGoUpAlsoOverFailures) {
    FakeNode node;
    FakeReply broken;
    broken.status = 500;
    node.reply("broken", broken);
    node.answer_result("fine", "0x1");
    RpcClient client(node.url());
    EXPECT_EQ(client.last_id(), 0u);
    EXPECT_FALSE(client.request("broken", json::Value::array()));
    EXPECT_TRUE(client.request("fine", json::Value::array()));
    EXPECT_FALSE(client.request("unknown", json::Value::array()));
    EXPECT_TRUE(client.request("fine", json::Value::array()));
    std::vector<std::uint64_t> ids;
    for (const auto& r : node.requests()) ids.push_back(r.id.get<std::uint64_t>());
    ASSERT_EQ(ids.size(), 4u);
    for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
    EXPECT_EQ(client.last_id(), ids.back());

    // A request that never reached a node uses up its id too.
    RpcClient nowhere(closed_url());
    EXPECT_FALSE(nowhere.request("eth_chainId", json::Value::array()));
    EXPECT_FALSE(nowhere.request("eth_chainId", json::Value::array()));
    EXPECT_EQ(nowhere.last_id(), ids.back() + 2);
}

TEST(RpcRequest, ReadsTheAnswer) {
    struct Case {
        std::string answer;
        std::string result;  // compact JSON of the result, or empty when it fails
        std::string error;   // the Rpc text, for failures
    };
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"result":"0x10"})", R"("0x10")", ""},
        {R"({"result":{"hash":"0xab","number":"0x1"}})", R"({"hash":"0xab","number":"0x1"})", ""},
        {R"({"result":null})", "null", ""},
        {"{\"result\":1} \t\r\n", "1", ""},
        // "error" wins over "result", whatever it holds.
        {R"({"error":null,"result":"0x1"})", "", "m: error"},
        {R"({"result":"0x1","error":{"code":-32000,"message":"nonce too low"}})", "", "m: nonce too low"},
        {R"({"error":{"code":-32000}})", "", "m: error"},
        {R"({"error":{"code":-32000,"message":7}})", "", "m: error"},
        {R"({"error":"a bare text"})", "", "m: error"},
        {R"({"error":{"message":""}})", "", "m: "},
        {R"([{"result":"0x1"}])", "", "m: no result"},
        {R"({"id":1,"jsonrpc":"2.0"})", "", "m: no result"},
        {R"("0x1")", "", "m: no result"},
        {R"({"result":"0x1"} x)", "", "m: bad JSON: Failed to read JSON: trailing characters at line 1 column 18"},
        {R"({"result":"0x1"}{})", "", "m: bad JSON: Failed to read JSON: trailing characters at line 1 column 17"},
        {"", "", "m: bad JSON: Failed to read JSON: EOF while parsing a value at line 1 column 0"},
        {"<html>busy</html>", "", "m: bad JSON: Failed to read JSON: expected value at line 1 column 1"},
        {"\xff\xfe\x01 garbage", "", "m: bad JSON: Failed to read JSON: expected value at line 1 column 1"},
    };
    FakeNode node;
    RpcClient client(node.url());
    for (const auto& c : cases) {
        node.answer("m", c.answer);
        auto r = client.request("m", json::Value::array());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.answer << " -> " << format_error(r.error());
            EXPECT_EQ(json::write_compact(*r), c.result) << c.answer;
        } else {
            EXPECT_EQ(error_text(r), c.error) << c.answer;
        }
    }
}

// The node's error object is kept as it came, data included, and only until the next request.
TEST(RpcRequest, KeepsTheNodesOwnErrorUntilTheNextRequest) {
    FakeNode node;
    RpcClient client(node.url());
    const std::string reverted =
        R"({"code":3,"data":"0x08c379a0","message":"execution reverted: not enough"})";
    node.answer("m", R"({"jsonrpc":"2.0","id":1,"error":)" + reverted + "}");
    EXPECT_FALSE(client.request("m", json::Value::array()));
    EXPECT_EQ(json::write_compact(client.last_node_error()), reverted);
    node.answer("m", R"({"result":"0x1"})");
    ASSERT_TRUE(client.request("m", json::Value::array()));
    EXPECT_TRUE(client.last_node_error().is_null());
    node.answer("m", "not JSON");
    EXPECT_FALSE(client.request("m", json::Value::array()));
    EXPECT_TRUE(client.last_node_error().is_null());
}

TEST(RpcRequest, StatusFailuresDescribeTheStatusNotTheBody) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {500, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"the node's own words"}})",
         "eth_chainId: {url}: status code 500"},
        {404, "", "eth_chainId: {url}: status code 404"},
        {400, R"({"result":"0x1"})", "eth_chainId: {url}: status code 400"},
        {503, "busy", "eth_chainId: {url}: status code 503"},
    };
    FakeNode node;
    RpcClient client(node.url());
    for (const auto& c : cases) {
        FakeReply reply;
        reply.status = c.status;
        reply.body = c.body;
        node.reply("eth_chainId", reply);
        auto r = client.request("eth_chainId", json::Value::array());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, with_url(c.error, node.url()));
        EXPECT_EQ(format_error(r.error()), "node: " + with_url(c.error, node.url()));
    }
}

TEST(RpcRequest, FollowsRedirectsAndNamesWhereTheAnswerCameFrom) {
    FakeNode node;
    node.handle("m", [](const FakeRequest& req) {
        FakeReply r;
        if (req.target == "/") {
            r.status = 307;
            r.headers = {{"Location", "/moved"}};
        } else if (req.target == "/moved") {
            r.body = R"({"result":"0x2a"})";
        } else {
            r.status = 404;
        }
        return r;
    });
    RpcClient moved(node.url() + "/");
    auto ok = moved.request("m", json::Value::array());
    ASSERT_TRUE(ok) << format_error(ok.error());
    EXPECT_EQ(*ok, "0x2a");
    // The redirected request is the same POST.
    auto got = node.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].verb, "POST");
    EXPECT_EQ(got[1].body, got[0].body);

    node.handle("m", [](const FakeRequest& req) {
        FakeReply r;
        r.status = req.target == "/" ? 307 : 404;
        if (req.target == "/") r.headers = {{"Location", "/gone"}};
        return r;
    });
    RpcClient lost(node.url());
    EXPECT_EQ(error_text(lost.request("m", json::Value::array())),
              with_url("m: {url}/gone: status code 404 (redirected from {url})", node.url()));
}

TEST(RpcRequest, KeepsAPasswordInTheUrlOutOfMessages) {
    FakeNode node;
    FakeReply reply;
    reply.status = 500;
    node.reply("m", reply);
    const std::string host = "127.0.0.1:" + std::to_string(node.port());
    RpcClient client("http://user:hunter2@" + host);
    EXPECT_EQ(error_text(client.request("m", json::Value::array())),
              "m: http://user@" + host + "/: status code 500");
    ASSERT_EQ(node.requests().size(), 1u);
    EXPECT_TRUE(node.requests()[0].headers.contains("authorization"));
}

TEST(RpcRequest, CapsTheAnswerBody) {
    const std::string small = R"({"result":"0x1"})";
    struct Case {
        std::string name;
        std::size_t padding;
        bool with_length;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"exactly the cap", max_answer_bytes - small.size(), true, true},
        {"one byte over, announced", max_answer_bytes - small.size() + 1, true, false},
        {"far over, streamed without a length", 2 * max_answer_bytes, false, false},
    };
    FakeNode node;
    for (const auto& c : cases) {
        // The answer as sent, the call's id in it, then spaces up to the size asked.
        node.handle("m", [&](const FakeRequest& req) {
            FakeReply reply;
            reply.body = R"({"id":)" + json::write_compact(req.id) + "," + small.substr(1);
            reply.padding = c.padding - (reply.body.size() - small.size());
            reply.with_length = c.with_length;
            reply.keep_id = true;
            return reply;
        });
        RpcClient client(node.url());
        auto r = client.request("m", json::Value::array());
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << format_error(r.error());
            EXPECT_EQ(*r, "0x1");
        } else {
            EXPECT_EQ(error_text(r), "m: the answer is larger than 64 MiB") << c.name;
        }
    }
}

TEST(RpcRequest, ALowerAnswerLimitIsItsOwn) {
    FakeNode node;
    FakeReply reply;
    reply.body = R"({"result":"0x1"})";
    reply.padding = 2000;
    node.reply("m", reply);
    RpcClient bounded(node.url(), Timeouts{}, 1000);
    EXPECT_EQ(error_text(bounded.request("m", json::Value::array())), "m: the answer is larger than allowed here");
    RpcClient roomy(node.url(), Timeouts{}, 4000);
    EXPECT_TRUE(roomy.request("m", json::Value::array()));
}

// The node's places: while two connected sites and the unconnected party keep more calls going
// than there are places, the engine's own call and a third site's call each find a place as soon as
// one call ends (a party holds at most its share of places: a site its own, every unconnected
// origin together the small one); the calls in flight never pass the places; and a site's call
// that waits for a place when the site has gone fails unmade.
TEST(RpcPlaces, EveryPartyAndTheEngineGetTheirShare) {
    using Steady = std::chrono::steady_clock;
    FakeNode node;
    std::mutex mutex;
    std::map<std::string, int> in_flight;  // by method, one method a party
    std::map<std::string, int> most;
    int all = 0;
    int most_of_all = 0;
    node.handle_others([&](const FakeRequest& r) {
        {
            std::lock_guard lock(mutex);
            most[r.method] = std::max(most[r.method], ++in_flight[r.method]);
            most_of_all = std::max(most_of_all, ++all);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        {
            std::lock_guard lock(mutex);
            --in_flight[r.method];
            --all;
        }
        return FakeReply::with_result(r, "0x1");
    });
    struct Flooder {
        std::string party;
        std::string method;
    };
    const std::vector<Flooder> flooders = {
        {"https://a.example", "a"}, {"https://b.example", "b"}, {std::string(unconnected_party), "unconnected"}};
    std::atomic<bool> stop{false};
    std::vector<std::thread> flood;
    for (int t = 0; t < 60; ++t) {
        flood.emplace_back([&, t] {
            const Flooder& f = flooders[static_cast<std::size_t>(t) % flooders.size()];
            RpcClient client(node.url());
            client.for_website(f.party);
            while (!stop) (void)client.request(f.method, json::Value::array());
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto timed = [&](RpcClient client) {
        const auto start = Steady::now();
        EXPECT_TRUE(client.request("c", json::Value::array()));
        return Steady::now() - start;
    };
    RpcClient site(node.url());
    site.for_website("https://c.example");
    // One call waits at most for one call to end, and then takes its own time; room for a busy machine.
    const auto bound = std::chrono::milliseconds(400 * 2 + 1500);
    EXPECT_LT(timed(RpcClient(node.url())), bound);
    EXPECT_LT(timed(std::move(site)), bound);
    bool left = false;
    RpcClient gone(node.url(), Timeouts{std::chrono::milliseconds(5000), std::chrono::milliseconds(60000)});
    gone.for_website("https://a.example", [&] { return left; });
    left = true;
    const auto start = Steady::now();
    const auto refused = gone.request("a", json::Value::array());
    ASSERT_FALSE(refused);
    EXPECT_NE(format_error(refused.error()).find(text::caller_left), std::string::npos);
    EXPECT_LT(Steady::now() - start, std::chrono::milliseconds(1500));
    stop = true;
    for (auto& t : flood) t.join();
    std::lock_guard lock(mutex);
    EXPECT_LE(most["a"], static_cast<int>(site_node_places));
    EXPECT_LE(most["b"], static_cast<int>(site_node_places));
    EXPECT_LE(most["unconnected"], static_cast<int>(unconnected_node_places));
    EXPECT_GT(most["unconnected"], 0);
    EXPECT_LE(most_of_all, static_cast<int>(website_node_places + engine_node_places));
    EXPECT_GE(most_of_all, static_cast<int>(website_node_places));
}

// A client made for each call, one after another, still reaches the node over one kept-alive
// connection, and so do two clients alive at once calling in turn (the connection is kept by the
// node's place, not by a client); a node that closes the connection after an answer is reached again on
// a new one.
TEST(RpcRequest, ClientsOneAfterAnotherShareOneConnection) {
    FakeNode node;
    node.answer_result("eth_blockNumber", "0x5");
    for (int i = 0; i < 30; ++i) {
        RpcClient client(node.url());
        auto r = client.request("eth_blockNumber", json::Value::array());
        ASSERT_TRUE(r) << format_error(r.error());
    }
    EXPECT_EQ(node.connections(), 1u);
    EXPECT_EQ(node.requests().size(), 30u);

    {
        RpcClient a(node.url());
        RpcClient b(node.url());
        ASSERT_TRUE(a.request("eth_blockNumber", json::Value::array()));
        ASSERT_TRUE(b.request("eth_blockNumber", json::Value::array()));
    }
    EXPECT_EQ(node.connections(), 1u);

    FakeNode closing;
    FakeReply once;
    once.body = R"({"result":"0x7"})";
    once.headers.emplace_back("Connection", "close");
    closing.reply("eth_blockNumber", once);
    for (int i = 0; i < 3; ++i) {
        RpcClient client(closing.url());
        auto r = client.request("eth_blockNumber", json::Value::array());
        ASSERT_TRUE(r) << format_error(r.error());
    }
    EXPECT_EQ(closing.connections(), 3u);
}

TEST(RpcRequest, TransportFailuresCarryTheHttpClientsDescription) {
    FakeNode node;
    FakeReply not_http;
    not_http.raw = true;
    not_http.body = "hello, this is no HTTP\r\n";
    node.reply("not_http", not_http);
    node.never_answer("silent");

    struct Case {
        std::string url;
        std::string method;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {closed_url(), "eth_chainId", "127.0.0.1"},
        {node.url(), "not_http", "HTTP"},
        {node.url(), "silent", "timed out"},
        {"file:///etc/hostname", "eth_chainId", "file"},
        {"not a url", "eth_chainId", ""},
    };
    for (const auto& c : cases) {
        // Only the silent node waits the bound out; the other answers must fit in it under load.
        RpcClient client(c.url, Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
        auto r = client.request(c.method, json::Value::array());
        const std::string text = error_text(r);
        EXPECT_TRUE(text.starts_with(c.method + ": ")) << c.url << " " << text;
        EXPECT_GT(text.size(), c.method.size() + 2) << c.url;
        EXPECT_NE(text.find(c.contains), std::string::npos) << c.url << " " << text;
    }
}

// Once the answer's headers are in, a body that breaks off or stops coming until the time limit
// is an answer that cannot be read: "bad JSON" with the HTTP client's description. A node that
// never answers at all stays a transport failure.
TEST(RpcRequest, BodyThatCannotBeReadIsBadJson) {
    FakeNode node;
    FakeReply broken;
    broken.raw = true;
    broken.body = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"result\":";
    node.reply("broken", broken);
    FakeReply stalled = broken;
    stalled.hold = true;
    node.reply("stalled", stalled);
    node.never_answer("silent");

    struct Case {
        std::string method;
        std::string starts;
        std::string contains;
    };
    const std::vector<Case> cases = {
        {"broken", "broken: bad JSON: ", "bytes remaining"},
        {"stalled", "stalled: bad JSON: ", "timed out"},
        {"silent", "silent: Operation timed out", "timed out"},
    };
    for (const auto& c : cases) {
        // The stalled and silent nodes wait the bound out; the broken answer must fit in it under load.
        RpcClient client(node.url(), Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
        const std::string text = error_text(client.request(c.method, json::Value::array()));
        EXPECT_TRUE(text.starts_with(c.starts)) << text;
        EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    }
}

TEST(RpcRequest, QuantityMustBeAString) {
    auto ok = quantity_text("0x1f");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "0x1f");
    for (const json::Value& v : {json::Value(5), json::Value(nullptr), json::Value::array(), json::Value::object()}) {
        auto r = quantity_text(v);
        ASSERT_FALSE(r) << v;
        EXPECT_EQ(r.error().kind, ErrorKind::Rpc);
        EXPECT_EQ(format_error(r.error()), "node: quantity is not a string");
    }
}

// A batch's results as one text each: the result's JSON, or "error: " and its text.
std::vector<std::string> results_shown(const std::vector<Result<json::Value>>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r ? json::write_compact(*r) : "error: " + r.error().text);
    return out;
}

// The batch each recorded call came in (0: alone).
std::vector<std::size_t> batches_of(const FakeNode& node) {
    std::vector<std::size_t> out;
    for (const FakeRequest& r : node.requests()) out.push_back(r.batch);
    return out;
}

const std::vector<Call> kThreeCalls = {{"a", json::Value::array({1})}, {"b", json::Value::array()}, {"a", json::Value::array({2})}};

TEST(RpcBatch, SendsSeveralCallsInOnePost) {
    FakeNode node;
    node.answer_result("a", "0xa");
    node.answer_result("b", nullptr);
    RpcClient client(node.url());
    ASSERT_TRUE(client.request("a", json::Value::array()));
    EXPECT_EQ(results_shown(client.request_batch(kThreeCalls)), (std::vector<std::string>{R"("0xa")", "null", R"("0xa")"}));
    const auto got = node.requests();
    ASSERT_EQ(got.size(), 4u);
    // The batch's calls take ids in a row, after the call before.
    const std::uint64_t first = got[0].id.get<std::uint64_t>() + 1;
    EXPECT_EQ(client.last_id(), first);
    EXPECT_EQ(got[1].body, R"({"id":)" + std::to_string(first) + R"(,"jsonrpc":"2.0","method":"a","params":[1]})");
    EXPECT_EQ(got[3].body, R"({"id":)" + std::to_string(first + 2) + R"(,"jsonrpc":"2.0","method":"a","params":[2]})");
    EXPECT_EQ(batches_of(node), (std::vector<std::size_t>{0, 1, 1, 1}));

    // One call goes alone, none not at all.
    EXPECT_EQ(results_shown(client.request_batch(std::vector<Call>{{"b", json::Value::array()}})), std::vector<std::string>{"null"});
    EXPECT_TRUE(client.request_batch({}).empty());
    EXPECT_EQ(batches_of(node), (std::vector<std::size_t>{0, 1, 1, 1, 0}));
    EXPECT_EQ(node.connections(), 1u);
}

TEST(RpcBatch, AnswersInAnyOrderAreMatchedByIdAndAFailingCallFailsAlone) {
    FakeNode node;
    node.answer_result("a", "0xa");
    node.handle_batch([&node](const std::vector<FakeRequest>& calls) {
        auto answers = json::parse(node.batch_reply(calls).body).value();
        std::reverse(answers.begin(), answers.end());
        FakeReply r;
        r.body = json::write_compact(answers);
        return r;
    });
    RpcClient client(node.url());
    EXPECT_EQ(results_shown(client.request_batch(kThreeCalls)),
              (std::vector<std::string>{R"("0xa")", "error: b: the method b does not exist/is not available", R"("0xa")"}));
}

// A node that does not take batches, however it says so, gets the calls one at a time, in order,
// up to the first that fails.
TEST(RpcBatch, ANodeThatRefusesBatchesIsAskedOneCallAtATime) {
    const auto with_body = [](std::string body, int status = 200) {
        FakeReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    FakeReply oversized = with_body("[]");
    oversized.padding = 4000;
    struct Case {
        std::string name;
        FakeReply reply;
    };
    const std::vector<Case> cases = {
        {"an error object", with_body(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no batches"}})")},
        {"an error without an id in an array", with_body(R"([{"jsonrpc":"2.0","id":null,"error":{"code":-32005,"message":"limit"}}])")},
        {"a single answer", with_body(R"({"jsonrpc":"2.0","id":1,"result":"0x1"})")},
        {"not JSON", with_body("Bad Gateway")},
        {"an error status", with_body(R"({"error":{"message":"batch too large"}})", 400)},
        {"an answer over the client's limit", oversized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode node;
        node.answer_result("a", "0xa");
        node.answer_result("b", "0xb");
        node.handle_batch([reply = c.reply](const std::vector<FakeRequest>&) { return reply; });
        RpcClient client(node.url(), Timeouts{}, 2000);
        EXPECT_EQ(results_shown(client.request_batch(kThreeCalls)), (std::vector<std::string>{R"("0xa")", R"("0xb")", R"("0xa")"}));
        EXPECT_EQ(batches_of(node), (std::vector<std::size_t>{1, 1, 1, 0, 0, 0}));
        // The calls asked one at a time take ids of their own.
        std::vector<std::uint64_t> ids;
        for (const auto& r : node.requests()) ids.push_back(r.id.get<std::uint64_t>());
        ASSERT_EQ(ids.size(), 6u);
        for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + i);
    }

    FakeNode node;
    node.refuse_batches();
    node.answer_result("a", "0xa");
    RpcClient client(node.url());
    EXPECT_EQ(results_shown(client.request_batch(kThreeCalls)),
              (std::vector<std::string>{R"("0xa")", "error: b: the method b does not exist/is not available"}));
    EXPECT_EQ(batches_of(node), (std::vector<std::size_t>{1, 1, 1, 0, 0}));
}

// An answer that leaves a call out, answers one twice or answers one not asked cannot be trusted
// for any call; a node not reached, or an answer that breaks off, is not asked again one call at
// a time. Either way the batch gives one failure.
TEST(RpcBatch, ABatchThatFailsWholeGivesOneFailure) {
    FakeNode node;
    node.answer_result("a", "0xa");
    node.answer_result("b", "0xb");
    // Only the silent node waits the bound out; the other answers must fit in it under load.
    RpcClient client(node.url(), Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
    const auto answers_with = [&node](std::function<void(json::Value&)> change) {
        node.handle_batch([&node, change](const std::vector<FakeRequest>& calls) {
            auto answers = json::parse(node.batch_reply(calls).body).value();
            change(answers);
            FakeReply r;
            r.body = json::write_compact(answers);
            return r;
        });
    };
    struct Case {
        std::string name;
        std::function<void()> script;
        std::string error;  // what the failure starts with
    };
    FakeReply broken;
    broken.raw = true;
    broken.body = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[{\"id\":";
    FakeReply silent;
    silent.silent = true;
    const std::vector<Case> cases = {
        {"one left out", [&] { answers_with([](json::Value& a) { a.erase(1); }); },
         "a: the batch answer leaves out the call with id "},
        {"one answered twice", [&] { answers_with([](json::Value& a) { a.push_back(a[0]); }); },
         "a: the batch answer answers twice the call with id "},
        {"one not asked", [&] { answers_with([](json::Value& a) { a[2]["id"] = 1000; }); },
         "a: the batch answer holds an answer to no call asked"},
        {"a body that breaks off", [&] { node.handle_batch([broken](const auto&) { return broken; }); }, "a: bad JSON: "},
        {"no answer in time", [&] { node.handle_batch([silent](const auto&) { return silent; }); }, "a: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.script();
        const std::size_t before = node.requests().size();
        const auto results = client.request_batch(kThreeCalls);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0]);
        EXPECT_TRUE(results[0].error().text.starts_with(c.error)) << results[0].error().text;
        // The batch's calls, and nothing one at a time; an answer that does not match the calls
        // may be another batch's, so that batch went once more on a new connection first.
        const bool mismatch = c.error.find("the batch answer") != std::string::npos;
        EXPECT_EQ(node.requests().size(), before + (mismatch ? 6 : 3));
    }
}

// Against a real development node: the same generic request, answered by a node that runs a chain.
class RpcOnDevNode : public orv::testing::DevNodeSuite {};

TEST_F(RpcOnDevNode, AnswersChainIdAndHead) {
    RpcClient client(node_->url());
    auto chain = client.request("eth_chainId", json::Value::array());
    ASSERT_TRUE(chain) << format_error(chain.error());
    EXPECT_EQ(*chain, "0x7a69");  // 31337
    auto head = client.request("eth_blockNumber", json::Value::array());
    ASSERT_TRUE(head) << format_error(head.error());
    auto text = quantity_text(*head);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("0x")) << *text;
    auto balance = client.request("eth_getBalance", json::Value::array({std::string(testing::dev_address), "latest"}));
    ASSERT_TRUE(balance) << format_error(balance.error());
    EXPECT_EQ(*balance, "0x3635c9adc5dea00000");  // 1000 * 10^18
}

TEST_F(RpcOnDevNode, AnswersABatchAsItAnswersEachCall) {
    const std::vector<Call> calls = {
        {"eth_chainId", json::Value::array()},
        {"eth_getBalance", json::Value::array({std::string(testing::dev_address), "latest"})},
        {"no_such_method", json::Value::array()},
        {"eth_getBlockByNumber", json::Value::array({"0x0", true})},
        {"eth_getBlockByNumber", json::Value::array({"0xffffffff", true})},
    };
    RpcClient client(node_->url());
    const auto together = client.request_batch(calls);
    std::vector<Result<json::Value>> alone;
    for (const Call& c : calls) alone.push_back(client.request(c.method, c.params));
    EXPECT_EQ(results_shown(together), results_shown(alone));
    ASSERT_EQ(together.size(), calls.size());
    EXPECT_FALSE(together[2]);
    EXPECT_TRUE(together[4] && together[4]->is_null());
}

TEST_F(RpcOnDevNode, PassesTheNodesOwnErrorsOn) {
    RpcClient client(node_->url());
    auto r = client.request("no_such_method", json::Value::array());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("no_such_method: ")) << r.error().text;
    EXPECT_NE(r.error().text, "no_such_method: error");
}

TEST(DevNodeLife, StopsWithItsObject) {
    std::string url;
    {
        DevNode node;
        url = node.url();
        RpcClient client(url);
        EXPECT_TRUE(client.request("eth_chainId", json::Value::array()));
    }
    RpcClient client(url);
    EXPECT_FALSE(client.request("eth_chainId", json::Value::array()));
}

}  // namespace
}  // namespace orv::rpc
