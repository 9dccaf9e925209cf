#include "rpc/client.hpp"

#include "rpc/client_http.hpp"

#include <algorithm>
#include <map>
#include <vector>
#include <mutex>
#include <utility>

namespace orv::rpc {

namespace {

CoreError rpc_error(std::string_view method, std::string_view what) {
    std::string t(method);
    t += ": ";
    t += what;
    return CoreError::rpc(std::move(t));
}

std::string error_message(const json::Value& error) {
    if (error.is_object()) {
        auto m = error.find("message");
        if (m != error.end() && m->is_string()) return m->get<std::string>();
    }
    return std::string(text::error_word);
}

// The answer: one JSON value; "error" (even null) wins over "result"; a null result is a result.
Result<json::Value> read_answer(std::string_view method, std::string_view body, json::Value& node_error) {
    auto v = json::parse(body);
    if (!v) {
        return fail(rpc_error(method, std::string(text::bad_json) + ": " + std::string(text::read_json) + ": " +
                                          format_json_error(v.error())));
    }
    if (v->is_object()) {
        if (auto e = v->find("error"); e != v->end()) {
            node_error = *e;
            return fail(rpc_error(method, error_message(*e)));
        }
        if (auto r = v->find("result"); r != v->end()) return std::move(*r);
    }
    return fail(rpc_error(method, text::no_result));
}

std::string request_body(std::uint64_t id, std::string_view method, json::Value params) {
    json::Value r = json::Value::object();
    r["id"] = id;
    r["jsonrpc"] = "2.0";
    r["method"] = std::string(method);
    r["params"] = std::move(params);
    return json::write_compact(r);
}

}  // namespace

RpcClient::RpcClient(std::string url, Timeouts timeouts, std::size_t answer_limit)
    : url_(std::move(url)), timeouts_(timeouts), answer_limit_(std::min(answer_limit, max_answer_bytes)) {}
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&& other) noexcept {
    if (this != &other) {
        if (http_) keep_idle(url_, std::move(http_));
        url_ = std::move(other.url_);
        timeouts_ = other.timeouts_;
        answer_limit_ = other.answer_limit_;
        next_id_ = other.next_id_;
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

Result<json::Value> RpcClient::request(std::string_view method, json::Value params) {
    const std::uint64_t id = next_id_++;
    node_error_ = nullptr;
    const std::string body = request_body(id, method, std::move(params));
    if (!http_) http_ = take_idle(url_);
    if (!http_) http_ = make_http();
    if (!http_->ready()) {
        http_.reset();
        return fail(rpc_error(method, text::no_http_client));
    }
    const HttpOutcome got = http_->post(url_, timeouts_, body, answer_limit_);
    switch (got.kind) {
        case HttpOutcome::Kind::too_large:
            return fail(rpc_error(method, answer_limit_ < max_answer_bytes ? text::answer_over_limit : text::answer_too_large));
        case HttpOutcome::Kind::error_status: return fail(rpc_error(method, got.message));
        // A body that breaks off or runs out of time part way is an answer that cannot be read.
        case HttpOutcome::Kind::broken_body: return fail(rpc_error(method, std::string(text::bad_json) + ": " + got.message));
        case HttpOutcome::Kind::failed: return fail(rpc_error(method, got.message));
        case HttpOutcome::Kind::answered: break;
    }
    return read_answer(method, got.body, node_error_);
}

RpcClient new_rpc_client(std::string url) { return RpcClient(std::move(url)); }

Result<json::Value> rpc_call(RpcClient& client, std::string_view method, json::Value params) {
    return client.request(method, std::move(params));
}

Result<std::string> quantity_text(const json::Value& v) {
    if (!v.is_string()) return fail(CoreError::rpc(std::string(text::quantity_not_string)));
    return v.get<std::string>();
}

}  // namespace orv::rpc
