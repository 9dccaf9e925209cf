#include "engine/http/port_server.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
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
constexpr std::size_t kReadChunk = 65536;
// Senders that hold nothing are kept up to this many, so that a port's few are not made again for
// every request.
constexpr std::size_t kKeptSenders = 16;
constexpr int kReadsPerReport = 8;
// How often a request kept past its wait, because its party's next place is its own, is looked at.
constexpr auto next_in_line_check = std::chrono::milliseconds(500);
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
    Clock::time_point accepted;
    Clock::time_point deadline;
    std::uint32_t generation = 0;
    Ticket ticket = 0;      // its place in its party's turns, once it joined
    // Of its request, counted among the port's waiting bytes: what it read, until it is counted
    // whole (its head and its whole body, read or not).
    std::size_t bytes = 0;
    bool whole = false;
    std::optional<Senders::iterator> sender;  // whose they are, once its head named one
    std::chrono::milliseconds longest_wait{0};  // in its party's line; zero: no bound
    bool draining = false;  // answered; what still comes is thrown away until the client closes
    bool complete = false;  // its request is complete and waits for a thread
    bool granted = false;   // a thread and its party's answering place are taken for it
    bool watched = false;   // known to the poller
    bool head_seen = false;
    bool held = false;      // left unread at a bound on waiting bytes
};

namespace {

constexpr std::uint64_t kTicketFd = 0xffffffffu;

int fd_of(std::uint64_t ticket) { return static_cast<int>(ticket & kTicketFd); }

}  // namespace

PortServer::PortServer(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
                       PortLimits limits)
    : listener_(listener), handler_(std::move(handler)), limits_(limits) {
    limits_.max_workers = std::max<std::size_t>(limits_.max_workers, 1);
    turns_ = PartyTurns(limits_.party_places == 0 ? limits_.max_workers : limits_.party_places);
    common_party_.answering = limits_.max_workers;
    common_party_.holding = std::numeric_limits<std::size_t>::max();
    common_party_.port_place = false;
    // Made here, so that `stop` from another thread always finds it; `run` reports a failure.
    if (auto poller = platform::PortPoller::open()) poller_.emplace(std::move(*poller));
    else poller_error_ = poller.error().io.code;
}

PortServer::~PortServer() {
    stop();
    std::vector<pthread_t> threads;
    {
        Lock lock(mutex_);
        threads = threads_;
    }
    for (pthread_t t : threads) ::pthread_join(t, nullptr);  // each ends after the answer it writes
    for (std::size_t fd = 0; fd < parked_.size(); ++fd)
        if (parked_[fd]) platform::close_socket(static_cast<int>(fd));
}

void PortServer::stop() {
    stopping_ = true;
    {
        // A handler waiting for its turn sees the stop, whenever it came.
        Lock lock(mutex_);
    }
    turn_given_.notify_all();
    if (poller_) poller_->wake_all();
}

void PortServer::run() {
    if (!poller_) throw_os(poller_error_, "poller");
    {
        Lock lock(mutex_);
        spare_.emplace();
    }
    const int listen_fd = listener_.fd();
    if (auto n = platform::set_non_blocking(listen_fd); !n) throw_os(n.error().io.code, "listener");
    if (auto w = poller_->watch(listen_fd, kListenTag, Interest::read); !w) throw_os(w.error().io.code, "poller");
    take_part();
    Lock lock(mutex_);
    if (failure_) std::rethrow_exception(failure_);
}

void* PortServer::thread_main(void* self) {
    static_cast<PortServer*>(self)->take_part();
    return nullptr;
}

