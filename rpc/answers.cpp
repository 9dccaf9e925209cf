#include "rpc/answers.hpp"

#include <optional>
#include <utility>

#include "rpc/client.hpp"

namespace orv::rpc {

namespace {

std::string error_message(const json::Value& error) {
    if (error.is_object()) {
        auto m = error.find("message");
        if (m != error.end() && m->is_string()) return m->get<std::string>();
    }
    return std::string(text::error_word);
}

// One parsed answer: "error" (even null) wins over "result"; a null result is a result.
Result<json::Value> answer_of(std::string_view method, json::Value answer, json::Value& node_error) {
    if (answer.is_object()) {
        if (auto e = answer.find("error"); e != answer.end()) {
            node_error = *e;
            return fail(rpc_error(method, error_message(*e)));
        }
        if (auto r = answer.find("result"); r != answer.end()) return std::move(*r);
    }
    return fail(rpc_error(method, text::no_result));
}

json::Value call_json(std::uint64_t id, std::string_view method, json::Value params) {
    json::Value r = json::Value::object();
    r["id"] = id;
    r["jsonrpc"] = "2.0";
    r["method"] = std::string(method);
    r["params"] = std::move(params);
    return r;
}

// The call an answer's id names: only the ids this batch sent.
std::optional<std::size_t> call_index(const json::Value& id, std::uint64_t first_id, std::size_t count) {
    if (!id.is_number_unsigned()) return std::nullopt;
    const std::uint64_t n = id.get<std::uint64_t>();
    if (n < first_id || n - first_id >= count) return std::nullopt;
    return static_cast<std::size_t>(n - first_id);
}

}  // namespace

CoreError rpc_error(std::string_view method, std::string_view what) {
    std::string t(method);
    t += ": ";
    t += what;
    return CoreError::rpc(std::move(t));
}

std::string request_body(std::uint64_t id, std::string_view method, json::Value params) {
    return json::write_compact(call_json(id, method, std::move(params)));
}

std::string batch_body(std::span<const Call> calls, std::uint64_t first_id) {
    // Written call by call, as `request_body` writes one (members in ascending order), without
    // copying each call's params into an object of its own.
    std::string body = "[";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) body += ',';
        body += R"({"id":)";
        body += std::to_string(first_id + i);
        body += R"(,"jsonrpc":"2.0","method":)";
        body += json::write_compact(json::Value(calls[i].method));
        body += R"(,"params":)";
        body += json::write_compact(calls[i].params);
        body += '}';
    }
    body += ']';
    return body;
}

Result<json::Value> read_answer(std::string_view method, std::string_view body, json::Value& node_error) {
    auto v = json::parse(body);
    if (!v) {
        return fail(rpc_error(method, std::string(text::bad_json) + ": " + std::string(text::read_json) + ": " +
                                          format_json_error(v.error())));
    }
    return answer_of(method, std::move(*v), node_error);
}

namespace {

// A batch's answers matched to its calls by id, in the calls' order; or the node's refusal of
// batches, or the one failure of an answer that cannot be trusted for any call.
using MatchedAnswers = std::variant<BatchRefused, Result<std::vector<json::Value>>>;

MatchedAnswers match_batch_answers(std::span<const Call> calls, std::uint64_t first_id, std::string_view body) {
    auto v = json::parse(body);
    if (!v || !v->is_array()) return BatchRefused{};
    const std::string_view first = calls.empty() ? std::string_view() : std::string_view(calls.front().method);
    std::vector<std::optional<json::Value>> answers(calls.size());
    for (json::Value& a : *v) {
        const json::Value* id = nullptr;
        if (a.is_object()) {
            if (auto it = a.find("id"); it != a.end()) id = &*it;
        }
        if (a.is_object() && (id == nullptr || id->is_null()) && a.contains("error")) return BatchRefused{};
        const std::optional<std::size_t> i = id == nullptr ? std::nullopt : call_index(*id, first_id, calls.size());
        if (!i) return fail(rpc_error(first, text::batch_stray));
        if (answers[*i]) return fail(rpc_error(first, std::string(text::batch_twice) + std::to_string(first_id + *i)));
        answers[*i] = std::move(a);
    }
    std::vector<json::Value> out;
    out.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (!answers[i]) return fail(rpc_error(first, std::string(text::batch_left_out) + std::to_string(first_id + i)));
        out.push_back(std::move(*answers[i]));
    }
    return Result<std::vector<json::Value>>(std::move(out));
}

}  // namespace

BatchAnswer read_batch_answer(std::span<const Call> calls, std::uint64_t first_id, std::string_view body) {
    MatchedAnswers matched = match_batch_answers(calls, first_id, body);
    auto* answers = std::get_if<Result<std::vector<json::Value>>>(&matched);
    if (answers == nullptr) return BatchRefused{};
    if (!*answers) return BatchResults(fail(std::move(answers->error())));
    std::vector<Result<json::Value>> out;
    out.reserve(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        json::Value ignored;
        out.push_back(answer_of(calls[i].method, std::move((**answers)[i]), ignored));
    }
    return BatchResults(std::move(out));
}

std::variant<BatchRefused, BatchCallAnswers> read_batch_call_answers(std::span<const Call> calls,
                                                                     std::uint64_t first_id, std::string_view body) {
    MatchedAnswers matched = match_batch_answers(calls, first_id, body);
    auto* answers = std::get_if<Result<std::vector<json::Value>>>(&matched);
    if (answers == nullptr) return BatchRefused{};
    if (!*answers) return BatchCallAnswers(fail(std::move(answers->error())));
    std::vector<CallAnswer> out(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i)
        out[i].result = answer_of(calls[i].method, std::move((**answers)[i]), out[i].node_error);
    return BatchCallAnswers(std::move(out));
}

}  // namespace orv::rpc
