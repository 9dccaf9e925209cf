// What a node answers: one call's answer, and a batch's answers matched to their calls by id.
// The first byte picks the reader and the call's id or, for a batch, how many calls it sent (1 to
// 8) and the id of the first; the rest is the node's body. A batch read into results has one per call, each
// failure names its call's method, and the results written back as a node would write them read
// the same again.
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "rpc/answers.hpp"

namespace {

using namespace orv;

const char* const kMethods[] = {"eth_getBlockByNumber", "eth_getTransactionReceipt", "eth_chainId"};

bool names_method(const CoreError& e, const std::string& method) {
    return e.kind == ErrorKind::Rpc && e.text.starts_with(method + ": ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view body = fuzz::as_text(data + 1, size - 1);
    if ((data[0] & 0x80) == 0) {
        const std::uint64_t id = data[0] & 0x07;
        json::Value node_error;
        bool stray = false;
        auto r = rpc::read_answer("m", id, body, node_error, stray);
        if (!r) ORV_FUZZ_CHECK(names_method(r.error(), "m"));
        ORV_FUZZ_CHECK(!(stray && r));
        // The same answer read for its result's text agrees.
        json::Value text_error;
        bool text_stray = false;
        auto t = rpc::read_answer_text("m", id, body, text_error, text_stray);
        ORV_FUZZ_CHECK(r.has_value() == t.has_value() && node_error == text_error && stray == text_stray);
        if (r) {
            const auto read = json::parse(*t);
            ORV_FUZZ_CHECK(read.has_value() && *read == *r);
        } else {
            ORV_FUZZ_CHECK(r.error().text == t.error().text);
        }
        return 0;
    }
    const std::size_t count = 1 + (data[0] & 0x07);
    const std::uint64_t first_id = 1 + ((data[0] >> 3) & 0x0f);
    std::vector<rpc::Call> calls;
    std::vector<rpc::PassedCall> passed;
    for (std::size_t i = 0; i < count; ++i) {
        calls.push_back({kMethods[i % 3], json::Value::array()});
        passed.push_back({kMethods[i % 3], "[]"});
    }

    const rpc::BatchAnswer answer = rpc::read_batch_answer(calls, first_id, body);
    const auto* results = std::get_if<rpc::BatchResults>(&answer);
    // The reader that keeps each result's text and each call's error object agrees with it call
    // by call: the text reads as the result, and no error object is kept beside a result.
    const auto each = rpc::read_batch_call_answers(passed, first_id, body);
    const auto* kept = std::get_if<rpc::BatchCallAnswers>(&each);
    ORV_FUZZ_CHECK((results == nullptr) == (kept == nullptr));
    if (results == nullptr) return 0;
    ORV_FUZZ_CHECK(results->has_value() == kept->has_value());
    if (*results) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto& r = (**results)[i];
            const rpc::CallAnswer& k = (**kept)[i];
            ORV_FUZZ_CHECK(r.has_value() == k.result.has_value());
            if (r) {
                const auto read = json::parse(*k.result);
                ORV_FUZZ_CHECK(read.has_value() && *read == *r && k.node_error.is_null());
            }
            if (!r) ORV_FUZZ_CHECK(r.error().text == k.result.error().text);
        }
    }
    if (!*results) {
        ORV_FUZZ_CHECK(names_method(results->error(), calls.front().method));
        return 0;
    }
    ORV_FUZZ_CHECK((*results)->size() == count);
    json::Value again = json::Value::array();
    for (std::size_t i = 0; i < count; ++i) {
        const auto& r = (**results)[i];
        if (!r) {
            ORV_FUZZ_CHECK(names_method(r.error(), calls[i].method));
            continue;
        }
        // Written last first: the order of the answers does not matter.
        again.insert(again.begin(), json::Value{{"id", first_id + i}, {"jsonrpc", "2.0"}, {"result", *r}});
    }
    if (again.size() != count) return 0;
    const rpc::BatchAnswer reread = rpc::read_batch_answer(calls, first_id, json::write_compact(again));
    const auto* same = std::get_if<rpc::BatchResults>(&reread);
    ORV_FUZZ_CHECK(same != nullptr && *same && (*same)->size() == count);
    for (std::size_t i = 0; i < count; ++i) ORV_FUZZ_CHECK((**same)[i] && *(**same)[i] == *(**results)[i]);
    return 0;
}
