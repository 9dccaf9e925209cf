/*
 * Composes HTTP/1.1 request text, sends it over one loopback connection, reads until the server
 * closes, and splits what came back into status, head, headers and body. `http_request` and
 * `bridge_post_text` only build text; `http_raw` does the sending and hands the received bytes to
 * `parse_answer`.
 */
#include "testing/http_client.hpp"

#include <cctype>
#include <stdexcept>

#include "testing/socket_io.hpp"

namespace orv::testing {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Nothing is split until the blank line that ends the head has arrived; without it only `raw` is
// set and `status` stays 0.
void parse_answer(HttpAnswer& a) {
    const auto end = a.raw.find("\r\n\r\n");
    if (end == std::string::npos) return;
    a.head = a.raw.substr(0, end + 4);
    a.body = a.raw.substr(end + 4);
    std::size_t pos = a.head.find("\r\n");
    const std::string status_line = a.head.substr(0, pos);
    // The 9-character "HTTP/1.1 " prefix plus three digits needs at least 12 characters: "HTTP/1.1
    // 404 Not Found" gives 404. Any other version leaves the status at 0.
    if (status_line.size() >= 12 && status_line.starts_with("HTTP/1.1 ")) a.status = std::stoi(status_line.substr(9, 3));
    pos += 2;
    // `end` points at the final CR LF CR LF, so the last header line's `eol` equals `end` and
    // `pos` steps past it, ending the loop.
    while (pos < end) {
        const auto eol = a.head.find("\r\n", pos);
        const std::string line = a.head.substr(pos, eol - pos);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            a.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = eol + 2;
    }
}

}  // namespace

std::optional<std::string> HttpAnswer::header(const std::string& name) const {
    // Both names are lowered on every comparison, and the first match wins over any later repeat.
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

HttpAnswer http_raw(std::uint16_t port, const std::string& bytes) {
    const int fd = connect_loopback(port, 30);
    if (fd < 0) throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port));
    // The server may answer and close before reading everything: what it answered is read all the same.
    send_all(fd, bytes);
    HttpAnswer a;
    // `receive_more` appends to `raw`; the loop ends once it reports that nothing more will come.
    while (receive_more(fd, a.raw)) {
    }
    close_socket(fd);
    parse_answer(a);
    return a;
}

HttpAnswer http_request(std::uint16_t port, const std::string& method, const std::string& target,
                        const std::string& body, const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
    // A POST with an empty body still sends "Content-Length: 0".
    if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    return http_raw(port, req);
}

std::string bridge_post_text(std::uint16_t port, std::string_view origin, const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + std::string(origin) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace orv::testing
