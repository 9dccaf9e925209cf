// The update code's HTTP on Windows: WinHTTP, the system's own client.
#include "engine/update/update_http.hpp"

#include "core/text.hpp"
#include "platform/win32/web_request.hpp"

namespace orv::engine {

namespace {

// The error has the same form as the libcurl build's, so callers see the same texts on both
// platforms.
CoreError url_error(const std::string& url, std::string_view why) {
    return CoreError::from_io(IoError{0, url + ": " + std::string(why)});
}

// A status of 400 or more fails the request, as libcurl's does on Linux.
std::string status_failure(unsigned long status) {
    // For example, a 404 gives "The requested URL returned error: 404".
    return "The requested URL returned error: " + std::to_string(status);
}

}  // namespace

// The status is checked before any body is read. A Content-Length over the limit is refused at
// once, and the check on each piece covers answers without a length; its subtraction cannot wrap
// because body stays within the limit. Pieces of up to download_block bytes are read until an
// empty one marks the end.
Result<std::string> http_get(const std::string& url, std::chrono::milliseconds deadline) {
    platform::WebRequest request;
    if (!request.send(url, L"GET", L"", "", deadline, deadline)) return fail(url_error(url, request.failure()));
    if (const unsigned long status = request.status(); status >= 400) return fail(url_error(url, status_failure(status)));
    if (const auto length = request.content_length(); length && *length > max_release_text)
        return fail(url_error(url, http_text::too_large));
    std::string body, piece;
    for (;;) {
        if (!request.read_some(piece, download_block)) return fail(url_error(url, request.failure()));
        if (piece.empty()) break;
        if (piece.size() > max_release_text - body.size()) return fail(url_error(url, http_text::too_large));
        body += piece;
    }
    if (!is_valid_utf8(body)) return fail(url_error(url, http_text::not_utf8));
    return body;
}

Status http_stream(const std::string& url, std::optional<std::uint64_t> range_from, std::chrono::milliseconds deadline,
                   StreamSink& sink, long& status) {
    status = 0;
    platform::WebRequest request;
    // Each added header line ends in CRLF, e.g. "Range: bytes=1000-\r\n". With no start, the
    // header string is empty.
    const std::wstring range = range_from ? L"Range: bytes=" + std::to_wstring(*range_from) + L"-\r\n" : std::wstring();
    if (!request.send(url, L"GET", range, "", deadline, deadline)) return fail(url_error(url, request.failure()));
    // The status is stored before the check for 400 or more, so callers can still tell a 416
    // apart.
    status = static_cast<long>(request.status());
    if (status >= 400) return fail(url_error(url, status_failure(static_cast<unsigned long>(status))));
    // begin runs once before any read, so it also runs for an empty body. Errors from the sink are
    // returned unchanged.
    if (auto begun = sink.begin(status, request.content_length()); !begun) return begun;
    std::string piece;
    for (;;) {
        if (!request.read_some(piece, download_block)) return fail(url_error(url, request.failure()));
        if (piece.empty()) return {};
        if (auto written = sink.block(piece); !written) return written;
    }
}

}  // namespace orv::engine
