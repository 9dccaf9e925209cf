#include "platform/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orv::platform {

Result<LoopbackListener> LoopbackListener::bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(CoreError::last_os_error());
    // A restart right after a conversation finds the port's old connections in TIME_WAIT; they
    // must not keep the new listener out (a listener still there does, as it should).
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        CoreError e = CoreError::last_os_error();
        ::close(fd);
        return fail(std::move(e));
    }
    LoopbackListener l;
    l.fd_ = fd;
    l.port_ = ntohs(addr.sin_port);
    return l;
}

LoopbackListener::LoopbackListener(LoopbackListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}

LoopbackListener& LoopbackListener::operator=(LoopbackListener&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        port_ = o.port_;
    }
    return *this;
}

LoopbackListener::~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

Result<LoopbackListener::Accepted> LoopbackListener::accept_waiting() const {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return fail(CoreError::last_os_error());
    Accepted a;
    a.fd = c;
    // Bound to 127.0.0.1, so every connection's own end is that address and the port.
    a.ends.local_address = htonl(INADDR_LOOPBACK);
    a.ends.local_port = port_;
    a.ends.peer_address = peer.sin_addr.s_addr;
    a.ends.peer_port = ntohs(peer.sin_port);
    return a;
}

Result<int> LoopbackListener::accept() const {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return fail(CoreError::last_os_error());
    return c;
}

}  // namespace orv::platform
