#include "engine/http/port_server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "engine/text_fill.hpp"
#include "platform/stream_socket.hpp"

namespace orv::engine {

namespace {

using Clock = std::chrono::steady_clock;
using Interest = platform::PortPoller::Interest;

// Descriptors kept back from the two ports for the signer link, the data files, the node
// connections and the standard streams.
constexpr std::size_t kReservedDescriptors = 256;
constexpr std::size_t kSmallestBound = 16;
constexpr std::size_t kReadChunk = 16384;
constexpr int kReadsPerReport = 8;
constexpr std::uint64_t kListenTag = 0;

#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kStackFactor = 4;  // the sanitizer's stack frames are several times larger
#else
constexpr std::size_t kStackFactor = 1;
#endif

// The smallest stack a thread may be given: the C library's on Linux; Windows' POSIX threads set
// none of their own.
std::size_t smallest_stack() {
#ifdef PTHREAD_STACK_MIN
    return PTHREAD_STACK_MIN;
#else
    return 0;
#endif
}

// A connection's tag: its generation above its descriptor, so that a report that comes after its
// connection was closed and the descriptor given to a new one is recognised as stale. Generations
// start at 1, so no connection's tag is the listener's.
std::uint64_t tag_of(int fd, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(fd);
}

[[noreturn]] void throw_os(int code, const char* what) { throw std::system_error(code, std::generic_category(), what); }

}  // namespace

std::size_t connection_bound(std::size_t wanted) {
    const std::optional<std::size_t> limit = platform::descriptor_limit();
    if (!limit) return wanted;
    const std::size_t files = *limit;
    const std::size_t per_port = files > kReservedDescriptors ? (files - kReservedDescriptors) / 2 : 0;
    return std::clamp(per_port, kSmallestBound, wanted);
}

struct PortServer::Connection {
    Connection(const RequestHandler& handler, Clock::time_point until) : reader(handler), deadline(until) {}
    RequestReader reader;
    Clock::time_point deadline;
    std::uint32_t generation = 0;
    bool draining = false;  // answered; what still comes is thrown away until the client closes
    bool complete = false;  // its request is complete and waits for a thread
    bool watched = false;   // known to the poller
};

PortServer::PortServer(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
                       PortLimits limits)
    : listener_(listener), handler_(std::move(handler)), limits_(limits) {
    limits_.max_workers = std::max<std::size_t>(limits_.max_workers, 1);
    // Made here, so that `stop` from another thread always finds it; `run` reports a failure.
    if (auto poller = platform::PortPoller::open()) poller_.emplace(std::move(*poller));
    else poller_error_ = poller.error().io.code;
}

PortServer::~PortServer() {
    stop();
    std::vector<pthread_t> threads;
    {
        std::lock_guard lock(mutex_);
        threads = threads_;
    }
    for (pthread_t t : threads) ::pthread_join(t, nullptr);  // each ends after the answer it writes
    for (const Job& job : queue_) platform::close_socket(job.fd);
    for (std::size_t fd = 0; fd < parked_.size(); ++fd)
        if (parked_[fd]) platform::close_socket(static_cast<int>(fd));
}

void PortServer::stop() {
    stopping_ = true;
    if (poller_) poller_->wake_all();
}

void PortServer::run() {
    if (!poller_) throw_os(poller_error_, "poller");
    spare_.emplace();
    const int listen_fd = listener_.fd();
    if (auto n = platform::set_non_blocking(listen_fd); !n) throw_os(n.error().io.code, "listener");
    if (auto w = poller_->watch(listen_fd, kListenTag, Interest::read); !w) throw_os(w.error().io.code, "poller");
    take_part();
    std::lock_guard lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
}

void* PortServer::thread_main(void* self) {
    static_cast<PortServer*>(self)->take_part();
    return nullptr;
}

bool PortServer::start_thread() {
    // Called with `mutex_` held. The pool holds one thread more than may answer at once.
    if (stopping_ || members_ >= limits_.max_workers + 1) return false;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const std::size_t stack = std::max<std::size_t>(limits_.stack_bytes * kStackFactor, smallest_stack());
    (void)::pthread_attr_setstacksize(&attr, stack);
    pthread_t t;
    const bool started = ::pthread_create(&t, &attr, &PortServer::thread_main, this) == 0;
    if (started) {
        threads_.push_back(t);
        ++members_;
    }
    ::pthread_attr_destroy(&attr);
    return started;
}

void PortServer::fail_with(std::exception_ptr failure) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(failure);
    }
    stop();
}

// Every thread's life: wait for a report, serve it, and answer the request it completes, then
// the requests that waited for an answering place meanwhile.
void PortServer::take_part() {
    while (!stopping_) {
        auto report = poller_->wait();
        if (!report) {
            fail_with(std::make_exception_ptr(std::runtime_error("poller: " + format_error(report.error()))));
            return;
        }
        if (!*report) continue;  // a signal: nothing is owed to anyone
        std::optional<Job> job = on_report(**report);
        while (job) {
            const bool quick = job->quick;
            answer(*job);
            job = quick ? std::nullopt : next_job();  // a quick answer held no place
        }
    }
}

