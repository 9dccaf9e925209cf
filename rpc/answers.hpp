// Reading what a node answers: one call's answer, and a batch's answers matched back to its
// calls by id. Nothing here touches the network, so every node answer can be read the same way
// whatever carried it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace orv::rpc {

// One call of a batch.
struct Call {
    std::string method;
    json::Value params;
};

// One call handed on for someone else: its params as the JSON text they came in, which must be
// well-formed (as `json::item_texts` checks it) and outlive the call.
struct PassedCall {
    std::string method;
    std::string_view params;
};

// "{method}: {what}" as an Rpc error.
CoreError rpc_error(std::string_view method, std::string_view what);

// {"id","jsonrpc","method","params"} in compact form.
std::string request_body(std::uint64_t id, std::string_view method, json::Value params);
std::string request_body(std::uint64_t id, const PassedCall& call);
// The calls as one JSON array, with the ids first_id, first_id + 1, ... in order.
std::string batch_body(std::span<const Call> calls, std::uint64_t first_id);
std::string batch_body(std::span<const PassedCall> calls, std::uint64_t first_id);

// The "result" member of the answer to the call with `id`, null included; "error" (even null) wins
// over it, and its object is left in `node_error`. An answer that is another call's fails and sets
// `stray`, since the connection it came on is then out of step with its calls: one with another id,
// a result with a null or no id, or a batch's array. (An error with a null or no id is the node's
// word on a request it could not read, and is this call's.)
Result<json::Value> read_answer(std::string_view method, std::uint64_t id, std::string_view body,
                                json::Value& node_error, bool& stray);
// `read_answer` with the result as the node wrote it, unread.
Result<std::string> read_answer_text(std::string_view method, std::uint64_t id, std::string_view body,
                                     json::Value& node_error, bool& stray);

// The node does not take batches: the calls are to be asked one at a time. Said by a body that
// is not JSON, an answer that is not an array, or an array holding an error that answers no call
// (the node's word on the batch as a whole).
struct BatchRefused {};
// One result per call, in the calls' order, each as `read_answer` would give it; or one error for
// the whole batch when its answer leaves a call out, answers one twice, or holds an answer that
// matches no call: such an answer cannot be trusted for any call.
using BatchResults = Result<std::vector<Result<json::Value>>>;
using BatchAnswer = std::variant<BatchRefused, BatchResults>;
BatchAnswer read_batch_answer(std::span<const Call> calls, std::uint64_t first_id, std::string_view body);

// The answer to a call that asks for one thing by what names it, checked against it: a transaction
// (eth_getTransactionByHash) whose "hash", or a receipt (eth_getTransactionReceipt) whose
// "transactionHash", is the hash asked, in any case; a block asked by its number
// (eth_getBlockByNumber) whose "number" is that number. Anything else in its place (another's, or
// one that does not say) is no answer: the call's failure. Null (the node has none), a failure, a
// block asked by a tag and the answers of other calls pass as they are. Every road that takes
// such an answer asks here.
Result<json::Value> answer_for(const Call& call, Result<json::Value> answer);
// The same for each call of a batch and its answer, in the calls' order (a list shorter than the
// calls, as a failed batch gives it, is checked as far as it goes).
void answers_for(std::span<const Call> calls, std::vector<Result<json::Value>>& answers);

// One call's answer in a batch handed on: its result as the node wrote it (well-formed JSON, unread,
// so that nothing is read and written again only to be passed on), or its failure with the node's
// own error object when the node answered one (null otherwise), so that the caller can hand each
// call's error on as it came.
struct CallAnswer {
    Result<std::string> result;
    json::Value node_error;
};
// The same for a caller that reads the results: each result read into a value.
struct ValueAnswer {
    Result<json::Value> result;
    json::Value node_error;
};
// `read_batch_answer` with each result's text and each call's node error object kept.
using BatchCallAnswers = Result<std::vector<CallAnswer>>;
std::variant<BatchRefused, BatchCallAnswers> read_batch_call_answers(std::span<const PassedCall> calls,
                                                                     std::uint64_t first_id, std::string_view body);

}  // namespace orv::rpc
