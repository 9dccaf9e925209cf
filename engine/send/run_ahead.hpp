// Work a request starts ahead of waiting for something else (a node read made while the signer
// signs), run on workers kept for the process: a thread made anew for each one waits longest for
// a processor on a busy machine, while a kept worker that is woken gets one soonest.
#pragma once

#include <functional>

namespace orv::engine {

// Runs `job` on an idle kept worker, or on a new one kept from then on when none is idle, so that
// one job waiting on a slow node never holds another back. The job must not throw.
void run_ahead(std::function<void()> job);

}  // namespace orv::engine
