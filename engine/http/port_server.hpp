// A port's connections, served by a bounded pool of small-stacked threads that take turns at the
// port's event loop: the thread holding the loop accepts connections and reads each request as its
// bytes come, without a thread per connection; when a request is complete, it passes the loop to
// another thread and runs the handler itself, so that no hand-over lies on the request's path.
// Slow or silent clients cost only a descriptor and a buffer, and never a thread; a slow handler
// holds only its own thread, since the loop always passes on while threads are left.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/http/http.hpp"
#include "platform/listener.hpp"

namespace orv::engine {

struct PortLimits {
    // Connections open at once (being read, handled or closed). At the bound the port stops
    // accepting, so that further connections wait in the listen backlog.
    std::size_t max_connections = 4096;
    // Threads that run the handler at once; a request waits for a free one. One thread more keeps
    // the loop while they all run.
    std::size_t max_workers = 32;
    std::size_t stack_bytes = 512 * 1024;
    ConnectionTimes times;
};

// The connection bound for each of the engine's two ports: what the descriptor limit leaves after
// a reserve for the signer, the files and the node connections, at most `limits.max_connections`.
std::size_t connection_bound(std::size_t wanted);

class PortServer {
public:
    PortServer(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
               PortLimits limits = {});
    ~PortServer();
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;

    // Serves until `stop`, the calling thread taking its turns with the pool's; throws
    // std::system_error when the event loop cannot be set up or fails.
    void run();
    // From any thread: `run` returns soon after, once the answer its thread may be writing is out.
    void stop();

private:
    struct Connection;
    // A complete request and its connection, to be answered by a thread of the pool.
    struct Job {
        int fd = -1;
        HttpRequest request;
        bool unread = false;
    };

    static void* thread_main(void* self);
    void take_turns();
    std::optional<Job> lead();
    std::optional<Job> pass_on();
    bool start_thread();
    void answer(Job& job);
    std::size_t accept_some();
    bool on_ready(int fd);
    bool advance(int fd, RequestReader::Step step);
    void take_request(int fd);
    void start_draining(int fd);
    void forget(int fd);
    void closed_one();
    std::size_t sweep();
    void take_returned();
    void set_accepting(bool on);
    void wake();

    int listen_fd_;
    std::shared_ptr<RequestHandler> handler_;
    PortLimits limits_;
    int epoll_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> open_{0};  // every connection from accept to close

    // Held by the thread that has the loop, and passed on with it (under `mutex_`).
    int spare_fd_ = -1;  // given up to accept and close one connection when descriptors run out
    bool accepting_ = false;
    std::chrono::steady_clock::time_point next_sweep_;
    std::vector<std::unique_ptr<Connection>> connections_;  // by descriptor, those the loop holds

    std::mutex mutex_;
    std::condition_variable turn_;  // a thread waits here for the loop, or for a queued request
    bool led_ = false;              // a thread has the loop
    std::size_t waiting_ = 0;       // threads waiting for a turn
    std::size_t called_ = 0;        // of those, woken and not yet running
    std::size_t answering_ = 0;     // threads running the handler
    std::deque<Job> queue_;         // complete requests waiting for a thread
    std::vector<pthread_t> threads_;
    std::exception_ptr failure_;

    std::mutex returned_mutex_;
    std::vector<int> returned_;  // answered connections the loop is to close gently
};

}  // namespace orv::engine
