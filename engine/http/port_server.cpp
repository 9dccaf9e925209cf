#include "engine/http/port_server.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace orv::engine {

namespace {

using Clock = std::chrono::steady_clock;

// Descriptors kept back from the two ports for the signer link, the data files, the node
// connections and the standard streams.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kSmallestBound = 16;
constexpr int kSweepMs = 100;
constexpr std::size_t kReadChunk = 16384;
// Connections accepted before the loop looks at the others again.
constexpr int kAcceptsPerTurn = 32;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackFactor = 4;  // the sanitizer's stack frames are several times larger
#else
constexpr std::size_t kStackFactor = 1;
#endif

[[noreturn]] void throw_os(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::size_t connection_bound(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const std::size_t files = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t per_port = files > kReservedDescriptors ? (files - kReservedDescriptors) / 2 : 0;
    return std::clamp(per_port, kSmallestBound, wanted);
}

struct PortServer::Connection {
    explicit Connection(const RequestHandler& handler, Clock::time_point until) : reader(handler), deadline(until) {}
    RequestReader reader;
    Clock::time_point deadline;
    bool draining = false;  // answered; what still comes is thrown away until the client closes
    bool watched = false;   // in the loop's epoll set
};

PortServer::PortServer(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
                       PortLimits limits)
    : listen_fd_(listener.fd()), handler_(std::move(handler)), limits_(limits) {
    limits_.max_workers = std::max<std::size_t>(limits_.max_workers, 1);
}

PortServer::~PortServer() {
    stop();
    std::vector<pthread_t> threads;
    {
        std::lock_guard lock(mutex_);
        threads = threads_;
    }
    for (pthread_t t : threads) ::pthread_join(t, nullptr);  // each ends after the answer it writes
    for (const Job& job : queue_) ::close(job.fd);
    for (int fd : returned_) ::close(fd);
    for (std::size_t fd = 0; fd < connections_.size(); ++fd)
        if (connections_[fd]) ::close(static_cast<int>(fd));
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

void PortServer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    turn_.notify_all();
    wake();
}

void PortServer::wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void PortServer::set_accepting(bool on) {
    if (on == accepting_) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    (void)::epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd_, &ev);
    accepting_ = on;
}

void PortServer::run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw_os("epoll");
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw_os("eventfd");
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int flags = ::fcntl(listen_fd_, F_GETFL);
    if (flags < 0 || ::fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) throw_os("listener");
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_fd_;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) throw_os("epoll");
    set_accepting(true);
    next_sweep_ = Clock::now() + std::chrono::milliseconds(kSweepMs);
    take_turns();
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
}

void* PortServer::thread_main(void* self) {
    static_cast<PortServer*>(self)->take_turns();
    return nullptr;
}

bool PortServer::start_thread() {
    // Called with `mutex_` held. The pool holds one thread more than may answer at once: the one
    // with the loop. The thread that called `run` is one of them.
    if (stopping_ || threads_.size() >= limits_.max_workers) return false;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const std::size_t stack = std::max<std::size_t>(limits_.stack_bytes * kStackFactor, PTHREAD_STACK_MIN);
    (void)::pthread_attr_setstacksize(&attr, stack);
    pthread_t t;
    const bool started = ::pthread_create(&t, &attr, &PortServer::thread_main, this) == 0;
    if (started) threads_.push_back(t);
    ::pthread_attr_destroy(&attr);
    return started;
}

// Every thread's life: take the loop when nobody has it, else answer a queued request when there
// is one and a place to answer it, else wait.
void PortServer::take_turns() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!led_) {
            led_ = true;
            lock.unlock();
            std::optional<Job> mine;
            try {
                mine = lead();  // gives the loop up before it returns
            } catch (...) {
                lock.lock();
                failure_ = std::current_exception();
                stopping_ = true;
                led_ = false;
                lock.unlock();
                turn_.notify_all();
                lock.lock();
                continue;
            }
            if (mine) answer(*mine);
            lock.lock();
            if (mine) --answering_;
            continue;
        }
        if (!queue_.empty() && answering_ < limits_.max_workers) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            ++answering_;
            lock.unlock();
            answer(job);
            lock.lock();
            --answering_;
            continue;
        }
        ++waiting_;
        turn_.wait(lock);
        --waiting_;
        if (called_ > 0) --called_;
    }
}

