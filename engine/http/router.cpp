#include "engine/http/router.hpp"

#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "engine/chain/ascii_text.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/http/page_files.hpp"
#include "engine/text_fill.hpp"
#include "engine/wallet/state_view.hpp"
#include "engine/bridge/request_queue.hpp"

namespace orv::engine {

namespace {

void log_unexpected(const std::string& what) { std::fputs(fill(router_text::unexpected_line, {what}).c_str(), stderr); }

// One API request as a route of the table sees it.
struct ApiCall {
    const HttpRequest& request;
    const json::Value& body;
};

// A route that only reads and changes memory runs with the state lock held; one that waits (the
// signer, the node) gets the shared state and locks for its memory steps itself.
using RouteFn = RouteResult (*)(EngineState&, const ApiCall&);
using WaitFn = RouteResult (*)(SharedState&, const ApiCall&);

struct Route {
    std::string_view path;
    bool host_only;
    RouteFn run;
    WaitFn wait = nullptr;
};

// The nonce of GET api/biometric/challenge: in the whole path as received, the text after the
// first "nonce=" up to the first "&" or the next "nonce=", whichever comes first.
std::string query_nonce(std::string_view path) {
    constexpr std::string_view key = "nonce=";
    const auto at = path.find(key);
    if (at == std::string_view::npos) return {};
    std::string_view rest = path.substr(at + key.size());
    rest = rest.substr(0, std::min(rest.find('&'), rest.find(key)));
    return std::string(rest);
}

// A JSON number that is a non-negative integer.
std::optional<std::uint64_t> whole_number(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> nonempty_text(const json::Value* v) {
    if (v == nullptr || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
    return v->get<std::string>();
}

// The exact GET paths; "api/tx/" and anything after it is tried after them.
constexpr Route kGetRoutes[] = {
    {"api/state", false, [](EngineState& s, const ApiCall&) { return route_state(s); }},
    {"api/settings", false, [](EngineState& s, const ApiCall&) -> RouteResult { return encode_settings_json(s.settings); }},
    {"api/bridge/pending", false, [](EngineState& s, const ApiCall&) { return route_bridge_pending(s); }},
    {"api/bridge/outcomes", false, [](EngineState& s, const ApiCall&) { return route_bridge_outcomes(s); }},
    {"api/biometric/challenge", true,
     [](EngineState& s, const ApiCall& c) { return describe_challenge(s, query_nonce(c.request.path)); }},
};

constexpr Route kPostRoutes[] = {
    {"api/lock", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_lock(s, c.body); }},
    {"api/send", false, nullptr,
     [](SharedState& s, const ApiCall& c) -> RouteResult {
         auto quote_id = required_text_field(c.body, "quote_id");
         if (!quote_id) return fail(std::move(quote_id.error()));
         const json::Value* nonce = find_field(c.body, "nonce");
         std::optional<std::string> n;
         if (nonce != nullptr && nonce->is_string()) n = nonce->get<std::string>();
         return send_quoted(s, *quote_id, n);
     }},
    {"api/quit", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_quit(s, c.body); }},
    {"api/create", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_create(s, c.body); }},
    {"api/import", false, nullptr,
     [](SharedState& s, const ApiCall& c) -> RouteResult {
         auto mode = required_text_field(c.body, "mode");
         if (!mode) return fail(std::move(mode.error()));
         auto data = required_secret_field(c.body, "data");
         if (!data) return fail(std::move(data.error()));
         const json::Value* p = find_field(c.body, "password");
         const SecretString password(p != nullptr && p->is_string() ? p->get_ref<const std::string&>() : "");
         return create_or_import_wallet(s, *mode, *data, password);
     }},
    {"api/unlock", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_unlock(s, c.body); }},
    {"api/reveal", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_reveal(s, c.body); }},
    {"api/remove", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_remove(s, c.body); }},
    {"api/settings", false, nullptr,
     [](SharedState& s, const ApiCall& c) { return route_change_settings(s, c.body); }},
    {"api/activity", false, [](EngineState&, const ApiCall&) -> RouteResult { return json::Value{{"ok", true}}; }},
    {"api/backed-up", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_backed_up(s, c.body); }},
    {"api/bridge/on", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_bridge_on(s, c.body); }},
    {"api/send/quote", false, nullptr,
     [](SharedState& s, const ApiCall& c) -> RouteResult {
         auto to = required_text_field(c.body, "to");
         if (!to) return fail(std::move(to.error()));
         auto amount = required_text_field(c.body, "amount");
         if (!amount) return fail(std::move(amount.error()));
         return quote_payment(s, *to, *amount);
     }},
    {"api/update/open", false, nullptr, [](SharedState& s, const ApiCall& c) { return route_update_open(s, c.body); }},
    {"api/update/check", false, [](EngineState& s, const ApiCall& c) { return route_update_check(s, c.body); }},
    {"api/bridge/decide", false,
     [](EngineState& s, const ApiCall& c) -> RouteResult {
         if (find_field(c.body, "origin") != nullptr) return route_bridge_refuse_origin(s, c.body);
         if (flag_field(c.body, "all_connects")) return route_bridge_refuse_all_connects(s, c.body);
         const auto id = whole_number(find_field(c.body, "id"));
         if (!id) return fail(CoreError::input(std::string(router_text::missing_id)));
         return route_bridge_decide(s, *id, flag_field(c.body, "yes"), nonempty_text(find_field(c.body, "digest")));
     }},
    {"api/create/confirm", false, nullptr,
     [](SharedState& s, const ApiCall& c) { return route_create_confirm(s, c.body); }},
    {"api/authority/draw", false, nullptr,
     [](SharedState& s, const ApiCall& c) {
         return build_draw_view(s, nonempty_text(find_field(c.body, "key")), whole_number(find_field(c.body, "at")));
     }},
    {"api/update/download", false, [](EngineState& s, const ApiCall& c) { return route_update_download(s, c.body); }},
    {"api/authority/quote", false, nullptr,
     [](SharedState& s, const ApiCall& c) -> RouteResult {
         auto action = required_text_field(c.body, "action");
         if (!action) return fail(std::move(action.error()));
         return quote_registry_action(s, *action, c.body);
     }},
    {"api/receipts/verify", false,
     [](EngineState& s, const ApiCall& c) -> RouteResult {
         auto lines = required_text_field(c.body, "lines");
         if (!lines) return fail(std::move(lines.error()));
         return route_receipts_verify(s, *lines, c.body);
     }},
    {"api/envelope/export", false,
     [](EngineState& s, const ApiCall& c) -> RouteResult {
         auto quote_id = required_text_field(c.body, "quote_id");
         if (!quote_id) return fail(std::move(quote_id.error()));
         return export_envelope(s, *quote_id);
     }},
    {"api/envelope/import", false, nullptr,
     [](SharedState& s, const ApiCall& c) -> RouteResult {
         const json::Value* v = find_field(c.body, "signed");
         if (v == nullptr) return fail(CoreError::input(std::string(router_text::missing_signed)));
         if (!v->is_string()) return import_envelope(s, *v);
         auto parsed = json::parse(v->get_ref<const std::string&>());
         if (!parsed) return fail(CoreError::from_json(std::move(parsed.error())));
         return import_envelope(s, *parsed);
     }},
    {"api/biometric/remove", false, nullptr, [](SharedState& s, const ApiCall&) { return remove_biometric(s); }},
    {"api/biometric/status", true,
     [](EngineState& s, const ApiCall& c) {
         return record_host_status(s, flag_field(c.body, "available"), optional_string_field(c.body, "kind"),
                                   optional_string_field(c.body, "message"));
     }},
    {"api/biometric/report", true,
     [](EngineState& s, const ApiCall& c) {
         return record_host_report(s, optional_string_field(c.body, "op"), flag_field(c.body, "ok"),
                                   optional_string_field(c.body, "code"), optional_string_field(c.body, "message"));
     }},
    {"api/biometric/confirm", true,
     [](EngineState& s, const ApiCall& c) { return confirm_challenge(s, optional_string_field(c.body, "nonce")); }},
    {"api/biometric/enrolled", true,
     [](EngineState& s, const ApiCall& c) { return finish_enrolment(s, optional_string_field(c.body, "kind")); }},
    {"api/biometric/challenge", false,
     [](EngineState& s, const ApiCall& c) {
         return open_reveal_challenge(s, nonempty_text(find_field(c.body, "purpose")).value_or(""));
     }},
    {"api/bridge/sites/remove", false, nullptr,
     [](SharedState& s, const ApiCall& c) { return route_forget_site(s, c.body); }},
    {"api/biometric/enrol/take", true,
     [](EngineState& s, const ApiCall& c) { return take_enrolment(s, optional_string_field(c.body, "token")); }},
    {"api/biometric/enrol/begin", false, nullptr,
     [](SharedState& s, const ApiCall& c) -> RouteResult {
         auto password = required_secret_field(c.body, "password");
         if (!password) return fail(std::move(password.error()));
         return begin_enrolment(s, *password);
     }},
    {"api/biometric/enrol/cancel", false, [](EngineState& s, const ApiCall& c) { return route_enrol_cancel(s, c.body); }},
};

