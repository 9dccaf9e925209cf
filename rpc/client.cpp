#include "rpc/client.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>
#include <utility>

#include "rpc/answers.hpp"
#include "rpc/client_http.hpp"

namespace orv::rpc {

RpcClient::RpcClient(std::string url, Timeouts timeouts, std::size_t answer_limit)
    : url_(std::move(url)), timeouts_(timeouts), answer_limit_(std::min(answer_limit, max_answer_bytes)) {}
RpcClient::RpcClient(RpcClient&&) noexcept = default;
RpcClient& RpcClient::operator=(RpcClient&&) noexcept = default;
RpcClient::~RpcClient() = default;

void RpcClient::for_website(std::string party, std::function<bool()> left) {
    website_ = Website{std::move(party), std::move(left)};
}

namespace {

using Clock = std::chrono::steady_clock;

// How often a website's call that waits for a place looks whether its website is still there.
constexpr auto kLeaveCheck = std::chrono::milliseconds(100);

// The places for calls to one node: each place is one HTTP handle with the connections it keeps
// itself, used by one call at a time (libcurl does not let threads that run at once share
// connections), so the places also bound the calls in flight. The engine's own calls have places
// of their own, so that they never wait behind websites; websites' calls take turns by party, so
// that one party's backlog waits behind itself alone.
struct NodePlaces {
    std::vector<std::unique_ptr<RpcClient::Http>> idle;  // handles no call holds, newest last
    std::size_t engine_busy = 0;
    std::size_t website_busy = 0;
    std::uint64_t next_ticket = 1;
    std::map<std::string, std::deque<std::uint64_t>> waiting;  // by party, in arrival order
    std::deque<std::string> turns;                             // parties that wait, in turn
    std::set<std::uint64_t> granted;                           // tickets given a place, not yet taken
    std::map<std::string, std::size_t> holding;                // places each party holds
    std::map<std::string, Clock::time_point> left;             // when a party that holds none last gave one back
};

struct AllPlaces {
    std::mutex mutex;
    std::condition_variable freed;
    std::map<std::string, NodePlaces> by_url;
};

AllPlaces& all_places() {
    // Never destroyed: clients of other threads may still end while the process exits.
    static AllPlaces* places = new AllPlaces();
    return *places;
}

// Gives free website places to the parties whose turn it is, each party at most its
// `party_node_places` at once. Called with the lock held.
void grant_turns(NodePlaces& p) {
    for (std::size_t passed = 0; p.website_busy < website_node_places && passed < p.turns.size();) {
        std::string party = std::move(p.turns.front());
        p.turns.pop_front();
        auto it = p.waiting.find(party);
        if (it == p.waiting.end()) continue;
        const auto held = p.holding.find(party);
        if (held != p.holding.end() && held->second >= party_node_places(party)) {
            p.turns.push_back(std::move(party));  // waits for one of its own calls to end
            ++passed;
            continue;
        }
        passed = 0;
        p.granted.insert(it->second.front());
        it->second.pop_front();
        ++p.holding[party];
        ++p.website_busy;
        if (it->second.empty()) p.waiting.erase(it);
        else p.turns.push_back(std::move(party));  // its next call waits for every other party's
    }
}

// Leaves the queue of its party. Called with the lock held.
void leave_queue(NodePlaces& p, const std::string& party, std::uint64_t ticket) {
    auto it = p.waiting.find(party);
    if (it == p.waiting.end()) return;
    std::erase(it->second, ticket);
    if (it->second.empty()) {
        p.waiting.erase(it);
        std::erase(p.turns, party);
    }
}

}  // namespace

bool RpcClient::take_place() {
    AllPlaces& all = all_places();
    std::unique_lock lock(all.mutex);
    NodePlaces& p = all.by_url[url_];
    const auto until = std::min(Clock::now() + timeouts_.total, timeouts_.deadline.value_or(Clock::time_point::max()));
    if (!website_) {
        if (!all.freed.wait_until(lock, until, [&] { return p.engine_busy < engine_node_places; })) return false;
        ++p.engine_busy;
    } else {
        // A website that has gone gets no further call made for it.
        if (website_->left && website_->left()) return false;
        const std::uint64_t ticket = p.next_ticket++;
        auto& queue = p.waiting[website_->party];
        if (queue.empty()) p.turns.push_back(website_->party);
        queue.push_back(ticket);
        grant_turns(p);
        for (;;) {
            if (p.granted.erase(ticket) > 0) break;
            const bool left = website_->left && website_->left();
            if (left || Clock::now() >= until) {
                leave_queue(p, website_->party, ticket);
                return false;
            }
            all.freed.wait_until(lock, std::min(until, Clock::now() + kLeaveCheck));
        }
    }
    if (!p.idle.empty()) {
        http_ = std::move(p.idle.back());
        p.idle.pop_back();
    }
    return true;
}

void RpcClient::give_place() {
    AllPlaces& all = all_places();
    {
        std::lock_guard lock(all.mutex);
        NodePlaces& p = all.by_url[url_];
        if (http_ && http_->ready()) p.idle.push_back(std::move(http_));
        http_.reset();
        if (!website_) {
            --p.engine_busy;
        } else {
            --p.website_busy;
            if (auto it = p.holding.find(website_->party); it != p.holding.end() && --it->second == 0) {
                p.holding.erase(it);
                p.left.insert_or_assign(website_->party, Clock::now());
            }
            grant_turns(p);
        }
    }
    all.freed.notify_all();
}

bool others_at_node(const std::string& url, std::string_view party) {
    AllPlaces& all = all_places();
    std::lock_guard lock(all.mutex);
    NodePlaces& p = all.by_url[url];
    const auto now = Clock::now();
    std::erase_if(p.left, [&](const auto& kv) { return now - kv.second >= party_lately; });
    const auto other = [&](const auto& kv) { return kv.first != party; };
    return std::ranges::any_of(p.holding, other) || std::ranges::any_of(p.waiting, other) ||
           std::ranges::any_of(p.left, other);
}

std::uint64_t RpcClient::take_ids(std::size_t count) {
    // One counter for every client of every thread: ids from 1 per client would let an answer
    // that crossed over on a kept connection pass for another client's.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(count, std::memory_order_relaxed);
}

Result<std::string> RpcClient::post_own(std::string_view method, const std::string& body, bool& turned_down,
                                        const std::function<bool(std::string_view)>& read) {
    turned_down = false;
    retry_after_.reset();
    if (!take_place()) {
        // Nothing went out.
        unreached_ = true;
        const bool left = website_ && website_->left && website_->left();
        return fail(rpc_error(method, left ? text::caller_left : text::no_place));
    }
    struct Giver {
        RpcClient& client;
        ~Giver() { client.give_place(); }
    } giver{*this};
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
        // then go one at a time. A node not reached, or past its rate limit, is not asked again. An answer that does not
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

std::optional<Timeouts> RpcClient::time_left() const {
    if (!timeouts_.deadline) return timeouts_;
    const auto left = std::chrono::floor<std::chrono::milliseconds>(*timeouts_.deadline - Clock::now());
    // A limit of 0 would be none at all to the HTTP library.
    if (left < std::chrono::milliseconds(1)) return std::nullopt;
    Timeouts limits = timeouts_;
    limits.total = std::min(limits.total, left);
    limits.connect = std::min(limits.connect, limits.total);
    return limits;
}

Result<std::string> RpcClient::post(std::string_view method, const std::string& body, bool& turned_down) {
    turned_down = false;
    unreached_ = false;
    if (!http_) http_ = make_http();
    if (!http_->ready()) {
        http_.reset();
        unreached_ = true;
        return fail(rpc_error(method, text::no_http_client));
    }
    const std::optional<Timeouts> limits = time_left();
    if (!limits) {
        unreached_ = true;  // nothing went out
        return fail(rpc_error(method, text::out_of_time));
    }
    HttpOutcome got = http_->post(url_, *limits, body, answer_limit_, fresh_);
    unreached_ = got.kind == HttpOutcome::Kind::unreached;
    retry_after_ = got.retry_after;
    switch (got.kind) {
        case HttpOutcome::Kind::too_large:
            turned_down = true;
            return fail(rpc_error(method, answer_limit_ < max_answer_bytes ? text::answer_over_limit : text::answer_too_large));
        case HttpOutcome::Kind::error_status:
            // A rate limit turns down whatever comes, one call as well as a batch.
            turned_down = got.status != too_many_requests;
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
