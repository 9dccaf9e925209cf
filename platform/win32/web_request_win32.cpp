/*
 * Carries one HTTP or HTTPS request through WinHTTP for WebRequest and turns its failures into
 * text. send splits the URL, opens or reuses the session, opens the connection and request
 * handles, arms a thread-pool timer for the total limit and waits for the answer's head. status,
 * content_length, retry_after and final_url then query that request handle, and read_some pulls
 * the body piece by piece, counting bytes against the announced length. The timer and the
 * destructor share the request handle: on_deadline closes it under closing_ and sets expired_,
 * after which fail and read_some report a time-out and the destructor leaves the handle alone.
 */
#include "platform/win32/web_request.hpp"

#include <winsock2.h>

#include <algorithm>
#include <string_view>

#include "platform/win32/wide.hpp"

namespace orv::platform {

namespace {

// WinHTTP's words for its own codes where the system has them, else a short one of ours.
std::string winhttp_failure(DWORD code) {
    wchar_t* text = nullptr;
    // The text is looked up in winhttp.dll's message table and then the system's; with
    // ALLOCATE_BUFFER the system fills `text`, which is freed below with LocalFree.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                       FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0,
                                   nullptr);
    std::string message = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
    if (text != nullptr) LocalFree(text);
    // Trailing spaces, periods and line breaks go, so the code in parentheses follows the words
    // directly.
    while (!message.empty() && std::string_view(" .\r\n").find(message.back()) != std::string_view::npos)
        message.pop_back();
    // The fallback texts apply only when neither table has a message for the code.
    if (message.empty()) {
        switch (code) {
            case ERROR_WINHTTP_CANNOT_CONNECT: message = "could not connect to the server"; break;
            case ERROR_WINHTTP_CONNECTION_ERROR: message = "the connection was reset"; break;
            case ERROR_WINHTTP_NAME_NOT_RESOLVED: message = "the server name could not be resolved"; break;
            case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: message = "only http and https are supported"; break;
            case ERROR_WINHTTP_INVALID_URL: message = "the URL is not valid"; break;
            case ERROR_WINHTTP_REDIRECT_FAILED: message = "too many redirects, or one away from http and https"; break;
            default: message = "the HTTP request failed"; break;
        }
    }
    return message + " (WinHTTP error " + std::to_string(code) + ")";
}

// WinHTTP takes its limits as DWORD milliseconds: zero or a negative duration becomes 1 ms and
// anything above 0x7fffffff is clamped, so 30 s gives 30000.
DWORD millis(std::chrono::milliseconds d) { return static_cast<DWORD>(std::clamp<long long>(d.count(), 1, 0x7fffffff)); }

// A header's value of decimal digits only; none for any other text, an empty one or an overflow.
std::optional<std::uint64_t> decimal_header(const wchar_t* text) {
    if (*text == L'\0') return std::nullopt;
    std::uint64_t value = 0;
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        // Checked before multiplying, so value * 10 + 9 cannot wrap; any character that is not a
        // decimal digit ends the parse with none.
        if (*c < L'0' || *c > L'9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(*c - L'0');
    }
    return value;
}

}  // namespace

std::string shown_url(const std::wstring& url) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer makes WinHttpCrackUrl point each part into `url` itself,
    // so `parts` is only valid while `url` lives.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
        parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) || parts.dwPasswordLength == 0)
        return narrow(url);
    // Only the password is dropped; the user name and every other part are written back unchanged.
    parts.lpszPassword = nullptr;
    parts.dwPasswordLength = 0;
    DWORD size = 0;
    // The first call only reports the size needed; the second writes the URL into a buffer one
    // wider for the terminator.
    WinHttpCreateUrl(&parts, 0, nullptr, &size);
    std::wstring out(size + 1, L'\0');
    if (!WinHttpCreateUrl(&parts, 0, out.data(), &size)) return "(a URL with a password)";
    out.resize(size);
    return narrow(out);
}

