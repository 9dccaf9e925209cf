// The engine's monotonic clock: ages of quotes, challenges, website requests and idle time are
// measured on it, so that a change of the wall clock moves none of them.
#pragma once

#include <chrono>

namespace orv::engine {

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

inline Instant mono_now() { return MonoClock::now(); }

}  // namespace orv::engine
