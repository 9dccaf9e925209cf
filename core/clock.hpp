// The wall clock as the records store it.
#pragma once

#include <cstdint>

namespace orv {

// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction cut off; 0 before then.
std::uint64_t unix_now();

}  // namespace orv
