// A port's connections, served by a bounded pool of small-stacked threads that all wait on the
// port's poller at once. The system hands each ready socket to one waiting thread: that thread
// accepts a connection or reads the bytes that came, and when a request is complete it runs the
// handler itself, so no hand-over between threads lies on a request's path. The threads that are
// not answering go on waiting, so the port is never left unattended while a thread answers.
// Slow or silent clients cost only a descriptor and a buffer, and never a thread; a slow handler
// holds only its own thread. With nothing to do, every thread sleeps: nothing wakes them but a
// connection, the deadline of one, or stopping.
// Requests take their turns by party (`RequestHandler::party`, `PartyTurns`): a complete request
// whose party has no free answering place waits in the party's line, parked with its connection,
// and is handed to a thread when one of its party's answers is made. The bytes of the requests the
// port holds before a handler takes them are bounded by sender (`RequestHandler::sender`): a
// request's whole length is counted as its sender's once its head is read, and its body is read
// only when that fits the sender's room; past the bound the senders that hold the most wait for
// room while every other is read, so that no sender of requests it never finishes keeps the port
// from reading another's.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/http/http.hpp"
#include "platform/listener.hpp"
#include "platform/port_poller.hpp"
#include "platform/stream_socket.hpp"

namespace orv::engine {

namespace port_text {
inline constexpr std::string_view owner_unknown =
    "engine: a connection was refused, since its owner could not be found: {}\n";
}  // namespace port_text

struct PortLimits {
    // Connections open at once (being read, handled or closed). At the bound the idle connection
    // nearest its deadline is closed; with none idle, the port stops accepting, so that further
    // connections wait in the listen backlog.
    std::size_t max_connections = 4096;
    // Threads that run the handler at once; a request waits for a free one. One thread more keeps
    // the port's poller while they all run.
    std::size_t max_workers = 32;
    std::size_t stack_bytes = 512 * 1024;
    ConnectionTimes times;
    // Requests of every party answered at once (a quick request aside, one that stepped aside, and
    // one of the common party), each also taking one of its party's places; zero: as many as
    // `max_workers`.
    std::size_t party_places = 0;
    // The bytes of the requests whose heads were read and that no handler took yet (coming, or
    // complete and waiting), each counted whole, of every sender together: past three quarters of
    // the bound a sender's next request is read only while its sender holds less than an even
    // share of the bound, so that the sender holding the most waits for room while a sender
    // holding little is read.
    std::size_t max_waiting_bytes = std::size_t{32} << 20;
    // The same for the requests of no sender together, and apart from them, for what heads still
    // coming hold beyond their first `kFreeHeadBytes`.
    std::size_t max_unnamed_bytes = std::size_t{4} << 20;
};

// What a request's head (and whatever comes with it) may hold before it is counted: read whatever
// the bounds on waiting bytes, so that every request can say whose it is. A request that came
// whole within it is taken whatever its sender's room, since holding it back would free nothing.
inline constexpr std::size_t kFreeHeadBytes = 8192;

// The connection bound for each of the engine's two ports: what the descriptor limit leaves after
// a reserve for the signer, the files and the node connections, at most `limits.max_connections`.
std::size_t connection_bound(std::size_t wanted);

class PortServer {
public:
    // Only connections from processes of the user this process runs as are served; the others
    // are closed without an answer.
    PortServer(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
               PortLimits limits = {});
    ~PortServer();
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;

    // Serves until `stop`, the calling thread one of the pool's; throws std::runtime_error when the
    // poller cannot be set up or fails.
    void run();
    // From any thread: `run` returns soon after, once the answer its thread may be writing is out.
    void stop();

private:
    struct Connection;
    using Ticket = PartyTurns::Ticket;
    // A complete request and its connection, to be answered by a thread of the pool.
    struct Job {
        int fd = -1;
        HttpRequest request;
        bool unread = false;
        bool watched = false;  // known to the poller
        bool quick = false;    // answered at once, without an answering place (`RequestHandler::quick`)
        Ticket ticket = 0;     // its place in its party's turns; 0 once it stepped aside
    };
    // The bytes of one sender's requests, and its connections that count them.
    struct Sender {
        std::size_t bytes = 0;
        std::size_t connections = 0;
    };
    using Senders = std::map<std::string, Sender, std::less<>>;
    // A request that joins its party again from its handler's thread, waiting there for its turn.
    enum class Rejoining : std::uint8_t { waiting, given, turned_away };
    using Lock = std::unique_lock<std::mutex>;
    // A connection to be answered with what the handler says of a request turned away.
    struct TurnAway {
        int fd = -1;
        std::unique_ptr<Connection> connection;
        TurnedAway why = TurnedAway::party_full;
    };

