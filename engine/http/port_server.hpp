// A port's connections: one event-loop thread accepts them and reads each request as its bytes
// come, without a thread per connection, and a bounded pool of small-stacked threads runs the
// handler on complete requests and writes the answers. Slow or silent clients then cost only a
// descriptor and a buffer, and never a thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/http/http.hpp"
#include "platform/listener.hpp"

namespace orv::engine {

struct PortLimits {
    // Connections open at once (being read, handled or closed). At the bound the port stops
    // accepting, so that further connections wait in the listen backlog.
    std::size_t max_connections = 4096;
    // Threads that run the handler; a request waits for a free one.
    std::size_t max_workers = 32;
    std::size_t stack_bytes = 512 * 1024;
    ConnectionTimes times;
};

// The connection bound for each of the engine's two ports: what the descriptor limit leaves after
// a reserve for the signer, the files and the node connections, at most `limits.max_connections`.
std::size_t connection_bound(std::size_t wanted);

// A pool of threads with small stacks, started as work comes and kept for the next.
class WorkerPool {
public:
    WorkerPool(std::size_t max_threads, std::size_t stack_bytes);
    ~WorkerPool();  // finishes the queued work, then joins every thread
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues the work; false when not even one thread can be started to run it.
    bool submit(std::function<void()> work);

private:
    static void* thread_main(void* self);
    void run();

    std::size_t max_threads_;
    std::size_t stack_bytes_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::vector<pthread_t> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

class PortServer {
public:
    PortServer(const platform::LoopbackListener& listener, std::shared_ptr<RequestHandler> handler,
               PortLimits limits = {});
    ~PortServer();
    PortServer(const PortServer&) = delete;
    PortServer& operator=(const PortServer&) = delete;

    // Serves until `stop`; throws std::system_error when the event loop cannot be set up.
    void run();
    // From any thread: `run` returns soon after.
    void stop();

private:
    struct Connection;
    void accept_all();
    void on_ready(int fd, std::uint32_t events);
    void advance(int fd, RequestReader::Step step);
    void hand_over(int fd);
    void start_draining(int fd);
    void forget(int fd);
    void closed_one();
    void sweep();
    void take_returned();
    void set_accepting(bool on);
    void wake();

    int listen_fd_;
    std::shared_ptr<RequestHandler> handler_;
    PortLimits limits_;
    int epoll_ = -1;
    int wake_fd_ = -1;
    int spare_fd_ = -1;  // given up to accept and close one connection when descriptors run out
    bool accepting_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> open_{0};  // every connection from accept to close
    std::vector<std::unique_ptr<Connection>> connections_;  // by descriptor, those the loop holds
    std::mutex returned_mutex_;
    std::vector<int> returned_;  // answered connections the loop is to close gently
    std::unique_ptr<WorkerPool> pool_;
};

}  // namespace orv::engine
