// A small release server for the update tests: an HTTP/1.1 server on 127.0.0.1 that serves the
// files the test puts, answers ranges with 206 (416 past the end), and can be told to ignore
// ranges, leave out Content-Length, redirect, fail, cut a body short or stall. It counts requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/loopback_server.hpp"

namespace orv::testing {

// How one path is answered.
struct ReleaseFile {
    std::string body;
    int status = 200;                        // anything else: that status with the body as it is
    bool honour_range = true;                // false: a Range header is ignored and the whole body sent
    bool with_length = true;                 // false: no Content-Length; the body ends when the connection closes
    std::string redirect_to;                 // not empty: 302 to this path or URL
    std::optional<std::size_t> cut_after;    // close the connection after this many body bytes
    std::optional<std::size_t> stall_after;  // send this many body bytes, then wait until the client goes
};

struct ReleaseRequest {
    std::string path;                  // percent-decoded, without the query
    std::optional<std::string> range;  // the Range header when there was one
};

class ReleaseServer {
public:
    ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string url() const { return server_.url(); }  // "http://127.0.0.1:{port}"

    void put(const std::string& path, ReleaseFile file);
    void put(const std::string& path, std::string body);
    void remove(const std::string& path);  // answered 404 from now on

    std::vector<ReleaseRequest> requests() const;
    std::size_t count(const std::string& path) const;

private:
    void converse(int fd);


    mutable std::mutex mutex_;
    std::map<std::string, ReleaseFile> files_;
    std::vector<ReleaseRequest> received_;
    // Last, so that it stops before anything its conversations use is gone.
    LoopbackServer server_;
};

}  // namespace orv::testing
