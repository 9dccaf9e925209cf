// One request over WinHTTP, the system's HTTP client, for the node client and the update code:
// http and https only, at most 5 redirects and never from https down to http, no proxy, within
// a time limit.
#pragma once

#include <windows.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace orv::platform {

class WebRequest {
public:
    // With a session, the request uses it (its kept-alive connections serve the next request) and
    // leaves it open; without one it makes its own.
    explicit WebRequest(HINTERNET session = nullptr) : session_(session), owns_session_(session == nullptr) {}
    WebRequest(const WebRequest&) = delete;
    WebRequest& operator=(const WebRequest&) = delete;
    ~WebRequest();

    // Sends the request and waits for the answer's head; false with failure() set when it cannot.
    // `total` bounds the whole request, the body's reading included: at that moment whatever
    // WinHTTP call still waits is ended, and the failure reads as a time-out.
    bool send(const std::string& url, const wchar_t* method, const std::wstring& headers, const std::string& body,
              std::chrono::milliseconds connect, std::chrono::milliseconds total);
    // Set before `send`: a plain-HTTP request goes on a connection of its own, closed after the
    // answer. WinHTTP would reuse a kept connection that still holds bytes nobody asked for, and
    // read them as the next answer; over HTTPS the connection is kept (a new one costs a handshake).
    bool own_plain_connection = false;
    // The failure's words: WinHTTP's own, with its code.
    const std::string& failure() const { return failure_; }
    // The failure was that no connection could be made (the name not found, or refused): the
    // request never went out.
    bool unreached() const { return unreached_; }

    unsigned long status() const;
    std::optional<std::uint64_t> content_length() const;
    // The answer's Retry-After: its seconds, or the time to the date it names; none without one.
    std::optional<std::chrono::seconds> retry_after() const;
    // Where the answer came from: the URL after redirects, without a password written into it.
    std::string final_url() const;
    bool redirected() const;

    // The next piece of the body into `into` (replaced); an empty piece at its end; false with
    // failure() set when the body breaks off (before its announced length, too) or runs out of time.
    bool read_some(std::string& into, std::size_t at_most);

private:
    HINTERNET session_ = nullptr;
    bool owns_session_ = true;
    HINTERNET connection_ = nullptr;
    HINTERNET request_ = nullptr;
    std::wstring url_;
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point deadline_{};
    PTP_TIMER timer_ = nullptr;
    std::mutex closing_;            // the request handle, closed by the timer or the destructor
    std::atomic<bool> expired_{false};
    std::string failure_;
    bool unreached_ = false;
    std::optional<std::uint64_t> announced_;  // the body's Content-Length
    std::uint64_t received_ = 0;
    bool fail(DWORD code);
    bool timed_out();
    static void CALLBACK on_deadline(PTP_CALLBACK_INSTANCE, void* self, PTP_TIMER);
};

// A session for WebRequest: no proxy, closed with WinHttpCloseHandle.
HINTERNET open_web_session();

// A URL as messages show it: a password written into it stays out.
std::string shown_url(const std::wstring& url);

}  // namespace orv::platform
