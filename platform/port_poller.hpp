// The readiness of a port's sockets, waited for by a pool of threads at once. A socket is watched
// for one report: the report goes to exactly one waiting thread, and the socket stays quiet until
// it is watched again, so no two threads ever serve one socket at the same time and no thread has
// to hand a socket to another. Besides the sockets: a one-shot timer for the nearest deadline and a
// wake-up that every waiting thread sees, for stopping. Nothing wakes a waiting thread but these.
// (Linux: one epoll set shared by the waiting threads, a timerfd and an eventfd. Windows: one of
// the waiting threads polls every watched socket for all of them while the others wait for its
// reports, and a datagram to a socket of its own makes it poll again when what is watched changes.)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace orv::platform {

class PortPoller {
public:
    // What a socket is watched for: input or its peer's end, or room to write (at once, for a
    // connection whose request is complete and waits for a thread).
    enum class Interest { read, write };
    // Tags the poller reports for its own events; a socket's tag is the caller's, below these.
    static constexpr std::uint64_t woken = ~std::uint64_t{0};      // `wake_all` was called
    static constexpr std::uint64_t timer = ~std::uint64_t{0} - 1;  // the timer's time came

    // Fails with the system's error when the poller cannot be made.
    static Result<PortPoller> open();
    PortPoller(PortPoller&& other) noexcept;
    PortPoller& operator=(PortPoller&& other) noexcept;
    PortPoller(const PortPoller&) = delete;
    PortPoller& operator=(const PortPoller&) = delete;
    ~PortPoller();

    // Watches a socket not watched before for one report carrying `tag`.
    Status watch(int fd, std::uint64_t tag, Interest what);
    // Watches again a socket whose report was used up.
    Status rewatch(int fd, std::uint64_t tag, Interest what);
    // Called just before a socket is closed: it leaves the poller, watched or not. (Linux: closing
    // does it. Windows: a closed socket left in the set would fail every later poll.)
    void forget(int fd);
    // Blocks until one report and gives its tag; none when a signal interrupted the wait.
    Result<std::optional<std::uint64_t>> wait();
    // One `timer` report at `at` (steady clock), replacing any time set before.
    Status set_timer(std::chrono::steady_clock::time_point at);
    // From any thread: every wait from now on reports `woken`.
    void wake_all();

private:
    PortPoller() = default;
    void close_all();
#ifdef _WIN32
    struct Shared;
    std::unique_ptr<Shared> shared_;
#else
    int set_ = -1;
    int timer_ = -1;
    int wake_ = -1;
#endif
};

}  // namespace orv::platform
