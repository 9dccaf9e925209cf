#include "rpc/answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::rpc {
namespace {

// A batch's results as one text each: the result's JSON, or "error: " and its text.
std::vector<std::string> answers_shown(const std::vector<Result<json::Value>>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r ? json::write_compact(*r) : "error: " + r.error().text);
    return out;
}

TEST(RpcBatchBody, CallsInOrderWithTheirIds) {
    const std::vector<Call> calls = {{"eth_chainId", json::Value::array()},
                                     {"eth_getBlockByNumber", json::Value::array({"0x1", true})}};
    EXPECT_EQ(batch_body(calls, 7),
              R"([{"id":7,"jsonrpc":"2.0","method":"eth_chainId","params":[]},)"
              R"({"id":8,"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["0x1",true]}])");
    // Each call is written as it is alone, whatever its method's characters and its params.
    const std::vector<Call> odd = {{"a \"quoted\"\n méthode", json::Value::object({{"b", 1}, {"a", nullptr}})},
                                   {"", nullptr},
                                   {"x", json::Value::array({"\u0001", 1.5, -2, json::Value::array()})}};
    std::string joined = "[";
    for (std::size_t i = 0; i < odd.size(); ++i) joined += (i > 0 ? "," : "") + request_body(20 + i, odd[i].method, odd[i].params);
    EXPECT_EQ(batch_body(odd, 20), joined + "]");
}

// Answers to the calls m1, m2 and m3, sent with the ids 7, 8 and 9.
TEST(RpcBatchAnswer, MatchesAnswersToCallsById) {
    const std::vector<Call> calls = {{"m1", json::Value::array()}, {"m2", json::Value::array()}, {"m3", json::Value::array()}};
    struct Case {
        std::string name;
        std::string body;
        std::vector<std::string> results;  // empty: the batch fails with `error`, or is refused
        std::string error;                 // empty with no results: refused
    };
    const std::string left_out = "m1: the batch answer leaves out the call with id ";
    const std::string twice = "m1: the batch answer answers twice the call with id ";
    const std::string stray = "m1: the batch answer holds an answer to no call asked";
    const std::vector<Case> cases = {
        {"in order", R"([{"id":7,"result":"0x1"},{"id":8,"result":null},{"id":9,"error":{"message":"no"}}])",
         {R"("0x1")", "null", "error: m3: no"}, ""},
        {"in any order", R"([{"id":9,"result":3},{"jsonrpc":"2.0","id":7,"result":1},{"id":8,"result":2}])",
         {"1", "2", "3"}, ""},
        {"an answer without result or error", R"([{"id":7,"result":1},{"id":8},{"id":9,"error":null,"result":3}])",
         {"1", "error: m2: no result", "error: m3: error"}, ""},
        {"one left out", R"([{"id":7,"result":1},{"id":9,"result":3}])", {}, left_out + "8"},
        {"an empty array", "[]", {}, left_out + "7"},
        {"one answered twice", R"([{"id":7,"result":1},{"id":8,"result":2},{"id":7,"result":1},{"id":9,"result":3}])",
         {}, twice + "7"},
        {"an id not sent", R"([{"id":7,"result":1},{"id":8,"result":2},{"id":9,"result":3},{"id":10,"result":4}])",
         {}, stray},
        {"an id below the first", R"([{"id":6,"result":0},{"id":7,"result":1},{"id":8,"result":2},{"id":9,"result":3}])",
         {}, stray},
        {"an id as text", R"([{"id":"7","result":1},{"id":8,"result":2},{"id":9,"result":3}])", {}, stray},
        {"a negative id", R"([{"id":-7,"result":1},{"id":8,"result":2},{"id":9,"result":3}])", {}, stray},
        {"a fractional id", R"([{"id":7.5,"result":1},{"id":8,"result":2},{"id":9,"result":3}])", {}, stray},
        {"a result without an id", R"([{"result":1},{"id":8,"result":2},{"id":9,"result":3}])", {}, stray},
        {"an answer that is no object", R"(["0x1",{"id":8,"result":2},{"id":9,"result":3}])", {}, stray},
        // The node's word on the batch as a whole: ask the calls one at a time.
        {"an error object", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"no batches"}})", {}, ""},
        {"a single answer", R"({"id":7,"result":1})", {}, ""},
        {"an error without an id in the array", R"([{"id":null,"error":{"code":-32600,"message":"too many"}}])", {}, ""},
        {"an error with no id member", R"([{"id":7,"result":1},{"error":{"message":"x"}}])", {}, ""},
        {"not JSON", "<html>502 Bad Gateway</html>", {}, ""},
        {"an empty body", "", {}, ""},
        {"trailing text", R"([{"id":7,"result":1},{"id":8,"result":2},{"id":9,"result":3}] x)", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BatchAnswer answer = read_batch_answer(calls, 7, c.body);
        if (c.results.empty() && c.error.empty()) {
            EXPECT_TRUE(std::holds_alternative<BatchRefused>(answer));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<BatchResults>(answer));
        const BatchResults& results = std::get<BatchResults>(answer);
        if (c.results.empty()) {
            ASSERT_FALSE(results);
            EXPECT_EQ(results.error().kind, ErrorKind::Rpc);
            EXPECT_EQ(results.error().text, c.error);
        } else {
            ASSERT_TRUE(results) << results.error().text;
            EXPECT_EQ(answers_shown(*results), c.results);
        }
    }
}

}  // namespace
}  // namespace orv::rpc