std::optional<PortServer::Job> PortServer::on_report(std::uint64_t tag) {
    if (tag == platform::PortPoller::woken) return std::nullopt;
    if (tag == platform::PortPoller::timer) {
        sweep();
        return std::nullopt;
    }
    if (tag == kListenTag) return accept_one();
    const int fd = static_cast<int>(tag & 0xffffffffu);
    std::unique_ptr<Connection> c = take_parked(fd, static_cast<std::uint32_t>(tag >> 32));
    if (!c) return std::nullopt;  // stale: its connection was closed meanwhile
    return on_ready(fd, std::move(c));
}

// One connection per report, and the listener is watched again at once, so that the next
// connection goes to another waiting thread while this one reads and answers.
std::optional<PortServer::Job> PortServer::accept_one() {
    auto accepted = listener_.accept_waiting();
    if (!accepted) {
        const int code = accepted.error().io.code;
        if (code == EMFILE || code == ENFILE) {
            // Out of descriptors: the waiting connection is taken with the spare one and closed at
            // once, rather than left to make the listener ready for ever.
            std::lock_guard lock(table_mutex_);
            if (spare_) spare_->shed_one(listener_.fd());
        }
        listen_again();  // none waiting (another thread took it), or a failure the next report retries
        return std::nullopt;
    }
    const int fd = accepted->fd;
    ++open_;
    listen_again();
    if (!owned_by_our_user(accepted->ends)) {
        close_connection(fd);
        return std::nullopt;
    }
    auto c = std::make_unique<Connection>(*handler_, Clock::now() + limits_.times.request);
    // The request has often come with the connection: read before asking the poller to watch it.
    return on_ready(fd, std::move(c));
}

bool PortServer::owned_by_our_user(const platform::ConnectionEnds& ends) {
    auto who = platform::peer_user(ends);
    if (who) return *who == platform::PeerUser::same;
    if (!told_unknown_.exchange(true)) std::fputs(fill(port_text::owner_unknown, {format_error(who.error())}).c_str(), stderr);
    return false;
}

// Reads what has come, and goes on with the request's step; a connection that waits for more is
// parked again.
std::optional<PortServer::Job> PortServer::on_ready(int fd, std::unique_ptr<Connection> c) {
    if (c->complete) return advance(fd, std::move(c), RequestReader::Step::Ready);
    std::array<char, kReadChunk> buf;
    for (int round = 0; round < kReadsPerReport; ++round) {
        const auto got = platform::receive_now(fd, buf);
        if (!got && got.error().io.code == EAGAIN) break;
        if (c->draining) {
            if (got && *got > 0) continue;
            close_connection(fd);
            return std::nullopt;
        }
        RequestReader::Step step;
        if (!got) step = RequestReader::Step::Close;
        else if (*got == 0) step = c->reader.end_of_stream();
        else step = c->reader.feed(std::string_view(buf.data(), *got));
        if (step != RequestReader::Step::More) return advance(fd, std::move(c), step);
    }
    park(fd, std::move(c), Interest::read);
    return std::nullopt;
}

std::optional<PortServer::Job> PortServer::advance(int fd, std::unique_ptr<Connection> c, RequestReader::Step step) {
    switch (step) {
        case RequestReader::Step::More: park(fd, std::move(c), Interest::read); return std::nullopt;
        case RequestReader::Step::Ready:
            return claim(Job{fd, c->reader.take_request(), c->reader.left_unread(), c->watched});
        case RequestReader::Step::Answer:
            // A short answer (a refusal, "body too large") fits the socket's buffer: written
            // without waiting, and if it does not, the client is not worth waiting for.
            if (write_response(fd, c->reader.early_answer(), std::chrono::milliseconds(0))) {
                platform::shutdown_send(fd);
                c->draining = true;
                c->deadline = Clock::now() + linger_time;
                park(fd, std::move(c), Interest::read);
                return std::nullopt;
            }
            close_connection(fd);
            return std::nullopt;
        case RequestReader::Step::Close: close_connection(fd); return std::nullopt;
    }
    return std::nullopt;
}

// This thread answers the request when an answering place is free, and makes sure that another
// thread is left waiting on the poller meanwhile; else the request waits for the next place.
// A quick request is answered by this thread at once, whatever the places: it holds the port's
// poller for no longer than a short answer takes.
std::optional<PortServer::Job> PortServer::claim(Job job) {
    if (handler_->quick(job.request)) {
        job.quick = true;
        return job;
    }
    std::lock_guard lock(mutex_);
    if (answering_ >= limits_.max_workers) {
        queue_.push_back(std::move(job));
        return std::nullopt;
    }
    ++answering_;
    if (members_ == answering_ && !start_thread() && answering_ > 1) {
        // No thread could be made: another answering thread takes the request when it is done,
        // and this one goes back to the poller.
        --answering_;
        queue_.push_back(std::move(job));
        return std::nullopt;
    }
    return job;
}

