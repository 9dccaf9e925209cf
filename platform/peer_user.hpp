// Who is at the other end of a loopback connection: whether the process that made it runs as the
// same user as this process, so that a port serves only its own user's programs (a browser, the
// window host, the tool) and never another account's on the same machine. Linux: the kernel's
// socket diagnostics give the owner of the peer's socket, found by the connection's exact
// addresses and ports.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace orv::platform {

// A TCP connection over IPv4 as this side sees it; addresses in network byte order, ports in host
// byte order.
struct ConnectionEnds {
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t peer_address = 0;
    std::uint16_t peer_port = 0;
};

enum class PeerUser {
    same,   // the peer's socket belongs to this process's user
    other,  // to another user, or it is gone
};

// The owner of the peer's socket; an error when the system cannot say (the diagnostics cannot be
// reached), which the caller must treat as another user.
Result<PeerUser> peer_user(const ConnectionEnds& ends);

// True where the system cannot name connections' owners and `peer_user` takes every connection
// for the user's own (wine, which records no owners); false on Linux and on Windows itself.
bool peer_owners_unchecked();

}  // namespace orv::platform