bool PortServer::start_thread(const Lock&) {
    // The pool holds one thread more than may answer at once.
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

// A thread is left waiting on the poller while the others answer, so that the port stays attended.
void PortServer::keep_watch(const Lock& lock) {
    if (members_ == answering_) (void)start_thread(lock);
}

void PortServer::fail_with(std::exception_ptr failure) {
    {
        Lock lock(mutex_);
        if (!failure_) failure_ = std::move(failure);
    }
    stop();
}

// Every thread's life: wait for a report, serve it, and answer the request it completes, then
// the requests of the parties whose turn comes meanwhile.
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
            job = quick ? std::nullopt : after_answer(*job);  // a quick answer held no place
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
            Lock lock(mutex_);
            if (spare_) spare_->shed_one(listener_.fd());
        }
        listen_again();  // none waiting (another thread took it), or a failure the next report retries
        return std::nullopt;
    }
    const int fd = accepted->fd;
    {
        Lock lock(mutex_);
        ++open_;
    }
    listen_again();
    if (!owned_by_our_user(accepted->ends)) {
        Lock lock(mutex_);
        close_connection(fd, lock);
        return std::nullopt;
    }
    const auto now = Clock::now();
    auto c = std::make_unique<Connection>(*handler_, now + std::min(limits_.times.head, limits_.times.request));
    c->accepted = now;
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
// parked again. Past its sender's room among the waiting bytes it is left unread until room comes
// back.
std::optional<PortServer::Job> PortServer::on_ready(int fd, std::unique_ptr<Connection> c) {
    if (c->complete) return advance(fd, std::move(c), RequestReader::Step::Ready);
    std::array<char, kReadChunk> buf;
    for (int round = 0; round < kReadsPerReport; ++round) {
        std::size_t room = buf.size();
        if (!c->draining) {
            Lock lock(mutex_);
            room = std::min(room, read_room(*c, lock));
            if (room == 0 && c->head_seen && count_whole(*c, lock)) room = buf.size();
            if (room == 0) {
                hold(fd, std::move(c), lock);
                return std::nullopt;
            }
        }
        const auto got = platform::receive_now(fd, std::span<char>(buf.data(), room));
        if (!got && got.error().io.code == EAGAIN) break;
        if (c->draining) {
            if (got && *got > 0) continue;
            drop(fd, std::move(c));
            return std::nullopt;
        }
        RequestReader::Step step;
        if (!got) {
            step = RequestReader::Step::Close;
        } else if (*got == 0) {
            step = c->reader.end_of_stream();
        } else {
            step = c->reader.feed(std::string_view(buf.data(), *got));
            counted(*c, *got, step);
        }
        if (step != RequestReader::Step::More) return advance(fd, std::move(c), step);
    }
    park(fd, std::move(c), Interest::read);
    return std::nullopt;
}

// Bytes came of the request: they are counted, and once its head is in, the rest of the request
// has the request's time and its bytes are its sender's from then on; a request that came whole
// with its head is counted whole. It joins its party only once it is complete, so that a request
// still coming holds none of its party's places.
void PortServer::counted(Connection& c, std::size_t n, RequestReader::Step step) {
    std::optional<std::string> sender;
    const bool head_now = !c.head_seen && c.reader.head_read();
    if (head_now) {
        c.head_seen = true;
        c.deadline = c.accepted + limits_.times.request;
        sender = handler_->sender(c.reader.request());
    }
    Lock lock(mutex_);
    count_bytes(c, n, lock);
    if (head_now) name_sender(c, sender, lock);
    if (step == RequestReader::Step::Ready && !c.whole) (void)count_whole(c, lock);  // all of it came with its head
}

std::optional<PortServer::Job> PortServer::advance(int fd, std::unique_ptr<Connection> c, RequestReader::Step step) {
    switch (step) {
        case RequestReader::Step::More: park(fd, std::move(c), Interest::read); return std::nullopt;
        case RequestReader::Step::Ready: return claim(fd, std::move(c));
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
            drop(fd, std::move(c));
            return std::nullopt;
        case RequestReader::Step::Close: drop(fd, std::move(c)); return std::nullopt;
    }
    return std::nullopt;
}

