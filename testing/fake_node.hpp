// A scripted stand-in for a chain node: an HTTP/1.1 server on 127.0.0.1 that records every
// request and answers each JSON-RPC method as the test said, including in ways no honest node
// would (error statuses, garbage, endless bodies, silence).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "testing/loopback_server.hpp"

namespace orv::testing {

// One request as the fake node received it.
struct FakeRequest {
    std::string verb;                            // "POST"
    std::string target;                          // "/"
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string method;  // the JSON-RPC method named in the body, or empty
    json::Value id;      // the JSON-RPC id in the body, or null
    std::size_t batch = 0;  // for a call that came in a batch: which (1 for the first batch), else 0
    std::size_t connection = 0;  // the connection it came on: 1 for the first accepted, and so on
};

// What the fake node does with one request.
struct FakeReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // more header lines, e.g. Location
    std::size_t padding = 0;  // spaces streamed after the body (a raw one too), for answers of any size
    bool with_length = true;  // false: no Content-Length; the body ends when the connection closes
    bool raw = false;         // the body alone, no status line or headers, then close
    bool silent = false;      // never answer; wait until the client goes away
    bool hold = false;        // after sending, stay silent with the connection open until the client goes away
    std::string after;        // bytes sent after the answer on the same kept connection (a stray answer),
                              // in the same write unless
    std::chrono::milliseconds after_pause{0};  // they follow this long after
    std::chrono::milliseconds trickle{0};  // the answer's head sent one byte at a time, this far apart
    bool keep_id = false;  // the body goes exactly as given, whatever id it carries or lacks
    std::function<void()> then;  // run once the answer is sent, on the conversation's thread

    // Nothing at all: the connection closes once the request is read.
    static FakeReply dropped() {
        FakeReply r;
        r.raw = true;
        return r;
    }
    // A proper JSON-RPC answer to the request, under its id: the result, or the error object.
    static FakeReply with_result(const FakeRequest& request, json::Value result);
    static FakeReply with_error(const FakeRequest& request, json::Value error);
};

// What a proxy in front of a node makes of a broadcast (eth_sendRawTransaction), for the tests of
// what the wallet then says and records: the node takes it and the answer is another hash; the
// node takes it and the answer is lost; the answer is lost before the node sees it; the proxy
// refuses it with an error object of the test's own; the proxy refuses it so and passes the bytes
// on to the node 0.5 s after its answer, or 4 s after it (a gateway that answers before its node
// has); the proxy answers 502, or an HTML page with 200, without passing it on; the node takes it
// and its answer is held until the client goes.
enum class BroadcastAnswer {
    foreign_hash, lost, lost_unseen, refused, refused_passed_on, refused_passed_on_late, bad_gateway, html_page, held
};

class FakeNode {
public:
    // Listens on 127.0.0.1 on a free port and serves on threads of its own.
    FakeNode();
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;

    std::uint16_t port() const { return server_.port(); }
    std::string url() const { return server_.url(); }  // "http://127.0.0.1:{port}"

    // The script, one entry per JSON-RPC method; a later entry replaces an earlier one. A method
    // without an entry gets a JSON-RPC "method not found" error.
    // A reply's body that is one JSON object goes as the answer to the call that asked, as an
    // honest node's would: with that call's id (the "id" member's value replaced, or the member put
    // first), the rest of its text as given; unless the reply says `keep_id`.
    void answer(const std::string& method, std::string body);  // status 200 with this body
    void answer_result(const std::string& method, json::Value result);  // a proper answer, same id
    void reply(const std::string& method, FakeReply reply);
    void handle(const std::string& method, std::function<FakeReply(const FakeRequest&)> handler);
    void never_answer(const std::string& method);
    // Methods without an entry go to this handler, rather than being passed on or refused.
    void handle_others(std::function<FakeReply(const FakeRequest&)> handler);
    // Methods without an entry are handed on, as they came, to the node listening on this port
    // (a real one), and its answer is returned: a proxy in front of it whose entries choose
    // failures. `passed_on` is that for one request, for a handler that passes a call on and
    // then answers as it likes.
    void pass_on(std::uint16_t port);
    FakeReply passed_on(const FakeRequest& request) const;
    // The reply to a broadcast as `answer` says, passing it on where the node is to take it.
    FakeReply broadcast_reply(const FakeRequest& request, BroadcastAnswer answer, json::Value refusal) const;

    // Batches (a body that is a JSON array) are split into their calls, each recorded as a request
    // of its own and answered as the script says, and the answers' bodies are sent back as one
    // array in the calls' order (`batch_reply`). A handler set here answers them instead.
    using BatchHandler = std::function<FakeReply(const std::vector<FakeRequest>&)>;
    void handle_batch(BatchHandler handler);
    // Answers every batch with a JSON-RPC error object, as a node that takes none.
    void refuse_batches();
    FakeReply batch_reply(const std::vector<FakeRequest>& calls) const;

    // Connections accepted so far.
    std::size_t connections() const { return connections_; }

    // Everything received so far, in order of arrival.
    std::vector<FakeRequest> requests() const;
    std::vector<std::string> bodies() const;

private:
    using Handler = std::function<FakeReply(const FakeRequest&)>;

    void converse(int fd);
    // Records the request (a batch as its calls) and makes its reply.
    FakeReply answer_post(FakeRequest& request);
    FakeReply reply_to(const FakeRequest& request) const;


    mutable std::mutex mutex_;
    std::atomic<std::size_t> connections_{0};
    std::map<std::string, Handler> script_;
    Handler others_;
    BatchHandler batch_handler_;
    std::uint16_t upstream_ = 0;
    std::size_t batches_ = 0;
    std::vector<FakeRequest> received_;
    // Last, so that it stops before anything its conversations use is gone.
    LoopbackServer server_;
};

}  // namespace orv::testing