const Route* find_route(std::span<const Route> table, std::string_view path) {
    for (const Route& r : table)
        if (r.path == path) return &r;
    return nullptr;
}

const Route* find_api_route(const std::string& method, std::string_view path) {
    if (method == "GET") return find_route(kGetRoutes, path);
    if (method == "POST") return find_route(kPostRoutes, path);
    return nullptr;
}

// Runs a route, answering anything unexpected that escapes as an error with its text.
template <typename Fn>
RouteResult guarded(Fn&& run) {
    try {
        return run();
    } catch (const std::exception& e) {
        log_unexpected(e.what());
        return fail(CoreError::input(e.what()));
    } catch (...) {
        log_unexpected("unknown failure");
        return fail(CoreError::input("unknown failure"));
    }
}

HttpResponse error_response(std::uint16_t status, std::string text) {
    return json_response(status, json::Value{{"error", std::move(text)}});
}


}  // namespace

std::string page_prefix(std::string_view page_token) { return "/t/" + std::string(page_token) + "/"; }

namespace {

Result<json::Value> parse_body(const HttpRequest& request) {
    if (request.body.empty()) return json::Value::object();
    auto parsed = json::parse(request.body);
    if (!parsed) return fail(CoreError::from_json(std::move(parsed.error())));
    return std::move(*parsed);
}

CoreError engine_lock_error() { return CoreError::refused(std::string(router_text::engine_lock)); }

// Only what the user does keeps the wallet unlocked: the page's and the host's reads (the state
// poll every few seconds, a transaction's progress) are no sign of anyone there.
void note_activity(EngineState& state, const HttpRequest& request) {
    if (request.method != "GET") state.last_activity = mono_now();
}

}  // namespace

