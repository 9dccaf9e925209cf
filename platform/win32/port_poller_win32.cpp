// Windows has no readiness set that many threads can wait on with one-shot reports, so the
// threads share the work: whichever finds nobody polling polls every armed socket (WSAPoll) with
// the timer's time as its limit, turns what is ready into reports and disarms those sockets; the
// others wait on a condition until there is a report to take or nobody polls. A change to what is
// watched, an earlier timer or stopping sends a datagram to the poller's own socket, which is
// always in the set, so that the polling thread starts again from the new state.
#include "platform/port_poller.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/winsock.hpp"

namespace orv::platform {

namespace {

using Clock = std::chrono::steady_clock;

SHORT events_for(PortPoller::Interest what) {
    return what == PortPoller::Interest::read ? POLLRDNORM : POLLWRNORM;
}

}  // namespace

struct PortPoller::Shared {
    struct Watched {
        std::uint64_t tag = 0;
        Interest what = Interest::read;
        bool armed = false;
        std::uint64_t version = 0;  // changed by every watch, so that a poll begun before it is not believed
    };

    std::mutex mutex;
    std::condition_variable reports_or_turn;  // a report came, or nobody polls any more
    std::unordered_map<int, Watched> sockets;
    std::deque<std::uint64_t> reports;
    std::optional<Clock::time_point> timer_at;
    std::uint64_t next_version = 0;
    bool woken = false;
    bool polling = false;
    Clock::time_point polling_until = Clock::time_point::max();
    bool nudged = false;  // a datagram is on its way to the polling thread
    SOCKET nudge = INVALID_SOCKET;

    // Called with the mutex held: makes the polling thread, if any, start again.
    void nudge_poller() {
        if (!polling || nudged) return;
        const char byte = 0;
        if (::send(nudge, &byte, 1, 0) == 1) nudged = true;
    }

    void drain_nudges() {
        char buf[64];
        while (::recv(nudge, buf, sizeof buf, 0) > 0) {
        }
        nudged = false;
    }

    Status arm(int fd, std::uint64_t tag, Interest what) {
        std::lock_guard lock(mutex);
        sockets[fd] = Watched{tag, what, true, ++next_version};
        nudge_poller();
        return {};
    }

    Result<std::optional<std::uint64_t>> poll_for_all(std::unique_lock<std::mutex>& lock);
};

namespace {

// A datagram socket on loopback that sends to itself.
SOCKET make_nudge_socket() {
    if (!winsock_ready()) return INVALID_SOCKET;
    SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    u_long non_blocking = 1;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
        const int e = WSAGetLastError();
        ::closesocket(s);
        WSASetLastError(e);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

Result<PortPoller> PortPoller::open() {
    PortPoller p;
    p.shared_ = std::make_unique<Shared>();
    p.shared_->nudge = make_nudge_socket();
    if (p.shared_->nudge == INVALID_SOCKET) return fail(socket_error(WSAGetLastError()));
    return p;
}

PortPoller::PortPoller(PortPoller&& o) noexcept : shared_(std::move(o.shared_)) {}

PortPoller& PortPoller::operator=(PortPoller&& o) noexcept {
    if (this != &o) {
        close_all();
        shared_ = std::move(o.shared_);
    }
    return *this;
}

PortPoller::~PortPoller() { close_all(); }

void PortPoller::close_all() {
    if (shared_ && shared_->nudge != INVALID_SOCKET) ::closesocket(shared_->nudge);
    shared_.reset();
}

Status PortPoller::watch(int fd, std::uint64_t tag, Interest what) { return shared_->arm(fd, tag, what); }

Status PortPoller::rewatch(int fd, std::uint64_t tag, Interest what) { return shared_->arm(fd, tag, what); }

void PortPoller::forget(int fd) {
    std::lock_guard lock(shared_->mutex);
    shared_->sockets.erase(fd);
}

Result<std::optional<std::uint64_t>> PortPoller::wait() {
    Shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.woken) return std::optional<std::uint64_t>(woken);
        if (!s.reports.empty()) {
            const std::uint64_t tag = s.reports.front();
            s.reports.pop_front();
            return std::optional<std::uint64_t>(tag);
        }
        if (s.timer_at && *s.timer_at <= Clock::now()) {
            s.timer_at.reset();
            return std::optional<std::uint64_t>(timer);
        }
        if (s.polling) {
            s.reports_or_turn.wait(lock);
            continue;
        }
        if (auto failed = s.poll_for_all(lock); !failed) return failed;
    }
}

// One poll of every armed socket, without the lock while it waits; what it finds is left in
// `reports` for this thread and the others.
Result<std::optional<std::uint64_t>> PortPoller::Shared::poll_for_all(std::unique_lock<std::mutex>& lock) {
    std::vector<WSAPOLLFD> set;
    std::vector<std::pair<int, std::uint64_t>> asked;  // each socket's descriptor and version
    set.push_back(WSAPOLLFD{nudge, POLLRDNORM, 0});
    for (const auto& [fd, w] : sockets) {
        if (!w.armed) continue;
        set.push_back(WSAPOLLFD{static_cast<SOCKET>(fd), events_for(w.what), 0});
        asked.emplace_back(fd, w.version);
    }
    INT limit = -1;  // no deadline: nothing but a socket or a nudge ends the wait
    polling_until = Clock::time_point::max();
    if (timer_at) {
        polling_until = *timer_at;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*timer_at - Clock::now()).count();
        limit = static_cast<INT>(std::clamp<long long>(left, 0, INT_MAX));
    }
    polling = true;
    lock.unlock();
    const int ready = WSAPoll(set.data(), static_cast<ULONG>(set.size()), limit);
    const int error = ready < 0 ? WSAGetLastError() : 0;
    lock.lock();
    polling = false;
    reports_or_turn.notify_all();
    // A socket closed after this poll's set was made and before it began: the set is made again
    // without it.
    if (ready < 0 && error == WSAENOTSOCK) return std::optional<std::uint64_t>();
    if (ready < 0) return fail(socket_error(error));
    if (set[0].revents != 0) drain_nudges();
    for (std::size_t i = 1; i < set.size(); ++i) {
        if (set[i].revents == 0) continue;
        const auto [fd, version] = asked[i - 1];
        auto at = sockets.find(fd);
        // Watched again since the poll began: its new interest is polled next time.
        if (at == sockets.end() || at->second.version != version || !at->second.armed) continue;
        if (set[i].revents & POLLNVAL) {
            // Closed while it was watched: it leaves the poller without a report, as it would on
            // Linux.
            sockets.erase(at);
            continue;
        }
        at->second.armed = false;
        reports.push_back(at->second.tag);
    }
    return std::optional<std::uint64_t>();
}

Status PortPoller::set_timer(std::chrono::steady_clock::time_point at) {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    s.timer_at = at;
    if (at < s.polling_until) s.nudge_poller();
    return {};
}

void PortPoller::wake_all() {
    Shared& s = *shared_;
    std::lock_guard lock(s.mutex);
    s.woken = true;
    s.nudge_poller();
    s.reports_or_turn.notify_all();
}

}  // namespace orv::platform
