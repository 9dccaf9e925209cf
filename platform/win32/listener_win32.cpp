#include "platform/listener.hpp"

#include <cerrno>
#include <utility>

#include "platform/win32/winsock.hpp"

namespace orv::platform {

namespace {

CoreError last_socket_error() { return socket_error(WSAGetLastError()); }

}  // namespace

Result<LoopbackListener> LoopbackListener::bind(std::uint16_t port) {
    if (!winsock_ready()) return fail(last_socket_error());
    // Not inherited by the programs we start.
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(last_socket_error());
    // No other socket may bind the port beside ours, whatever options it asks for (on Windows a
    // plain bind can otherwise share a port another program listens on).
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, SOMAXCONN) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        CoreError e = last_socket_error();
        ::closesocket(s);
        return fail(std::move(e));
    }
    LoopbackListener l;
    // A socket is a kernel handle, whose value fits in 32 bits.
    l.fd_ = static_cast<int>(s);
    l.port_ = ntohs(addr.sin_port);
    return l;
}

LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
    }
    return *this;
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
}

Result<LoopbackListener::Accepted> LoopbackListener::accept_waiting() const {
    sockaddr_in peer{};
    int len = sizeof peer;
    const SOCKET c = ::accept(static_cast<SOCKET>(fd_), reinterpret_cast<sockaddr*>(&peer), &len);
    if (c == INVALID_SOCKET) {
        return fail(last_socket_error());
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    ioctlsocket(c, FIONBIO, &non_blocking);
    Accepted a;
    a.fd = static_cast<int>(c);
    // Bound to 127.0.0.1, so every connection's own end is that address and the port.
    a.ends.local_address = htonl(INADDR_LOOPBACK);
    a.ends.local_port = port_;
    a.ends.peer_address = peer.sin_addr.s_addr;
    a.ends.peer_port = ntohs(peer.sin_port);
    return a;
}

Result<int> LoopbackListener::accept() const {
    const SOCKET c = ::accept(static_cast<SOCKET>(fd_), nullptr, nullptr);
    if (c == INVALID_SOCKET) return fail(last_socket_error());
    SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
    return static_cast<int>(c);
}

}  // namespace orv::platform
