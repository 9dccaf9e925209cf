#include "rpc/answers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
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

// Whether an answer object with this id (none: no id member) is the call's: the call's own id, or a
// null or missing one on an error about the request itself.
bool is_calls(const std::optional<json::Value>& answer_id, bool has_error, std::uint64_t id) {
    if (!answer_id || answer_id->is_null()) return has_error;
    return answer_id->is_number_unsigned() && answer_id->get<std::uint64_t>() == id;
}

std::optional<json::Value> id_member(const json::Value& answer) {
    auto it = answer.find("id");
    if (it == answer.end()) return std::nullopt;
    return *it;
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

namespace {

// One call as `request_body` writes it, its params' text as given (members in ascending order).
void put_call(std::string& body, std::uint64_t id, std::string_view method, std::string_view params) {
    body += R"({"id":)";
    body += std::to_string(id);
    body += R"(,"jsonrpc":"2.0","method":)";
    // A method's usual name needs no escapes: written as it is, without a value made to write it.
    const bool plain = std::all_of(method.begin(), method.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (plain) {
        body += '"';
        body += method;
        body += '"';
    } else {
        body += json::write_compact(json::Value(method));
    }
    body += R"(,"params":)";
    body += params;
    body += '}';
}

}  // namespace

std::string batch_body(std::span<const Call> calls, std::uint64_t first_id) {
    std::string body = "[";
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) body += ',';
        put_call(body, first_id + i, calls[i].method, json::write_compact(calls[i].params));
    }
    body += ']';
    return body;
}

std::string request_body(std::uint64_t id, const PassedCall& call) {
    std::string body;
    put_call(body, id, call.method, call.params);
    return body;
}

std::string batch_body(std::span<const PassedCall> calls, std::uint64_t first_id) {
    constexpr std::size_t kCallFrame = 64;  // a call's text besides its method and params
    std::size_t size = 2;
    for (const PassedCall& call : calls) size += call.method.size() + call.params.size() + kCallFrame;
    std::string body;
    body.reserve(size);
    body += '[';
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i > 0) body += ',';
        put_call(body, first_id + i, calls[i].method, calls[i].params);
    }
    body += ']';
    return body;
}

Result<json::Value> read_answer(std::string_view method, std::uint64_t id, std::string_view body,
                                json::Value& node_error, bool& stray) {
    stray = false;
    auto v = json::parse(body);
    if (!v) {
        return fail(rpc_error(method, std::string(text::bad_json) + ": " + std::string(text::read_json) + ": " +
                                          format_json_error(v.error())));
    }
    if (v->is_array()) {
        stray = true;
        return fail(rpc_error(method, text::no_result));
    }
    if (v->is_object() && !is_calls(id_member(*v), v->contains("error"), id)) {
        stray = true;
        return fail(rpc_error(method, text::other_id));
    }
    return answer_of(method, std::move(*v), node_error);
}

