/*
 * Performs HTTP GETs through libcurl's easy interface in two forms: http_get gathers a bounded
 * body in memory and checks that it is UTF-8, while http_stream passes each received block to a
 * caller's StreamSink. Each call builds one Easy, which owns the handle and any header list and
 * frees them when it goes out of scope, then runs configure before setting its own write callback
 * and user pointer. The callbacks get a TextSink or StreamState through CURLOPT_WRITEDATA and stop
 * a transfer by returning 0, which libcurl reports as a write error. The callers check the sink's
 * own reason before libcurl's code, so that reason is the one reported.
 */
#include "engine/update/update_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/text.hpp"

namespace orv::engine {

namespace {

// call_once makes libcurl's global setup run once per process, before the first handle is made,
// even when several threads start requests at the same time.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CoreError url_error(const std::string& url, std::string_view why) {
    return CoreError::from_io(IoError{0, url + ": " + std::string(why)});
}

// The handle can be null when curl_easy_init fails, so callers check it before configure. Copying
// is deleted so that the handle and the header list are each freed exactly once.
struct Easy {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    // libcurl writes a readable message here when a transfer fails. The buffer lives in the
    // struct, so it outlives the transfer that writes into it.
    char error[CURL_ERROR_SIZE] = {};

    Easy() {
        init_curl_once();
        curl = curl_easy_init();
    }
    ~Easy() {
        if (curl != nullptr) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    Easy(const Easy&) = delete;
    Easy& operator=(const Easy&) = delete;

    // The timeout covers the whole transfer, redirects included. NOSIGNAL keeps libcurl from using
    // signals for timeouts. FAILONERROR turns a status of 400 or more into an error, so its body
    // is never delivered. The tests expect six requests for a redirect loop: the first request and
    // five redirects.
    void configure(const std::string& url, std::chrono::milliseconds deadline) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(deadline.count()));
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        // Release files come over HTTP or HTTPS only, redirects included.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        // The buffer is cleared so that failure() can tell whether libcurl wrote a message during
        // this transfer.
        error[0] = '\0';
    }

    // The detailed message is preferred, e.g. "The requested URL returned error: 404"; the generic
    // text for the code is used only when libcurl wrote nothing.
    std::string failure(CURLcode code) const {
        if (error[0] != '\0') return error;
        return curl_easy_strerror(code);
    }

    // This is 0 when no answer was received.
    long status() const {
        long s = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &s);
        return s;
    }
};

struct TextSink {
    std::string body;
    bool too_large = false;
};

// The test compares n with the room left instead of adding it to body.size(), so the sum cannot
// overflow. body never grows past max_release_text, so the subtraction cannot wrap. A body of
// exactly 10 MiB fits; with 10 MiB held, the room is 0 and any further byte sets too_large.
std::size_t write_text(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<TextSink*>(user);
    const std::size_t n = size * count;
    if (n > max_release_text - sink->body.size()) {
        sink->too_large = true;
        return 0;  // short of n: libcurl ends the transfer
    }
    sink->body.append(data, n);
    return n;
}

// This ties the handle to the caller's sink for write_stream. begun makes sink->begin run only
// once, and error keeps the first error the sink returned.
struct StreamState {
    Easy* easy = nullptr;
    StreamSink* sink = nullptr;
    bool begun = false;
    std::optional<CoreError> error;

    Status begin() {
        begun = true;
        curl_off_t length = -1;
        // libcurl gives -1 when the answer had no Content-Length, which becomes an empty optional.
        curl_easy_getinfo(easy->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<std::uint64_t> content_length;
        if (length >= 0) content_length = static_cast<std::uint64_t>(length);
        return sink->begin(easy->status(), content_length);
    }
};

// The first block triggers begin. Any sink error is stored and the call returns 0 to end the
// transfer.
std::size_t write_stream(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<StreamState*>(user);
    const std::size_t n = size * count;
    if (!state->begun) {
        if (auto s = state->begin(); !s) {
            state->error = std::move(s.error());
            return 0;
        }
    }
    if (auto s = state->sink->block(std::span<const char>(data, n)); !s) {
        state->error = std::move(s.error());
        return 0;
    }
    return n;
}

}  // namespace

// MAXFILESIZE_LARGE lets libcurl refuse early when Content-Length is over the limit. For a body
// without a length, write_text catches it. Both cases give the same text, and they are checked
// before code, which would otherwise be only a write error.
Result<std::string> http_get(const std::string& url, std::chrono::milliseconds deadline) {
    Easy easy;
    if (easy.curl == nullptr) return fail(url_error(url, http_text::no_client));
    TextSink sink;
    easy.configure(url, deadline);
    curl_easy_setopt(easy.curl, CURLOPT_WRITEFUNCTION, write_text);
    curl_easy_setopt(easy.curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(easy.curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_release_text));
    const CURLcode code = curl_easy_perform(easy.curl);
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) return fail(url_error(url, http_text::too_large));
    if (code != CURLE_OK) return fail(url_error(url, easy.failure(code)));
    if (!is_valid_utf8(sink.body)) return fail(url_error(url, http_text::not_utf8));
    return std::move(sink.body);
}

Status http_stream(const std::string& url, std::optional<std::uint64_t> range_from, std::chrono::milliseconds deadline,
                   StreamSink& sink, long& status) {
    // The status stays 0 when the request fails before any answer arrives.
    status = 0;
    Easy easy;
    if (easy.curl == nullptr) return fail(url_error(url, http_text::no_client));
    easy.configure(url, deadline);
    if (range_from) {
        // For example, a range_from of 1000 gives "Range: bytes=1000-". The list is kept in easy
        // so it lives through the transfer.
        const std::string range = "Range: bytes=" + std::to_string(*range_from) + "-";
        easy.headers = curl_slist_append(nullptr, range.c_str());
        if (easy.headers == nullptr) return fail(url_error(url, http_text::no_client));
        curl_easy_setopt(easy.curl, CURLOPT_HTTPHEADER, easy.headers);
    }
    StreamState state{&easy, &sink, false, std::nullopt};
    // A receive buffer of download_block bytes bounds the size of each block that write_stream
    // passes on.
    curl_easy_setopt(easy.curl, CURLOPT_BUFFERSIZE, static_cast<long>(download_block));
    curl_easy_setopt(easy.curl, CURLOPT_WRITEFUNCTION, write_stream);
    curl_easy_setopt(easy.curl, CURLOPT_WRITEDATA, &state);
    const CURLcode code = curl_easy_perform(easy.curl);
    // The status is read even on failure, so a 416 reaches the caller.
    status = easy.status();
    // A sink error takes precedence over libcurl's write error, so it is returned unchanged.
    if (state.error) return fail(std::move(*state.error));
    if (code != CURLE_OK) return fail(url_error(url, easy.failure(code)));
    // An empty body never reached the write callback.
    if (!state.begun) return state.begin();
    return {};
}

}  // namespace orv::engine
