/*
 * PortPoller implemented with one epoll set shared by every waiting thread, a timerfd for the
 * single deadline and an eventfd for the wake-up. Sockets and the timer are registered one-shot:
 * each report reaches one waiter, and the entry stays disarmed until rewatch or set_timer modifies
 * it. The eventfd is level-triggered and never drained, so after wake_all every later wait returns
 * `woken`. Tags travel in epoll's 64-bit data field, which is why socket tags must stay below the
 * two reserved values.
 */
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <utility>

#include "platform/port_poller.hpp"

namespace orv::platform {

namespace {

// One-shot: a report disarms the socket, so the kernel hands each readiness to one waiter.
std::uint32_t events_for(PortPoller::Interest what) {
    return EPOLLONESHOT | (what == PortPoller::Interest::read ? EPOLLIN | EPOLLRDHUP : EPOLLOUT);
}

Status control(int set, int op, int fd, std::uint32_t events, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    if (::epoll_ctl(set, op, fd, &ev) != 0) return fail(CoreError::last_os_error());
    return {};
}

}  // namespace

Result<PortPoller> PortPoller::open() {
    PortPoller p;
    p.set_ = ::epoll_create1(EPOLL_CLOEXEC);
    // Each early return drops `p`, whose destructor closes whatever was already opened.
    if (p.set_ < 0) return fail(CoreError::last_os_error());
    // The steady clock is CLOCK_MONOTONIC here, so its time points are the timer's absolute times.
    p.timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (p.timer_ < 0) return fail(CoreError::last_os_error());
    p.wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p.wake_ < 0) return fail(CoreError::last_os_error());
    // The wake-up stays readable once written, and level-triggered it reaches every waiter in turn.
    if (auto r = control(p.set_, EPOLL_CTL_ADD, p.wake_, EPOLLIN, woken); !r) return fail(std::move(r.error()));
    // The timer is registered but not armed; it reports nothing until set_timer gives it a time.
    if (auto r = control(p.set_, EPOLL_CTL_ADD, p.timer_, EPOLLIN | EPOLLONESHOT, timer); !r)
        return fail(std::move(r.error()));
    return p;
}

PortPoller::PortPoller(PortPoller&& o) noexcept
    : set_(std::exchange(o.set_, -1)), timer_(std::exchange(o.timer_, -1)), wake_(std::exchange(o.wake_, -1)) {}

PortPoller& PortPoller::operator=(PortPoller&& o) noexcept {
    if (this != &o) {
        close_all();
        set_ = std::exchange(o.set_, -1);
        timer_ = std::exchange(o.timer_, -1);
        wake_ = std::exchange(o.wake_, -1);
    }
    return *this;
}

PortPoller::~PortPoller() { close_all(); }

void PortPoller::close_all() {
    for (int* fd : {&set_, &timer_, &wake_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

Status PortPoller::watch(int fd, std::uint64_t tag, Interest what) {
    return control(set_, EPOLL_CTL_ADD, fd, events_for(what), tag);
}

Status PortPoller::rewatch(int fd, std::uint64_t tag, Interest what) {
    // EPOLL_CTL_MOD needs the socket still in the set, while watch's EPOLL_CTL_ADD fails for a
    // socket already there.
    return control(set_, EPOLL_CTL_MOD, fd, events_for(what), tag);
}

void PortPoller::forget(int) {}

Result<std::optional<std::uint64_t>> PortPoller::wait() {
    epoll_event ev{};
    // One event per call, so each waiter takes exactly one report; with no timeout, only a socket,
    // the timer or the wake-up ends the wait.
    const int n = ::epoll_wait(set_, &ev, 1, -1);
    if (n < 0 && errno == EINTR) return std::optional<std::uint64_t>();
    if (n < 0) return fail(CoreError::last_os_error());
    if (n == 0) return std::optional<std::uint64_t>();
    const std::uint64_t tag = ev.data.u64;
    // Reading the expiration count empties the non-blocking timerfd, so the next arming starts
    // unread.
    if (tag == timer) {
        std::uint64_t expirations = 0;
        (void)!::read(timer_, &expirations, sizeof expirations);
    }
    return std::optional<std::uint64_t>(tag);
}

Status PortPoller::set_timer(std::chrono::steady_clock::time_point at) {
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec spec{};
    // Zero would disarm the timer: a time already past is the clock's first instant instead.
    const long long ns = since_epoch > 0 ? since_epoch : 1;
    // For example, 2'500'000'123 ns becomes 2 s and 500'000'123 ns.
    spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) return fail(CoreError::last_os_error());
    // The previous timer report disarmed the one-shot entry; re-arming the timerfd alone would not
    // make epoll report again.
    return control(set_, EPOLL_CTL_MOD, timer_, EPOLLIN | EPOLLONESHOT, timer);
}

void PortPoller::wake_all() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

}  // namespace orv::platform