RouteResult run_api_frame(SharedState& shared, const HttpRequest& request, const ApiBody& body) {
    // The body is read before any lock is taken, so a bad one costs nobody else anything.
    auto value = parse_body(request);
    if (!value) return fail(std::move(value.error()));
    RouteResult result = fail(not_in_build());
    {
        auto state = shared.lock();
        if (state) {
            note_activity(**state, request);
            result = guarded([&] { return body(**state, *value); });
        } else {
            result = fail(engine_lock_error());
        }
    }
    json::wipe_value(*value);  // bodies carry passwords and phrases
    return result;
}

RouteResult route_api(SharedState& shared, const HttpRequest& request, std::string_view rest) {
    auto value = parse_body(request);
    if (!value) return fail(std::move(value.error()));
    const ApiCall call{request, *value};
    const bool tracking = request.method == "GET" && rest.starts_with("api/tx/");
    const Route* route = tracking ? nullptr : find_api_route(request.method, rest);
    RouteResult result = fail(not_in_build());
    bool waits = false;
    {
        // Routes that only touch memory run here with the lock; those that wait let it go first.
        auto state = shared.lock();
        if (!state) {
            result = fail(engine_lock_error());
        } else {
            note_activity(**state, request);
            if (route != nullptr && route->host_only && !check_host_token(**state, find_host_header(request)))
                result = fail(CoreError::refused(std::string(router_text::host_token_needed)));
            else if (route != nullptr && route->run != nullptr)
                result = guarded([&] { return route->run(**state, call); });
            else
                waits = tracking || route != nullptr;
        }
    }
    if (waits) {
        result = guarded([&] { return tracking ? track_transaction(shared, rest.substr(7)) : route->wait(shared, call); });
    }
    json::wipe_value(*value);  // bodies carry passwords and phrases
    return result;
}

// GET api/state: the document is built once per change of the state and its bytes served until
// the next change. The website requests, the connect line and the payments' outcomes it lists
// change under their own lock,
// and the saves that failed with the writes made after the lock, so all are part of what the bytes
// were built from.
HttpResponse state_document(SharedState& shared) {
    auto state = shared.lock_to_read();
    if (!state) return error_response(400, format_error(engine_lock_error()));
    SharedState::Document& document = shared.document();
    std::vector<std::uint64_t> pending;
    for (const PendingRequest& r : pending_requests(*(*state)->request_queue)) pending.push_back(r.id);
    std::vector<std::string> line = connect_line(*(*state)->request_queue);
    const std::uint64_t outcomes = outcome_changes(*(*state)->request_queue);
    const std::uint64_t save_failures = (*state)->files->failure_changes();
    if (document.bytes.empty() || document.generation != shared.generation() || document.pending != pending ||
        document.line != line || document.outcomes != outcomes || document.save_failures != save_failures) {
        document.bytes = json::write_compact(build_state_view(**state));
        document.generation = shared.generation();
        document.pending = std::move(pending);
        document.line = std::move(line);
        document.outcomes = outcomes;
        document.save_failures = save_failures;
    }
    return HttpResponse{200, "application/json", document.bytes, std::nullopt};
}

