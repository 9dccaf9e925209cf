/*
 * Puts a FakeNode in front of a development node, routing every call and batch through serve.
 * serve answers broadcasts itself, answers some state reads with "header not found", rewrites some
 * params, forwards the rest to the node in one request, and then alters the node's answers as the
 * current ReadFaults say. broadcast_answer records each broadcast; a hash seen for the first time
 * takes the pending BroadcastFault. A refusal with a delay queues a Handover, which the background
 * thread hand_over_later sends to the node when due. mutex_ guards the faults, records and queue;
 * wake_ rouses that thread for a new handover or for shutdown.
 */
#include "testing/fault_node.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "core/crypto/keccak.hpp"
#include "testing/http_client.hpp"
#include "testing/node_texts.hpp"

namespace orv::testing {

namespace {

using json::Value;
using Clock = std::chrono::steady_clock;

Value node_error(std::string message) { return Value{{"code", -32000}, {"message", std::move(message)}}; }

// A call's body and params, read once.
struct Call {
    Value id;
    std::string method;
    Value params = Value::array();
    std::string body;
};

Call read_call(const FakeRequest& request) {
    Call c{request.id, request.method, Value::array(), request.body};
    auto body = json::parse(request.body);
    if (body && body->is_object()) {
        if (auto p = body->find("params"); p != body->end() && p->is_array()) c.params = *p;
    }
    return c;
}

// The body with the params given.
std::string with_params(const Call& call) {
    auto body = json::parse(call.body);
    if (!body || !body->is_object()) return call.body;
    (*body)["params"] = call.params;
    return json::write_compact(*body);
}

std::string hash_of(const std::string& raw_hex) {
    const auto raw = hex_decode(raw_hex);
    if (!raw) return {};
    return hex_encode(keccak256(*raw));
}

}  // namespace

FaultNode::FaultNode(std::uint16_t node_port) : node_port_(node_port) {
    handing_over_ = std::thread([this] { hand_over_later(); });
    front_.handle_others([this](const FakeRequest& call) { return serve({call}, false); });
    front_.handle_batch([this](const std::vector<FakeRequest>& calls) { return serve(calls, true); });
}

// stopping_ is set under the lock so the thread cannot miss it between its check and its wait; the
// join then waits out any node call in progress.
FaultNode::~FaultNode() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    handing_over_.join();
}

// Replaces any fault still pending; the next broadcast of a hash not seen before takes it, and it
// then resets to a default BroadcastFault.
void FaultNode::next_first_broadcast(BroadcastFault fault) {
    std::lock_guard lock(mutex_);
    next_ = std::move(fault);
}

void FaultNode::reads(ReadFaults faults) {
    std::lock_guard lock(mutex_);
    reads_ = faults;
}

ReadFaults FaultNode::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::vector<TakenBroadcast> FaultNode::broadcasts() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

std::map<std::string, Clock::time_point> FaultNode::reached() const {
    std::lock_guard lock(mutex_);
    return reached_;
}

// Throws when the node's answer is not JSON; serve turns that into a dropped reply, and
// hand_over_later ignores it.
Value FaultNode::node_call(const std::string& body) const {
    const HttpAnswer got = http_request(node_port_, "POST", "/", body, {{"Content-Type", "application/json"}});
    auto answer = json::parse(got.body);
    if (!answer) throw std::runtime_error("the development node answered " + got.body);
    return std::move(*answer);
}

// nullopt when the answer is not an object or its result is not a number as number_in reads it.
std::optional<std::uint64_t> FaultNode::node_head() const {
    const Value answer = node_call(R"({"id":1,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})");
    return answer.is_object() ? number_in(answer.value("result", Value())) : std::nullopt;
}

// The raw transaction is params[0] when that is a string, else empty. A refusal never reaches the
// node now; otherwise the node's answer is sent back under the caller's id. With nonce_too_low the
// node still takes the transaction, but the client is told it failed. emplace leaves an earlier
// time for the same hash in place.
std::string FaultNode::broadcast_answer(const FakeRequest& request) {
    const Call call = read_call(request);
    TakenBroadcast taken;
    taken.at = Clock::now();
    taken.raw = call.params.empty() || !call.params[0].is_string() ? std::string() : call.params[0].get<std::string>();
    taken.hash = hash_of(taken.raw);
    {
        std::lock_guard lock(mutex_);
        taken.first = std::none_of(taken_.begin(), taken_.end(), [&](const TakenBroadcast& t) { return t.hash == taken.hash; });
        if (taken.first) taken.fault = std::exchange(next_, BroadcastFault{});
    }
    std::string answer;
    if (taken.fault.kind == BroadcastFault::Kind::refuse) {
        answer = answer_text(call.id, "error", node_error(taken.fault.refusal));
        if (taken.fault.pass_after) {
            std::lock_guard lock(mutex_);
            handovers_.push_back(Handover{taken.at + *taken.fault.pass_after, taken.hash, call.body});
            wake_.notify_all();
        }
    } else {
        taken.node_answer = node_call(call.body);
        taken.node_answer["id"] = call.id;
        const bool took = taken.node_answer.contains("result");
        answer = taken.fault.kind == BroadcastFault::Kind::nonce_too_low && took
                     ? answer_text(call.id, "error", node_error("nonce too low"))
                     : json::write_compact(taken.node_answer);
        if (took) {
            std::lock_guard lock(mutex_);
            reached_.emplace(taken.hash, taken.at);
        }
    }
    std::lock_guard lock(mutex_);
    taken_.push_back(std::move(taken));
    return answer;
}

