/*
 * POSIX versions of the blocking loopback helpers: connect with a receive timeout, send until
 * every byte is out, and read one chunk per call. Only an EINTR interruption is retried.
 */
#include "testing/socket_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

namespace orv::testing {

int connect_loopback(std::uint16_t port, int receive_seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    // With SO_RCVTIMEO set, a recv that waits receive_seconds fails, and receive_more then returns
    // false.
    timeval tv{receive_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

void close_socket(int fd) { ::close(fd); }

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a closed peer give an error here instead of raising SIGPIPE in the
        // test process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool receive_more(int fd, std::string& buf) {
    char chunk[16 * 1024];
    for (;;) {
        // One successful recv appends whatever arrived, from 1 byte up to 16 KiB, and returns. A
        // result of 0 means the peer closed.
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

}  // namespace orv::testing