// Runs the loop until this thread takes a complete request for itself, or the server stops.
std::optional<PortServer::Job> PortServer::lead() {
    std::array<epoll_event, 64> events;
    while (!stopping_) {
        const auto until_sweep =
            std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep_ - Clock::now()).count();
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(std::clamp<long long>(until_sweep, 0, kSweepMs)));
        if (n < 0 && errno != EINTR) throw_os("epoll");
        std::size_t found = 0;
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == listen_fd_) {
                found += accept_some();
            } else if (fd == wake_fd_) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
                take_returned();
            } else {
                found += on_ready(fd);
            }
        }
        if (Clock::now() >= next_sweep_) {
            found += sweep();
            next_sweep_ = Clock::now() + std::chrono::milliseconds(kSweepMs);
        }
        set_accepting(open_ < limits_.max_connections);
        if (found > 0)
            if (std::optional<Job> mine = pass_on()) return mine;
    }
    {
        std::lock_guard lock(mutex_);
        led_ = false;
    }
    turn_.notify_all();
    return std::nullopt;
}

// After a round that found complete requests: this thread takes the oldest and passes the loop
// on, and waiting threads are woken for the loop and for the rest. While every answering place
// is taken, or no other thread can take the loop while others answer, the requests wait for the
// next thread to finish, and this thread keeps the loop.
std::optional<PortServer::Job> PortServer::pass_on() {
    std::unique_lock lock(mutex_);
    if (queue_.empty() || answering_ >= limits_.max_workers) return std::nullopt;
    const std::size_t free = waiting_ - called_;
    bool started = false;
    if (free == 0) {
        started = start_thread();
        // When this is the only thread, it answers, and the loop waits meanwhile.
        if (!started && answering_ > 0) return std::nullopt;
    }
    std::optional<Job> mine = std::move(queue_.front());
    queue_.pop_front();
    ++answering_;
    led_ = false;
    // One thread for the loop, and one for each request that has a place to be answered.
    const std::size_t wanted = 1 + std::min(queue_.size(), limits_.max_workers - answering_);
    const std::size_t woken = std::min(wanted, free);
    called_ += woken;
    for (std::size_t more = wanted - woken - (started ? 1 : 0); more > 0 && start_thread(); --more) {
    }
    lock.unlock();
    for (std::size_t i = 0; i < woken; ++i) turn_.notify_one();
    return mine;
}

// A complete request, moved from the loop's connections to the queue.
void PortServer::take_request(int fd) {
    std::unique_ptr<Connection> c = std::move(connections_[static_cast<std::size_t>(fd)]);
    if (c->watched) (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(mutex_);
    queue_.push_back(Job{fd, c->reader.take_request(), c->reader.left_unread()});
}

void PortServer::answer(Job& job) {
    if (!answer_request(job.fd, *handler_, job.request, job.unread, limits_.times.write)) {
        ::close(job.fd);
        closed_one();
        return;
    }
    // Bytes the client sent are still unread: the loop closes it gently, without a thread.
    ::shutdown(job.fd, SHUT_WR);
    {
        std::lock_guard lock(returned_mutex_);
        returned_.push_back(job.fd);
    }
    wake();
}

// Accepts a bounded number of connections, so that the requests of those already open are read
// between rounds even while new connections keep coming.
std::size_t PortServer::accept_some() {
    std::size_t found = 0;
    for (int round = 0; round < kAcceptsPerTurn && open_ < limits_.max_connections; ++round) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if ((errno == EMFILE || errno == ENFILE) && spare_fd_ >= 0) {
                // Out of descriptors: the waiting connection is taken with the spare one and closed
                // at once, rather than left to make the listener ready for ever.
                ::close(spare_fd_);
                const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) ::close(c);
                spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                continue;
            }
            return found;  // EAGAIN, or a failure that the next round tries again
        }
        ++open_;
        if (static_cast<std::size_t>(fd) >= connections_.size()) connections_.resize(static_cast<std::size_t>(fd) + 64);
        connections_[static_cast<std::size_t>(fd)] =
            std::make_unique<Connection>(*handler_, Clock::now() + limits_.times.request);
        // The request has often come with the connection: read it before asking the loop to watch.
        std::array<char, kReadChunk> buf;
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
        RequestReader& reader = connections_[static_cast<std::size_t>(fd)]->reader;
        RequestReader::Step step = RequestReader::Step::More;
        if (got > 0) step = reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        else if (got == 0) step = reader.end_of_stream();
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) step = RequestReader::Step::Close;
        if (step == RequestReader::Step::More) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
                step = RequestReader::Step::Close;
            } else {
                connections_[static_cast<std::size_t>(fd)]->watched = true;
                continue;
            }
        }
        found += advance(fd, step);
    }
    return found;
}

