#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "rpc/client.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"

namespace orv::rpc {
namespace {

using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;

// Each call's answer as one text: the result's JSON (checked to read as JSON, in its compact form),
// or "error: " with the failure's text and, when the node answered one, " " and its error object.
std::vector<std::string> each_shown(const std::vector<CallAnswer>& answers) {
    std::vector<std::string> out;
    for (const CallAnswer& a : answers) {
        if (a.result) {
            EXPECT_TRUE(a.node_error.is_null());
            out.push_back(json::write_compact(json::parse(*a.result).value()));
        } else {
            out.push_back("error: " + a.result.error().text +
                          (a.node_error.is_null() ? "" : " " + json::write_compact(a.node_error)));
        }
    }
    return out;
}

std::vector<std::size_t> batch_numbers(const FakeNode& node) {
    std::vector<std::size_t> out;
    for (const FakeRequest& r : node.requests()) out.push_back(r.batch);
    return out;
}

const std::vector<PassedCall> kFourCalls = {{"a", "[1]"}, {"b", "[]"}, {"c", "[]"}, {"a", "[2]"}};
const std::string kNotThere = R"(error: b: the method b does not exist/is not available )"
                              R"({"code":-32601,"message":"the method b does not exist/is not available"})";
const std::string kReverted = R"(error: c: execution reverted {"code":3,"data":"0x08c379a0","message":"execution reverted"})";

FakeNode& scripted(FakeNode& node) {
    node.answer_result("a", "0xa");
    node.answer(
        "c", R"({"jsonrpc":"2.0","id":0,"error":{"code":3,"message":"execution reverted","data":"0x08c379a0"}})");
    return node;
}

// Every call is answered on its own, a call's error object kept beside it, in one post.
TEST(RpcEach, AnswersEveryCallWithItsOwnErrorInOnePost) {
    FakeNode node;
    scripted(node);
    // The fake's scripted answer for "c" carries id 0; a batch matches by id, so it is rewritten.
    node.handle_batch([&node](const std::vector<FakeRequest>& calls) {
        auto answers = json::parse(node.batch_reply(calls).body).value();
        for (std::size_t i = 0; i < calls.size(); ++i) answers[i]["id"] = calls[i].id;
        FakeReply r;
        r.body = json::write_compact(answers);
        return r;
    });
    RpcClient client(node.url());
    EXPECT_EQ(each_shown(client.request_each(kFourCalls)),
              (std::vector<std::string>{R"("0xa")", kNotThere, kReverted, R"("0xa")"}));
    EXPECT_EQ(batch_numbers(node), (std::vector<std::size_t>{1, 1, 1, 1}));
    EXPECT_TRUE(client.last_node_error().is_null());
    EXPECT_EQ(client.last_id(), node.requests().front().id.get<std::uint64_t>());

    // One call goes alone, none not at all.
    EXPECT_EQ(each_shown(client.request_each(std::vector<PassedCall>{{"b", "[]"}})),
              std::vector<std::string>{kNotThere});
    EXPECT_TRUE(client.request_each(std::vector<PassedCall>{}).empty());
    EXPECT_EQ(batch_numbers(node), (std::vector<std::size_t>{1, 1, 1, 1, 0}));
}

// A node that takes no batches, however it says so, is asked every call alone, in order, whatever
// the call before gave.
TEST(RpcEach, ANodeThatRefusesBatchesIsAskedEveryCall) {
    const auto with_body = [](std::string body, int status = 200) {
        FakeReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    };
    FakeReply oversized = with_body("[]");
    oversized.padding = 4000;
    const std::vector<std::pair<std::string, FakeReply>> refusals = {
        {"an error object", with_body(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no batches"}})")},
        {"not JSON", with_body("Bad Gateway")},
        {"an error status", with_body(R"({"error":{"message":"batch too large"}})", 413)},
        {"an answer over the client's limit", oversized},
    };
    for (const auto& [name, reply] : refusals) {
        SCOPED_TRACE(name);
        FakeNode node;
        scripted(node);
        node.handle_batch([reply](const std::vector<FakeRequest>&) { return reply; });
        RpcClient client(node.url(), Timeouts{}, 2000);
        EXPECT_EQ(each_shown(client.request_each(kFourCalls)),
                  (std::vector<std::string>{R"("0xa")", kNotThere, kReverted, R"("0xa")"}));
        EXPECT_EQ(batch_numbers(node), (std::vector<std::size_t>{1, 1, 1, 1, 0, 0, 0, 0}));
    }
}

// Asked one at a time, the answers read together stay within the client's limit: the calls after
// the one that passes it are not asked.
TEST(RpcEach, CallsAskedAloneStayWithinTheLimitTogether) {
    FakeNode node;
    node.refuse_batches();
    node.answer_result("a", std::string(700, 'x'));
    RpcClient client(node.url(), Timeouts{}, 2000);
    const std::vector<PassedCall> calls(5, PassedCall{"a", "[]"});
    const auto got = client.request_each(calls);
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(got[i].result) << i;
    for (std::size_t i = 3; i < 5; ++i) {
        ASSERT_FALSE(got[i].result) << i;
        EXPECT_EQ(got[i].result.error().text, "a: the answers of the calls before are as large as allowed here");
    }
    EXPECT_EQ(node.requests().size(), 5u + 3u);  // the batch's calls, then three alone
}

// A batch that fails whole, or a node that cannot be reached, fails every call, each named by its
// own method; a node that is not reached is not asked call by call.
TEST(RpcEach, AFailureOfTheWholeBatchFailsEveryCall) {
    FakeNode node;
    node.answer_result("a", "0xa");
    node.answer_result("c", "0xc");
    node.handle_batch([&node](const std::vector<FakeRequest>& calls) {
        auto answers = json::parse(node.batch_reply(calls).body).value();
        answers.erase(1);
        FakeReply r;
        r.body = json::write_compact(answers);
        return r;
    });
    RpcClient client(node.url());
    const auto answers = client.request_each(kFourCalls);
    const std::string second = std::to_string(client.last_id() + 1);
    const std::vector<std::string> left_out = {
        "error: a: the batch answer leaves out the call with id " + second,
        "error: b: the batch answer leaves out the call with id " + second,
        "error: c: the batch answer leaves out the call with id " + second,
        "error: a: the batch answer leaves out the call with id " + second};
    EXPECT_EQ(each_shown(answers), left_out);
    EXPECT_EQ(node.requests().size(), 8u);  // an answer not matching the calls: once more on a new connection

    std::string gone_url;
    {
        FakeNode gone;
        gone_url = gone.url();
    }
    RpcClient unreachable(gone_url, Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
    const auto got = unreachable.request_each(kFourCalls);
    ASSERT_EQ(got.size(), 4u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_FALSE(got[i].result);
        EXPECT_TRUE(got[i].result.error().text.starts_with(kFourCalls[i].method + ": ")) << got[i].result.error().text;
        EXPECT_EQ(got[i].result.error().text.substr(2), got[0].result.error().text.substr(2));
        EXPECT_TRUE(got[i].node_error.is_null());
    }
}

// A 429 is the node's rate limit, not its word on batches: the batch fails whole and nothing is
// asked one call at a time, a batch handed on fails every call, and the pause the node asked for
// (seconds, or a date) is kept until the next request.
TEST(RpcBatch, ANodePastItsRateLimitIsNotAskedOneCallAtATime) {
    const auto in_30_s = [] {
        const std::time_t then = std::time(nullptr) + 30;
        char text[64];
        std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&then));
        return std::string(text);
    };
    const struct {
        const char* name;
        std::optional<std::string> retry_after;
        std::optional<std::chrono::seconds> least, most;  // the pause kept
    } rows[] = {
        {"no pause asked", std::nullopt, std::nullopt, std::nullopt},
        {"a pause in seconds", "7", std::chrono::seconds(7), std::chrono::seconds(7)},
        {"a pause until a date", in_30_s(), std::chrono::seconds(28), std::chrono::seconds(30)},
        {"a pause of nothing", "0", std::nullopt, std::nullopt},
    };
    const std::vector<Call> calls = {{"a", json::Value::array({1})}, {"b", json::Value::array()}, {"a", json::Value::array({2})}};
    const auto turned_down = [](const CoreError& e, const std::string& method) {
        EXPECT_TRUE(e.text.starts_with(method + ": ") && e.text.ends_with(": status code 429")) << e.text;
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeNode node;
        node.answer_result("a", "0xa");
        node.answer_result("b", "0xb");
        FakeReply limited;
        limited.status = 429;
        limited.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32005,"message":"rate limited"}})";
        if (row.retry_after) limited.headers.emplace_back("Retry-After", *row.retry_after);
        node.handle_batch([limited](const std::vector<FakeRequest>&) { return limited; });
        const auto kept_pause_is_right = [&](const RpcClient& client) {
            const auto pause = client.last_retry_after();
            EXPECT_EQ(pause.has_value(), row.least.has_value());
            if (pause && row.least) {
                EXPECT_GE(*pause, *row.least);
                EXPECT_LE(*pause, *row.most);
            }
        };
        RpcClient client(node.url());
        const auto results = client.request_batch(calls);
        ASSERT_EQ(results.size(), 1u);
        ASSERT_FALSE(results[0]);
        turned_down(results[0].error(), "a");
        EXPECT_EQ(node.requests().size(), 3u);  // the batch's calls, none alone
        kept_pause_is_right(client);

        const auto each = client.request_each(calls);
        ASSERT_EQ(each.size(), 3u);
        for (std::size_t i = 0; i < each.size(); ++i) {
            ASSERT_FALSE(each[i].result);
            turned_down(each[i].result.error(), calls[i].method);
        }
        EXPECT_EQ(node.requests().size(), 6u);
        kept_pause_is_right(client);

        // A call alone so turned down keeps the pause too; the next answer clears it.
        node.reply("a", limited);
        EXPECT_FALSE(client.request("a", json::Value::array()));
        kept_pause_is_right(client);
        EXPECT_TRUE(client.request("b", json::Value::array()));
        EXPECT_FALSE(client.last_retry_after());
    }
}

