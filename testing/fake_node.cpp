/*
 * Serves the fake node's connections. converse reads each request's head and Content-Length body
 * off one connection, answer_post records it (a JSON array as its separate calls, under a new
 * batch number), and reply_to picks the method's script entry, the catch-all handler, the upstream
 * port or a method-not-found error. send_reply then writes the reply as it says: bare bytes, a
 * head sent byte by byte, padding, a stray trailing answer. The script, the received requests, the
 * batch count and the upstream port are shared with the test's thread under mutex_. Handlers are
 * copied out and run without the lock, so a handler may itself call passed_on or reply_to.
 */
#include "testing/fake_node.hpp"
#include "testing/http_client.hpp"
#include "testing/socket_io.hpp"


#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>
#include <string_view>

namespace orv::testing {

namespace {

// A request head larger than this is not from our client; the conversation ends.
constexpr std::size_t max_head = 64 * 1024;
// 16 MiB; a larger Content-Length ends the conversation before any of the body is read.
constexpr std::size_t max_request_body = 16 << 20;

// Each char goes to tolower as unsigned char, because a negative value is not allowed there; used
// for header names and the Connection value.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Only spaces and tabs are trimmed, the blanks HTTP allows around a header value.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Parses the request line and headers of `head` (without the blank line).
std::optional<FakeRequest> parse_head(std::string_view head) {
    FakeRequest r;
    std::size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    std::size_t sp1 = line.find(' ');
    // When sp1 is npos, searching from npos yields npos, so the check below rejects the line; for
    // "POST / HTTP/1.1", sp1 is 4 and sp2 is 6, giving verb "POST" and target "/".
    std::size_t sp2 = line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    r.verb = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Each pass takes the text between one CRLF and the next, or up to the end for the last
    // header, since the blank line is not in `head`. Lines without a colon are skipped, and a
    // repeated header name keeps its last value.
    while (eol != std::string_view::npos) {
        std::size_t start = eol + 2;
        eol = head.find("\r\n", start);
        std::string_view h = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
        std::size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        r.headers[lower(std::string(h.substr(0, colon)))] = std::string(trim_spaces(h.substr(colon + 1)));
    }
    return r;
}

// When the body does not parse to an object, method stays empty and id stays null; any JSON value
// is taken as the id.
void read_rpc_fields(FakeRequest& r) {
    auto v = json::parse(r.body);
    if (!v || !v->is_object()) return;
    if (auto m = v->find("method"); m != v->end() && m->is_string()) r.method = m->get<std::string>();
    if (auto i = v->find("id"); i != v->end()) r.id = *i;
}

// An unlisted code still gets a phrase, so the status line keeps its three parts.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string rpc_answer(const json::Value& id, const char* member, json::Value value) {
    json::Value a = json::Value::object();
    a["id"] = id;
    a["jsonrpc"] = "2.0";
    a[member] = std::move(value);
    return json::write_compact(a);
}

// Sends in pieces of at most 64 KiB, so a huge count never builds one string that large; 100000
// spaces go as 65536 and then 34464.
bool send_padding(int fd, std::size_t count) {
    const std::string spaces(64 * 1024, ' ');
    for (std::size_t left = count; left > 0;) {
        std::size_t n = std::min(left, spaces.size());
        if (!send_all(fd, std::string_view(spaces).substr(0, n))) return false;
        left -= n;
    }
    return true;
}

// Sends the reply; false when the conversation must end afterwards. A trickle stops when the
// server does.
bool send_reply(int fd, const FakeReply& reply, const LoopbackServer& server) {
    // A raw reply has no head. Padding follows only if the body went out, and the connection
    // always closes afterwards; dropped() is this with an empty body.
    if (reply.raw) {
        if (send_all(fd, reply.body)) send_padding(fd, reply.padding);
        return false;
    }
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    head += "Content-Type: application/json\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    // The length counts the padding too, so it covers everything sent after the head. Without it
    // the client can only find the end when the connection closes, which the false returned below
    // brings about.
    if (reply.with_length) {
        head += "Content-Length: " + std::to_string(reply.body.size() + reply.padding) + "\r\n";
    } else {
        head += "Connection: close\r\n";
    }
    head += "\r\n";
    // While trickling, the server's stopping is checked before every byte, so shutdown need not
    // wait head.size() times the pause; the head is cleared afterwards so that only the body goes
    // in the next write.
    if (reply.trickle.count() > 0) {
        for (char c : head) {
            if (server.stopping() || !send_all(fd, std::string_view(&c, 1))) return false;
            std::this_thread::sleep_for(reply.trickle);
        }
        head.clear();
    }
    // The head and body in one write, and a stray answer with them, as a node's one write would
    // send them.
    head += reply.body;
    // Padding must come between the body and the stray answer, and a pause needs a write of its
    // own, so in either case `after` is held back and sent last.
    const bool apart = reply.padding > 0 || reply.after_pause.count() > 0;
    if (!apart) head += reply.after;
    if (!send_all(fd, head)) return false;
    if (!send_padding(fd, reply.padding)) return false;
    if (apart && !reply.after.empty()) {
        std::this_thread::sleep_for(reply.after_pause);
        if (!send_all(fd, reply.after)) return false;
    }
    // The connection stays open only when the client can tell where this answer ends.
    return reply.with_length;
}

}  // namespace

