// A listening TCP socket on 127.0.0.1, the only address the wallet's ports are bound to.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "platform/peer_user.hpp"

namespace orv::platform {

class LoopbackListener {
public:
    // Binds 127.0.0.1 and the port (0: the system picks a free one) and listens.
    static Result<LoopbackListener> bind(std::uint16_t port);
    LoopbackListener(LoopbackListener&& other) noexcept;
    LoopbackListener& operator=(LoopbackListener&& other) noexcept;
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    // The port actually bound.
    std::uint16_t port() const { return port_; }
    // The next connection, owned by the caller (closed on exec).
    Result<int> accept() const;
    // A connection taken without waiting: non-blocking, closed on exec, owned by the caller.
    struct Accepted {
        int fd = -1;
        ConnectionEnds ends;
    };
    // The next connection that waits, without blocking; the system's error (EAGAIN when none waits).
    Result<Accepted> accept_waiting() const;
    // The listening socket itself, for an event loop that accepts without blocking.
    int fd() const { return fd_; }

private:
    LoopbackListener() = default;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace orv::platform
