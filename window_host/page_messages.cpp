#include "window_host/page_messages.hpp"

#include "window_host/host_core.hpp"
#include "window_host/host_texts.hpp"
#include "window_host/json_flat.hpp"
#include "window_host/page_ops.hpp"

namespace orv::host {

namespace {

// The id goes into the reply as it is, so it must be a canonical JSON number that fits 64 bits:
// JSON has no leading zeros ("007" or "-01" would make the reply unreadable).
bool is_page_id(std::string_view id) {
    if (id.starts_with("-")) id.remove_prefix(1);
    if (id.empty() || id.size() > 18) return false;
    if (id.size() > 1 && id[0] == '0') return false;
    for (char c : id)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string report_body(const std::string& op, const std::string& result) {
    bool ok = json_string_field(result, "ok") == "true";
    return "{\"op\":\"" + json_escape(op) + "\",\"ok\":" + (ok ? "true" : "false") + ",\"code\":\"" +
           json_escape(json_string_field(result, "code")) + "\",\"message\":\"" +
           json_escape(json_string_field(result, "message")) + "\"}";
}

// The result with the page's id put first.
std::string reply_text(const std::string& id, const std::string& result) {
    std::string_view rest = result;
    if (!rest.empty()) rest.remove_prefix(1);
    return "{\"id\":" + (id.empty() ? std::string("0") : id) + "," + std::string(rest);
}

}  // namespace

std::string op_result_json(bool ok, std::string_view code, std::string_view message) {
    return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"code\":\"" + json_escape(code) +
           "\",\"message\":\"" + json_escape(message) + "\"}";
}

PageMessage read_page_message(std::string_view text) {
    PageMessage m;
    m.id = json_string_field(text, "id");
    if (!is_page_id(m.id)) m.id.clear();
    m.op = json_string_field(text, "op");
    m.nonce = json_string_field(text, "nonce");
    m.token = json_string_field(text, "token");
    m.name = json_string_field(text, "name");
    m.content = json_string_field(text, "content");
    return m;
}

void dispatch_page_message(HostCore& host, std::string_view message, PageReply reply) {
    PageMessage m = read_page_message(message);
    std::string id = m.id;
    auto body = [&host, m = std::move(m), reply]() mutable { run_page_op(host, std::move(m), reply); };
    bool started = host.os().start_worker(std::move(body), platform::Apartment::multithreaded);
    // The page waits for an answer to every message; without a worker it gets a failure at once.
    // Nothing is reported: the report would block this thread on the engine.
    if (!started) reply(reply_text(id, op_result_json(false, "failed", texts::op_not_started)));
}

void run_page_op(HostCore& host, PageMessage message, const PageReply& reply) {
    std::string result;
    if (message.op == "status") {
        result = op_status(host);
    } else if (message.op == "enrol") {
        result = op_enrol(host, std::move(message.token));
    } else if (message.op == "unlock") {
        result = op_unlock(host);
    } else if (message.op == "confirm") {
        result = op_confirm(host, message.nonce);
    } else if (message.op == "save") {
        result = op_save(host, message.name, message.content);
    } else {
        result = op_result_json(false, "bad_op", "unknown op " + message.op);
    }
    // The engine hears of the outcome before the page does; the report's own outcome is ignored.
    // Saving a file is no verification: the engine has nothing to hear about it.
    if (message.op != "status" && message.op != "save") host.engine_post("api/biometric/report", report_body(message.op, result));
    reply(reply_text(message.id, result));
}

}  // namespace orv::host
