// Threads nobody waits for, started and ended in quick succession as the node client's calls are:
// every body runs and the process lives on (winpthreads' detach crashed it here now and then).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/detached.hpp"

namespace orv::platform {
namespace {

TEST(RunDetached, ManyShortThreadsAllRun) {
    struct Count {
        std::mutex mutex;
        std::condition_variable changed;
        int done = 0;
    };
    auto count = std::make_shared<Count>();
    constexpr int bodies = 3000;
    for (int i = 0; i < bodies; ++i) {
        ASSERT_TRUE(run_detached([count] {
            std::lock_guard lock(count->mutex);
            ++count->done;
            count->changed.notify_all();
        }));
    }
    std::unique_lock lock(count->mutex);
    EXPECT_TRUE(count->changed.wait_for(lock, std::chrono::seconds(120), [&] { return count->done == bodies; }))
        << count->done << " of " << bodies << " ran";
}

}  // namespace
}  // namespace orv::platform
