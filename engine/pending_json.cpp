/*
 * Turns the queue of pending website requests into a JSON array, one object per request in list
 * order. Each request's `ask` variant becomes a nested object whose `kind` string names the
 * alternative and whose other keys carry that alternative's own fields. Optional fields are
 * written as JSON null rather than left out, so the page always finds every key of a kind.
 */
#include "engine/pending_json.hpp"

#include <type_traits>

#include "core/address.hpp"
#include "engine/json_forms.hpp"

namespace orv::engine {

namespace {

// Visits the variant and fills one object per alternative; the test shows written keys come out
// sorted (bytes before kind) even though kind is set first, so insertion order here does not fix
// key order.
json::Value ask_json(const Ask& ask) {
    return std::visit(
        [](const auto& a) -> json::Value {
            using T = std::decay_t<decltype(a)>;
            json::Value v = json::Value::object();
            if constexpr (std::is_same_v<T, AskConnect>) {
                v["kind"] = "connect";
            } else if constexpr (std::is_same_v<T, AskSendTransaction>) {
                v["kind"] = "send_transaction";
                v["sentences"] = encode_string_list_json(a.sentences);
            } else if constexpr (std::is_same_v<T, AskSignMessage>) {
                v["kind"] = "sign_message";
                v["bytes"] = a.bytes;
                // An absent text is written as null, not omitted.
                v["text"] = a.text ? json::Value(*a.text) : json::Value(nullptr);
            } else if constexpr (std::is_same_v<T, AskSignTypedData>) {
                v["kind"] = "sign_typed_data";
                // A missing chain id becomes null; a present one is written as a number, e.g.
                // 31337.
                v["chain_id"] = a.chain_id ? json::Value(*a.chain_id) : json::Value(nullptr);
                v["lines"] = encode_string_list_json(a.lines);
            } else {
                v["kind"] = "watch_asset";
                // The address is written in checksum case, e.g.
                // 0x70997970C51812dc3A010C7d01b50e0d17dc79C8.
                v["address"] = to_checksum(a.address);
                v["symbol"] = a.symbol;
            }
            return v;
        },
        ask);
}

}  // namespace

// An empty list yields an empty array, written as "[]".
json::Value encode_pending_requests_json(const std::vector<PendingRequest>& requests) {
    json::Value out = json::Value::array();
    for (const PendingRequest& r : requests) {
        json::Value v = json::Value::object();
        // The request's own `lines` are written separately from any lines inside the ask.
        v["ask"] = ask_json(r.ask);
        v["created_unix"] = r.created_unix;
        v["host"] = r.host;
        v["id"] = r.id;
        v["lines"] = encode_string_list_json(r.lines);
        v["origin"] = r.origin;
        v["title"] = r.title;
        v["yes"] = r.yes;
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace orv::engine