// server_ is the last member, so everything converse uses is constructed before it can accept a
// connection.
FakeNode::FakeNode() : server_("fake node", [this](int fd) { converse(fd); }) {}

namespace {

// `body` with the call's id in it, when it is a JSON object; the rest of its text as it was.
std::string with_id(const std::string& body, const json::Value& id) {
    // member_texts gives views into `body`, so replacing the last "id" member by its offset leaves
    // every other byte as it was. Without an id, one is put right after the opening brace, and a
    // comma only when other members follow: `{"result":1}` with id 7 becomes
    // `{"id":7,"result":1}`, and `{}` becomes `{"id":7}`. Text that is not one object goes back
    // unchanged.
    auto members = json::member_texts(body);
    if (!members || !*members) return body;
    const std::string id_text = json::write_compact(id);
    for (auto it = (*members)->rbegin(); it != (*members)->rend(); ++it) {
        if (it->key != "id") continue;
        const std::size_t at = static_cast<std::size_t>(it->value.data() - body.data());
        return body.substr(0, at) + id_text + body.substr(at + it->value.size());
    }
    const std::size_t open = body.find('{');
    const bool empty = (*members)->empty();
    return body.substr(0, open + 1) + "\"id\":" + id_text + (empty ? "" : ",") + body.substr(open + 1);
}

}  // namespace

// The canned body passes through reply_to, where with_id gives it each caller's own id.
void FakeNode::answer(const std::string& method, std::string body) {
    FakeReply r;
    r.body = std::move(body);
    reply(method, std::move(r));
}

FakeReply FakeReply::with_result(const FakeRequest& request, json::Value result) {
    FakeReply r;
    r.body = rpc_answer(request.id, "result", std::move(result));
    return r;
}

FakeReply FakeReply::with_error(const FakeRequest& request, json::Value error) {
    FakeReply r;
    r.body = rpc_answer(request.id, "error", std::move(error));
    return r;
}

// The result is captured once and copied into every answer, each under the id of the call it
// answers.
void FakeNode::answer_result(const std::string& method, json::Value result) {
    handle(method, [result = std::move(result)](const FakeRequest& req) {
        FakeReply r;
        r.body = rpc_answer(req.id, "result", result);
        return r;
    });
}

// Every call to the method gets a copy of the same reply. reply_to still rewrites the id unless
// the reply is raw or keep_id.
void FakeNode::reply(const std::string& method, FakeReply reply) {
    handle(method, [reply = std::move(reply)](const FakeRequest&) { return reply; });
}

// Taken under the lock, because conversation threads may read the script while the test changes
// it.
void FakeNode::handle(const std::string& method, std::function<FakeReply(const FakeRequest&)> handler) {
    std::lock_guard lock(mutex_);
    script_[method] = std::move(handler);
}

