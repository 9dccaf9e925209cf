#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/peer_user.hpp"

namespace orv::platform {

namespace {

// Each thread keeps one diagnostics socket for its questions, closed when the thread ends.
class DiagSocket {
public:
    ~DiagSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() {
        if (fd_ < 0) fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        return fd_;
    }
    std::uint32_t next_sequence() { return ++sequence_; }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

thread_local DiagSocket diag_socket;

struct Question {
    nlmsghdr head;
    inet_diag_req_v2 body;
};

// The peer's own socket: from the peer's address and port to ours.
Question question_for(const ConnectionEnds& ends, std::uint32_t sequence) {
    Question q{};
    q.head.nlmsg_len = sizeof q;
    q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its exact ends
    q.head.nlmsg_seq = sequence;
    q.body.sdiag_family = AF_INET;
    q.body.sdiag_protocol = IPPROTO_TCP;
    q.body.idiag_states = ~0u;
    q.body.id.idiag_sport = htons(ends.peer_port);
    q.body.id.idiag_dport = htons(ends.local_port);
    q.body.id.idiag_src[0] = ends.peer_address;
    q.body.id.idiag_dst[0] = ends.local_address;
    q.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return q;
}

bool is_peer_socket(const inet_diag_msg& m, const ConnectionEnds& ends) {
    return m.idiag_family == AF_INET && m.id.idiag_sport == htons(ends.peer_port) &&
           m.id.idiag_dport == htons(ends.local_port) && m.id.idiag_src[0] == ends.peer_address &&
           m.id.idiag_dst[0] == ends.local_address;
}

}  // namespace

Result<PeerUser> peer_user(const ConnectionEnds& ends) {
    const int fd = diag_socket.get();
    if (fd < 0) return fail(CoreError::last_os_error());
    const std::uint32_t sequence = diag_socket.next_sequence();
    const Question q = question_for(ends, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &q, sizeof q, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return fail(CoreError::last_os_error());
    // The kernel answers while it takes the question: the answer is there when sendto returns.
    // Answers to earlier questions that were left unread are skipped by their sequence number.
    alignas(nlmsghdr) std::array<char, 8192> buf;
    for (;;) {
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(CoreError::last_os_error());
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != sequence) continue;
            if (h->nlmsg_type == NLMSG_ERROR && h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
                nlmsgerr e;
                std::memcpy(&e, NLMSG_DATA(h), sizeof e);
                // "No such socket": the peer is gone, or never was.
                if (e.error == -ENOENT) return PeerUser::other;
                return fail(CoreError::os_error(-e.error));
            }
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return PeerUser::other;
            if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return PeerUser::other;
            inet_diag_msg m;
            std::memcpy(&m, NLMSG_DATA(h), sizeof m);
            if (!is_peer_socket(m, ends)) return PeerUser::other;
            static const uid_t ours = ::geteuid();
            return m.idiag_uid == ours ? PeerUser::same : PeerUser::other;
        }
    }
}

bool peer_owners_unchecked() { return false; }

}  // namespace orv::platform