// A quick request is answered by this thread at once, whatever the places: it holds the port's
// poller for no longer than a short answer takes. Any other joins its party (when it has not yet)
// and is answered by this thread when its party has a free answering place and none of its
// requests waits before it, a thread being left on the poller meanwhile; else it waits in its
// party's line, parked with its connection.
std::optional<PortServer::Job> PortServer::claim(int fd, std::unique_ptr<Connection> c) {
    if (c->granted) {
        Lock lock(mutex_);
        keep_watch(lock);
        return job_of(fd, *c, c->ticket, lock);
    }
    if (c->ticket == 0 && handler_->quick(c->reader.request())) {
        Lock lock(mutex_);
        return job_of(fd, *c, 0, lock);
    }
    std::optional<RequestParty> party;
    if (c->ticket == 0) party = handler_->party(c->reader.request());
    std::vector<TurnAway> away;
    std::optional<Job> job;
    std::optional<TurnedAway> refused;
    {
        Lock lock(mutex_);
        if (c->ticket == 0) refused = join(fd, c, party ? *party : common_party_, lock, away);
        const bool admitted = !refused;
        if (admitted && turns_.ready(c->ticket, answering_ < limits_.max_workers)) {
            ++answering_;
            if (members_ == answering_ && !start_thread(lock) && answering_ > 1) {
                // No thread could be made: another answering thread takes the request when it is
                // done, and this one goes back to the poller.
                --answering_;
                turns_.wait_again(c->ticket);
            } else {
                job = job_of(fd, *c, c->ticket, lock);
            }
        }
        if (admitted && !job) {
            c->complete = true;
            c->deadline = c->longest_wait.count() > 0 ? Clock::now() + c->longest_wait : Clock::time_point::max();
            park_locked(fd, std::move(c), std::nullopt, lock);
        }
    }
    for (TurnAway& a : away) turn_away(std::move(a));
    if (refused) turn_away(TurnAway{fd, std::move(c), *refused});
    return job;
}

PortServer::Ticket PortServer::new_ticket(int fd) {
    if (++next_serial_ == 0) ++next_serial_;
    return (Ticket{next_serial_} << 32) | static_cast<std::uint32_t>(fd);
}

namespace {

TurnedAway refusal_of(PartyTurns::Refusal why) {
    switch (why) {
        case PartyTurns::Refusal::most: break;
        case PartyTurns::Refusal::tied: return TurnedAway::party_tied;
        case PartyTurns::Refusal::none_waiting: return TurnedAway::party_busy;
    }
    return TurnedAway::party_full;
}

}  // namespace

// The request joins its party; the reason when the party has no room for it. A waiting request of
// another member turned away to make room is added to `away`.
std::optional<TurnedAway> PortServer::join(int fd, std::unique_ptr<Connection>& c, const RequestParty& party,
                                           const Lock& lock, std::vector<TurnAway>& away) {
    const Ticket ticket = new_ticket(fd);
    const PartyTurns::Joined joined = turns_.join(ticket, party);
    if (joined.turned_away) give_way(*joined.turned_away, away, lock);
    if (!joined.admitted) return refusal_of(joined.refused);
    c->ticket = ticket;
    c->longest_wait = party.longest_wait;
    return std::nullopt;
}

// A waiting request turned away to make room for another: one parked in its party's line (with no
// report of the poller to come) is added to `away`; one whose handler waits for its turn is told.
void PortServer::give_way(Ticket ticket, std::vector<TurnAway>& away, const Lock&) {
    const int other = fd_of(ticket);
    const auto at = static_cast<std::size_t>(other);
    if (at < parked_.size() && parked_[at] && parked_[at]->ticket == ticket) {
        parked_[at]->ticket = 0;
        away.push_back(TurnAway{other, std::move(parked_[at]), TurnedAway::party_full});
        return;
    }
    if (const auto r = rejoining_.find(ticket); r != rejoining_.end()) {
        r->second = Rejoining::turned_away;
        turn_given_.notify_all();
    }
}