namespace {

// The page token is the whole guard of the API: compared in constant time.
bool has_page_token(std::string_view prefix, std::string_view path) {
    return path.size() >= prefix.size() && same_secret_text(path.substr(0, prefix.size()), prefix);
}

// A browser opening an address as its page: a person who typed the port's address, or opened an
// earlier start's. Scripts, frames and fetches say otherwise in the same headers.
bool is_document_navigation(const HttpRequest& head) {
    const std::string* mode = nullptr;
    const std::string* dest = nullptr;
    for (const auto& [name, value] : head.headers) {
        if (mode == nullptr && name == "sec-fetch-mode") mode = &value;
        if (dest == nullptr && name == "sec-fetch-dest") dest = &value;
    }
    return mode != nullptr && dest != nullptr && same_ascii_folded(*mode, "navigate") &&
           same_ascii_folded(*dest, "document");
}

// A person who opened an address without this start's token reads why nothing is there; the page
// says nothing of this start (no token, no state), and scripts keep their JSON error.
HttpResponse earlier_start_page() {
    std::string body = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Orvane Wallet</title></head>\n<body><p>";
    body += router_text::earlier_start;
    body += "</p></body></html>\n";
    return HttpResponse{403, "text/html; charset=utf-8", std::move(body), std::nullopt};
}

// The answer to a request without this start's token; none for one that has it.
std::optional<HttpResponse> token_refusal(std::string_view prefix, const HttpRequest& head) {
    const std::string_view path = std::string_view(head.path).substr(0, head.path.find('?'));
    if (has_page_token(prefix, path)) return std::nullopt;
    if (head.method == "GET" && is_document_navigation(head)) return earlier_start_page();
    return error_response(403, std::string(router_text::no_token));
}

}  // namespace

namespace {

HttpResponse page_answer(std::string_view prefix, SharedState& shared, const HttpRequest& request) {
    if (auto refused = token_refusal(prefix, request)) return std::move(*refused);
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    const std::string_view rest = path.substr(prefix.size());
    if (rest.starts_with("api/")) {
        if (rest == "api/state" && request.method == "GET") return state_document(shared);
        auto result = route_api(shared, request, rest);
        if (!result) return error_response(400, format_error(result.error()));
        json::Value answer = std::move(*result);
        HttpResponse response = json_response(200, answer);
        json::wipe_value(answer);  // revealed secrets and held passwords pass through here
        return response;
    }
    std::optional<std::filesystem::path> ui_dir;
    {
        auto state = shared.lock();
        if (!state) return not_found_response();
        ui_dir = (*state)->ui_dir;
    }
    return serve_page_file(ui_dir, rest);
}

// A meta tag cannot forbid framing, and the page's address carries its token.
constexpr std::pair<std::string_view, std::string_view> kPageHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
     "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
};

}  // namespace

void add_page_headers(HttpResponse& answer) {
    for (const auto& [header, value] : kPageHeaders) answer.headers.emplace_back(header, value);
}

HttpResponse handle_page_request(std::string_view prefix, SharedState& shared, const HttpRequest& request) {
    HttpResponse answer = page_answer(prefix, shared, request);
    add_page_headers(answer);
    return answer;
}

HttpResponse PageHandler::handle(const HttpRequest& request) {
    HttpResponse response = handle_page_request(prefix_, *shared_, request);
    // API answers only, and only behind the token: whoever lacks it must not learn the key.
    const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
    if (has_page_token(prefix_, path) && path.substr(prefix_.size()).starts_with("api/"))
        response.headers.emplace_back(std::string(page_key_header), page_key_);
    return response;
}

std::optional<HttpResponse> PageHandler::screen(std::string_view method, std::string_view path) const {
    path = path.substr(0, path.find('?'));
    if (has_page_token(prefix_, path)) return std::nullopt;
    // Whether a GET is a browser's navigation shows only in its headers.
    if (method == "GET") return std::nullopt;
    HttpResponse refused = error_response(403, std::string(router_text::no_token));
    add_page_headers(refused);
    return refused;
}

std::optional<HttpResponse> PageHandler::screen_head(const HttpRequest& head) const {
    std::optional<HttpResponse> refused = token_refusal(prefix_, head);
    if (!refused) refused = misdirected(head, port_);
    if (refused) add_page_headers(*refused);
    return refused;
}

void PageHandler::dress(HttpResponse& answer) const { add_page_headers(answer); }

}  // namespace orv::engine
