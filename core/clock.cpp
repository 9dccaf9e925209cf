#include "core/clock.hpp"

#include <chrono>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orv {

#ifdef _WIN32
// The system's own clock, in 100-nanosecond units since 1601.
std::uint64_t unix_now() {
    constexpr std::uint64_t unix_epoch = 116444736000000000u;
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::uint64_t now = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    return now < unix_epoch ? 0 : (now - unix_epoch) / 10000000u;
}
#else
std::uint64_t unix_now() {
    const auto seconds =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}
#endif

}  // namespace orv
