// The listening half of the tests' fake servers: a socket on 127.0.0.1 at a free port, an accept
// loop on a thread of its own and one thread per connection running `converse`. The connection
// is closed when `converse` returns; stopping wakes every conversation blocked on its socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::testing {

class LoopbackServer {
public:
    // `name` prefixes the set-up failures it throws.
    LoopbackServer(std::string name, std::function<void(int fd)> converse);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:{port}"
    // True once the server is being torn down; a conversation may stop early.
    bool stopping() const { return stopping_; }

private:
    void accept_loop();
    void run_conversation(int fd);

    std::function<void(int)> converse_;
    int listen_fd_ = -1;
    int wake_r_ = -1;
    int wake_w_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::set<int> open_fds_;
    std::vector<std::thread> conversations_;
    std::thread acceptor_;
};

}  // namespace orv::testing
