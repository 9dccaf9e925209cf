/*
 * Runs the update thread. It reads the base and the data directory once, then sleeps one tick
 * interval before each update tick, forever.
 */
#include "engine/update/update_thread.hpp"

#include <filesystem>
#include <iostream>
#include <thread>

#include "engine/state.hpp"
#include "engine/update/update_check.hpp"
#include "engine/update/update_tick.hpp"

namespace orv::engine {

void run_update_checker(std::shared_ptr<SharedState> shared) {
    const std::string base = update_base_from_env();
    std::filesystem::path data_dir;
    // Read once; if the lock is broken here, the directory stays empty for the whole run.
    if (auto state = shared->lock()) data_dir = (*state)->data_dir;
    const WithUpdateStatus with_status = [&](const std::function<void(UpdateStatus&)>& change) {
        auto state = shared->lock();
        if (!state) return false;
        change((*state)->update);
        return true;
    };
    for (;;) {
        std::this_thread::sleep_for(update_tick_interval);
        run_update_tick(base, data_dir, with_status, std::cerr);
    }
}

}  // namespace orv::engine