// A request whose turn came and whose handler waits for it on its own thread is told so; false
// when the request is not such a one.
bool PortServer::handed_to_rejoiner(Ticket ticket, const Lock&) {
    const auto r = rejoining_.find(ticket);
    if (r == rejoining_.end() || r->second != Rejoining::waiting) return false;
    r->second = Rejoining::given;
    turn_given_.notify_all();
    return true;
}

PortServer::Job PortServer::job_of(int fd, Connection& c, Ticket ticket, const Lock& lock) {
    release_bytes(c, lock);
    c.granted = false;
    return Job{fd, c.reader.take_request(), c.reader.left_unread(), c.watched, ticket == 0, ticket};
}

// Answers the request. Its party's answering place is given back once the handler has made a long
// answer, before it is written, so that a client slow to take it holds up no other request of its
// party (the next goes to another thread); after a short one, which is written at once, this
// thread takes the next itself. The hooks run on this thread, while the job lives.
void PortServer::answer(Job& job) {
    if (!job.quick) {
        job.request.step_aside = [this, &job] { step_aside(job); };
        job.request.rejoin = [this, &job](const std::optional<RequestParty>& party) { return rejoin(job, party); };
    }
    const std::function<void()> done = !job.quick ? std::function<void()>([this, &job] { made(job.ticket); }) : nullptr;
    if (!answer_request(job.fd, *handler_, std::move(job.request), job.unread, limits_.times.write, done)) {
        Lock lock(mutex_);
        close_connection(job.fd, lock);
        return;
    }
    // Bytes the client sent are still unread: closed gently, by whichever thread the poller picks.
    platform::shutdown_send(job.fd);
    auto c = std::make_unique<Connection>(*handler_, Clock::now() + linger_time);
    c->draining = true;
    c->watched = job.watched;
    park(job.fd, std::move(c), Interest::read);
}

void PortServer::made(Ticket ticket) {
    if (ticket == 0) return;  // it stepped aside: its places are back already
    Lock lock(mutex_);
    turns_.done_answering(ticket);
    hand_over(lock);
}

void PortServer::step_aside(Job& job) {
    if (job.ticket == 0) return;
    Lock lock(mutex_);
    turns_.leave(std::exchange(job.ticket, 0));
    hand_over(lock);
}

// The request that stepped aside joins a party again, as a new request of it: turned away when
// the party is full, else answered on once its turn comes, which its handler waits for here.
std::optional<TurnedAway> PortServer::rejoin(Job& job, const std::optional<RequestParty>& named) {
    std::vector<TurnAway> away;
    std::optional<TurnedAway> refused;
    {
        Lock lock(mutex_);
        if (job.ticket != 0) return std::nullopt;  // it never left
        const RequestParty& party = named ? *named : common_party_;
        const Ticket ticket = new_ticket(job.fd);
        const PartyTurns::Joined joined = turns_.join(ticket, party);
        if (joined.turned_away) give_way(*joined.turned_away, away, lock);
        if (!joined.admitted) {
            refused = refusal_of(joined.refused);
        } else if (!turns_.ready(ticket, true)) {
            refused = wait_turn(ticket, party.longest_wait, lock);
        }
        if (!refused) job.ticket = ticket;
    }
    for (TurnAway& a : away) turn_away(std::move(a));
    return refused;
}

// Waits, without the lock, until the request's turn comes: none then; or the reason it was turned
// away meanwhile, or waited longer than its party allows.
std::optional<TurnedAway> PortServer::wait_turn(Ticket ticket, std::chrono::milliseconds longest, Lock& lock) {
    const auto until = longest.count() > 0 ? Clock::now() + longest : Clock::time_point::max();
    rejoining_.emplace(ticket, Rejoining::waiting);
    std::optional<TurnedAway> out;
    for (;;) {
        const Rejoining now = rejoining_.at(ticket);
        if (now == Rejoining::given) break;
        if (now == Rejoining::turned_away) {
            out = TurnedAway::party_full;  // its member held the most
            break;
        }
        if (stopping_ || (Clock::now() >= until && !turns_.next_in_line(ticket))) {
            turns_.leave(ticket);
            out = TurnedAway::waited;
            break;
        }
        if (until == Clock::time_point::max()) turn_given_.wait(lock);
        else turn_given_.wait_until(lock, std::max(until, Clock::now() + next_in_line_check));
    }
    rejoining_.erase(ticket);
    return out;
}

