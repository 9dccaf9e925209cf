#include "platform/stream_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/win32/winsock.hpp"

namespace orv::platform {

namespace {

SOCKET as_socket(int fd) { return static_cast<SOCKET>(fd); }

Status failed() { return fail(socket_error(WSAGetLastError())); }

}  // namespace

Result<bool> wait_socket(int fd, SocketWait what, std::optional<std::chrono::milliseconds> wait) {
    const auto until = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    for (;;) {
        long long left = -1;
        if (wait) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return false;
            left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        }
        WSAPOLLFD p{as_socket(fd), static_cast<SHORT>(what == SocketWait::read ? POLLRDNORM : POLLWRNORM), 0};
        const int ready = WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left, INT_MAX)));
        if (ready > 0) return true;
        if (ready < 0) return fail(socket_error(WSAGetLastError()));
        // The wait may end a little early on a coarse clock: the time left is waited for again.
    }
}

Result<std::size_t> receive_now(int fd, std::span<char> into) {
    // Both of the engine's sockets are non-blocking: accepted from a non-blocking listener.
    const int n = ::recv(as_socket(fd), into.data(), static_cast<int>(std::min<std::size_t>(into.size(), INT_MAX)), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    return fail(socket_error(WSAGetLastError()));
}

Result<std::size_t> send_parts(int fd, std::string_view first, std::string_view second, bool now) {
    const ULONG first_len = static_cast<ULONG>(std::min<std::size_t>(first.size(), INT_MAX));
    WSABUF parts[2] = {{first_len, const_cast<char*>(first.data())},
                       {static_cast<ULONG>(std::min<std::size_t>(second.size(), INT_MAX - first_len)),
                        const_cast<char*>(second.data())}};
    WSABUF* from = first.empty() ? &parts[1] : parts;
    const DWORD count = first.empty() ? 1 : 2;
    for (;;) {
        DWORD sent = 0;
        if (WSASend(as_socket(fd), from, count, &sent, 0, nullptr, nullptr) == 0) return static_cast<std::size_t>(sent);
        const int e = WSAGetLastError();
        // A socket that is non-blocking still waits when the caller may.
        if (e != WSAEWOULDBLOCK || now) return fail(socket_error(e));
        auto ready = wait_socket(fd, SocketWait::write, std::nullopt);
        if (!ready) return fail(std::move(ready.error()));
    }
}

bool has_unread(int fd) {
    u_long pending = 0;
    return ioctlsocket(as_socket(fd), FIONREAD, &pending) == 0 && pending > 0;
}

bool peer_left(int fd) {
    // WSAPoll tells no half-closed connection apart from input: a peek at the stream's end does,
    // and only once the socket is readable, so that it never waits.
    WSAPOLLFD p{as_socket(fd), POLLRDNORM, 0};
    const int ready = WSAPoll(&p, 1, 0);
    if (ready <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;
    char byte = 0;
    const int n = ::recv(as_socket(fd), &byte, 1, MSG_PEEK);
    if (n == 0) return true;
    return n < 0 && WSAGetLastError() != WSAEWOULDBLOCK;
}

void shutdown_send(int fd) { ::shutdown(as_socket(fd), SD_SEND); }

void close_socket(int fd) { ::closesocket(as_socket(fd)); }

Status set_non_blocking(int fd) {
    u_long non_blocking = 1;
    if (ioctlsocket(as_socket(fd), FIONBIO, &non_blocking) != 0) return failed();
    return {};
}

std::optional<std::size_t> descriptor_limit() { return std::nullopt; }

void raise_descriptor_limit() {}

SpareDescriptor::SpareDescriptor() = default;

SpareDescriptor::~SpareDescriptor() = default;

void SpareDescriptor::shed_one(int listen_fd) {
    // Nothing is held back; a connection that can be taken is taken and closed.
    const SOCKET c = ::accept(as_socket(listen_fd), nullptr, nullptr);
    if (c != INVALID_SOCKET) ::closesocket(c);
}

}  // namespace orv::platform
