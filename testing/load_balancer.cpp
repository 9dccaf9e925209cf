/*
 * Serves JSON-RPC over HTTP in front of a node. `serve` records each request it takes in
 * `routed_`, picks its backend with the route function, and then answers 429 itself, forwards the
 * request to the node, or answers call by call as a replica that shows blocks up to a number
 * `shown`. The settings are written under `mutex_` and copied once per request, so a change
 * applies from the next request on. The replica mostly rewrites block tags, asks the node, and
 * hides whatever lies beyond `shown`. `hold_chain` freezes a copy of blocks that `held_answer`
 * serves before anything else.
 */
#include "testing/load_balancer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "testing/http_client.hpp"
#include "testing/node_texts.hpp"

namespace orv::testing {

namespace {

using json::Value;

// Hashes are compared in lower case, both in `forgotten_` and in the held transactions' keys.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The block a tag names for a replica that shows blocks up to `shown`: none for a block it has not
// got. A block given by hash (an object) goes as it is, and so do "safe" and "finalized": the
// development node's lie further behind its head than a replica lags.
std::optional<Value> as_of(const Value& tag, std::uint64_t shown) {
    // A non-string tag, such as a block-hash object or null, passes unchanged. With shown 10,
    // "latest" gives "0xa" and "0xc" gives none. Any other word, or a number at or below 10,
    // passes unchanged.
    if (!tag.is_string()) return tag;
    const std::string& word = tag.get_ref<const std::string&>();
    if (word == "latest" || word == "pending") return quantity_of(shown);
    if (word == "earliest") return Value("0x0");
    const std::optional<std::uint64_t> n = number_in(tag);
    if (n && *n > shown) return std::nullopt;
    return tag;
}

// The node's answer object handed on under the call's id.
std::string passed(const Value& id, Value answer) {
    // `node_answer` always asks with id 1, so the caller's id is put back before the text goes
    // out.
    answer["id"] = id;
    return json::write_compact(answer);
}

}  // namespace

LoadBalancer::LoadBalancer(std::uint16_t node_port) : node_port_(node_port) {
    // A single call and a batch both go through `serve`; only the batch flag differs.
    front_.handle_others([this](const FakeRequest& call) { return serve({call}, false); });
    front_.handle_batch([this](const std::vector<FakeRequest>& calls) { return serve(calls, true); });
}

void LoadBalancer::route(Route choose) {
    std::lock_guard lock(mutex_);
    route_ = std::move(choose);
}

LoadBalancer::Route LoadBalancer::every_other() {
    // Numbers start at 1, so requests 2, 4, 6 and so on go to the replica.
    return [](const Routed& r) { return r.number % 2 == 0 ? Backend::replica : Backend::node; };
}

LoadBalancer::Route LoadBalancer::holding(std::string method) {
    return [method = std::move(method)](const Routed& r) {
        // A batch goes to the replica if any one of its calls has the method.
        return std::find(r.methods.begin(), r.methods.end(), method) != r.methods.end() ? Backend::replica
                                                                                         : Backend::node;
    };
}

void LoadBalancer::script(const std::string& method, std::function<FakeReply(const FakeRequest&)> handler) {
    front_.handle(method, std::move(handler));
}

FakeReply LoadBalancer::to_node(const FakeRequest& call) const { return to_node({call}, false); }

void LoadBalancer::show(ReplicaView view) {
    std::lock_guard lock(mutex_);
    view_ = view;
}

void LoadBalancer::retry_after(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    retry_after_ = std::move(value);
}

void LoadBalancer::finalize_behind(std::optional<std::uint64_t> blocks) {
    std::lock_guard lock(mutex_);
    finalize_behind_ = blocks;
}

// Only `eth_getBlockByNumber` calls whose first param is exactly "finalized" or "safe" are
// rewritten; other calls and unparsable bodies are left as they are.
std::vector<FakeRequest> LoadBalancer::finalized_as_of(std::vector<FakeRequest> calls, std::uint64_t head,
                                                       std::uint64_t behind) {
    for (FakeRequest& call : calls) {
        if (call.method != "eth_getBlockByNumber") continue;
        auto request = json::parse(call.body);
        if (!request || !request->is_object()) continue;
        const auto params = request->find("params");
        if (params == request->end() || !params->is_array() || params->empty()) continue;
        const Value& tag = (*params)[0];
        if (tag != Value("finalized") && tag != Value("safe")) continue;
        (*params)[0] = quantity_of(head > behind ? head - behind : 0);
        call.body = json::write_compact(*request);
    }
    return calls;
}

// Every node call happens before the lock is taken, so requests keep being served while the copy
// is built. If the head or any block is missing, this throws and the earlier `held_` stays. If
// `from` is above the head, no blocks are copied and `top` is the head.
void LoadBalancer::hold_chain(std::uint64_t from) {
    auto held = std::make_shared<Held>();
    held->from = from;
    const std::optional<std::uint64_t> head = number_in(node_answer("eth_blockNumber", Value::array()).value("result", Value()));
    if (!head) throw std::runtime_error("the node gave no head to hold");
    held->top = *head;
    // The range includes the head. Each block is fetched twice, once with full transactions and
    // once with hashes only, to answer both forms of the call.
    for (std::uint64_t n = from; n <= *head; ++n) {
        Value full = node_answer("eth_getBlockByNumber", Value::array({quantity_of(n), true})).value("result", Value());
        Value hashes = node_answer("eth_getBlockByNumber", Value::array({quantity_of(n), false})).value("result", Value());
        if (!full.is_object() || !hashes.is_object()) throw std::runtime_error("the node has no block " + std::to_string(n));
        for (const Value& tx : full.value("transactions", Value::array())) {
            const Value hash = tx.value("hash", Value());
            if (!hash.is_string()) continue;
            Value receipt = node_answer("eth_getTransactionReceipt", Value::array({hash})).value("result", Value());
            held->transactions[lowered(hash.get<std::string>())] = {tx, std::move(receipt)};
        }
        held->blocks[n] = {std::move(full), std::move(hashes)};
    }
    std::lock_guard lock(mutex_);
    // Requests already running keep the snapshot they copied; only later requests see the new
    // copy.
    held_ = std::move(held);
}

void LoadBalancer::let_go() {
    std::lock_guard lock(mutex_);
    // A request that copied the pointer before this still finishes with the held copy.
    held_.reset();
}

void LoadBalancer::forget(std::string hash) {
    std::lock_guard lock(mutex_);
    forgotten_.insert(lowered(std::move(hash)));
}

std::vector<Routed> LoadBalancer::routed() const {
    std::lock_guard lock(mutex_);
    return routed_;
}

std::size_t LoadBalancer::calls(std::string_view method) const {
    std::size_t n = 0;
    for (const FakeRequest& r : front_.requests()) n += r.method == method;
    return n;
}

std::size_t LoadBalancer::calls() const { return front_.requests().size(); }

// `calls` is taken by value because the finalized rewrite changes the bodies before they are
// forwarded.
FakeReply LoadBalancer::serve(std::vector<FakeRequest> calls, bool batch) {
    Routed request;
    request.batch = batch;
    request.at = std::chrono::steady_clock::now();
    for (const FakeRequest& call : calls) {
        request.methods.push_back(call.method);
        const auto body = json::parse(call.body);
        // A body that cannot be parsed is recorded with null params rather than dropped.
        request.params.push_back(body && body->is_object() ? body->value("params", Value()) : Value());
    }
    ReplicaView view;
    std::optional<std::uint64_t> finalize_behind;
    std::shared_ptr<const Held> held;
    std::optional<std::string> retry_after;
    {
        std::lock_guard lock(mutex_);
        // Numbers are given under the lock, so they follow the order in which requests take it.
        request.number = routed_.size() + 1;
        // The route function runs while `mutex_` is held, so it must not call balancer methods
        // that lock it.
        request.backend = route_ ? route_(request) : Backend::node;
        routed_.push_back(request);
        view = view_;
        finalize_behind = finalize_behind_;
        held = held_;
        retry_after = retry_after_;
    }
    // A 429 contacts no backend, yet the request stays recorded in `routed_`.
    if (request.backend == Backend::too_many) {
        FakeReply limited;
        limited.status = 429;
        limited.body = "too many requests";
        if (retry_after) limited.headers.emplace_back("Retry-After", *retry_after);
        return limited;
    }
    try {
        // The node's head is read again for each request, so the replica follows the node as it
        // mines.
        const auto node_head = [this] {
            return number_in(node_answer("eth_blockNumber", Value::array()).value("result", Value()));
        };
        if (request.backend == Backend::node) {
            if (finalize_behind) {
                const std::optional<std::uint64_t> head = node_head();
                if (!head) return FakeReply::dropped();
                // Only block tags are rewritten; everything else goes to the node byte for byte.
                calls = finalized_as_of(std::move(calls), *head, *finalize_behind);
            }
            return to_node(calls, batch);
        }
        // The replica answers a request as of one block, its calls alike.
        const std::optional<std::uint64_t> head = node_head();
        if (!head) return FakeReply::dropped();
        // Head 20 with behind 3 shows 17, and head 2 shows 0. While a chain is held, its `top` is
        // shown whatever the node's head has become.
        const std::uint64_t shown = held ? held->top : *head > view.behind ? *head - view.behind : 0;
        if (finalize_behind) calls = finalized_as_of(std::move(calls), shown, *finalize_behind);
        FakeReply reply;
        reply.keep_id = true;
        if (!batch) {
            reply.body = replica_answer(calls.front(), shown, view, held.get());
            return reply;
        }
        // Each call's answer text already carries its own id, so the batch reply is just those
        // answers joined between brackets.
        reply.body = "[";
        for (const FakeRequest& call : calls) {
            if (reply.body.size() > 1) reply.body += ',';
            reply.body += replica_answer(call, shown, view, held.get());
        }
        reply.body += ']';
        return reply;
    } catch (const std::exception&) {
        // `http_request` throws when the node cannot be reached, and the client then sees the
        // connection dropped.
        return FakeReply::dropped();  // the node went away
    }
}

FakeReply LoadBalancer::to_node(const std::vector<FakeRequest>& calls, bool batch) const {
    std::string body;
    if (batch) {
        body = "[";
        // The batch is rebuilt from each call's own body text, which leaves ids and params as the
        // client sent them.
        for (const FakeRequest& call : calls) body += (body.size() > 1 ? "," : "") + call.body;
        body += "]";
    } else {
        body = calls.front().body;
    }
    const HttpAnswer got = http_request(node_port_, "POST", "/", body, {{"Content-Type", "application/json"}});
    FakeReply r;
    // When no status line came back, the client gets 502.
    r.status = got.status == 0 ? 502 : got.status;
    r.body = got.body;
    r.keep_id = true;
    return r;
}

Value LoadBalancer::node_answer(const std::string& method, const Value& params) const {
    const Value call{{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    const HttpAnswer got =
        http_request(node_port_, "POST", "/", json::write_compact(call), {{"Content-Type", "application/json"}});
    auto answer = json::parse(got.body);
    if (answer && answer->is_object()) return std::move(*answer);
    // An answer that is not a JSON object (an array, unparsable text or nothing) becomes a -32603
    // error object carrying the node's text. Callers can therefore always look up "result" or
    // "error".
    return Value{{"error", Value{{"code", -32603}, {"message", "the node behind the replica answered " + got.body}}}};
}

bool LoadBalancer::forgotten(const Value& hash) const {
    // This takes `mutex_` itself; it is called from `replica_answer`, which runs without the lock.
    if (!hash.is_string()) return false;
    std::lock_guard lock(mutex_);
    return forgotten_.contains(lowered(hash.get<std::string>()));
}

// None means the ordinary replica path answers. A block number above `top` falls through there and
// gets null, since `shown` is `top`; one below `from` falls through to the node.
std::optional<std::string> LoadBalancer::held_answer(const FakeRequest& call, const Value& params, const Held& held) const {
    const std::string& m = call.method;
    const Value first = params.empty() ? Value() : params[0];
    // Full transactions are given only when the second param is exactly true.
    const bool full = params.size() > 1 && params[1] == Value(true);
    if (m == "eth_getBlockByNumber") {
        const std::optional<Value> tag = as_of(first, held.top);
        const std::optional<std::uint64_t> n = tag ? number_in(*tag) : std::nullopt;
        const auto block = n ? held.blocks.find(*n) : held.blocks.end();
        if (block == held.blocks.end()) return std::nullopt;
        return answer_text(call.id, "result", full ? block->second.first : block->second.second);
    }
    if (m == "eth_getBlockByHash") {
        for (const auto& [n, block] : held.blocks) {
            if (first.is_string() && lowered(block.second.value("hash", "")) == lowered(first.get<std::string>()))
                return answer_text(call.id, "result", full ? block.first : block.second);
        }
        return std::nullopt;
    }
    if (m == "eth_getTransactionByHash" || m == "eth_getTransactionReceipt") {
        if (!first.is_string()) return std::nullopt;
        const auto tx = held.transactions.find(lowered(first.get<std::string>()));
        if (tx != held.transactions.end())
            return answer_text(call.id, "result", m == "eth_getTransactionByHash" ? tx->second.first : tx->second.second);
        // A transaction the node mined in the held blocks' heights since is not on the held chain.
        Value answer = node_answer(m, params);
        const std::optional<std::uint64_t> block = mined_in(answer);
        if (block && *block >= held.from) return answer_text(call.id, "result", nullptr);
        return passed(call.id, std::move(answer));
    }
    return std::nullopt;
}

std::string LoadBalancer::replica_answer(const FakeRequest& call, std::uint64_t shown, const ReplicaView& view,
                                         const Held* held) const {
    // If the params are missing or not an array, the call is treated as having none.
    auto request = json::parse(call.body);
    Value params = Value::array();
    if (request && request->is_object()) {
        if (auto p = request->find("params"); p != request->end() && p->is_array()) params = *p;
    }
    if (held != nullptr) {
        if (std::optional<std::string> answer = held_answer(call, params, *held)) return std::move(*answer);
    }
    const std::string& m = call.method;
    const Value first = params.empty() ? Value() : params[0];
    if (m == "eth_blockNumber") return answer_text(call.id, "result", quantity_of(shown));
    if (m == "eth_getBlockByNumber" || m == "eth_getBlockReceipts") {
        const std::optional<Value> block = as_of(first, shown);
        // A block beyond `shown` is answered with a null result rather than an error. Otherwise
        // the tag becomes a number, so "latest" reads the replica's head.
        if (!block) return answer_text(call.id, "result", nullptr);
        params[0] = *block;
        return passed(call.id, node_answer(m, params));
    }
    if (m == "eth_getBlockByHash") {
        Value answer = node_answer(m, params);
        const auto result = answer.find("result");
        if (result != answer.end() && result->is_object()) {
            const auto number = number_in(result->value("number", Value()));
            // The node knows the block by hash, but the replica hides it when its number is past
            // `shown`.
            if (number && *number > shown) return answer_text(call.id, "result", nullptr);
        }
        return passed(call.id, std::move(answer));
    }
    // Its pool is empty, and its index reaches its blocks only so far.
    if (m == "eth_getTransactionByHash" || m == "eth_getTransactionReceipt") {
        if (forgotten(first)) return answer_text(call.id, "result", nullptr);
        Value answer = node_answer(m, params);
        if (answer.contains("error")) return passed(call.id, std::move(answer));
        // A receipt lags by the larger of the two settings. With shown 17 and lag 2, a transaction
        // mined in 16 gives null (16 + 2 > 17), while one mined in 15 is handed on.
        const std::uint64_t indexed =
            m == "eth_getTransactionReceipt" ? std::max(view.receipts_behind, view.index_behind) : view.index_behind;
        const std::optional<std::uint64_t> block = mined_in(answer);
        // No mined block means the transaction is pending or unknown, and the replica's empty pool
        // answers null for both.
        if (!block || *block + indexed > shown) return answer_text(call.id, "result", nullptr);
        return passed(call.id, std::move(answer));
    }
    if (auto read = state_reads().find(m); read != state_reads().end()) {
        const std::size_t at = read->second;
        // `state_reads` gives the position of the block-tag param. A missing tag counts as
        // "latest", and the params are padded with nulls up to that position so the resolved tag
        // can be written there.
        const Value tag = params.size() > at ? params[at] : Value("latest");
        const std::optional<Value> block = as_of(tag, shown);
        if (!block) return answer_text(call.id, "error", Value{{"code", -32000}, {"message", "header not found"}});
        while (params.size() <= at) params.push_back(nullptr);
        params[at] = *block;
        return passed(call.id, node_answer(m, params));
    }
    // The chain id, fees, broadcasts (relayed to the node), the node's own methods.
    return passed(call.id, node_answer(m, params));
}

}  // namespace orv::testing
