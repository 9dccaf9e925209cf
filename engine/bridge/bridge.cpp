#include "engine/bridge/bridge.hpp"

#include <thread>

#include "engine/bridge/bridge_dispatch.hpp"
#include "engine/bridge/site.hpp"
#include "platform/system.hpp"
#include "rpc/client.hpp"

namespace orv::engine {

namespace {

std::optional<std::string_view> request_origin(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers)
        if (name == "origin") return std::string_view(value);
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A name's characters: ASCII letters, digits and the few marks a host name or its encodings use.
bool is_name_char(char c) {
    return is_letter(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

bool is_address_literal_char(char c) { return is_hex_digit(c) || c == ':' || c == '.'; }

// A decimal port from 0 to 65535, at least one digit.
bool is_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// A JSON text whose value is an array: the first byte after the white space opens it.
bool opens_array(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '[';
}

// The id of a call alone, from its members' texts; null when it has none.
json::Value call_id(const std::optional<std::vector<json::MemberText>>& members) {
    json::Value id;
    if (members)
        for (const json::MemberText& m : *members)
            if (m.key == "id") id = json::parse(m.value).value_or(json::Value());
    return id;
}

HttpResponse origin_needed() {
    return json_response(403, json::Value{{"error", std::string(bridge_text::origin_needed)}});
}

}  // namespace

std::string node_party(std::string_view origin, bool connected) {
    return connected ? std::string(origin) : std::string(rpc::unconnected_party);
}

RequestParty bridge_party(std::string_view origin, bool connected) {
    RequestParty party;
    party.name = node_party(origin, connected);
    party.member = connected ? std::string(origin) : site_of(origin);
    party.answering = rpc::party_node_places(party.name);
    party.holding = connected ? max_site_requests : max_unconnected_requests;
    if (!connected) party.waiting = max_unconnected_waiting;
    party.longest_wait = longest_party_wait;
    return party;
}

std::shared_ptr<void> BridgeRequests::enter() {
    std::lock_guard lock(mutex_);
    ++total_;
    ++entered_;
    trimmed_ = false;
    if (!trimmer_) {
        trimmer_ = true;
        // Lives as long as the process, as the port it serves does.
        std::thread([self = shared_from_this()] { self->trim_when_idle(); }).detach();
    }
    // Not null, so that a hold reads as one. It goes back with its last copy, whichever thread
    // lets it go.
    return std::shared_ptr<void>(this, [self = shared_from_this()](void*) { self->leave(); });
}

void BridgeRequests::leave() {
    std::lock_guard lock(mutex_);
    if (--total_ == 0) idle_.notify_all();
}

void BridgeRequests::trim_when_idle() {
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_.wait(lock, [&] { return total_ == 0 && !trimmed_; });
        // Only a pause that lasts: a request that came meanwhile starts the wait again. The pause
        // is slept through, so that the requests of a busy bridge never wake this thread.
        const std::uint64_t seen = entered_;
        lock.unlock();
        std::this_thread::sleep_for(idle_before_trim);
        lock.lock();
        if (total_ > 0 || entered_ != seen) continue;
        trimmed_ = true;
        lock.unlock();
        platform::give_back_free_memory();
        lock.lock();
    }
}

json::Value rpc_result(const json::Value& id, json::Value result) {
    return {{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

json::Value rpc_error(const json::Value& id, std::int64_t code, std::string_view message) {
    // Built member by member: an error object of two members must not read as a pair.
    json::Value error = json::Value::object();
    error["code"] = code;
    error["message"] = std::string(message);
    json::Value answer = json::Value::object();
    answer["error"] = std::move(error);
    answer["id"] = id;
    answer["jsonrpc"] = "2.0";
    return answer;
}

json::Value rpc_node_error(const json::Value& id, const json::Value& node_error) {
    std::int64_t code = bridge_code::failed;
    std::string message = "error";
    const json::Value* data = nullptr;
    if (node_error.is_object()) {
        if (auto c = node_error.find("code"); c != node_error.end() && c->is_number_integer()) code = c->get<std::int64_t>();
        if (auto m = node_error.find("message"); m != node_error.end() && m->is_string()) message = m->get<std::string>();
        if (auto d = node_error.find("data"); d != node_error.end()) data = &*d;
    }
    json::Value answer = rpc_error(id, code, message);
    if (data != nullptr) answer["error"]["data"] = *data;
    return answer;
}

json::Value accounts_answer(const std::optional<Address>& address) {
    json::Value list = json::Value::array();
    if (address) list.push_back(to_checksum(*address));
    return list;
}

bool is_web_origin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("https://"))
        rest = origin.substr(8);
    else if (origin.starts_with("http://"))
        rest = origin.substr(7);
    else
        return false;
    std::string_view host;
    std::string_view after;
    if (rest.starts_with('[')) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        host = rest.substr(1, close - 1);
        for (char c : host)
            if (!is_address_literal_char(c)) return false;
        after = rest.substr(close + 1);
    } else {
        const auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (host.empty()) return false;
        for (char c : host)
            if (!is_name_char(c)) return false;
        after = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
    }
    if (after.empty()) return true;
    return after.front() == ':' && is_port(after.substr(1));
}

namespace {

// The method a call names when it is a plain name, which the engine answers alone; none otherwise
// (no method name, or one written with escapes, which the dispatcher reads).
std::optional<std::string_view> plain_method(const std::vector<json::MemberText>& members) {
    // A member given twice counts with its last value, as the dispatcher reads it.
    std::optional<std::string_view> method;
    for (const json::MemberText& m : members)
        if (m.key == "method") method = m.value;
    if (!method || method->front() != '"' || method->find('\\') != std::string_view::npos) return std::nullopt;
    return method->substr(1, method->size() - 2);
}

// Whether every call of a batch is of the kind (the method a call names with a plain name, none
// for a call without one), or the batch is refused whole.
bool every_call(std::string_view body, bool (*of_kind)(std::optional<std::string_view>)) {
    const auto calls = json::item_texts(body);
    if (!calls || !*calls || (*calls)->empty() || (*calls)->size() > max_batch_calls) return true;
    for (std::string_view call : **calls) {
        const auto members = json::member_texts(call);
        if (!members || !*members) return false;
        if (!of_kind(plain_method(**members))) return false;
    }
    return true;
}

bool alone(std::optional<std::string_view> method) { return method && engine_answers_alone(*method); }
bool without_node(std::optional<std::string_view> method) { return method && needs_no_node(*method); }

// A short body of calls that all need no node call: one the engine answers alone, or asks the
// user to connect. A longer one is not read on the port's thread, and counts as needing one, and
// so does one that names no connect, since it would have been answered at once (`quick`).
bool needs_no_node_call(std::string_view body) {
    if (body.size() > kQuickBodyBytes || body.find("eth_requestAccounts") == std::string_view::npos) return false;
    if (opens_array(body)) return every_call(body, without_node);
    const auto members = json::member_texts(body);
    return members && *members && without_node(plain_method(**members));
}

}  // namespace

bool quick_bridge_request(const HttpRequest& request) {
    // Only a short body is read here, on the thread that keeps the port.
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    if (path != "/rpc" || request.method != "POST") return true;
    const std::optional<std::string_view> origin = request_origin(request);
    if (!origin || !is_web_origin(*origin)) return true;
    if (request.body.size() > kQuickBodyBytes) return false;
    if (opens_array(request.body)) return every_call(request.body, alone);
    const auto members = json::member_texts(request.body);
    if (!members || !*members) return true;  // refused as bad JSON or not a call
    bool named = false;
    for (const json::MemberText& m : **members)
        if (m.key == "method") named = m.value.front() == '"';
    if (!named) return true;  // no method name: refused
    const auto method = plain_method(**members);
    return method && engine_answers_alone(*method);
}

std::optional<RequestParty> bridge_request_party(SharedState& shared, const HttpRequest& request) {
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    const std::optional<std::string_view> origin = request_origin(request);
    if (path != "/rpc" || request.method != "POST" || !origin || !is_web_origin(*origin)) return std::nullopt;
    // Asking to connect waits for the user, not the node: a site never met is never kept from it by
    // the node reads of others.
    if (needs_no_node_call(request.body)) return std::nullopt;
    return bridge_party(*origin, site_connected(shared, *origin));
}

std::optional<std::string> bridge_request_sender(const HttpRequest& head) {
    const std::optional<std::string_view> origin = request_origin(head);
    if (!origin || !is_web_origin(*origin)) return std::nullopt;
    return site_of(*origin);
}

std::string_view turned_away_words(bool connected, TurnedAway why) {
    switch (why) {
        case TurnedAway::waited: return bridge_text::waited_too_long;
        case TurnedAway::party_tied: return connected ? bridge_text::site_full : bridge_text::unconnected_tied;
        case TurnedAway::party_busy: return connected ? bridge_text::site_full : bridge_text::unconnected_busy;
        case TurnedAway::party_full: break;
    }
    return connected ? bridge_text::site_full : bridge_text::unconnected_full;
}

HttpResponse bridge_turned_away(SharedState& shared, const HttpRequest& request, TurnedAway why) {
    const std::optional<std::string_view> origin = request_origin(request);
    const std::string_view words = turned_away_words(origin && site_connected(shared, *origin), why);
    // The call's id when the request came whole and is one call.
    json::Value id;
    if (!opens_array(request.body)) id = call_id(json::member_texts(request.body).value_or(std::nullopt));
    HttpResponse answer = json_response(200, rpc_error(id, bridge_code::limit, words));
    if (origin && is_web_origin(*origin)) answer = with_cors_origin(std::move(answer), *origin);
    return answer;
}

HttpResponse handle_bridge_request(SharedState& shared, std::uint16_t port, const HttpRequest& request,
                                   BridgeRequests* requests) {
    const std::optional<std::string_view> origin = request_origin(request);
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));

