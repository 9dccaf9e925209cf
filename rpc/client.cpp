#include "rpc/client.hpp"
#include "rpc/answers.hpp"

#include "rpc/plain_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <vector>
#include <mutex>
#include <utility>

namespace orv::rpc {

namespace {

// libcurl's one piece of process-wide state, made once whichever thread asks first.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer body, read up to the cap, and where the transfer stands.
struct Sink {
    std::size_t limit = max_answer_bytes;
    std::string body;
    bool too_large = false;
    long status = 0;         // of the answer whose headers are being read
    bool followed = false;   // that answer is a redirect, which libcurl follows
    bool in_body = false;    // the headers of the answer that is read have all come
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

// Watches the header lines, to tell a failure before the answer from one while reading its body.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": a new answer, perhaps after a redirect or an interim 100.
        const std::size_t space = line.find(' ');
        sink->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        sink->followed = false;
        sink->in_body = false;
    } else if (starts_with_nocase(line, "location:")) {
        sink->followed = sink->status >= 300 && sink->status < 400;
    } else if (line == "\r\n" || line == "\n") {
        sink->in_body = sink->status >= 200 && !sink->followed;
    }
    return n;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (n > sink->limit - sink->body.size()) {
        sink->too_large = true;
        return 0;  // anything short of n makes libcurl stop the transfer
    }
    sink->body.append(data, n);
    return n;
}

// A URL as errors show it: a password written into it stays out of messages.
std::string shown_url(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return url;
    std::string out = url;
    char* password = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
        curl_free(password);
        char* cleaned = nullptr;
        if (curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &cleaned, 0) == CURLUE_OK) {
            out = cleaned;
            curl_free(cleaned);
        }
    }
    curl_url_cleanup(u);
    return out;
}

// "{url}: status code {n}", and where the answer came from after redirects.
std::string status_description(CURL* curl, const std::string& url, long status) {
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    const bool moved = redirects > 0 && effective != nullptr;
    std::string d = shown_url(moved ? std::string(effective) : url) + ": status code " + std::to_string(status);
    if (moved) d += " (redirected from " + shown_url(url) + ")";
    return d;
}

}  // namespace

// One easy handle per client, so that a kept-alive connection serves the next request.
struct RpcClient::Http {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    bool complete = true;

    Http() {
        init_curl_once();
        curl = curl_easy_init();
        // No "Expect: 100-continue" on larger bodies: a plain POST is what nodes expect.
        for (const char* h : {"Content-Type: application/json", "Expect:"}) {
            curl_slist* more = curl_slist_append(headers, h);
            if (more == nullptr) {
                complete = false;
                break;
            }
            headers = more;
        }
    }
    ~Http() {
        if (curl != nullptr) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    bool ready() const { return curl != nullptr && complete; }

    void configure(const std::string& url, const Timeouts& t, const std::string& body, Sink& sink) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
        // Signals would not mix with the threads of the programs that use this client.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A status of 400 and above ends the request without reading its body.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        // A node is reached over HTTP or HTTPS only, redirects included.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        error[0] = '\0';
    }

    // The transfer's failure as libcurl describes it.
    std::string failure(CURLcode code) const {
        if (error[0] != '\0') return error;
        return curl_easy_strerror(code);
    }
};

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
    bool turned_down = false;
    auto body = post(method, request_body(id, method, std::move(params)), turned_down);
    if (!body) return fail(std::move(body.error()));
    return read_answer(method, *body, node_error_);
}

std::vector<Result<json::Value>> RpcClient::request_batch(std::span<const Call> calls) {
    std::vector<Result<json::Value>> out;
    if (calls.size() > 1) {
        const std::uint64_t first_id = next_id_;
        next_id_ += calls.size();
        node_error_ = nullptr;
        // An error status or an answer over the limit may be the batch's own doing: the calls
        // then go one at a time. A node not reached is not asked again.
        bool turned_down = false;
        auto body = post(calls.front().method, batch_body(calls, first_id), turned_down);
        if (!body && !turned_down) {
            out.push_back(fail(std::move(body.error())));
            return out;
        }
        if (body) {
            BatchAnswer answer = read_batch_answer(calls, first_id, *body);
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
    if (!http_) http_ = take_idle(url_);
    if (!http_) http_ = std::make_unique<Http>();
    if (!http_->ready()) {
        http_.reset();
        return fail(rpc_error(method, text::no_http_client));
    }
    Sink sink;
    sink.limit = answer_limit_;
    http_->configure(url_, timeouts_, body, sink);
    const CURLcode code = curl_easy_perform(http_->curl);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        turned_down = true;
        return fail(rpc_error(method, answer_limit_ < max_answer_bytes ? text::answer_over_limit : text::answer_too_large));
    }
    if (code == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(http_->curl, CURLINFO_RESPONSE_CODE, &status);
        turned_down = true;
        return fail(rpc_error(method, status_description(http_->curl, url_, status)));
    }
    // A body that breaks off or runs out of time part way is an answer that cannot be read.
    if (code != CURLE_OK && sink.in_body)
        return fail(rpc_error(method, std::string(text::bad_json) + ": " + http_->failure(code)));
    if (code != CURLE_OK) return fail(rpc_error(method, http_->failure(code)));
    return std::move(sink.body);
}

Result<json::Value> RpcClient::forward(std::string_view method, json::Value params) {
    const std::optional<PlainTarget> target = plain_target(url_);
    if (!target) return request(method, std::move(params));
    const std::uint64_t id = next_id_++;
    node_error_ = nullptr;
    const std::string body = request_body(id, method, params);
    const PlainAnswer answer = plain_post(url_, *target, body, answer_limit_, timeouts_);
    switch (answer.kind) {
        case PlainAnswer::Kind::not_sent:
        case PlainAnswer::Kind::redirected: return request(method, std::move(params));
        case PlainAnswer::Kind::failed:
            if (answer.too_large)
                return fail(rpc_error(method, answer_limit_ < max_answer_bytes ? text::answer_over_limit : text::answer_too_large));
            if (answer.in_body) return fail(rpc_error(method, std::string(text::bad_json) + ": " + answer.failure));
            return fail(rpc_error(method, answer.failure));
        case PlainAnswer::Kind::answered:
            if (answer.status >= 400)
                return fail(rpc_error(method, shown_url(url_) + ": status code " + std::to_string(answer.status)));
            return read_answer(method, answer.body, node_error_);
    }
    return fail(rpc_error(method, text::no_result));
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
