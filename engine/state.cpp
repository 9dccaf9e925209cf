#include "engine/state.hpp"

#include <cstdio>
#include <string>

namespace orv::engine {

EngineState initial_engine_state(std::filesystem::path data_dir, Settings settings) {
    EngineState s;
    s.chain = devnet_preset();
    s.data_dir = std::move(data_dir);
    s.settings = std::move(settings);
    s.last_activity = mono_now();
    s.update = initial_update_status(s.last_activity);
    s.update.auto_download = s.settings.auto_update;
    s.policy = default_policy();
    return s;
}

void drop_open_quotes(EngineState& state) {
    state.quotes.clear();
    ++state.wallet_epoch;
}

std::optional<SharedState::Guard> SharedState::lock() {
    std::unique_lock lock(mutex_);
    if (inconsistent_.load()) return std::nullopt;
    generation_.fetch_add(1);
    return Guard(std::move(lock), &state_);
}

std::optional<SharedState::Guard> SharedState::lock_to_read() {
    std::unique_lock lock(mutex_);
    if (inconsistent_.load()) return std::nullopt;
    return Guard(std::move(lock), &state_);
}

bool SharedState::sleep_until_refresh(Instant when) {
    std::unique_lock lock(refresh_mutex_);
    const bool asked = refresh_cv_.wait_until(lock, when, [this] { return refresh_asked_; });
    refresh_asked_ = false;
    return asked;
}

void SharedState::refresh_soon() {
    {
        std::lock_guard lock(refresh_mutex_);
        refresh_asked_ = true;
    }
    refresh_cv_.notify_all();
}

void SharedState::mark_inconsistent(std::string_view why) {
    inconsistent_.store(true);
    std::string line = "engine: the engine state is inconsistent (" + std::string(why) + "); restart the wallet\n";
    std::fputs(line.c_str(), stderr);
}

}  // namespace orv::engine
