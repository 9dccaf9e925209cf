#include "rpc/client_http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

namespace orv::rpc {

namespace {

// libcurl's one piece of process-wide state, made once whichever thread asks first.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The name lookups every handle shares, with one lock, as libcurl asks. Connections are never
// shared: libcurl does not support sharing them among threads that run at once, so each handle
// keeps its own (its multi handle's cache), and a handle serves one call at a time. One lock per
// kind of shared data, as libcurl asks.
struct SharedCache {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    SharedCache() {
        init_curl_once();
        share = curl_share_init();
        if (share == nullptr) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        if (curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
            curl_share_cleanup(share);
            share = nullptr;
        }
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<SharedCache*>(user)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) { static_cast<SharedCache*>(user)->locks[data].unlock(); }
};

CURLSH* shared_cache() {
    // Never destroyed: handles of other threads may still be in use while the process exits.
    static SharedCache* cache = new SharedCache();
    return cache->share;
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
    } else if (starts_with_nocase(line, "content-length:")) {
        // Room for the announced body at once, within the limit and a bound that no announcement
        // alone can pass.
        constexpr std::size_t kAnnouncedRoom = std::size_t{1} << 20;
        std::size_t announced = 0;
        const std::size_t from = std::min(line.find_first_not_of(" \t", 15), line.size());
        (void)std::from_chars(line.data() + from, line.data() + line.size(), announced);
        if (sink->body.empty()) sink->body.reserve(std::min({announced, sink->limit, kAnnouncedRoom}));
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

// The sockets of node connections, opened and closed through us, so that a kept connection can be
// looked at before libcurl sends the next call on it. Its local port is learned once it is bound.
struct SocketEnds {
    int local_port = 0;  // 0 until known
    std::string peer_ip;
    int peer_port = 0;
    bool dropped = false;  // carried an answer that was another call's: never to be used again
};

struct OpenSockets {
    std::mutex mutex;
    std::map<curl_socket_t, SocketEnds> ends;
};

OpenSockets& open_sockets() {
    // Never destroyed: connections may still close while the process exits.
    static OpenSockets* sockets = new OpenSockets();
    return *sockets;
}

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    // Not handed on to the programs the engine starts.
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
        OpenSockets& sockets = open_sockets();
        std::lock_guard lock(sockets.mutex);
        sockets.ends[fd] = SocketEnds{};
    }
    return fd;
}

int close_socket(void*, curl_socket_t fd) {
    {
        OpenSockets& sockets = open_sockets();
        std::lock_guard lock(sockets.mutex);
        sockets.ends.erase(fd);
    }
    return ::close(fd);
}

std::optional<std::pair<std::string, int>> socket_end(curl_socket_t fd, bool peer) {
    sockaddr_storage a{};
    socklen_t size = sizeof a;
    if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size)
              : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size)) != 0)
        return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::pair{std::string(text), static_cast<int>(ntohs(v4->sin_port))};
    }
    if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        return std::pair{std::string(text), static_cast<int>(ntohs(v6->sin6_port))};
    }
    return std::nullopt;
}

// The socket of the connection libcurl is about to send on, by its two ends (learned once per
// socket: they do not change while it is open), and whether it was dropped.
struct FoundSocket {
    curl_socket_t fd;
    bool dropped;
};

std::optional<FoundSocket> find_socket(const char* peer_ip, int peer_port, int local_port) {
    OpenSockets& sockets = open_sockets();
    std::lock_guard lock(sockets.mutex);
    for (auto& [fd, ends] : sockets.ends) {
        if (ends.local_port == 0) {
            const auto local = socket_end(fd, false);
            const auto peer = socket_end(fd, true);
            if (!local || !peer || local->second == 0) continue;
            ends = SocketEnds{local->second, peer->first, peer->second, ends.dropped};
        }
        if (ends.local_port == local_port && ends.peer_port == peer_port && ends.peer_ip == peer_ip)
            return FoundSocket{fd, ends.dropped};
    }
    return std::nullopt;
}