// The requests whose turn has come, each handed to a thread of the pool: its connection is
// watched for room to write, a report that comes at once to one waiting thread.
void PortServer::hand_over(const Lock& lock) {
    while (!stopping_ && answering_ < limits_.max_workers) {
        const std::optional<Ticket> ticket = turns_.next();
        if (!ticket) break;
        const int fd = fd_of(*ticket);
        const auto at = static_cast<std::size_t>(fd);
        Connection* c = at < parked_.size() ? parked_[at].get() : nullptr;
        if (c == nullptr || c->ticket != *ticket) {
            if (!handed_to_rejoiner(*ticket, lock)) turns_.leave(*ticket);
            continue;
        }
        c->granted = true;
        c->deadline = Clock::time_point::max();
        const std::uint64_t tag = tag_of(fd, c->generation);
        const Status watching = c->watched ? poller_->rewatch(fd, tag, Interest::write) : poller_->watch(fd, tag, Interest::write);
        if (!watching) {
            drop_locked(fd, std::move(parked_[at]), lock);
            continue;
        }
        c->watched = true;
        ++answering_;
    }
    keep_watch(lock);
}

// After an answer: its request leaves its party, and the next request whose turn has come is
// answered by this thread; else its place among the answering threads is given up.
std::optional<PortServer::Job> PortServer::after_answer(const Job& done) {
    Lock lock(mutex_);
    if (done.ticket != 0) turns_.leave(done.ticket);
    while (!stopping_) {
        const std::optional<Ticket> ticket = turns_.next();
        if (!ticket) break;
        const auto at = static_cast<std::size_t>(fd_of(*ticket));
        if (at >= parked_.size() || !parked_[at] || parked_[at]->ticket != *ticket) {
            if (!handed_to_rejoiner(*ticket, lock)) turns_.leave(*ticket);
            continue;
        }
        std::unique_ptr<Connection> c = std::move(parked_[at]);
        keep_watch(lock);
        return job_of(fd_of(*ticket), *c, *ticket, lock);
    }
    --answering_;
    return std::nullopt;
}

// Answers a request turned away before its handler with the handler's words for it. What came of
// the request is let go at once: only an empty connection lingers until the client closes.
void PortServer::turn_away(TurnAway away) {
    const HttpResponse answer = handler_->turned_away(away.connection->reader.request(), away.why);
    {
        Lock lock(mutex_);
        release_bytes(*away.connection, lock);
        if (away.connection->ticket != 0) turns_.leave(std::exchange(away.connection->ticket, 0));
    }
    const bool watched = away.connection->watched;
    away.connection.reset();
    if (write_response(away.fd, answer, std::chrono::milliseconds(0))) {
        platform::shutdown_send(away.fd);
        auto c = std::make_unique<Connection>(*handler_, Clock::now() + linger_time);
        c->draining = true;
        c->watched = watched;
        park(away.fd, std::move(c), Interest::read);
        return;
    }
    Lock lock(mutex_);
    close_connection(away.fd, lock);
}

std::unique_ptr<PortServer::Connection> PortServer::take_parked(int fd, std::uint32_t generation) {
    Lock lock(mutex_);
    const auto at = static_cast<std::size_t>(fd);
    if (at >= parked_.size() || !parked_[at] || parked_[at]->generation != generation) return nullptr;
    return std::move(parked_[at]);
}

