#include "rpc/client.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>
#include <mutex>
#include <utility>

#include "rpc/answers.hpp"
#include "rpc/client_http.hpp"

namespace orv::rpc {

RpcClient::RpcClient(std::string url, Timeouts timeouts, std::size_t answer_limit)
    : url_(std::move(url)), timeouts_(timeouts), answer_limit_(std::min(answer_limit, max_answer_bytes)) {}
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&& other) noexcept {
    if (this != &other) {
        if (http_) keep_idle(url_, std::move(http_));
        url_ = std::move(other.url_);
        timeouts_ = other.timeouts_;
        answer_limit_ = other.answer_limit_;
        last_id_ = other.last_id_;
        node_error_ = std::move(other.node_error_);
        unreached_ = other.unreached_;
        fresh_ = other.fresh_;
        http_ = std::move(other.http_);
    }
    return *this;
}
RpcClient::~RpcClient() {
    if (http_) keep_idle(url_, std::move(http_));
}

namespace {

// How many idle handles are kept for one URL; calls made at once beyond that get handles of their
// own, dropped afterwards.
constexpr std::size_t kIdlePerUrl = 8;

struct IdleHandles {
    std::mutex mutex;
    std::map<std::string, std::vector<std::unique_ptr<RpcClient::Http>>> by_url;
};

IdleHandles& idle_handles() {
    // Never destroyed: clients of other threads may still end while the process exits.
    static IdleHandles* idle = new IdleHandles();
    return *idle;
}

}  // namespace

std::unique_ptr<RpcClient::Http> RpcClient::take_idle(const std::string& url) {
    IdleHandles& idle = idle_handles();
    std::lock_guard lock(idle.mutex);
    auto it = idle.by_url.find(url);
    if (it == idle.by_url.end() || it->second.empty()) return nullptr;
    std::unique_ptr<Http> http = std::move(it->second.back());
    it->second.pop_back();
    return http;
}

void RpcClient::keep_idle(const std::string& url, std::unique_ptr<Http> http) {
    if (!http->ready()) return;
    IdleHandles& idle = idle_handles();
    std::lock_guard lock(idle.mutex);
    auto& handles = idle.by_url[url];
    if (handles.size() < kIdlePerUrl) handles.push_back(std::move(http));
}

std::uint64_t RpcClient::take_ids(std::size_t count) {
    // One counter for every client of every thread: ids from 1 per client would let an answer
    // that crossed over on a kept connection pass for another client's.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(count, std::memory_order_relaxed);
}

Result<std::string> RpcClient::post_own(std::string_view method, const std::string& body, bool& turned_down,
                                        const std::function<bool(std::string_view)>& read) {
    auto got = post(method, body, turned_down);
    // On a connection of its own a request goes once: another call's answer there is its failure.
    if (!got || read(*got) || fresh_) return got;
    http_->drop_connection();
    got = post(method, body, turned_down);
    if (got) read(*got);
    unreached_ = false;  // the first try reached the node
    return got;
}

Result<json::Value> RpcClient::request(std::string_view method, json::Value params) {
    const std::uint64_t id = last_id_ = take_ids(1);
    node_error_ = nullptr;
    bool turned_down = false;
    Result<json::Value> out;
    auto body = post_own(method, request_body(id, method, std::move(params)), turned_down, [&](std::string_view b) {
        bool stray = false;
        node_error_ = nullptr;
        out = read_answer(method, id, b, node_error_, stray);
        return !stray;
    });
    if (!body) return fail(std::move(body.error()));
    return out;
}

std::vector<Result<json::Value>> RpcClient::request_batch(std::span<const Call> calls) {
    std::vector<Result<json::Value>> out;
    if (calls.size() > 1) {
        const std::uint64_t first_id = last_id_ = take_ids(calls.size());
        node_error_ = nullptr;
        // An error status or an answer over the limit may be the batch's own doing: the calls
        // then go one at a time. A node not reached is not asked again. An answer that does not
        // match the calls may be another batch's, crossed over on a kept connection: the batch
        // goes once more on a new one.
        bool turned_down = false;
        BatchAnswer answer = BatchRefused{};
        auto body = post_own(calls.front().method, batch_body(calls, first_id), turned_down, [&](std::string_view b) {
            answer = read_batch_answer(calls, first_id, b);
            auto* results = std::get_if<BatchResults>(&answer);
            return results == nullptr || results->has_value();
        });
        if (!body && !turned_down) {
            out.push_back(fail(std::move(body.error())));
            return out;
        }
        if (body) {
            if (auto* results = std::get_if<BatchResults>(&answer)) {
                if (!*results) {
                    out.push_back(fail(std::move(results->error())));
                    return out;
                }
                return std::move(**results);
            }
        }
    }
    // One at a time, as for a node that takes no batches; what follows a failure is not asked.
    for (const Call& call : calls) {
        out.push_back(request(call.method, call.params));
        if (!out.back()) break;
    }
    return out;
}

Result<std::string> RpcClient::post(std::string_view method, const std::string& body, bool& turned_down) {
    turned_down = false;
    unreached_ = false;
    if (!http_) http_ = take_idle(url_);
    if (!http_) http_ = make_http();
    if (!http_->ready()) {
        http_.reset();
        unreached_ = true;
        return fail(rpc_error(method, text::no_http_client));
    }
    HttpOutcome got = http_->post(url_, timeouts_, body, answer_limit_, fresh_);
    unreached_ = got.kind == HttpOutcome::Kind::unreached;
    switch (got.kind) {
        case HttpOutcome::Kind::too_large:
            turned_down = true;
            return fail(rpc_error(method, answer_limit_ < max_answer_bytes ? text::answer_over_limit : text::answer_too_large));
        case HttpOutcome::Kind::error_status:
            turned_down = true;
            return fail(rpc_error(method, got.message));
        // A body that breaks off or runs out of time part way is an answer that cannot be read.
        case HttpOutcome::Kind::broken_body: return fail(rpc_error(method, std::string(text::bad_json) + ": " + got.message));
        case HttpOutcome::Kind::failed:
        case HttpOutcome::Kind::unreached: return fail(rpc_error(method, got.message));
        case HttpOutcome::Kind::answered: break;
    }
    return std::move(got.body);
}

RpcClient new_rpc_client(std::string url) { return RpcClient(std::move(url)); }

Result<json::Value> rpc_call(RpcClient& client, std::string_view method, json::Value params) {
    return client.request(method, std::move(params));
}

std::vector<Result<json::Value>> rpc_batch(RpcClient& client, std::span<const Call> calls) {
    return client.request_batch(calls);
}

Result<std::string> quantity_text(const json::Value& v) {
    if (!v.is_string()) return fail(CoreError::rpc(std::string(text::quantity_not_string)));
    return v.get<std::string>();
}

}  // namespace orv::rpc