void FakeNode::handle_batch(BatchHandler handler) {
    std::lock_guard lock(mutex_);
    batch_handler_ = std::move(handler);
}

// The error carries a null id because it answers the batch as a whole, and it is one object rather
// than an array. A batch handler's body is sent as given, with no id rewriting.
void FakeNode::refuse_batches() {
    handle_batch([](const std::vector<FakeRequest>&) {
        FakeReply r;
        r.body = rpc_answer(nullptr, "error", json::Value{{"code", -32600}, {"message", "batch requests are not supported"}});
        return r;
    });
}

// Each call is answered through reply_to as if it came alone; only the bodies are used, so each
// reply's status, flags and `then` are ignored. The size check keeps a comma from coming before
// the first body.
FakeReply FakeNode::batch_reply(const std::vector<FakeRequest>& calls) const {
    FakeReply r;
    r.body = "[";
    for (const FakeRequest& call : calls) {
        if (r.body.size() > 1) r.body += ',';
        r.body += reply_to(call).body;
    }
    r.body += ']';
    return r;
}

// A silent reply makes converse read until the client closes, without sending anything.
void FakeNode::never_answer(const std::string& method) {
    FakeReply r;
    r.silent = true;
    reply(method, std::move(r));
}

void FakeNode::handle_others(std::function<FakeReply(const FakeRequest&)> handler) {
    std::lock_guard lock(mutex_);
    others_ = std::move(handler);
}

// Port 0 means nothing is passed on, because reply_to tests upstream_ against 0.
void FakeNode::pass_on(std::uint16_t port) {
    std::lock_guard lock(mutex_);
    upstream_ = port;
}

// The refusals never reach the node unless passed on. For the passed-on kinds, `then` runs in
// converse only after the refusal has been sent, sleeps 500 or 4000 ms, and is skipped if the
// server is stopping by then.
FakeReply FakeNode::broadcast_reply(const FakeRequest& request, BroadcastAnswer answer, json::Value refusal) const {
    if (answer == BroadcastAnswer::refused) return FakeReply::with_error(request, std::move(refusal));
    if (answer == BroadcastAnswer::refused_passed_on || answer == BroadcastAnswer::refused_passed_on_late) {
        FakeReply r = FakeReply::with_error(request, std::move(refusal));
        const auto after = std::chrono::milliseconds(answer == BroadcastAnswer::refused_passed_on ? 500 : 4000);
        r.then = [this, request, after] {
            std::this_thread::sleep_for(after);
            if (!server_.stopping()) (void)passed_on(request);
        };
        return r;
    }
    if (answer == BroadcastAnswer::lost_unseen) return FakeReply::dropped();
    // keep_id keeps with_id from touching the HTML body.
    if (answer == BroadcastAnswer::bad_gateway || answer == BroadcastAnswer::html_page) {
        FakeReply page;
        page.status = answer == BroadcastAnswer::bad_gateway ? 502 : 200;
        page.body = "<html><body>Bad Gateway</body></html>";
        page.keep_id = true;
        return page;
    }
    (void)passed_on(request);
    if (answer == BroadcastAnswer::lost) return FakeReply::dropped();
    if (answer == BroadcastAnswer::held) {
        FakeReply quiet;
        quiet.silent = true;
        return quiet;
    }
    // A 32-byte hash of the fake node's own making, so it never matches the transaction's real
    // hash.
    return FakeReply::with_result(request, "0x" + std::string(62, '0') + "2a");
}

// The port is read under the lock and the body goes on byte for byte. A status of 0 is answered as
// 502, and keep_id passes the upstream node's answer on as given.
FakeReply FakeNode::passed_on(const FakeRequest& request) const {
    std::uint16_t port = 0;
    {
        std::lock_guard lock(mutex_);
        port = upstream_;
    }
    const HttpAnswer got = http_request(port, "POST", "/", request.body, {{"Content-Type", "application/json"}});
    FakeReply r;
    r.status = got.status == 0 ? 502 : got.status;
    r.body = got.body;
    r.keep_id = true;
    return r;
}

