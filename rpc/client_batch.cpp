// A batch handed on for someone else: every call answered on its own, the node's error objects kept.
#include <utility>
#include <variant>

#include "rpc/answers.hpp"
#include "rpc/client.hpp"

namespace orv::rpc {

namespace {

// The same failure for every call from `from` on, each naming its own method where the failure
// names the one it came from.
void fail_from(std::vector<CallAnswer>& out, std::span<const PassedCall> calls, std::size_t from, const CoreError& error) {
    const std::string prefix = calls[from].method + ": ";
    const bool named = error.kind == ErrorKind::Rpc && error.text.starts_with(prefix);
    const std::string_view what = named ? std::string_view(error.text).substr(prefix.size()) : std::string_view();
    for (std::size_t i = from; i < calls.size(); ++i)
        out.push_back(CallAnswer{fail(named ? rpc_error(calls[i].method, what) : error), nullptr});
}

}  // namespace

std::vector<CallAnswer> RpcClient::request_each(std::span<const PassedCall> calls) {
    std::vector<CallAnswer> out;
    out.reserve(calls.size());
    node_error_ = nullptr;
    if (calls.size() > 1) {
        const std::uint64_t first_id = last_id_ = take_ids(calls.size());
        // An error status or an answer over the limit may be the batch's own doing: the calls then
        // go one at a time. A node not reached, or past its rate limit, is not asked again. An answer that does not match
        // the calls may be another batch's, crossed over on a kept connection: the batch goes once
        // more on a new one.
        bool turned_down = false;
        std::variant<BatchRefused, BatchCallAnswers> answer = BatchRefused{};
        auto body = post_own(calls.front().method, batch_body(calls, first_id), turned_down, [&](std::string_view b) {
            answer = read_batch_call_answers(calls, first_id, b);
            auto* answers = std::get_if<BatchCallAnswers>(&answer);
            return answers == nullptr || answers->has_value();
        });
        if (!body && !turned_down) {
            fail_from(out, calls, 0, body.error());
            return out;
        }
        if (body) {
            if (auto* answers = std::get_if<BatchCallAnswers>(&answer)) {
                if (!*answers) {
                    fail_from(out, calls, 0, answers->error());
                    return out;
                }
                return std::move(**answers);
            }
        }
    }
    // One at a time, as for a node that takes no batches. The answers' bytes are counted so that a
    // node refusing a batch of large answers cannot make us hold one limit's worth per call.
    std::size_t read = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const PassedCall& call = calls[i];
        if (read > answer_limit_) {
            fail_from(out, calls, i, rpc_error(call.method, text::answers_over_limit));
            break;
        }
        bool turned_down = false;
        const std::uint64_t id = last_id_ = take_ids(1);
        CallAnswer answer;
        auto body = post_own(call.method, request_body(id, call), turned_down, [&](std::string_view b) {
            bool stray = false;
            answer.node_error = nullptr;
            answer.result = read_answer_text(call.method, id, b, answer.node_error, stray);
            return !stray;
        });
        if (!body && !turned_down) {
            fail_from(out, calls, i, body.error());
            break;
        }
        if (body) {
            read += body->size();
        } else {
            answer.result = fail(std::move(body.error()));
        }
        out.push_back(std::move(answer));
    }
    return out;
}

std::vector<ValueAnswer> RpcClient::request_each(std::span<const Call> calls) {
    std::vector<std::string> params;
    for (const Call& call : calls) params.push_back(json::write_compact(call.params));
    std::vector<PassedCall> passed;
    for (std::size_t i = 0; i < calls.size(); ++i) passed.push_back(PassedCall{calls[i].method, params[i]});
    std::vector<ValueAnswer> out;
    out.reserve(calls.size());
    for (CallAnswer& answer : request_each(passed)) {
        // A result's text was checked as it was read.
        if (answer.result) out.push_back(ValueAnswer{std::move(*json::parse(*answer.result)), std::move(answer.node_error)});
        else out.push_back(ValueAnswer{fail(std::move(answer.result.error())), std::move(answer.node_error)});
    }
    return out;
}

}  // namespace orv::rpc
