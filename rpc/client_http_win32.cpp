// The node client's HTTP on Windows: WinHTTP, the system's own client.
#include "rpc/client_http.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include "platform/detached.hpp"
#include "platform/win32/web_request.hpp"
#include "platform/win32/wide.hpp"

namespace orv::rpc {

namespace {

using Session = std::shared_ptr<void>;  // a WinHTTP session, closed when its last user lets go

// One POST on the session, the whole answer read.
HttpOutcome post_now(HINTERNET session, const std::string& url, const Timeouts& timeouts, const std::string& body,
                     std::size_t limit) {
    HttpOutcome out;
    platform::WebRequest request(session);
    request.own_plain_connection = true;
    if (!request.send(url, L"POST", L"Content-Type: application/json\r\n", body, timeouts.connect, timeouts.total)) {
        out.kind = request.unreached() ? HttpOutcome::Kind::unreached : HttpOutcome::Kind::failed;
        out.message = request.failure();
        return out;
    }
    if (const unsigned long status = request.status(); status >= 400) {
        // Where the answer came from, when redirects led elsewhere.
        out.kind = HttpOutcome::Kind::error_status;
        out.message = request.final_url() + ": status code " + std::to_string(status);
        out.status = static_cast<long>(status);
        out.retry_after = request.retry_after();
        if (request.redirected()) out.message += " (redirected from " + platform::shown_url(platform::widen(url)) + ")";
        return out;
    }
    if (const auto announced = request.content_length(); announced && *announced > limit) {
        out.kind = HttpOutcome::Kind::too_large;
        return out;
    }
    std::string piece;
    for (;;) {
        if (!request.read_some(piece, 1 << 16)) {
            out.kind = HttpOutcome::Kind::broken_body;
            out.message = request.failure();
            return out;
        }
        if (piece.empty()) break;
        if (piece.size() > limit - out.body.size()) {
            out.body.clear();
            out.kind = HttpOutcome::Kind::too_large;
            return out;
        }
        out.body += piece;
    }
    out.kind = HttpOutcome::Kind::answered;
    return out;
}

// A call's outcome, handed over by the thread that makes it.
struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<HttpOutcome> outcome;
};

Session new_session() {
    return Session{platform::open_web_session(), [](void* h) {
                       if (h != nullptr) WinHttpCloseHandle(h);
                   }};
}

struct WinHttp final : RpcClient::Http {
    // One session per handle: WinHTTP keeps the session's HTTPS connections alive for the next
    // request (a plain-HTTP node, local as a rule, gets a connection per request).
    Session session = new_session();

    bool ready() const override { return session.get() != nullptr; }

    // The session's kept connections go with it (a call still running on it holds it until
    // done); a new session that cannot be made leaves the handle not ready, never to be kept.
    void drop_connection() override { session = new_session(); }

    // The request runs on a thread of its own and is waited for until the total limit: WinHTTP's
    // limits are per wait on the network, and a blocked call is not always ended when its handle
    // is closed (the request's own timer closes it at the limit), so a node that trickles its
    // answer could hold the caller far past the limit. A call given up on finishes by itself,
    // holding what it uses.
    HttpOutcome post(const std::string& url, const Timeouts& timeouts, const std::string& body,
                     std::size_t limit, bool fresh) override {
        const auto started = std::chrono::steady_clock::now();
        auto pending = std::make_shared<Pending>();
        // A session of its own keeps no connection for the next request, nor takes a kept one.
        Session used = fresh ? new_session() : session;
        if (used.get() == nullptr) {
            HttpOutcome out;
            out.kind = HttpOutcome::Kind::unreached;
            out.message = "the HTTP session could not be started";
            return out;
        }
        const bool started_call = platform::run_detached([pending, session = used, url, timeouts, body, limit] {
            HttpOutcome out = post_now(static_cast<HINTERNET>(session.get()), url, timeouts, body, limit);
            std::lock_guard lock(pending->mutex);
            pending->outcome = std::move(out);
            pending->done.notify_all();
        });
        if (!started_call) {
            HttpOutcome out;
            out.kind = HttpOutcome::Kind::failed;
            out.message = "no thread could be started for the call";
            return out;
        }
        std::unique_lock lock(pending->mutex);
        // A little past the limit, so that the request's own time-out speaks first where it can.
        if (pending->done.wait_until(lock, started + timeouts.total + std::chrono::milliseconds(500),
                                     [&] { return pending->outcome.has_value(); }))
            return std::move(*pending->outcome);
        HttpOutcome out;
        out.kind = HttpOutcome::Kind::failed;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // As libcurl words a time-out on Linux.
        out.message = "Operation timed out after " + std::to_string(waited.count()) + " milliseconds with 0 bytes received";
        return out;
    }
};

}  // namespace

std::unique_ptr<RpcClient::Http> make_http() { return std::make_unique<WinHttp>(); }

std::string shown_url(const std::string& url) { return platform::shown_url(platform::widen(url)); }

}  // namespace orv::rpc