void PortServer::park(int fd, std::unique_ptr<Connection> c, std::optional<Interest> what) {
    Lock lock(mutex_);
    park_locked(fd, std::move(c), what, lock);
}

// Hands the connection to the poller: the next report about it goes to one waiting thread (none
// is asked for a connection that waits for its turn or for room). The table is changed and the
// poller told under one lock, so that a report never finds the table behind, and a descriptor
// closed and reused in between is never watched under the old tag.
void PortServer::park_locked(int fd, std::unique_ptr<Connection> c, std::optional<Interest> what, const Lock& lock) {
    if (c->draining) release_bytes(*c, lock);
    const auto at = static_cast<std::size_t>(fd);
    if (at >= parked_.size()) parked_.resize(at + 64);
    if (++next_generation_ == 0) ++next_generation_;
    c->generation = next_generation_;
    if (what) {
        const std::uint64_t tag = tag_of(fd, c->generation);
        const Status watching = c->watched ? poller_->rewatch(fd, tag, *what) : poller_->watch(fd, tag, *what);
        if (!watching) {
            drop_locked(fd, std::move(c), lock);
            return;
        }
        c->watched = true;
    }
    if (c->deadline < timer_at_) {
        timer_at_ = c->deadline;
        (void)poller_->set_timer(timer_at_);
    }
    parked_[at] = std::move(c);
}

// What the connection may read now of its request. A request counted whole reads the rest of it.
// One not yet counted reads its head: its first `kFreeHeadBytes` whatever the bounds, so that
// every request can say whose it is, and beyond them while heads have room; once its head is in,
// nothing more until it is counted whole.
std::size_t PortServer::read_room(const Connection& c, const Lock&) const {
    const auto left = [](std::size_t bound, std::size_t used) { return used < bound ? bound - used : 0; };
    if (c.whole) return std::numeric_limits<std::size_t>::max();
    if (c.head_seen) return 0;
    if (c.bytes < kFreeHeadBytes) return kFreeHeadBytes - c.bytes;
    return left(limits_.max_unnamed_bytes, coming_bytes_);
}

// Whether a request of this length fits its sender's room: first come first served within three
// quarters of the bound on every sender's bytes, and past that, up to the bound, only while its
// sender then holds no more than an even share of the bound, one share kept for a sender not yet
// seen: so that the sender holding the most waits while one holding little is read, and a sender
// alone leaves room for the next. A request of no sender fits within their own bound.
bool PortServer::fits(const Connection& c, std::size_t length, const Lock&) const {
    const auto left = [](std::size_t bound, std::size_t used) { return used < bound ? bound - used : 0; };
    if (!c.sender) return length <= left(limits_.max_unnamed_bytes, unnamed_bytes_);
    const std::size_t bound = limits_.max_waiting_bytes;
    if (length <= left(bound - bound / 4, named_bytes_)) return true;
    const Sender& s = (*c.sender)->second;
    const std::size_t shares = holding_senders_ + (s.bytes == 0 ? 1 : 0) + 1;
    return length <= left(bound, named_bytes_) && length <= left(bound / shares, s.bytes);
}

// Counts the request whole as its sender's, once its head is in: when it fits the sender's room,
// or came whole already. False when it waits for room.
bool PortServer::count_whole(Connection& c, const Lock& lock) {
    if (c.whole) return true;
    const HttpRequest& read = c.reader.request();
    const std::size_t rest =
        c.reader.body_length() > read.body.size() ? static_cast<std::size_t>(c.reader.body_length() - read.body.size()) : 0;
    const std::size_t length = c.bytes + rest;
    if (rest > 0 && !fits(c, length, lock)) return false;
    coming_bytes_ -= c.bytes;
    c.whole = true;
    c.reader.reserve_body();
    if (!c.sender) {
        unnamed_bytes_ += length;
    } else {
        Sender& s = (*c.sender)->second;
        if (s.bytes == 0 && length > 0) ++holding_senders_;
        s.bytes += length;
        named_bytes_ += length;
    }
    c.bytes = length;
    return true;
}

