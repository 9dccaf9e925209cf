#include "engine/send/run_ahead.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace orv::engine {

namespace {

// The workers' shared line; its mutex guards memory only. Made once and never destroyed: a worker
// waiting on it may outlive every static at exit.
struct Workers {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<std::function<void()>> jobs;
    std::size_t idle = 0;

    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex);
                ++idle;
                queued.wait(lock, [&] { return !jobs.empty(); });
                --idle;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            job();
        }
    }
};

Workers& workers() {
    static Workers* kept = new Workers;
    return *kept;
}

}  // namespace

void run_ahead(std::function<void()> job) {
    Workers& w = workers();
    bool another = false;
    {
        std::lock_guard lock(w.mutex);
        // Each idle worker takes one job; a job beyond them gets a worker of its own.
        another = w.jobs.size() >= w.idle;
        w.jobs.push_back(std::move(job));
    }
    if (another) std::thread([&w] { w.work(); }).detach();
    w.queued.notify_one();
}

}  // namespace orv::engine
