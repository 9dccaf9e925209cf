/*
 * Thin wrappers over POSIX socket calls on accepted connections: bounded waits, single
 * non-blocking receives and sends, probes for unread bytes and a departed peer, and
 * descriptor-limit handling. Calls interrupted by a signal are retried; other errno values become
 * a CoreError.
 */
#include "platform/stream_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace orv::platform {

Result<bool> wait_socket(int fd, SocketWait what, std::optional<std::chrono::milliseconds> wait) {
    pollfd p{fd, static_cast<short>(what == SocketWait::read ? POLLIN : POLLOUT), 0};
    // until is fixed once, so a retry after EINTR waits only for what is left of the span.
    const auto until = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
    for (;;) {
        long long left = -1;
        if (wait) {
            left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            // A wait of 0, or one already past, returns false without polling.
            if (left <= 0) return false;
        }
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return fail(CoreError::last_os_error());
    }
}

Result<std::size_t> receive_now(int fd, std::span<char> into) {
    for (;;) {
        const ssize_t n = ::recv(fd, into.data(), into.size(), MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(CoreError::last_os_error());
    }
}

Result<std::size_t> send_parts(int fd, std::string_view first, std::string_view second, bool now) {
    // One call sends at most INT_MAX bytes.
    constexpr std::size_t max_send = INT_MAX;
    // Caps the total at INT_MAX bytes: the first part takes up to that and the second only the
    // remainder. Example: a first part of INT_MAX bytes leaves the second a length of 0.
    const std::size_t first_len = std::min(first.size(), max_send);
    iovec parts[2] = {{const_cast<char*>(first.data()), first_len},
                      {const_cast<char*>(second.data()), std::min(second.size(), max_send - first_len)}};
    msghdr message{};
    // An empty first part is left out, so one iovec is passed.
    message.msg_iov = first.empty() ? &parts[1] : parts;
    message.msg_iovlen = first.empty() ? 1 : 2;
    for (;;) {
        // The count may be less than both parts together; the caller sends the rest.
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL | (now ? MSG_DONTWAIT : 0));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(CoreError::last_os_error());
    }
}

bool has_unread(int fd) {
    int pending = 0;
    // An ioctl failure counts as nothing pending.
    return ::ioctl(fd, FIONREAD, &pending) == 0 && pending > 0;
}

bool peer_left(int fd) {
    // POLLRDHUP reports the peer's shutdown even while unread data is queued; timeout 0 never
    // blocks, and a poll error counts as not left.
    pollfd p{fd, POLLRDHUP, 0};
    for (;;) {
        const int ready = ::poll(&p, 1, 0);
        if (ready >= 0) return ready > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
        if (errno != EINTR) return false;
    }
}

void shutdown_send(int fd) { ::shutdown(fd, SHUT_WR); }

void close_socket(int fd) { ::close(fd); }

Status set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(CoreError::last_os_error());
    return {};
}

std::optional<std::size_t> descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<std::size_t>(limit.rlim_cur);
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);  // the old bound stays when the system refuses
}

SpareDescriptor::SpareDescriptor() : fd_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

SpareDescriptor::~SpareDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// Closing the spare frees a slot so accept4 can take a waiting connection, which is closed at
// once. If the reopen fails, fd_ stays -1 and later calls do nothing.
void SpareDescriptor::shed_one(int listen_fd) {
    if (fd_ < 0) return;
    ::close(fd_);
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace orv::platform