// The connection is parked unwatched until its sender has room again.
void PortServer::hold(int fd, std::unique_ptr<Connection> c, const Lock& lock) {
    c->held = true;
    park_locked(fd, std::move(c), std::nullopt, lock);
    if (parked_[static_cast<std::size_t>(fd)]) held_.emplace_back(fd, parked_[static_cast<std::size_t>(fd)]->generation);
}

// Bytes read of a request not yet counted whole (its whole length is counted already otherwise).
void PortServer::count_bytes(Connection& c, std::size_t n, const Lock&) {
    if (c.whole) return;
    c.bytes += n;
    coming_bytes_ += n;
}

// The head named the request's sender (or none).
void PortServer::name_sender(Connection& c, const std::optional<std::string>& sender, const Lock&) {
    if (!sender) return;
    const Senders::iterator at = senders_.try_emplace(*sender).first;
    ++at->second.connections;
    c.sender = at;
}

// The request's bytes are no longer waiting (a handler took it, or it went): they leave its
// sender's count, and the connections held for want of room that have some again are read.
void PortServer::release_bytes(Connection& c, const Lock& lock) {
    const std::size_t bytes = std::exchange(c.bytes, 0);
    if (!c.whole) {
        coming_bytes_ -= bytes;
    } else if (!c.sender) {
        unnamed_bytes_ -= bytes;
    } else {
        Sender& s = (*c.sender)->second;
        s.bytes -= bytes;
        named_bytes_ -= bytes;
        if (bytes > 0 && s.bytes == 0) --holding_senders_;
    }
    c.whole = false;
    if (c.sender) {
        const Senders::iterator at = *std::exchange(c.sender, std::nullopt);
        // Senders may be made up without end (origins): one that holds nothing goes, unless the
        // port's few are kept for their next request.
        if (--at->second.connections == 0 && senders_.size() > kKeptSenders) senders_.erase(at);
    }
    if (bytes > 0 && !held_.empty()) resume_reading(lock);
}

// Room came back: the connections left unread that may read again are watched again.
void PortServer::resume_reading(const Lock& lock) {
    // Taken out first: a connection dropped here gives back its bytes, which looks again.
    const std::vector<std::pair<int, std::uint32_t>> held = std::exchange(held_, {});
    std::vector<std::pair<int, std::uint32_t>> still;
    for (const auto& [fd, generation] : held) {
        const auto at = static_cast<std::size_t>(fd);
        Connection* c = at < parked_.size() ? parked_[at].get() : nullptr;
        if (c == nullptr || c->generation != generation || !c->held) continue;
        if (read_room(*c, lock) == 0 && !(c->head_seen && count_whole(*c, lock))) {
            still.emplace_back(fd, generation);
            continue;
        }
        c->held = false;
        // Its time begins again now: none of its wait went by the client's fault.
        if (c->head_seen) c->deadline = Clock::now() + limits_.times.request;
        const std::uint64_t tag = tag_of(fd, generation);
        if (!(c->watched ? poller_->rewatch(fd, tag, Interest::read) : poller_->watch(fd, tag, Interest::read))) {
            drop_locked(fd, std::move(parked_[at]), lock);
            continue;
        }
        c->watched = true;
    }
    held_.insert(held_.end(), still.begin(), still.end());
}

