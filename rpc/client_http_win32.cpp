// The node client's HTTP on Windows: WinHTTP, the system's own client.
#include "rpc/client_http.hpp"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>

#include "platform/win32/wide.hpp"

namespace orv::rpc {

namespace {

using platform::narrow;
using platform::widen;

struct Internet {
    HINTERNET h = nullptr;
    Internet() = default;
    explicit Internet(HINTERNET handle) : h(handle) {}
    Internet(const Internet&) = delete;
    Internet& operator=(const Internet&) = delete;
    ~Internet() {
        if (h != nullptr) WinHttpCloseHandle(h);
    }
};

// WinHTTP's words for its own error codes, and the system's for the others.
std::string winhttp_failure(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && std::string_view(" .\r\n").find(message.back()) != std::string_view::npos) message.pop_back();
    if (message.empty()) {
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT: message = "the operation timed out"; break;
            case ERROR_WINHTTP_CANNOT_CONNECT: message = "could not connect to the server"; break;
            case ERROR_WINHTTP_CONNECTION_ERROR: message = "the connection was reset"; break;
            case ERROR_WINHTTP_NAME_NOT_RESOLVED: message = "the server name could not be resolved"; break;
            case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: message = "only http and https are supported"; break;
            case ERROR_WINHTTP_INVALID_URL: message = "the URL is not valid"; break;
            case ERROR_WINHTTP_REDIRECT_FAILED: message = "too many redirects, or a redirect away from http and https"; break;
            default: message = "WinHTTP failed"; break;
        }
    }
    return message + " (WinHTTP error " + std::to_string(code) + ")";
}

// The URL without a password written into it, for messages.
std::string shown_url(const std::wstring& url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
        parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || parts.dwPasswordLength == 0)
        return narrow(url);
    parts.lpszPassword = nullptr;
    parts.dwPasswordLength = 0;
    DWORD size = 0;
    WinHttpCreateUrl(&parts, 0, nullptr, &size);
    std::wstring out(size + 1, L'\0');
    if (!WinHttpCreateUrl(&parts, 0, out.data(), &size)) return "(a URL with a password)";
    out.resize(size);
    return narrow(out);
}

DWORD millis(std::chrono::milliseconds d) { return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7fffffff)); }

struct WinHttp final : RpcClient::Http {
    // One session per handle: WinHTTP keeps the session's connections alive for the next request.
    Internet session{WinHttpOpen(L"orvane-wallet", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0)};

    bool ready() const override { return session.h != nullptr; }

    HttpOutcome post(const std::string& url_text, const Timeouts& timeouts, const std::string& body,
                     std::size_t limit) override {
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + timeouts.total;
        HttpOutcome out;
        auto failed = [&out](DWORD code) {
            out.kind = HttpOutcome::Kind::failed;
            out.message = winhttp_failure(code);
            return out;
        };
        const std::wstring url = widen(url_text);
        URL_COMPONENTS parts{};
        parts.dwStructSize = sizeof parts;
        parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
            static_cast<DWORD>(-1);
        if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return failed(GetLastError());
        if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
            return failed(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
        const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
        std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
        path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
        if (path.empty()) path = L"/";

        const DWORD total = millis(timeouts.total);
        WinHttpSetTimeouts(session.h, static_cast<int>(total), static_cast<int>(millis(timeouts.connect)),
                           static_cast<int>(total), static_cast<int>(total));
        Internet connection(WinHttpConnect(session.h, host.c_str(), parts.nPort, 0));
        if (connection.h == nullptr) return failed(GetLastError());
        Internet request(WinHttpOpenRequest(connection.h, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                            WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
        if (request.h == nullptr) return failed(GetLastError());
        // Redirects are followed, at most five, never from HTTPS down to HTTP.
        DWORD redirects = 5;
        WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
        WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
        DWORD head_timeout = total;
        WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout, sizeof head_timeout);
        const wchar_t* headers = L"Content-Type: application/json\r\n";
        if (!WinHttpSendRequest(request.h, headers, static_cast<DWORD>(-1), const_cast<char*>(body.data()),
                                static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
            !WinHttpReceiveResponse(request.h, nullptr))
            return failed(GetLastError());

        DWORD status = 0, size = sizeof status;
        WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX);
        if (status >= 400) {
            // Where the answer came from, when redirects led elsewhere.
            DWORD url_size = 0;
            WinHttpQueryOption(request.h, WINHTTP_OPTION_URL, nullptr, &url_size);
            std::wstring effective(url_size / sizeof(wchar_t) + 1, L'\0');
            if (url_size == 0 || !WinHttpQueryOption(request.h, WINHTTP_OPTION_URL, effective.data(), &url_size))
                effective = url;
            effective.resize(wcsnlen(effective.c_str(), effective.size()));
            const bool moved = effective != url;
            out.kind = HttpOutcome::Kind::error_status;
            out.message = shown_url(moved ? effective : url) + ": status code " + std::to_string(status);
            if (moved) out.message += " (redirected from " + shown_url(url) + ")";
            return out;
        }
        DWORD announced = 0;
        size = sizeof announced;
        if (WinHttpQueryHeaders(request.h, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                WINHTTP_HEADER_NAME_BY_INDEX, &announced, &size, WINHTTP_NO_HEADER_INDEX) &&
            announced > limit) {
            out.kind = HttpOutcome::Kind::too_large;
            return out;
        }
        std::string answer;
        for (;;) {
            if (clock::now() >= deadline) {
                out.kind = HttpOutcome::Kind::broken_body;
                out.message = winhttp_failure(ERROR_WINHTTP_TIMEOUT);
                return out;
            }
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request.h, &available)) {
                out.kind = HttpOutcome::Kind::broken_body;
                out.message = winhttp_failure(GetLastError());
                return out;
            }
            if (available == 0) break;
            if (available > limit - answer.size()) {
                out.kind = HttpOutcome::Kind::too_large;
                return out;
            }
            const std::size_t had = answer.size();
            answer.resize(had + available);
            DWORD read = 0;
            if (!WinHttpReadData(request.h, answer.data() + had, available, &read)) {
                out.kind = HttpOutcome::Kind::broken_body;
                out.message = winhttp_failure(GetLastError());
                return out;
            }
            answer.resize(had + read);
        }
        out.kind = HttpOutcome::Kind::answered;
        out.body = std::move(answer);
        return out;
    }
};

}  // namespace

std::unique_ptr<RpcClient::Http> make_http() { return std::make_unique<WinHttp>(); }

}  // namespace orv::rpc
