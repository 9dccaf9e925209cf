// The wall clock as the records store it.
#pragma once

#include <cstdint>
#include <string>

namespace orv {

// Whole seconds since 1970-01-01 00:00:00 UTC, the fraction cut off; 0 before then.
std::uint64_t unix_now();

// The time of day of a Unix time on the user's own clock (the system's time zone), "HH:MM:SS".
std::string local_time_of_day(std::uint64_t unix);

}  // namespace orv
