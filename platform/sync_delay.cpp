/*
 * Holds one process-wide delay atomically, so any thread may set it; wait_sync_delay sleeps only
 * while it is positive.
 */
#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/atomic_file.hpp"

namespace orv::platform {

namespace {

std::atomic<std::int64_t> delay_ms{0};

}  // namespace

void set_sync_delay(std::chrono::milliseconds delay) { delay_ms.store(delay.count()); }

void wait_sync_delay() {
    const std::int64_t ms = delay_ms.load();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace orv::platform