    static void* thread_main(void* self);
    void take_part();
    std::optional<Job> on_report(std::uint64_t tag);
    std::optional<Job> accept_one();
    std::optional<Job> on_ready(int fd, std::unique_ptr<Connection> c);
    std::optional<Job> advance(int fd, std::unique_ptr<Connection> c, RequestReader::Step step);
    std::optional<Job> claim(int fd, std::unique_ptr<Connection> c);
    void counted(Connection& c, std::size_t n, RequestReader::Step step);
    std::optional<Job> after_answer(const Job& done);
    void answer(Job& job);
    Job job_of(int fd, Connection& c, Ticket ticket, const Lock& lock);
    bool owned_by_our_user(const platform::ConnectionEnds& ends);
    std::unique_ptr<Connection> take_parked(int fd, std::uint32_t generation);
    void park(int fd, std::unique_ptr<Connection> c, std::optional<platform::PortPoller::Interest> what);
    void park_locked(int fd, std::unique_ptr<Connection> c, std::optional<platform::PortPoller::Interest> what,
                     const Lock& lock);
    std::size_t read_room(const Connection& c, const Lock& lock) const;
    bool fits(const Connection& c, std::size_t length, const Lock& lock) const;
    bool count_whole(Connection& c, const Lock& lock);
    void hold(int fd, std::unique_ptr<Connection> c, const Lock& lock);
    void count_bytes(Connection& c, std::size_t n, const Lock& lock);
    void name_sender(Connection& c, const std::optional<std::string>& sender, const Lock& lock);
    void release_bytes(Connection& c, const Lock& lock);
    void resume_reading(const Lock& lock);
    Ticket new_ticket(int fd);
    std::optional<TurnedAway> join(int fd, std::unique_ptr<Connection>& c, const RequestParty& party, const Lock& lock,
                                   std::vector<TurnAway>& away);
    void give_way(Ticket ticket, std::vector<TurnAway>& away, const Lock& lock);
    bool handed_to_rejoiner(Ticket ticket, const Lock& lock);
    void hand_over(const Lock& lock);
    void step_aside(Job& job);
    std::optional<TurnedAway> rejoin(Job& job, const std::optional<RequestParty>& party);
    std::optional<TurnedAway> wait_turn(Ticket ticket, std::chrono::milliseconds longest, Lock& lock);
    void made(Ticket ticket);
    void turn_away(TurnAway away);
    void sweep();
    void shed_stalled(const Lock& lock);
    void drop(int fd, std::unique_ptr<Connection> c);
    void drop_locked(int fd, std::unique_ptr<Connection> c, const Lock& lock);
    void close_connection(int fd, const Lock& lock);
    void listen_again();
    bool start_thread(const Lock& lock);
    void keep_watch(const Lock& lock);
    void fail_with(std::exception_ptr failure);

    const platform::LoopbackListener& listener_;
    std::shared_ptr<RequestHandler> handler_;
    PortLimits limits_;
    RequestParty common_party_;  // the party of requests whose handler names none
    std::optional<platform::PortPoller> poller_;
    int poller_error_ = 0;  // why there is none
    std::atomic<bool> stopping_{false};
    std::atomic<bool> told_unknown_{false};

    // One lock for the connections no thread holds, the parties' turns and the threads' count.
    // Connections no thread holds are parked: being read, or closed gently, or complete and waiting
    // for a thread (in their party's line, or handed to a thread that has yet to take them). A
    // thread that gets a report takes its connection out.
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> parked_;  // by descriptor
    std::uint32_t next_generation_ = 0;
    std::uint32_t next_serial_ = 0;
    std::chrono::steady_clock::time_point timer_at_ = std::chrono::steady_clock::time_point::max();
    std::optional<platform::SpareDescriptor> spare_;  // for closing a connection when descriptors run out
    std::size_t open_ = 0;         // every connection from accept to close
    bool listener_paused_ = false;  // left unwatched at the connection bound
    // The bytes of the requests counted whole and not yet taken by a handler: by sender, of every
    // sender together, and of no sender; the senders that hold some; and what the requests not yet
    // counted whole have read (heads still coming, or waiting for their sender's room).
    Senders senders_;
    std::size_t named_bytes_ = 0;
    std::size_t unnamed_bytes_ = 0;
    std::size_t holding_senders_ = 0;
    std::size_t coming_bytes_ = 0;
    std::vector<std::pair<int, std::uint32_t>> held_;  // connections left unread at a bound on bytes
    PartyTurns turns_;
    std::unordered_map<Ticket, Rejoining> rejoining_;
    std::condition_variable turn_given_;  // to the handlers that wait in `rejoining_`
    std::size_t members_ = 1;    // threads taking part, the one in `run` included
    std::size_t answering_ = 0;  // of those, threads running the handler, or handed a request to
    std::vector<pthread_t> threads_;
    std::exception_ptr failure_;
};

}  // namespace orv::engine
