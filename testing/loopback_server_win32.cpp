#include "testing/loopback_server.hpp"

#include <stdexcept>

#include "platform/win32/winsock.hpp"
#include "testing/socket_io.hpp"

namespace orv::testing {

// Winsock has no pipe to wake the accept loop: a connection of our own wakes it (closing the
// listening socket under a waiting accept does not always end the wait under wine).
LoopbackServer::LoopbackServer(std::string name, std::function<void(int fd)> converse)
    : converse_(std::move(converse)) {
    auto fail = [&](const char* what) {
        std::string why = name + ": " + what + ": Winsock error " + std::to_string(WSAGetLastError());
        if (listen_fd_ >= 0) ::closesocket(static_cast<SOCKET>(listen_fd_));
        throw std::runtime_error(why);
    };
    if (!platform::winsock_ready()) fail("WSAStartup");
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) fail("socket");
    listen_fd_ = static_cast<int>(s);
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(s, 64) != 0) fail("listen");
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    stopping_ = true;
    if (const int wake = connect_loopback(port_, 1); wake >= 0) close_socket(wake);
    if (acceptor_.joinable()) acceptor_.join();
    ::closesocket(static_cast<SOCKET>(listen_fd_));
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        // Shutting a socket down does not wake a conversation blocked in recv on it here (a client
        // that keeps its connection for the next request leaves one waiting); closing it does. The
        // conversation then finds it gone from the set and leaves it.
        for (int fd : open_fds_) {
            ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
            ::closesocket(static_cast<SOCKET>(fd));
        }
        open_fds_.clear();
        threads.swap(conversations_);
    }
    for (auto& t : threads) t.join();
}

std::string LoopbackServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LoopbackServer::accept_loop() {
    for (;;) {
        const SOCKET c = ::accept(static_cast<SOCKET>(listen_fd_), nullptr, nullptr);
        if (c == INVALID_SOCKET) {
            if (stopping_) return;
            continue;
        }
        if (stopping_) {
            ::closesocket(c);
            return;
        }
        // Heads and bodies go out in separate writes; without this each answer would wait for a
        // delayed acknowledgement.
        BOOL one = TRUE;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        // A large answer to a client that stopped reading without resetting the connection would
        // hold its send, and the destructor's join, for ever: closing the socket does not end a
        // waiting send under wine. A send that cannot move for 10 s ends the conversation.
        const DWORD send_limit_ms = 10'000;
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_limit_ms), sizeof send_limit_ms);
        const int fd = static_cast<int>(c);
        std::lock_guard lock(mutex_);
        open_fds_.insert(fd);
        conversations_.emplace_back([this, fd] { run_conversation(fd); });
    }
}

void LoopbackServer::run_conversation(int fd) {
    converse_(fd);
    std::lock_guard lock(mutex_);
    if (open_fds_.erase(fd) == 0) return;  // closed by the destructor
    ::shutdown(static_cast<SOCKET>(fd), SD_SEND);
    ::closesocket(static_cast<SOCKET>(fd));
}

}  // namespace orv::testing
