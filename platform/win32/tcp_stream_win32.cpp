/*
 * Connects and moves bytes over a non-blocking IPv4 TCP socket through Winsock, with every wait
 * bounded by a steady-clock deadline. connect creates the socket, makes it non-blocking and
 * finishes the handshake through wait_for. send_all and receive retry their call each time Winsock
 * reports WSAEWOULDBLOCK, waiting in between through the same helper. The socket is held as an int
 * in fd_, which is -1 once moved from, and it is closed by the destructor or by move assignment.
 */
#include "platform/tcp_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/win32/winsock.hpp"

namespace orv::platform {

namespace {

// Waits until the socket is ready for `events` or the deadline passes.
Status wait_for(SOCKET s, short events, TcpStream::Deadline until) {
    // Each pass works out again what is left, so a poll that ends on its cap just goes round
    // again; with 150 s left it polls for 60 s, then 60 s, then 30 s.
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return fail(CoreError::os_error(ETIMEDOUT));
        // Rounded up, so 0.3 ms left waits 1 ms instead of polling with 0 and spinning.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        WSAPOLLFD p{s, events, 0};
        const int ready = WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left, 60'000)));
        if (ready < 0) return fail(socket_error(WSAGetLastError()));
        if (ready > 0) return {};
    }
}

}  // namespace

Result<TcpStream> TcpStream::connect(std::uint32_t address, std::uint16_t port, Deadline until) {
    if (!winsock_ready()) return fail(socket_error(WSAGetLastError()));
    const SOCKET s = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return fail(socket_error(WSAGetLastError()));
    // The stream owns the socket from here on, so each early return below closes it through the
    // destructor.
    TcpStream stream(static_cast<int>(s));
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    BOOL one = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // The address is stored as given, so it must already be in network byte order, while the port
    // is converted with htons.
    addr.sin_addr.s_addr = address;
    // On a non-blocking socket connect normally reports WSAEWOULDBLOCK; the socket turning
    // writable ends the attempt, and SO_ERROR tells whether it succeeded.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) return fail(socket_error(e));
        if (auto w = wait_for(s, POLLWRNORM, until); !w) return fail(std::move(w.error()));
        int err = 0;
        int len = sizeof err;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
        if (err != 0) return fail(socket_error(err));
    }
    return stream;
}

TcpStream::TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        // The socket already held is closed before the other's is taken over.
        if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

TcpStream::~TcpStream() {
    if (fd_ >= 0) ::closesocket(static_cast<SOCKET>(fd_));
}

Status TcpStream::send_all(std::string_view bytes, Deadline until) {
    const auto s = static_cast<SOCKET>(fd_);
    while (!bytes.empty()) {
        // At most 1 MiB per call keeps the length within int; the loop sends the rest.
        const int n = ::send(s, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)), 0);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) return fail(socket_error(e));
        if (auto w = wait_for(s, POLLWRNORM, until); !w) return w;
    }
    return {};
}

Result<std::size_t> TcpStream::receive(char* into, std::size_t room, Deadline until) {
    const auto s = static_cast<SOCKET>(fd_);
    for (;;) {
        const int n = ::recv(s, into, static_cast<int>(std::min<std::size_t>(room, 1 << 20)), 0);
        // 0 means the peer closed the connection and is returned as is; the deadline is only
        // checked once recv would block.
        if (n >= 0) return static_cast<std::size_t>(n);
        const int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) return fail(socket_error(e));
        if (auto w = wait_for(s, POLLRDNORM, until); !w) return fail(std::move(w.error()));
    }
}

}  // namespace orv::platform