bool PortServer::on_ready(int fd) {
    const auto at = static_cast<std::size_t>(fd);
    if (at >= connections_.size() || !connections_[at]) return false;
    Connection& c = *connections_[at];
    std::array<char, kReadChunk> buf;
    for (int round = 0; round < 8; ++round) {
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (c.draining) {
            if (got <= 0) forget(fd);
            if (got <= 0) return false;
            continue;
        }
        RequestReader::Step step;
        if (got < 0) step = RequestReader::Step::Close;
        else if (got == 0) step = c.reader.end_of_stream();
        else step = c.reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        if (step != RequestReader::Step::More) return advance(fd, step);
    }
    return false;
}

// True when the request is complete and queued.
bool PortServer::advance(int fd, RequestReader::Step step) {
    Connection& c = *connections_[static_cast<std::size_t>(fd)];
    switch (step) {
        case RequestReader::Step::More: return false;
        case RequestReader::Step::Ready: take_request(fd); return true;
        case RequestReader::Step::Answer:
            // A short answer (a refusal, "body too large") fits the socket's buffer: written
            // without waiting, and if it does not, the client is not worth waiting for.
            if (write_response(fd, c.reader.early_answer(), std::chrono::milliseconds(0))) {
                ::shutdown(fd, SHUT_WR);
                start_draining(fd);
                return false;
            }
            forget(fd);
            return false;
        case RequestReader::Step::Close: forget(fd); return false;
    }
    return false;
}

void PortServer::closed_one() {
    // The loop stops accepting at the bound; it is woken to take up accepting again.
    if (open_.fetch_sub(1) == limits_.max_connections) wake();
}

void PortServer::start_draining(int fd) {
    Connection& c = *connections_[static_cast<std::size_t>(fd)];
    c.draining = true;
    c.deadline = Clock::now() + linger_time;
}

void PortServer::take_returned() {
    std::vector<int> fds;
    {
        std::lock_guard lock(returned_mutex_);
        fds.swap(returned_);
    }
    for (int fd : fds) {
        if (static_cast<std::size_t>(fd) >= connections_.size()) connections_.resize(static_cast<std::size_t>(fd) + 64);
        connections_[static_cast<std::size_t>(fd)] = std::make_unique<Connection>(*handler_, Clock::now());
        start_draining(fd);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) forget(fd);
        else connections_[static_cast<std::size_t>(fd)]->watched = true;
    }
}

void PortServer::forget(int fd) {
    if (connections_[static_cast<std::size_t>(fd)]->watched) (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    connections_[static_cast<std::size_t>(fd)].reset();
    ::close(fd);
    closed_one();
}

std::size_t PortServer::sweep() {
    const auto now = Clock::now();
    std::size_t found = 0;
    for (std::size_t fd = 0; fd < connections_.size(); ++fd) {
        Connection* c = connections_[fd].get();
        if (c == nullptr || now < c->deadline) continue;
        if (c->draining) {
            forget(static_cast<int>(fd));
            continue;
        }
        // A request whose whole time has passed: served with the head that came, or closed.
        found += advance(static_cast<int>(fd), c->reader.out_of_time());
    }
    return found;
}

}  // namespace orv::engine
