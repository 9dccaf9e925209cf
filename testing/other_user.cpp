/*
 * Forks a child that drops to the unprivileged user, connects to the server on loopback, sends the
 * request and copies what it receives into a pipe. finish drains that pipe to end of file and then
 * reaps the child. The child's exit status tells finish whether its output counts: 0 after a
 * normal run, and 2, 3 or 4 when taking the identity, connecting or sending failed.
 */
#include "testing/other_user.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

namespace orv::testing {

namespace {

constexpr uid_t kNobody = 65534;

// In the forked child only calls that are safe after fork in a threaded program: system calls.
[[noreturn]] void run_child(std::uint16_t port, std::string_view request, int out) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    // MSG_NOSIGNAL keeps a closed connection from killing the child with SIGPIPE; a short send
    // counts as a failure.
    if (!request.empty() && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        ::_exit(4);
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // Reading stops after 10 s with nothing to read, on the server's close, or on a failed
        // pipe write; the child still exits 0 in all of these cases.
        if (::poll(&p, 1, 10000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (::write(out, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::_exit(0);
}

}  // namespace

bool can_act_as_other_user() { return ::geteuid() == 0; }

OtherUserClient OtherUserClient::start(std::uint16_t port, std::string_view request) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        ::close(pipe_fds[0]);
        run_child(port, request, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    return OtherUserClient(pid, pipe_fds[0]);
}

// The source is left with -1 in both fields, so its destructor's finish returns at once.
OtherUserClient::OtherUserClient(OtherUserClient&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), out_(std::exchange(o.out_, -1)) {}

OtherUserClient::~OtherUserClient() { (void)finish(); }

std::optional<std::string> OtherUserClient::finish() {
    if (pid_ < 0) return std::nullopt;
    std::string got;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_);
    out_ = -1;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return got;
}

}  // namespace orv::testing