HINTERNET open_web_session() {
    return WinHttpOpen(L"orvane-wallet", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

WebRequest::~WebRequest() {
    // The timer is disarmed and any running on_deadline is waited for before anything is closed,
    // so the callback cannot touch this object or its handle after they are gone.
    if (timer_ != nullptr) {
        SetThreadpoolTimer(timer_, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(timer_, TRUE);
        CloseThreadpoolTimer(timer_);
    }
    // Once expired, on_deadline has already closed request_, so it is not closed a second time.
    if (!expired_ && request_ != nullptr) WinHttpCloseHandle(request_);
    // The connection always belongs to this request; the session only when the constructor was
    // given none.
    for (HINTERNET h : {connection_, owns_session_ ? session_ : nullptr})
        if (h != nullptr) WinHttpCloseHandle(h);
}

// WinHTTP's own limits apply to each wait for the network, so a node that trickles its answer
// would hold a request for as long as it likes; closing the request's handle ends the call that
// waits on it, which then fails.
void CALLBACK WebRequest::on_deadline(PTP_CALLBACK_INSTANCE, void* self, PTP_TIMER) {
    auto* request = static_cast<WebRequest*>(self);
    std::lock_guard lock(request->closing_);
    // The exchange lets the handle be closed at most once.
    if (request->expired_.exchange(true)) return;
    if (request->request_ != nullptr) WinHttpCloseHandle(request->request_);
}

bool WebRequest::timed_out() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    // As libcurl words a time-out on Linux.
    failure_ = "Operation timed out after " + std::to_string(elapsed.count()) + " milliseconds with " +
               std::to_string(received_) + " bytes received";
    return false;
}

bool WebRequest::fail(DWORD code) {
    // After expiry a failing call reports only that its handle was closed, so expired_ outranks
    // the code and the failure reads as a time-out, as do WinHTTP's and Winsock's own time-out
    // codes.
    if (expired_ || code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) return timed_out();
    failure_ = winhttp_failure(code);
    // Only these two codes mean the request never went out: a name that did not resolve or a
    // connection that could not be made.
    unreached_ = code == ERROR_WINHTTP_CANNOT_CONNECT || code == ERROR_WINHTTP_NAME_NOT_RESOLVED;
    return false;
}

bool WebRequest::send(const std::string& url_text, const wchar_t* method, const std::wstring& headers,
                      const std::string& body, std::chrono::milliseconds connect, std::chrono::milliseconds total) {
    started_ = std::chrono::steady_clock::now();
    deadline_ = started_ + total;
    url_ = widen(url_text);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // Lengths of -1 point each part into url_, which as a member outlives `parts`.
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url_.c_str(), static_cast<DWORD>(url_.size()), 0, &parts)) return fail(GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    // A URL with only a host asks for the root path.
    if (path.empty()) path = L"/";

    // A session given to the constructor is used as is; otherwise one is opened here, and since
    // owns_session_ is true the destructor closes it.
    if (session_ == nullptr) session_ = open_web_session();
    if (session_ == nullptr) return fail(GetLastError());
    const DWORD whole = millis(total);
    // Resolve, send and receive each get the whole limit and connect gets its own; these bound
    // single waits only, which is why the timer below bounds the whole request.
    WinHttpSetTimeouts(session_, static_cast<int>(whole), static_cast<int>(millis(connect)), static_cast<int>(whole),
                       static_cast<int>(whole));
    connection_ = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
    if (connection_ == nullptr) return fail(GetLastError());
    request_ = WinHttpOpenRequest(connection_, method, path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES,
                                  parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (request_ == nullptr) return fail(GetLastError());
    // Armed only once request_ exists, so on_deadline always has a handle to close.
    timer_ = CreateThreadpoolTimer(on_deadline, this, nullptr);
    if (timer_ == nullptr) return fail(GetLastError());
    // A relative due time, in units of 100 ns.
    const long long due = -static_cast<long long>(whole) * 10'000;
    FILETIME when{static_cast<DWORD>(due & 0xffffffff), static_cast<DWORD>(static_cast<unsigned long long>(due) >> 32)};
    SetThreadpoolTimer(timer_, &when, 0, 0);
    if (own_plain_connection && parts.nScheme == INTERNET_SCHEME_HTTP) {
        DWORD features = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    }
    DWORD redirects = 5;
    WinHttpSetOption(request_, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(request_, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    // The wait for the answer's head has a limit of its own, which WinHttpSetTimeouts leaves alone.
    DWORD head = whole;
    WinHttpSetOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head, sizeof head);
    const DWORD length = static_cast<DWORD>(body.size());
    // A length of -1 lets WinHTTP measure the headers up to their terminator; the body goes out
    // whole with the request, its size given as the total length.
    if (!WinHttpSendRequest(request_, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                            headers.empty() ? 0 : static_cast<DWORD>(-1),
                            body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(body.data()), length, length, 0) ||
        !WinHttpReceiveResponse(request_, nullptr))
        return fail(GetLastError());
    // Kept so that read_some can tell a body that stops early from one that is complete.
    announced_ = content_length();
    return true;
}

unsigned long WebRequest::status() const {
    // Returns 0 when the status code cannot be read.
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    return status;
}

std::optional<std::uint64_t> WebRequest::content_length() const {
    wchar_t text[32] = {};
    // The size is in bytes, so the 32 wide characters give 64.
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    return decimal_header(text);
}

std::optional<std::chrono::seconds> WebRequest::retry_after() const {
    wchar_t text[64] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_RETRY_AFTER, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    if (const auto value = decimal_header(text)) {
        // A delay of 0 counts as no delay asked.
        if (*value == 0) return std::nullopt;
        // Clamped so that a huge number still fits the signed count of seconds.
        return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*value, INT64_MAX)));
    }
    // An HTTP date, as WinHTTP reads one: the time from now until it.
    SYSTEMTIME when{};
    if (!WinHttpTimeToSystemTime(text, &when)) return std::nullopt;
    FILETIME then{}, now{};
    if (!SystemTimeToFileTime(&when, &then)) return std::nullopt;
    GetSystemTimeAsFileTime(&now);
    // FILETIME counts 100 ns ticks, so the difference divided by 10,000,000 gives whole seconds:
    // 25,000,000 ticks ahead is 2 s.
    const auto ticks = [](const FILETIME& f) { return (static_cast<std::uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    // A date now or already past asks for no wait.
    if (ticks(then) <= ticks(now)) return std::nullopt;
    return std::chrono::seconds(static_cast<std::int64_t>((ticks(then) - ticks(now)) / 10'000'000));
}

std::string WebRequest::final_url() const {
    DWORD size = 0;
    // The first call only reports the size in bytes, which is turned into characters plus one for
    // the terminator.
    WinHttpQueryOption(request_, WINHTTP_OPTION_URL, nullptr, &size);
    std::wstring url(size / sizeof(wchar_t) + 1, L'\0');
    if (size == 0 || !WinHttpQueryOption(request_, WINHTTP_OPTION_URL, url.data(), &size)) return shown_url(url_);
    // Cut at the first terminator WinHTTP wrote.
    url.resize(wcsnlen(url.c_str(), url.size()));
    return shown_url(url);
}

// Both sides go through shown_url, so a password in the requested URL does not count as a
// difference.
bool WebRequest::redirected() const { return final_url() != shown_url(url_); }

bool WebRequest::read_some(std::string& into, std::size_t at_most) {
    into.clear();
    // The deadline is checked before each read, so a piece that comes after it is not taken even
    // if the timer has not fired yet.
    if (expired_ || std::chrono::steady_clock::now() >= deadline_) return timed_out();
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_, &available)) return fail(GetLastError());
    // No data available marks the body's end.
    if (available == 0) {
        // A body that ends before its announced length was cut off, not finished.
        if (announced_ && received_ < *announced_) {
            failure_ = "transfer closed with " + std::to_string(*announced_ - received_) + " bytes remaining to read";
            return false;
        }
        return true;
    }
    // Never more than the caller asked for, nor more than WinHTTP reports ready.
    into.resize(std::min<std::size_t>(available, at_most));
    DWORD read = 0;
    if (!WinHttpReadData(request_, into.data(), static_cast<DWORD>(into.size()), &read)) return fail(GetLastError());
    into.resize(read);
    received_ += read;
    return true;
}

}  // namespace orv::platform
