// The update thread: every few seconds, one update tick against the shared state.
#pragma once

#include <memory>

namespace orv::engine {

class SharedState;

// The update thread's body; never returns. The engine's lock is held only to decide, to publish
// progress and to fold an outcome in; checks and downloads run without it.
[[noreturn]] void run_update_checker(std::shared_ptr<SharedState> shared);

}  // namespace orv::engine