namespace {

// A batch's answers matched to its calls by id, in the calls' order; or the node's refusal of
// batches, or the one failure of an answer that cannot be trusted for any call. `id_of` gives an
// answer's id (none when it has none or is no object), `is_refusal` whether it is an object with
// an "error" and no id (or a null one).
template <class Answer>
using Matched = std::variant<BatchRefused, Result<std::vector<Answer>>>;

template <class Answer, class IdOf, class IsRefusal>
Matched<Answer> match_answers(std::vector<Answer> all, std::size_t count, std::string_view first,
                              std::uint64_t first_id, IdOf id_of, IsRefusal is_refusal) {
    std::vector<Answer> out(count);
    std::vector<bool> answered(count);
    for (Answer& a : all) {
        const std::optional<json::Value> id = id_of(a);
        if (is_refusal(a, id)) return BatchRefused{};
        const std::optional<std::size_t> i = id ? call_index(*id, first_id, count) : std::nullopt;
        if (!i) return fail(rpc_error(first, text::batch_stray));
        if (answered[*i]) return fail(rpc_error(first, std::string(text::batch_twice) + std::to_string(first_id + *i)));
        answered[*i] = true;
        out[*i] = std::move(a);
    }
    for (std::size_t i = 0; i < count; ++i)
        if (!answered[i]) return fail(rpc_error(first, std::string(text::batch_left_out) + std::to_string(first_id + i)));
    return Result<std::vector<Answer>>(std::move(out));
}

Matched<json::Value> match_batch_answers(std::span<const Call> calls, std::uint64_t first_id, std::string_view body) {
    auto v = json::parse(body);
    if (!v || !v->is_array()) return BatchRefused{};
    const auto id_of = [](const json::Value& a) -> std::optional<json::Value> {
        if (!a.is_object()) return std::nullopt;
        return id_member(a);
    };
    const auto is_refusal = [](const json::Value& a, const std::optional<json::Value>& id) {
        return a.is_object() && (!id || id->is_null()) && a.contains("error");
    };
    return match_answers(std::move(v->get_ref<json::Value::array_t&>()), calls.size(),
                         calls.empty() ? std::string_view() : std::string_view(calls.front().method), first_id, id_of,
                         is_refusal);
}

// One answer as it stands in the node's text: its members, none when it is no object.
using AnswerText = std::optional<std::span<const json::MemberText>>;

// The last member of that name, as a parsed value keeps it; null when there is none.
const json::MemberText* last_member(const AnswerText& answer, std::string_view key) {
    const json::MemberText* found = nullptr;
    if (answer)
        for (const json::MemberText& m : *answer)
            if (m.key == key) found = &m;
    return found;
}

// A value whose text was checked already.
json::Value read_checked(std::string_view text) { return std::move(*json::parse(text)); }

// An id whose text was checked already; the ids this client gives, whole numbers, read at once.
json::Value read_id(std::string_view text) {
    constexpr std::size_t kPlainDigits = 19;  // any number of this many digits fits 64 bits
    if (text.empty() || text.size() > kPlainDigits || text.front() == '0') return read_checked(text);
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return read_checked(text);
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

// `read`: the node's answer as `json::item_member_texts` reads it, kept while the answers are used.
Matched<AnswerText> match_answer_texts(std::span<const PassedCall> calls, std::uint64_t first_id,
                                       const json::ItemTexts& read) {
    std::vector<AnswerText> all;
    all.reserve(read.items.size());
    for (const json::ItemText& item : read.items) all.push_back(item.members);
    const auto id_of = [](const AnswerText& a) -> std::optional<json::Value> {
        const json::MemberText* id = last_member(a, "id");
        if (id == nullptr) return std::nullopt;
        return read_id(id->value);
    };
    const auto is_refusal = [](const AnswerText& a, const std::optional<json::Value>& id) {
        return a && (!id || id->is_null()) && last_member(a, "error") != nullptr;
    };
    return match_answers(std::move(all), calls.size(),
                         calls.empty() ? std::string_view() : std::string_view(calls.front().method), first_id, id_of,
                         is_refusal);
}

// `answer_of` on an answer's text: "error" (even null) wins over "result"; a null result is a result.
Result<std::string> answer_text_of(std::string_view method, const AnswerText& answer, json::Value& node_error) {
    if (const json::MemberText* e = last_member(answer, "error")) {
        node_error = read_checked(e->value);
        return fail(rpc_error(method, error_message(node_error)));
    }
    if (const json::MemberText* r = last_member(answer, "result")) return std::string(r->value);
    return fail(rpc_error(method, text::no_result));
}

}  // namespace

namespace {

// The first param of a call, when it is text.
std::optional<std::string_view> first_text(const Call& call) {
    if (!call.params.is_array() || call.params.empty() || !call.params[0].is_string()) return std::nullopt;
    return std::string_view(call.params[0].get_ref<const std::string&>());
}

std::optional<std::string_view> text_of(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

// The same 32 bytes, whatever the case of their digits.
bool same_hash(std::string_view asked, std::optional<std::string_view> shown) {
    if (!shown) return false;
    auto a = hex_decode(asked);
    auto b = hex_decode(*shown);
    return a && b && a->size() == 32 && *a == *b;
}

bool same_number(std::string_view asked, std::optional<std::string_view> shown) {
    if (!shown) return false;
    auto a = from_quantity(asked);
    auto b = from_quantity(*shown);
    return a && b && *a == *b;
}

}  // namespace

Result<json::Value> answer_for(const Call& call, Result<json::Value> answer) {
    if (!answer || answer->is_null()) return answer;
    const std::optional<std::string_view> asked = first_text(call);
    if (!asked) return answer;
    if (call.method == "eth_getTransactionByHash" && !same_hash(*asked, text_of(*answer, "hash")))
        return fail(rpc_error(call.method, text::other_transaction));
    if (call.method == "eth_getTransactionReceipt" && !same_hash(*asked, text_of(*answer, "transactionHash")))
        return fail(rpc_error(call.method, text::other_transaction));
    // A tag ("latest", "finalized") names no number to hold the block to.
    if (call.method == "eth_getBlockByNumber" && from_quantity(*asked) && !same_number(*asked, text_of(*answer, "number")))
        return fail(rpc_error(call.method, text::other_block));
    return answer;
}

void answers_for(std::span<const Call> calls, std::vector<Result<json::Value>>& answers) {
    for (std::size_t i = 0; i < answers.size() && i < calls.size(); ++i)
        answers[i] = answer_for(calls[i], std::move(answers[i]));
}

BatchAnswer read_batch_answer(std::span<const Call> calls, std::uint64_t first_id, std::string_view body) {
    Matched<json::Value> matched = match_batch_answers(calls, first_id, body);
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

Result<std::string> read_answer_text(std::string_view method, std::uint64_t id, std::string_view body,
                                     json::Value& node_error, bool& stray) {
    stray = false;
    auto answer = json::member_texts(body);
    if (!answer) {
        return fail(rpc_error(method, std::string(text::bad_json) + ": " + std::string(text::read_json) + ": " +
                                          format_json_error(answer.error())));
    }
    if (!*answer) {
        // Not an object: a batch's array is another call's; anything else has no result.
        const std::size_t start = body.find_first_not_of(" \t\r\n");
        stray = start != std::string_view::npos && body[start] == '[';
        return fail(rpc_error(method, text::no_result));
    }
    const json::MemberText* answer_id = last_member(*answer, "id");
    const std::optional<json::Value> id_value =
        answer_id == nullptr ? std::nullopt : std::optional<json::Value>(read_id(answer_id->value));
    if (!is_calls(id_value, last_member(*answer, "error") != nullptr, id)) {
        stray = true;
        return fail(rpc_error(method, text::other_id));
    }
    return answer_text_of(method, *answer, node_error);
}

std::variant<BatchRefused, BatchCallAnswers> read_batch_call_answers(std::span<const PassedCall> calls,
                                                                     std::uint64_t first_id, std::string_view body) {
    const auto read = json::item_member_texts(body);
    if (!read || !*read) return BatchRefused{};
    Matched<AnswerText> matched = match_answer_texts(calls, first_id, **read);
    auto* answers = std::get_if<Result<std::vector<AnswerText>>>(&matched);
    if (answers == nullptr) return BatchRefused{};
    if (!*answers) return BatchCallAnswers(fail(std::move(answers->error())));
    std::vector<CallAnswer> out(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i)
        out[i].result = answer_text_of(calls[i].method, (**answers)[i], out[i].node_error);
    return BatchCallAnswers(std::move(out));
}

}  // namespace orv::rpc