// The timer's time came: connections past their deadline are closed, or served with the head
// that came, or turned away (a request that waited too long for its turn); the timer is set for
// the next deadline, if any remains. A request whose head is in and that waits for its sender's
// room has no deadline meanwhile: none of that wait is its client's doing.
void PortServer::sweep() {
    std::vector<TurnAway> away;
    {
        Lock lock(mutex_);
        const auto now = Clock::now();
        auto next = Clock::time_point::max();
        for (std::size_t at = 0; at < parked_.size(); ++at) {
            Connection* c = parked_[at].get();
            if (c == nullptr) continue;
            const int fd = static_cast<int>(at);
            if (c->held && c->head_seen) continue;
            if (c->deadline <= now) {
                if (c->draining) {
                    drop_locked(fd, std::move(parked_[at]), lock);
                    continue;
                }
                if (c->complete && turns_.next_in_line(c->ticket)) {
                    // Its party's next place is its own: it waits on, looked at again in a while.
                    c->deadline = now + next_in_line_check;
                    next = std::min(next, c->deadline);
                    continue;
                }
                if (c->complete) {
                    away.push_back(TurnAway{fd, std::move(parked_[at]), TurnedAway::waited});
                    continue;
                }
                const RequestReader::Step step = c->held ? RequestReader::Step::Close : c->reader.out_of_time();
                if (step == RequestReader::Step::Ready) {
                    // A thread that the poller picks answers it: a write report comes at once.
                    c->complete = true;
                    c->deadline = Clock::time_point::max();
                    const std::uint64_t tag = tag_of(fd, c->generation);
                    if (!(c->watched ? poller_->rewatch(fd, tag, Interest::write) : poller_->watch(fd, tag, Interest::write))) {
                        drop_locked(fd, std::move(parked_[at]), lock);
                        continue;
                    }
                    c->watched = true;
                } else if (step == RequestReader::Step::Answer &&
                           write_response(fd, c->reader.early_answer(), std::chrono::milliseconds(0))) {
                    platform::shutdown_send(fd);
                    c->draining = true;
                    c->deadline = now + linger_time;
                    release_bytes(*c, lock);
                } else {
                    drop_locked(fd, std::move(parked_[at]), lock);
                    continue;
                }
            }
            next = std::min(next, c->deadline);
        }
        timer_at_ = next;
        if (next != Clock::time_point::max()) (void)poller_->set_timer(next);
    }
    for (TurnAway& a : away) turn_away(std::move(a));
}

void PortServer::shed_stalled(const Lock& lock) {
    std::size_t oldest = parked_.size();
    for (std::size_t at = 0; at < parked_.size(); ++at) {
        const Connection* c = parked_[at].get();
        if (c != nullptr && !c->complete && (oldest == parked_.size() || c->deadline < parked_[oldest]->deadline))
            oldest = at;
    }
    if (oldest == parked_.size()) return;
    drop_locked(static_cast<int>(oldest), std::move(parked_[oldest]), lock);
}

void PortServer::drop(int fd, std::unique_ptr<Connection> c) {
    Lock lock(mutex_);
    drop_locked(fd, std::move(c), lock);
}

// Closes the connection, giving back what its request held.
void PortServer::drop_locked(int fd, std::unique_ptr<Connection> c, const Lock& lock) {
    release_bytes(*c, lock);
    if (c->ticket != 0) turns_.leave(c->ticket);
    close_connection(fd, lock);
}

void PortServer::close_connection(int fd, const Lock&) {
    poller_->forget(fd);
    platform::close_socket(fd);
    --open_;
    // The listener was left unwatched at the bound: a place is free again.
    if (listener_paused_ && open_ < limits_.max_connections) {
        listener_paused_ = false;
        (void)poller_->rewatch(listener_.fd(), kListenTag, Interest::read);
    }
}

// Watches the listener for the next connection. At the port's bound the idle connection nearest
// its deadline (its request still coming, or answered and lingering) is closed to make room, so
// that clients that never finish a request cannot keep every other out; when none is idle (every
// connection is being answered), the listener is watched again when a connection closes. A new
// connection is taken whatever the waiting bytes, since its head is always read.
void PortServer::listen_again() {
    Lock lock(mutex_);
    if (open_ >= limits_.max_connections) shed_stalled(lock);
    if (open_ >= limits_.max_connections) {
        listener_paused_ = true;
        return;
    }
    (void)poller_->rewatch(listener_.fd(), kListenTag, Interest::read);
}

}  // namespace orv::engine
