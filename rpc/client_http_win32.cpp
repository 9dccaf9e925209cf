// The node client's HTTP on Windows: WinHTTP, the system's own client.
#include "rpc/client_http.hpp"

#include "platform/win32/web_request.hpp"
#include "platform/win32/wide.hpp"

namespace orv::rpc {

namespace {

struct WinHttp final : RpcClient::Http {
    // One session per handle: WinHTTP keeps the session's HTTPS connections alive for the next
    // request (a plain-HTTP node, local as a rule, gets a connection per request).
    HINTERNET session = platform::open_web_session();
    ~WinHttp() override {
        if (session != nullptr) WinHttpCloseHandle(session);
    }

    bool ready() const override { return session != nullptr; }

    HttpOutcome post(const std::string& url, const Timeouts& timeouts, const std::string& body,
                     std::size_t limit) override {
        HttpOutcome out;
        platform::WebRequest request(session);
        request.own_plain_connection = true;
        if (!request.send(url, L"POST", L"Content-Type: application/json\r\n", body, timeouts.connect, timeouts.total)) {
            out.kind = HttpOutcome::Kind::failed;
            out.message = request.failure();
            return out;
        }
        if (const unsigned long status = request.status(); status >= 400) {
            // Where the answer came from, when redirects led elsewhere.
            out.kind = HttpOutcome::Kind::error_status;
            out.message = request.final_url() + ": status code " + std::to_string(status);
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
};

}  // namespace

std::unique_ptr<RpcClient::Http> make_http() { return std::make_unique<WinHttp>(); }

std::string shown_url(const std::string& url) { return platform::shown_url(platform::widen(url)); }

}  // namespace orv::rpc