// After an answer: the oldest request that waited for a place, else the place is given up.
std::optional<PortServer::Job> PortServer::next_job() {
    std::lock_guard lock(mutex_);
    if (!queue_.empty() && !stopping_) {
        if (members_ == answering_) (void)start_thread();
        Job job = std::move(queue_.front());
        queue_.pop_front();
        return job;
    }
    --answering_;
    return std::nullopt;
}

void PortServer::answer(Job& job) {
    if (!answer_request(job.fd, *handler_, std::move(job.request), job.unread, limits_.times.write)) {
        close_connection(job.fd);
        return;
    }
    // Bytes the client sent are still unread: closed gently, by whichever thread the poller picks.
    platform::shutdown_send(job.fd);
    auto c = std::make_unique<Connection>(*handler_, Clock::now() + linger_time);
    c->draining = true;
    c->watched = job.watched;
    park(job.fd, std::move(c), Interest::read);
}

std::unique_ptr<PortServer::Connection> PortServer::take_parked(int fd, std::uint32_t generation) {
    std::lock_guard lock(table_mutex_);
    const auto at = static_cast<std::size_t>(fd);
    if (at >= parked_.size() || !parked_[at] || parked_[at]->generation != generation) return nullptr;
    return std::move(parked_[at]);
}

// Hands the connection to the poller: the next report about it goes to one waiting thread.
// The table is changed and the poller told under one lock, so that a report never finds the table
// behind, and a descriptor closed and reused in between is never watched under the old tag.
void PortServer::park(int fd, std::unique_ptr<Connection> c, Interest what) {
    std::lock_guard lock(table_mutex_);
    const auto at = static_cast<std::size_t>(fd);
    if (at >= parked_.size()) parked_.resize(at + 64);
    if (++next_generation_ == 0) ++next_generation_;
    c->generation = next_generation_;
    const std::uint64_t tag = tag_of(fd, c->generation);
    const Status watching = c->watched ? poller_->rewatch(fd, tag, what) : poller_->watch(fd, tag, what);
    if (!watching) {
        close_connection(fd);
        return;
    }
    c->watched = true;
    if (c->deadline < timer_at_) {
        timer_at_ = c->deadline;
        (void)poller_->set_timer(timer_at_);
    }
    parked_[at] = std::move(c);
}

// The timer's time came: connections past their deadline are closed, or served with the head
// that came; the timer is set for the next deadline, if any remains.
void PortServer::sweep() {
    std::lock_guard lock(table_mutex_);
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (std::size_t at = 0; at < parked_.size(); ++at) {
        Connection* c = parked_[at].get();
        if (c == nullptr) continue;
        const int fd = static_cast<int>(at);
        if (c->deadline <= now) {
            const RequestReader::Step step = c->draining ? RequestReader::Step::Close : c->reader.out_of_time();
            if (step == RequestReader::Step::Ready) {
                // A thread that the poller picks answers it: a write report comes at once.
                c->complete = true;
                c->deadline = Clock::time_point::max();
                if (!poller_->rewatch(fd, tag_of(fd, c->generation), Interest::write)) {
                    parked_[at].reset();
                    close_connection(fd);
                }
            } else if (step == RequestReader::Step::Answer &&
                       write_response(fd, c->reader.early_answer(), std::chrono::milliseconds(0))) {
                platform::shutdown_send(fd);
                c->draining = true;
                c->deadline = now + linger_time;
            } else {
                parked_[at].reset();
                close_connection(fd);
            }
        }
        if (parked_[at]) next = std::min(next, parked_[at]->deadline);
    }
    timer_at_ = next;
    if (next != Clock::time_point::max()) (void)poller_->set_timer(next);
}

void PortServer::shed_stalled() {
    std::lock_guard lock(table_mutex_);
    std::size_t oldest = parked_.size();
    for (std::size_t at = 0; at < parked_.size(); ++at) {
        const Connection* c = parked_[at].get();
        if (c != nullptr && !c->complete && (oldest == parked_.size() || c->deadline < parked_[oldest]->deadline))
            oldest = at;
    }
    if (oldest == parked_.size()) return;
    parked_[oldest].reset();
    close_connection(static_cast<int>(oldest));
}

void PortServer::close_connection(int fd) {
    poller_->forget(fd);
    platform::close_socket(fd);
    --open_;
    // The listener was left unwatched at the bound: a place is free again.
    if (paused_.exchange(false)) (void)poller_->rewatch(listener_.fd(), kListenTag, Interest::read);
}

// Watches the listener for the next connection. At the port's bound the idle connection nearest
// its deadline (its request still coming, or answered and lingering) is closed to make room, so
// that clients that never finish a request cannot keep every other out; when none is idle (every
// connection is being answered), the listener is watched again when a connection closes.
void PortServer::listen_again() {
    if (open_ >= limits_.max_connections) shed_stalled();
    if (open_ >= limits_.max_connections) {
        paused_ = true;
        // A connection that closed meanwhile may have seen no pause: then it is lifted here.
        if (open_ >= limits_.max_connections || !paused_.exchange(false)) return;
    }
    (void)poller_->rewatch(listener_.fd(), kListenTag, Interest::read);
}

}  // namespace orv::engine
