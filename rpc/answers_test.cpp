/*
 * Checks the request and answer code against fixed JSON texts, with no node and no network. One
 * test writes batch bodies and holds them to `request_body`, one call at a time. One feeds
 * `read_batch_answer` hand-written node answers for three calls and sorts each outcome into
 * per-call results, one failure for the whole batch, or a refusal. The last holds `answer_for` and
 * `answers_for` to what each call asked. Every outcome is turned into text, so that a case
 * compares as a plain list of strings.
 */
#include "rpc/answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::rpc {
namespace {

// A batch's results as one text each: the result's JSON, or "error: " and its text.
std::vector<std::string> answers_shown(const std::vector<Result<json::Value>>& results) {
    // A failure keeps only its error text, so a case cannot tell two error kinds with the same
    // text apart.
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(r ? json::write_compact(*r) : "error: " + r.error().text);
    return out;
}

// The ids run from `first_id` upward in the calls' order: with 7, the first call gets 7 and the
// second 8.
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
    // Builds the expected batch from `request_body` with ids 20, 21 and 22. This holds the batch
    // writer, with its own quoting of method names, to the single-call writer byte for byte, even
    // for a method that needs escapes, an empty method and null params.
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
        // An empty `results` with an empty `error` means refused; an empty `results` with an error
        // means one failure for the whole batch.
        std::vector<std::string> results;  // empty: the batch fails with `error`, or is refused
        std::string error;                 // empty with no results: refused
    };
    // Batch-wide errors carry the first call's method, here m1, because `match_answers` is given
    // only that one.
    const std::string left_out = "m1: the batch answer leaves out the call with id ";
    const std::string twice = "m1: the batch answer answers twice the call with id ";
    const std::string stray = "m1: the batch answer holds an answer to no call asked";
    // An "error" member that is null still beats "result", and the node gave no message, so the
    // text falls back to the plain word "error". An error with a null or no id in the array is a
    // refusal even beside good answers. Trailing text makes the body unparseable, which is also a
    // refusal.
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
        // A refusal carries no text, so refused cases only check the variant.
        if (c.results.empty() && c.error.empty()) {
            EXPECT_TRUE(std::holds_alternative<BatchRefused>(answer));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<BatchResults>(answer));
        const BatchResults& results = std::get<BatchResults>(answer);
        if (c.results.empty()) {
            ASSERT_FALSE(results);
            // Failures of the whole batch are Rpc errors, like every error `rpc_error` makes.
            EXPECT_EQ(results.error().kind, ErrorKind::Rpc);
            EXPECT_EQ(results.error().text, c.error);
        } else {
            // The streamed text names the unexpected failure when a case that should pass does
            // not.
            ASSERT_TRUE(results) << results.error().text;
            EXPECT_EQ(answers_shown(*results), c.results);
        }
    }
}

// An answer is taken only for what its call asked: a transaction or a receipt of the hash asked
// (its digits in any case), a block of the number asked. Another's, or one that does not say, is
// the call's failure; null, a failure, a block asked by tag and other calls pass as they came.
TEST(RpcAnswerFor, AnAnswerIsTakenOnlyForWhatWasAsked) {
    // The two hashes are 32 bytes each and differ only in their last digit. `same_hash` needs 32
    // decoded bytes, so a shorter hash would never match.
    const std::string hash = "0x" + std::string(63, 'a') + "1";
    const std::string other = "0x" + std::string(63, 'a') + "2";
    const Call tx{"eth_getTransactionByHash", json::Value::array({hash})};
    const Call receipt{"eth_getTransactionReceipt", json::Value::array({hash})};
    // "0x1f" reads as a quantity, so the block's "number" is checked. "finalized" does not, so
    // that call is not checked at all.
    const Call block{"eth_getBlockByNumber", json::Value::array({"0x1f", false})};
    const Call finalized{"eth_getBlockByNumber", json::Value::array({"finalized", false})};
    // The texts a mismatch gives, each prefixed by its call's method.
    const std::string other_tx = "error: eth_getTransactionByHash: the node answered for another transaction than the one asked";
    const std::string other_receipt =
        "error: eth_getTransactionReceipt: the node answered for another transaction than the one asked";
    const std::string other_block = "error: eth_getBlockByNumber: the node answered with another block than the one asked";
    struct Case {
        std::string name;
        Call call;
        // A `Result`, so that a failure can be fed in and shown to pass through unchanged.
        Result<json::Value> answer;
        std::string error;  // empty: the answer passes as it came
    };
    // A receipt that is a bare string has no "transactionHash" for `text_of` to find, so it fails
    // like one naming another hash. A null answer and a failure return before any check.
    const std::vector<Case> cases = {
        {"the transaction asked", tx, json::Value{{"hash", hash}}, ""},
        {"the transaction asked, in upper case", tx, json::Value{{"hash", "0x" + std::string(63, 'A') + "1"}}, ""},
        {"another transaction", tx, json::Value{{"hash", other}}, other_tx},
        {"a transaction that names none", tx, json::Value{{"nonce", "0x1"}}, other_tx},
        {"a receipt for the hash asked", receipt, json::Value{{"transactionHash", hash}}, ""},
        {"a receipt for another", receipt, json::Value{{"transactionHash", other}}, other_receipt},
        {"a receipt naming the hash as its block's", receipt, json::Value{{"blockHash", hash}}, other_receipt},
        {"a receipt that is no object", receipt, json::Value(hash), other_receipt},
        {"none: the node does not know it", receipt, json::Value(nullptr), ""},
        {"a failure", receipt, fail(CoreError::rpc("eth_getTransactionReceipt: busy")), ""},
        {"the block asked", block, json::Value{{"number", "0x1f"}}, ""},
        {"another block", block, json::Value{{"number", "0x1e"}}, other_block},
        {"a block that names no number", block, json::Value{{"hash", hash}}, other_block},
        {"a block by tag", finalized, json::Value{{"number", "0x5"}}, ""},
        {"another call", Call{"eth_getBalance", json::Value::array({hash, "0x1"})}, json::Value("0x5"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no error expected, the answer must come back exactly as it went in.
        const std::vector<std::string> want = c.error.empty() ? answers_shown({c.answer}) : std::vector{c.error};
        EXPECT_EQ(answers_shown({answer_for(c.call, c.answer)}), want);
    }
    // A batch's answers each against its own call.
    const std::vector<Call> calls = {tx, receipt, block};
    std::vector<Result<json::Value>> answers = {json::Value{{"hash", hash}}, json::Value{{"transactionHash", other}},
                                                json::Value{{"number", "0x1f"}}};
    const std::vector<std::string> shown = answers_shown(answers);
    answers_for(calls, answers);
    EXPECT_EQ(answers_shown(answers), (std::vector<std::string>{shown[0], other_receipt, shown[2]}));
}

}  // namespace
}  // namespace orv::rpc