// Sleeps until the earliest handover is due; a new handover or shutdown wakes it early, and
// `continue` then looks at the queue again. The entry is copied and erased before the lock is
// released, and the node is called without the lock so other threads can keep recording. Only a
// result marks the hash as reached.
void FaultNode::hand_over_later() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (handovers_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto next = std::min_element(handovers_.begin(), handovers_.end(),
                                           [](const Handover& a, const Handover& b) { return a.due < b.due; });
        // A copy: the list may grow while this waits.
        if (const Clock::time_point due = next->due; Clock::now() < due) {
            wake_.wait_until(lock, due);
            continue;
        }
        const Handover due = *next;
        handovers_.erase(next);
        lock.unlock();
        bool took = false;
        try {
            took = node_call(due.body).contains("result");
        } catch (const std::exception&) {
        }
        lock.lock();
        if (took) reached_.emplace(due.hash, Clock::now());
    }
}

// The faults are read once, so one request sees one consistent set. The head is fetched only when
// a fault needs it, and without one the reply is dropped. Broadcasts are answered in place and
// never joined to the forwarded request. keep_id holds because every answer already carries its
// own call's id.
FakeReply FaultNode::serve(const std::vector<FakeRequest>& requests, bool batch) {
    const ReadFaults faults = reads();
    FakeReply reply;
    reply.keep_id = true;
    try {
        std::optional<std::uint64_t> head;
        if (faults.index_lag > 0 || faults.finalized_behind) {
            head = node_head();
            if (!head) return FakeReply::dropped();
        }
        // Each call's answer, in order; the ones left empty go on to the node in one request.
        std::vector<std::string> answers(requests.size());
        std::vector<Call> calls;
        std::vector<std::size_t> forwarded;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            Call call = read_call(requests[i]);
            if (call.method == "eth_sendRawTransaction") {
                answers[i] = broadcast_answer(requests[i]);
                continue;
            }
            // Only when the method's block parameter, at the position state_reads gives, is a
            // number rather than a tag such as "latest".
            if (auto read = state_reads().find(call.method); read != state_reads().end() && faults.header_not_found &&
                                                           call.params.size() > read->second &&
                                                           number_in(call.params[read->second])) {
                answers[i] = answer_text(call.id, "error", node_error("header not found"));
                continue;
            }
            if (call.method == "eth_getTransactionCount" && faults.pool_hidden && call.params.size() > 1 &&
                call.params[1] == Value("pending")) {
                // A pending nonce is asked as latest, so the node's count leaves out transactions
                // still in its pool.
                call.params[1] = "latest";
                call.body = with_params(call);
            }
            if (call.method == "eth_getBlockByNumber" && faults.finalized_behind && !call.params.empty() &&
                (call.params[0] == Value("finalized") || call.params[0] == Value("safe"))) {
                // The tag becomes an explicit block behind the head, never below 0: head 100 with
                // finalized_behind 5 asks for block 95.
                call.params[0] = quantity_of(*head > *faults.finalized_behind ? *head - *faults.finalized_behind : 0);
                call.body = with_params(call);
            }
            forwarded.push_back(i);
            calls.push_back(std::move(call));
        }
        if (!calls.empty()) {
            std::string body;
            if (batch) {
                body = "[";
                for (const Call& c : calls) body += (body.size() > 1 ? "," : "") + c.body;
                body += "]";
            } else {
                body = calls.front().body;
            }
            Value got = node_call(body);
            // A single answer is wrapped in an array so one matching loop serves both cases.
            if (!batch) got = Value::array({std::move(got)});
            if (!got.is_array()) return FakeReply::dropped();
            for (std::size_t k = 0; k < calls.size(); ++k) {
                // Each answer under its own call's id.
                Value answer;
                // The answer is found by id, the last match winning; a call with no matching
                // answer drops the whole reply.
                for (const Value& a : got)
                    if (a.is_object() && a.value("id", Value()) == calls[k].id) answer = a;
                if (answer.is_null()) return FakeReply::dropped();
                const bool by_hash = calls[k].method == "eth_getTransactionReceipt" || calls[k].method == "eth_getTransactionByHash";
                const std::optional<std::uint64_t> block = by_hash ? mined_in(answer) : std::nullopt;
                // With index_lag 3 and head 100, a transaction mined in block 98 reads as unknown
                // (98 + 3 > 100), while block 97 is shown.
                if (block && faults.index_lag > 0 && *block + faults.index_lag > *head) answer["result"] = nullptr;
                // A result object with no block is a transaction still waiting; with pool_hidden,
                // lookups by hash hide it.
                const bool waiting = answer.contains("result") && answer["result"].is_object() && !block;
                if (by_hash && faults.pool_hidden && waiting) answer["result"] = nullptr;
                answers[forwarded[k]] = json::write_compact(answer);
            }
        }
        if (!batch) {
            reply.body = answers.front();
            return reply;
        }
        reply.body = "[";
        for (const std::string& a : answers) reply.body += (reply.body.size() > 1 ? "," : "") + a;
        reply.body += "]";
        return reply;
    } catch (const std::exception&) {
        return FakeReply::dropped();  // the node went away
    }
}

}  // namespace orv::testing
