#include "platform/win32/host_platform_win32.hpp"

#include <winhttp.h>

namespace orv::platform {

namespace {

struct Handle {
    HINTERNET h = nullptr;
    ~Handle() {
        if (h) WinHttpCloseHandle(h);
    }
};

}  // namespace

HttpReply Win32HostPlatform::http_request(const HttpRequest& request) {
    HttpReply reply;
    // Declared session first so that they close as request, connection, session.
    Handle session, connection, req;
    session.h = WinHttpOpen(widen(request.user_agent).c_str(), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session.h) {
        reply.failure = HttpFailure::session;
        return reply;
    }
    WinHttpSetTimeouts(session.h, static_cast<int>(request.resolve_timeout_ms), static_cast<int>(request.connect_timeout_ms),
                       static_cast<int>(request.send_timeout_ms), static_cast<int>(request.receive_timeout_ms));
    connection.h = WinHttpConnect(session.h, widen(request.host).c_str(), request.port, 0);
    if (!connection.h) {
        reply.failure = HttpFailure::handle;
        return reply;
    }
    req.h = WinHttpOpenRequest(connection.h, widen(request.method).c_str(), widen(request.path).c_str(), nullptr,
                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (!req.h) {
        reply.failure = HttpFailure::handle;
        return reply;
    }
    // The wait for the answer's head has a limit of its own, which WinHttpSetTimeouts leaves at the
    // platform's default (without limit under wine): it gets the receive time-out too, so an engine
    // that takes a request and never answers cannot hold the caller longer than that.
    DWORD head_timeout = request.receive_timeout_ms;
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_timeout, sizeof head_timeout);
    std::wstring headers = widen(request.headers);
    auto length = static_cast<DWORD>(request.body.size());
    LPVOID body = request.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(request.body.data());
    if (!WinHttpSendRequest(req.h, headers.c_str(), static_cast<DWORD>(-1), body, length, length, 0) ||
        !WinHttpReceiveResponse(req.h, nullptr)) {
        reply.failure = HttpFailure::exchange;
        return reply;
    }
    DWORD status = 0, size = sizeof status;
    if (WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                            &status, &size, WINHTTP_NO_HEADER_INDEX))
        reply.status = status;
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(req.h, &available) || available == 0) break;
        std::string chunk(available, '\0');
        DWORD read = 0;
        if (!WinHttpReadData(req.h, chunk.data(), available, &read)) break;
        reply.body.append(chunk.data(), read);
    }
    return reply;
}

}  // namespace orv::platform
