#include "testing/loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace orv::testing {

LoopbackServer::LoopbackServer(std::string name, std::function<void(int fd)> converse)
    : converse_(std::move(converse)) {
    // Closes whichever descriptors are already open, skipping those still at -1, then throws with
    // the errno text, so a failed set-up leaks nothing.
    auto fail = [&](const char* what) {
        std::string why = name + ": " + what + ": " + std::strerror(errno);
        for (int fd : {listen_fd_, wake_r_, wake_w_})
            if (fd >= 0) ::close(fd);
        throw std::runtime_error(why);
    };
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) fail("socket");
    // The port stays zero, so bind lets the system pick a free one, which getsockname then reads
    // back into `addr`.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(listen_fd_, 64) != 0) fail("listen");
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    port_ = ntohs(addr.sin_port);
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe");
    wake_r_ = p[0];
    wake_w_ = p[1];
    // Started last, because accept_loop reads every descriptor set above.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wake_w_, &c, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Shutting a socket down wakes a conversation blocked in recv on it.
        for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(conversations_);
    }
    // Joined outside the lock, because each conversation takes the mutex to remove its socket as
    // it ends.
    for (auto& t : threads) t.join();
    for (int fd : {listen_fd_, wake_r_, wake_w_}) ::close(fd);
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_r_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (stopping_ || fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Heads and bodies go out in separate writes; without this each answer would wait for a
        // delayed acknowledgement.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        conversations_.emplace_back([this, fd] { run_conversation(fd); });
    }
}

void LoopbackServer::run_conversation(int fd) {
    converse_(fd);
    std::lock_guard lock(mutex_);
    open_fds_.erase(fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

}  // namespace orv::testing
