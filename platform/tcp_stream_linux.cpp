/*
 * Implements TcpStream on a non-blocking socket. Each step tries its call first and, on
 * EINPROGRESS or EAGAIN, waits with poll until the caller's deadline. connect returns the stream
 * only after the handshake succeeded; send_all loops until every byte is sent; receive returns the
 * first bytes that arrive. A stream owns its descriptor and closes it once, and a move leaves -1
 * in the source.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/tcp_stream.hpp"

namespace orv::platform {

namespace {

// Waits until the socket is ready for `events` or the deadline passes.
Status wait_for(int fd, short events, TcpStream::Deadline until) {
    for (;;) {
        // Recomputed each round, so a retry after EINTR waits only for the time still left; a
        // deadline already past gives ETIMEDOUT before any poll.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) return fail(CoreError::os_error(ETIMEDOUT));
        pollfd p{fd, events, 0};
        // Rounded up, so that the wait never ends a little before the deadline.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, INT_MAX)));
        if (ready > 0) return {};
        if (ready < 0 && errno != EINTR) return fail(CoreError::last_os_error());
    }
}

}  // namespace

Result<TcpStream> TcpStream::connect(std::uint32_t address, std::uint16_t port, Deadline until) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(CoreError::last_os_error());
    // Wrapping fd at once makes every failure return below close it.
    TcpStream stream(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = address;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return stream;
    if (errno != EINPROGRESS) return fail(CoreError::last_os_error());
    // Writability means the handshake ended either way; SO_ERROR then tells success (0) from a
    // failure such as a refusal.
    if (auto w = wait_for(fd, POLLOUT, until); !w) return fail(std::move(w.error()));
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return fail(CoreError::last_os_error());
    if (error != 0) return fail(CoreError::os_error(error));
    return stream;
}

TcpStream::TcpStream(TcpStream&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& o) noexcept {
    if (this != &o) {
        // Closes the descriptor held so far before taking o's; the self-check keeps a self-move
        // from closing its own.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

TcpStream::~TcpStream() {
    if (fd_ >= 0) ::close(fd_);
}

Status TcpStream::send_all(std::string_view bytes, Deadline until) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto w = wait_for(fd_, POLLOUT, until); !w) return w;
            continue;
        }
        // A send that returns 0 for bytes still pending is reported as EPIPE.
        return fail(n == 0 ? CoreError::os_error(EPIPE) : CoreError::last_os_error());
    }
    return {};
}

Result<std::size_t> TcpStream::receive(char* into, std::size_t room, Deadline until) {
    for (;;) {
        // Returns whatever has arrived, up to room; only when nothing is there does it wait for
        // POLLIN and try again.
        const ssize_t n = ::recv(fd_, into, room, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(CoreError::last_os_error());
        if (auto w = wait_for(fd_, POLLIN, until); !w) return fail(std::move(w.error()));
    }
}

}  // namespace orv::platform
