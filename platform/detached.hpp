// Work that runs on a thread of its own which nobody waits for.
#pragma once

#include <functional>

namespace orv::platform {

// Starts `body` on a new thread and lets it go: false when no thread could be made (the body is
// then dropped unrun). On Windows the thread is the system's own rather than a detached
// std::thread: winpthreads' detach races with a thread that is just starting or ending and can
// crash the process or throw "No such process".
bool run_detached(std::function<void()> body);

}  // namespace orv::platform
