#include "rpc/client_http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace orv::rpc {

namespace {

// libcurl's one piece of process-wide state, made once whichever thread asks first.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer body, read up to the cap, and where the transfer stands.
struct Sink {
    std::size_t limit = max_answer_bytes;
    std::string body;
    bool too_large = false;
    long status = 0;         // of the answer whose headers are being read
    bool followed = false;   // that answer is a redirect, which libcurl follows
    bool in_body = false;    // the headers of the answer that is read have all come
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

// Watches the header lines, to tell a failure before the answer from one while reading its body.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 200 OK": a new answer, perhaps after a redirect or an interim 100.
        const std::size_t space = line.find(' ');
        sink->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        sink->followed = false;
        sink->in_body = false;
    } else if (starts_with_nocase(line, "location:")) {
        sink->followed = sink->status >= 300 && sink->status < 400;
    } else if (line == "\r\n" || line == "\n") {
        sink->in_body = sink->status >= 200 && !sink->followed;
    }
    return n;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (n > sink->limit - sink->body.size()) {
        sink->too_large = true;
        return 0;  // anything short of n makes libcurl stop the transfer
    }
    sink->body.append(data, n);
    return n;
}

}  // namespace

std::string shown_url(const std::string& url) {
    CURLU* u = curl_url();
    if (u == nullptr) return url;
    std::string out = url;
    char* password = nullptr;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK) {
        curl_free(password);
        char* cleaned = nullptr;
        if (curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &cleaned, 0) == CURLUE_OK) {
            out = cleaned;
            curl_free(cleaned);
        }
    }
    curl_url_cleanup(u);
    return out;
}

namespace {

// "{url}: status code {n}", and where the answer came from after redirects.
std::string status_description(CURL* curl, const std::string& url, long status) {
    long redirects = 0;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
    char* effective = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
    const bool moved = redirects > 0 && effective != nullptr;
    std::string d = shown_url(moved ? std::string(effective) : url) + ": status code " + std::to_string(status);
    if (moved) d += " (redirected from " + shown_url(url) + ")";
    return d;
}

// One easy handle per client, so that a kept-alive connection serves the next request.
struct CurlHttp final : RpcClient::Http {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    bool complete = true;

    CurlHttp() {
        init_curl_once();
        curl = curl_easy_init();
        // No "Expect: 100-continue" on larger bodies: a plain POST is what nodes expect.
        for (const char* h : {"Content-Type: application/json", "Expect:"}) {
            curl_slist* more = curl_slist_append(headers, h);
            if (more == nullptr) {
                complete = false;
                break;
            }
            headers = more;
        }
    }
    ~CurlHttp() override {
        if (curl != nullptr) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    CurlHttp(const CurlHttp&) = delete;
    CurlHttp& operator=(const CurlHttp&) = delete;

    bool ready() const override { return curl != nullptr && complete; }

    void configure(const std::string& url, const Timeouts& t, const std::string& body, Sink& sink) {
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
        // Signals would not mix with the threads of the programs that use this client.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A status of 400 and above ends the request without reading its body.
        curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
        // A node is reached over HTTP or HTTPS only, redirects included.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        error[0] = '\0';
    }

    // The transfer's failure as libcurl describes it.
    std::string failure(CURLcode code) const {
        if (error[0] != '\0') return error;
        return curl_easy_strerror(code);
    }

    HttpOutcome post(const std::string& url, const Timeouts& timeouts, const std::string& body,
                     std::size_t limit) override {
        Sink sink;
        sink.limit = limit;
        configure(url, timeouts, body, sink);
        const CURLcode code = curl_easy_perform(curl);
        HttpOutcome out;
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            out.kind = HttpOutcome::Kind::too_large;
        } else if (code == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            out.kind = HttpOutcome::Kind::error_status;
            out.message = status_description(curl, url, status);
        } else if (code != CURLE_OK) {
            out.kind = sink.in_body ? HttpOutcome::Kind::broken_body : HttpOutcome::Kind::failed;
            out.message = failure(code);
        } else {
            out.kind = HttpOutcome::Kind::answered;
            out.body = std::move(sink.body);
        }
        return out;
    }
};

}  // namespace

std::unique_ptr<RpcClient::Http> make_http() { return std::make_unique<CurlHttp>(); }

}  // namespace orv::rpc
