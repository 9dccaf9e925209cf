/*
 * Serves the files a test puts over HTTP/1.1, one request per connection. Each conversation reads
 * the head, records the parsed request and copies the file's settings under the mutex. It then
 * builds the answer from that copy, so put and remove may run while answers go out. In converse,
 * the status, redirect, range, length, cut and stall settings combine into the status line, the
 * headers and how much of the body is sent.
 */
#include "testing/release_server.hpp"
#include "testing/socket_io.hpp"


#include <algorithm>
#include <cctype>
#include <string_view>

namespace orv::testing {

namespace {

constexpr std::size_t max_head = 64 * 1024;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only a '%' followed by two hex digits is decoded, so "/a%20b" becomes "/a b" while "%zz" is kept
// as it stands.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The request's path and its Range header.
ReleaseRequest parse_head(std::string_view head) {
    ReleaseRequest r;
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // For "GET /a%20b?x=1 HTTP/1.1" the target is "/a%20b?x=1"; the query is dropped and the path
    // recorded is "/a b".
    target = target.substr(0, target.find('?'));
    r.path = percent_decode(target);
    for (std::size_t at = eol; at != std::string_view::npos;) {
        const auto start = at + 2;
        at = head.find("\r\n", start);
        std::string_view h = head.substr(start, at == std::string_view::npos ? head.npos : at - start);
        const auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string name(h.substr(0, colon));
        // Header names are matched without regard to case, and a later Range header replaces an
        // earlier one.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "range") r.range = std::string(value);
    }
    return r;
}

// The start of "bytes={n}-", or none for any other form.
std::optional<std::size_t> range_start(const std::string& range) {
    // "bytes=100-" gives 100. A closed range such as "bytes=0-99", a suffix such as "bytes=-5" or
    // an empty start gives none, and converse then sends the whole body.
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return std::nullopt;
    const std::string digits = range.substr(6, range.size() - 7);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return static_cast<std::size_t>(std::stoull(digits));
}

// Codes not listed here get "Status" as the reason phrase.
const char* reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 404: return "Not Found";
        case 416: return "Range Not Satisfiable";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Waits until the client closes its end or the server shuts the socket down.
void wait_for_close(int fd) {
    std::string ignored;
    while (receive_more(fd, ignored)) ignored.clear();
}

}  // namespace

ReleaseServer::ReleaseServer() : server_("release server", [this](int fd) { converse(fd); }) {}

void ReleaseServer::put(const std::string& path, ReleaseFile file) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(file);
}

void ReleaseServer::put(const std::string& path, std::string body) {
    ReleaseFile f;
    f.body = std::move(body);
    put(path, std::move(f));
}

void ReleaseServer::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
}

std::vector<ReleaseRequest> ReleaseServer::requests() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t ReleaseServer::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(received_.begin(), received_.end(), [&](const ReleaseRequest& r) { return r.path == path; }));
}

// One request per connection: the answer always ends with closing it.
void ReleaseServer::converse(int fd) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        // A head over 64 KiB, or a connection that ends first, gets no answer; returning lets
        // LoopbackServer close the socket.
        if (buf.size() > max_head || !receive_more(fd, buf)) return;
    }
    const ReleaseRequest request = parse_head(std::string_view(buf).substr(0, end));
    std::optional<ReleaseFile> file;
    {
        std::lock_guard lock(mutex_);
        // Recorded before the lookup, so count includes paths answered 404.
        received_.push_back(request);
        if (auto it = files_.find(request.path); it != files_.end()) file = it->second;
    }
    if (!file) {
        file = ReleaseFile{};
        file->status = 404;
        file->body = "not found";
    }
    std::string head;
    std::string body = file->body;
    int status = file->status;
    // A redirect outranks the status and any range, and sends an empty body.
    if (!file->redirect_to.empty()) {
        status = 302;
        body.clear();
        head += "Location: " + file->redirect_to + "\r\n";
    } else if (status == 200 && file->honour_range && request.range) {
        if (const auto from = range_start(*request.range)) {
            const std::size_t size = body.size();
            if (*from >= size) {
                status = 416;
                body.clear();
                head += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
            } else {
                status = 206;
                head += "Content-Range: bytes " + std::to_string(*from) + "-" + std::to_string(size - 1) + "/" +
                        std::to_string(size) + "\r\n";
                body = body.substr(*from);
            }
        }
    }
    // Content-Length is left out only for a 200 whose file sets with_length to false.
    if (file->with_length || status != 200) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + head + "Connection: close\r\n\r\n";
    std::size_t send_bytes = body.size();
    // Content-Length still announces the whole body, so with a 100-byte body and cut_after 30 the
    // client gets 30 of 100 bytes and then a close.
    if (status == 200 || status == 206) {
        if (file->cut_after) send_bytes = std::min(send_bytes, *file->cut_after);
        if (file->stall_after) send_bytes = std::min(send_bytes, *file->stall_after);
    }
    // After a stall the socket stays open until the client leaves or the server stops; after a
    // cut, converse returns at once and the connection closes.
    if (send_all(fd, head) && send_all(fd, std::string_view(body).substr(0, send_bytes)) && file->stall_after &&
        (status == 200 || status == 206)) {
        wait_for_close(fd);
    }
}

}  // namespace orv::testing
