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

WorkerPool::WorkerPool(std::size_t max_threads, std::size_t stack_bytes)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), stack_bytes_(stack_bytes * kStackFactor) {}

WorkerPool::~WorkerPool() {
    std::vector<pthread_t> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads = threads_;
    }
    wake_.notify_all();
    for (pthread_t t : threads) ::pthread_join(t, nullptr);
}

bool WorkerPool::submit(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(work));
    if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
        lock.unlock();
        wake_.notify_one();
        return true;
    }
    pthread_attr_t attr;
    bool started = false;
    if (::pthread_attr_init(&attr) == 0) {
        (void)::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes_, PTHREAD_STACK_MIN));
        pthread_t t;
        started = ::pthread_create(&t, &attr, &WorkerPool::thread_main, this) == 0;
        if (started) threads_.push_back(t);
        ::pthread_attr_destroy(&attr);
    }
    if (started || !threads_.empty()) {
        wake_.notify_one();
        return true;  // a thread that is there takes it when it is free
    }
    queue_.pop_back();
    return false;
}

void* WorkerPool::thread_main(void* self) {
    static_cast<WorkerPool*>(self)->run();
    return nullptr;
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return;  // stopping, nothing left
        std::function<void()> work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        lock.lock();
    }
}

struct PortServer::Connection {
    explicit Connection(const RequestHandler& handler, Clock::time_point until) : reader(handler), deadline(until) {}
    RequestReader reader;
    Clock::time_point deadline;
    bool draining = false;  // answered; what still comes is thrown away until the client closes
};

PortServer::PortServer(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
                       PortLimits limits)
    : listen_fd_(listener.fd()), handler_(std::move(handler)), limits_(limits) {
    pool_ = std::make_unique<WorkerPool>(limits_.max_workers, limits_.stack_bytes);
}

PortServer::~PortServer() {
    stop();
    pool_.reset();  // the work in flight ends first: it hands its connections back
    for (int fd : returned_) ::close(fd);
    for (std::size_t fd = 0; fd < connections_.size(); ++fd)
        if (connections_[fd]) ::close(static_cast<int>(fd));
    if (epoll_ >= 0) ::close(epoll_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (spare_fd_ >= 0) ::close(spare_fd_);
}

void PortServer::stop() {
    stopping_ = true;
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

    std::array<epoll_event, 256> events;
    auto next_sweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
    while (!stopping_) {
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), kSweepMs);
        if (n < 0 && errno != EINTR) throw_os("epoll");
        for (int i = 0; i < n; ++i) {
            const int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == listen_fd_) {
                accept_all();
            } else if (fd == wake_fd_) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
                take_returned();
            } else {
                on_ready(fd, events[static_cast<std::size_t>(i)].events);
            }
        }
        if (Clock::now() >= next_sweep) {
            sweep();
            next_sweep = Clock::now() + std::chrono::milliseconds(kSweepMs);
        }
        set_accepting(open_ < limits_.max_connections);
    }
}

void PortServer::accept_all() {
    while (open_ < limits_.max_connections) {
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
            return;  // EAGAIN, or a failure that the next round tries again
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
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) step = RequestReader::Step::Close;
            else continue;
        }
        advance(fd, step);
    }
}

void PortServer::on_ready(int fd, std::uint32_t) {
    if (static_cast<std::size_t>(fd) >= connections_.size() || !connections_[static_cast<std::size_t>(fd)]) return;
    Connection& c = *connections_[static_cast<std::size_t>(fd)];
    std::array<char, kReadChunk> buf;
    for (int round = 0; round < 8; ++round) {
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (c.draining) {
            if (got <= 0) forget(fd);
            if (got <= 0) return;
            continue;
        }
        RequestReader::Step step;
        if (got < 0) step = RequestReader::Step::Close;
        else if (got == 0) step = c.reader.end_of_stream();
        else step = c.reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
        if (step != RequestReader::Step::More) {
            advance(fd, step);
            return;
        }
    }
}

void PortServer::advance(int fd, RequestReader::Step step) {
    Connection& c = *connections_[static_cast<std::size_t>(fd)];
    switch (step) {
        case RequestReader::Step::More: return;
        case RequestReader::Step::Ready: hand_over(fd); return;
        case RequestReader::Step::Answer:
            // A short answer (a refusal, "body too large") fits the socket's buffer: written
            // without waiting, and if it does not, the client is not worth waiting for.
            if (write_response(fd, c.reader.early_answer(), std::chrono::milliseconds(0))) {
                ::shutdown(fd, SHUT_WR);
                start_draining(fd);
                return;
            }
            forget(fd);
            return;
        case RequestReader::Step::Close: forget(fd); return;
    }
}

void PortServer::hand_over(int fd) {
    std::unique_ptr<Connection> c = std::move(connections_[static_cast<std::size_t>(fd)]);
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    auto request = std::make_shared<HttpRequest>(c->reader.take_request());
    const bool unread = c->reader.left_unread();
    const bool queued = pool_->submit([this, fd, request, unread] {
        if (!answer_request(fd, *handler_, *request, unread, limits_.times.write)) {
            ::close(fd);
            closed_one();
            return;
        }
        // Bytes the client sent are still unread: the loop closes it gently, without a thread.
        ::shutdown(fd, SHUT_WR);
        {
            std::lock_guard lock(returned_mutex_);
            returned_.push_back(fd);
        }
        wake();
    });
    if (!queued) {
        ::close(fd);
        closed_one();
    }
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
    }
}

void PortServer::forget(int fd) {
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    connections_[static_cast<std::size_t>(fd)].reset();
    ::close(fd);
    closed_one();
}

void PortServer::sweep() {
    const auto now = Clock::now();
    for (std::size_t fd = 0; fd < connections_.size(); ++fd) {
        Connection* c = connections_[fd].get();
        if (c == nullptr || now < c->deadline) continue;
        if (c->draining) {
            forget(static_cast<int>(fd));
            continue;
        }
        // A request whose whole time has passed: served with the head that came, or closed.
        const RequestReader::Step step = c->reader.out_of_time();
        advance(static_cast<int>(fd), step);
    }
}

}  // namespace orv::engine
