#include "platform/peer_user.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/listener.hpp"
#include "testing/other_user.hpp"

namespace orv::platform {
namespace {

// The next connection on the listener, waiting for it at most 10 s.
LoopbackListener::Accepted next_connection(const LoopbackListener& listener) {
    pollfd p{listener.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    auto accepted = listener.accept_waiting();
    EXPECT_TRUE(accepted.has_value());
    return accepted ? *accepted : LoopbackListener::Accepted{};
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

TEST(PeerUser, OurOwnConnectionsAreOursAndAGoneOneIsNot) {
    auto listener = LoopbackListener::bind(0).value();
    const int client = connect_to(listener.port());
    const auto accepted = next_connection(listener);
    EXPECT_EQ(accepted.ends.local_port, listener.port());
    EXPECT_EQ(accepted.ends.local_address, htonl(INADDR_LOOPBACK));
    auto who = peer_user(accepted.ends);
    ASSERT_TRUE(who.has_value()) << format_error(who.error());
    EXPECT_EQ(*who, PeerUser::same);

    // Ends that name no socket at all.
    ConnectionEnds nobody_there = accepted.ends;
    nobody_there.peer_port = static_cast<std::uint16_t>(accepted.ends.peer_port ^ 1);
    EXPECT_EQ(peer_user(nobody_there).value(), PeerUser::other);

    // Once the peer's socket is closed for good (reset), nothing of it remains to vouch for it.
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    EXPECT_EQ(peer_user(accepted.ends).value(), PeerUser::other);
    ::close(accepted.fd);
}

TEST(PeerUser, AnotherUsersConnectionIsNotOurs) {
    if (!testing::can_act_as_other_user()) GTEST_SKIP() << "taking another user's identity needs root";
    auto listener = LoopbackListener::bind(0).value();
    auto client = testing::OtherUserClient::start(listener.port(), "hello");
    const auto accepted = next_connection(listener);
    EXPECT_EQ(peer_user(accepted.ends).value(), PeerUser::other);
    ::close(accepted.fd);
    EXPECT_EQ(client.finish(), "");  // it connected and sent, and got nothing back
}

}  // namespace
}  // namespace orv::platform