    if (path == "/provider.js") {
        HttpResponse script{200, "text/javascript; charset=utf-8", provider_script(port), std::nullopt};
        // Only a well-formed origin is echoed: a header value must never carry what it sent.
        if (origin && is_web_origin(*origin)) return with_cors_origin(std::move(script), *origin);
        return script;
    }
    if (!origin || !is_web_origin(*origin)) return origin_needed();
    if (request.method == "OPTIONS")
        return with_cors_origin(HttpResponse{204, "text/plain", {}, std::nullopt}, *origin);
    if (path == "/rpc" && request.method == "POST") {
        const std::shared_ptr<void> held = requests != nullptr ? requests->enter() : nullptr;
        const auto answer = [&](HttpResponse response) {
            response.held = held;
            return with_cors_origin(std::move(response), *origin);
        };
        const auto bad_json = [&] {
            return answer(json_response(400, rpc_error(nullptr, bridge_code::parse_error, bridge_text::bad_json)));
        };
        // A call alone is read once, its members' texts kept for the rest of the way.
        if (!opens_array(request.body)) {
            auto members = json::member_texts(request.body);
            if (!members) return bad_json();
            return answer({200, "application/json",
                           dispatch_bridge_single(request.body, *members, shared, *origin, request.client_left,
                                                  request.step_aside),
                           std::nullopt});
        }
        // A batch's calls are read one by one from their texts: what goes on to the node is never
        // read into values and written again.
        auto calls = json::item_member_texts(request.body);
        if (!calls || !*calls) return bad_json();
        // An empty batch is one invalid request, answered with one error object.
        if ((*calls)->items.empty())
            return answer(json_response(200, rpc_error(nullptr, bridge_code::invalid_request, bridge_text::empty_batch)));
        if ((*calls)->items.size() > max_batch_calls)
            return answer(json_response(400, rpc_error(nullptr, bridge_code::too_large, bridge_text::batch_too_long)));
        return answer({200, "application/json",
                       dispatch_bridge_batch(std::span<const json::ItemText>((*calls)->items), shared, *origin,
                                             request.client_left, request.step_aside, request.rejoin),
                       std::nullopt});
    }
    return with_cors_origin(not_found_response(), *origin);
}

}  // namespace orv::engine