// A copy is returned under the lock, so the test reads a snapshot while conversations keep
// appending.
std::vector<FakeRequest> FakeNode::requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::string> FakeNode::bodies() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : received_) out.push_back(r.body);
    return out;
}

// The handler is copied under the lock and called without it, since it may block or call back into
// this node. With no handler, the upstream port is checked under a second lock, and only when it
// is 0 does the call get the -32601 error naming its method, which may be empty.
FakeReply FakeNode::reply_to(const FakeRequest& request) const {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (auto it = script_.find(request.method); it != script_.end()) handler = it->second;
        else handler = others_;
    }
    if (handler) {
        FakeReply r = handler(request);
        if (!r.raw && !r.keep_id) r.body = with_id(r.body, request.id);
        return r;
    }
    bool passing = false;
    {
        std::lock_guard lock(mutex_);
        passing = upstream_ != 0;
    }
    if (passing) return passed_on(request);
    FakeReply r;
    json::Value error = json::Value::object();
    error["code"] = -32601;
    error["message"] = "the method " + request.method + " does not exist/is not available";
    r.body = rpc_answer(request.id, "error", std::move(error));
    return r;
}

// A body that is not a JSON array is recorded and answered as one call. For an array, batches_ is
// raised and its calls recorded under the same lock, so batch numbers run 1, 2, … and one batch's
// calls sit together in received_. Each call keeps the verb, target, headers and connection of the
// whole request; an empty array is answered "[]".
FakeReply FakeNode::answer_post(FakeRequest& request) {
    // A batch's calls are kept as their texts came, so that a test sees what was sent byte for byte.
    auto items = json::item_texts(request.body);
    if (!items || !*items) {
        read_rpc_fields(request);
        {
            std::lock_guard lock(mutex_);
            received_.push_back(request);
        }
        return reply_to(request);
    }
    std::vector<FakeRequest> calls;
    BatchHandler handler;
    {
        std::lock_guard lock(mutex_);
        ++batches_;
        for (std::string_view item : **items) {
            FakeRequest call{request.verb, request.target, request.headers, std::string(item), {}, nullptr, batches_,
                             request.connection};
            read_rpc_fields(call);
            received_.push_back(call);
            calls.push_back(std::move(call));
        }
        handler = batch_handler_;
    }
    return handler ? handler(calls) : batch_reply(calls);
}

// Serves the requests of one connection, one after the other, until either side closes it.
void FakeNode::converse(int fd) {
    // Connections are numbered from an atomic counter, 1 for the first. Bytes beyond the current
    // request stay in buf for the next one, and a head over max_head, a failed read or an
    // unparsable head ends the conversation.
    const std::size_t connection = ++connections_;
    std::string buf;
    for (bool open = true; open && !server_.stopping();) {
        std::size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > max_head || !receive_more(fd, buf)) return;
        }
        auto request = parse_head(std::string_view(buf).substr(0, end));
        if (!request) return;
        std::size_t length = 0;
        if (auto it = request->headers.find("content-length"); it != request->headers.end()) {
            // A missing or non-numeric Content-Length counts as 0, and the request then has no
            // body.
            length = std::strtoull(it->second.c_str(), nullptr, 10);
        }
        if (length > max_request_body) return;
        while (buf.size() < end + 4 + length) {
            if (!receive_more(fd, buf)) return;
        }
        request->body = buf.substr(end + 4, length);
        request->connection = connection;
        buf.erase(0, end + 4 + length);
        FakeReply reply = answer_post(*request);
        if (reply.silent) {
            while (receive_more(fd, buf)) {
            }
            return;
        }
        // A missing Connection header is looked up as an empty value, which is not "close", so the
        // connection stays open if send_reply allows it.
        open = send_reply(fd, reply, server_) && lower(request->headers["connection"]) != "close";
        // `then` runs after the answer is on the wire and before a hold, on this conversation's
        // thread.
        if (reply.then) reply.then();
        if (reply.hold) {
            while (receive_more(fd, buf)) {
            }
            return;
        }
    }
}

}  // namespace orv::testing