void mark_dropped(curl_socket_t fd) {
    OpenSockets& sockets = open_sockets();
    std::lock_guard lock(sockets.mutex);
    if (auto it = sockets.ends.find(fd); it != sockets.ends.end()) it->second.dropped = true;
}

bool readable_now(curl_socket_t fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool plain_http(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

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

// One easy handle per place for node calls, with the connections it keeps itself.
struct CurlHttp final : RpcClient::Http {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    bool complete = true;
    bool unasked = false;     // a kept connection held bytes no call asked for, or was dropped
    bool fresh_next = false;  // the next post goes on a new connection
    CURLM* multi = nullptr;   // runs this handle's transfers
    curl_socket_t last_socket = CURL_SOCKET_BAD;  // the connection the last transfer ended on
    CURLU* parsed = nullptr;                 // the URL of the last post, parsed
    std::optional<std::string> parsed_url;   // that URL as it was given
    std::string written_url;                 // and as libcurl writes it

    // A kept connection that carried another call's answer is not used again (`drop_connection`).
    // And libcurl reuses a kept connection that still holds unread bytes, and would read them as
    // the answer to the next call: the ids would tell, but the call would have been sent for
    // nothing, so a connection to a plain-HTTP node with anything waiting is not used either.
    // Either way the call stops before it is sent, libcurl closes that connection, and the call
    // goes on a new one. (Over TLS, waiting bytes may be the protocol's own, so there the ids
    // and libcurl's own check stand alone.)
    static int before_request(void* self, char* peer_ip, char*, int peer_port, int local_port) {
        auto* http = static_cast<CurlHttp*>(self);
        const auto found = find_socket(peer_ip, peer_port, local_port);
        if (!found) return CURL_PREREQFUNC_OK;
        if (!found->dropped) {
            char* url = nullptr;
            curl_easy_getinfo(http->curl, CURLINFO_EFFECTIVE_URL, &url);
            if (url == nullptr || !plain_http(url) || !readable_now(found->fd)) return CURL_PREREQFUNC_OK;
        }
        http->unasked = true;
        return CURL_PREREQFUNC_ABORT;
    }

    CurlHttp() {
        CURLSH* share = shared_cache();
        curl = share != nullptr ? curl_easy_init() : nullptr;
        // No "Expect: 100-continue" on larger bodies: a plain POST is what nodes expect.
        for (const char* h : {"Content-Type: application/json", "Expect:"}) {
            curl_slist* more = curl_slist_append(headers, h);
            if (more == nullptr) {
                complete = false;
                break;
            }
            headers = more;
        }
        if (curl != nullptr) configure_once(share);
        if (curl != nullptr) multi = curl_multi_init();
    }
    ~CurlHttp() override {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (curl != nullptr) curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
        curl_url_cleanup(parsed);
    }
    CurlHttp(const CurlHttp&) = delete;
    CurlHttp& operator=(const CurlHttp&) = delete;

    bool ready() const override { return curl != nullptr && complete; }

    // What every post of this handle shares, set when the handle is made: libcurl keeps options
    // from one transfer to the next, and setting them for each call only costs time.
    void configure_once(CURLSH* share) {
        curl_easy_setopt(curl, CURLOPT_SHARE, share);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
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
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, before_request);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
        // A handle makes one call at a time: one kept connection serves the next, and one more
        // covers a redirect's other end.
        curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 2L);
    }

    // The URL parsed once for the handle's posts to it, as libcurl parses a URL given as text (a
    // URL without a scheme is taken as HTTP's), and its text as libcurl writes it after parsing,
    // which is what libcurl names and follows redirects from. A URL that does not parse goes in
    // as text alone, for libcurl to say what is wrong with it.
    void set_url(const std::string& url) {
        if (parsed_url != url) {
            curl_url_cleanup(parsed);
            parsed = curl_url();
            parsed_url = url;
            written_url = url;
            char* written = nullptr;
            if (parsed != nullptr &&
                curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
                curl_url_get(parsed, CURLUPART_URL, &written, 0) == CURLUE_OK) {
                written_url = written;
            } else {
                curl_url_cleanup(parsed);
                parsed = nullptr;
            }
            curl_free(written);
        }
        curl_easy_setopt(curl, CURLOPT_CURLU, parsed);
        curl_easy_setopt(curl, CURLOPT_URL, written_url.c_str());
    }

    // What changes from one post to the next.
    void configure(const std::string& url, const Timeouts& t, const std::string& body, Sink& sink) {
        set_url(url);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
        error[0] = '\0';
    }

    // The transfer run to its end on the handle's own multi handle, as curl_easy_perform runs it,
    // except that the waiting starts only once there is something to wait for: the first step
    // already sends the call, and with a quick node may read the whole answer.
    CURLcode transfer() {
        last_socket = CURL_SOCKET_BAD;
        if (multi == nullptr) {
            const CURLcode code = curl_easy_perform(curl);
            (void)curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &last_socket);
            return code;
        }
        if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
        CURLMcode state = CURLM_OK;
        for (;;) {
            int running = 0;
            state = curl_multi_perform(multi, &running);
            if (state != CURLM_OK || running == 0) break;
            state = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (state != CURLM_OK) break;
        }
        CURLcode code = CURLE_OK;
        int left = 0;
        while (const CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE) code = message->data.result;
        // Known only while the handle is in the multi handle.
        (void)curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &last_socket);
        curl_multi_remove_handle(multi, curl);
        // As curl_easy_perform tells a failure of the multi handle itself.
        if (state != CURLM_OK) code = state == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
        return code;
    }

    // One transfer; a call stopped before it was sent, on a kept connection that held bytes no
    // call asked for or was dropped, goes once more on a new connection.
    CURLcode perform(Sink& sink) {
        unasked = false;
        curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, fresh_next ? 1L : 0L);
        fresh_next = false;
        CURLcode code = transfer();
        if (code == CURLE_ABORTED_BY_CALLBACK && unasked) {
            sink.body.clear();
            sink.status = 0;
            sink.followed = sink.in_body = false;
            unasked = false;
            error[0] = '\0';
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
            code = transfer();
            curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 0L);
        }
        return code;
    }

    // No connection could be made, and no byte of the request went out on one made before (libcurl
    // sends a call again on a new connection when a kept one dies under it).
    bool never_sent(CURLcode code) const {
        if (code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_HOST && code != CURLE_COULDNT_RESOLVE_PROXY)
            return false;
        long sent = 0;
        return curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent == 0;
    }

    // The transfer's failure as libcurl describes it.
    std::string failure(CURLcode code) const {
        if (code == CURLE_ABORTED_BY_CALLBACK && unasked) return std::string(text::unasked_bytes);
        if (error[0] != '\0') return error;
        return curl_easy_strerror(code);
    }

    void drop_connection() override {
        // The connection is back in this handle's cache by now: marked, it is refused when the
        // handle would take it for the next call.
        if (last_socket != CURL_SOCKET_BAD) mark_dropped(last_socket);
        fresh_next = true;
    }

    HttpOutcome post(const std::string& url, const Timeouts& timeouts, const std::string& body,
                     std::size_t limit, bool fresh) override {
        Sink sink;
        sink.limit = limit;
        configure(url, timeouts, body, sink);
        if (fresh) fresh_next = true;
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, fresh ? 1L : 0L);
        const CURLcode code = perform(sink);
        HttpOutcome out;
        if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
            out.kind = HttpOutcome::Kind::too_large;
        } else if (code == CURLE_HTTP_RETURNED_ERROR) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            out.kind = HttpOutcome::Kind::error_status;
            out.message = status_description(curl, url, status);
            out.status = status;
            // libcurl reads both forms of the header: seconds, or a date it counts down to.
            curl_off_t wait = 0;
            if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &wait) == CURLE_OK && wait > 0)
                out.retry_after = std::chrono::seconds(wait);
        } else if (code != CURLE_OK) {
            out.kind = sink.in_body ? HttpOutcome::Kind::broken_body
                       : never_sent(code)  ? HttpOutcome::Kind::unreached
                                           : HttpOutcome::Kind::failed;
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