// Against a real development node: each call's answer, and each node error object, as the call
// alone gets it.
class RpcEachOnDevNode : public orv::testing::DevNodeSuite {};

TEST_F(RpcEachOnDevNode, AnswersEachCallAsItIsAnsweredAlone) {
    const std::string balance_of = R"([")" + std::string(testing::dev_address) + R"(", "latest"])";
    const std::vector<PassedCall> calls = {
        {"eth_chainId", "[]"},
        {"eth_getBalance", balance_of},
        {"no_such_method", "[]"},
        {"eth_getBalance", R"(["0x12","latest"])"},
        {"eth_getBlockByNumber", R"(["0xffffffff",false])"},
        {"eth_blockNumber", " [ ] "},
    };
    RpcClient client(node_->url());
    const auto together = client.request_each(calls);
    std::vector<CallAnswer> alone;
    for (const PassedCall& c : calls) {
        auto r = client.request(c.method, json::parse(c.params).value());
        alone.push_back(CallAnswer{r ? Result<std::string>(json::write_compact(*r)) : fail(std::move(r.error())),
                                   client.last_node_error()});
    }
    EXPECT_EQ(each_shown(together), each_shown(alone));
    ASSERT_EQ(together.size(), calls.size());
    EXPECT_TRUE(together[2].node_error.is_object());
    EXPECT_TRUE(together[3].node_error.is_object());
    EXPECT_TRUE(together[4].result && *together[4].result == "null");
}

}  // namespace
}  // namespace orv::rpc
