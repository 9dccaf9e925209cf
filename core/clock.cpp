/*
 * Reads the wall clock as whole Unix seconds and formats a Unix time as a local HH:MM:SS, with one
 * version on Windows system calls and one on the C and C++ standard libraries.
 */
#include "core/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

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
    // Times before 1970 give 0; dividing by 10^7 ticks per second drops the fraction.
    return now < unix_epoch ? 0 : (now - unix_epoch) / 10000000u;
}

std::string local_time_of_day(std::uint64_t unix) {
    constexpr std::uint64_t unix_epoch = 116444736000000000u;
    const std::uint64_t ticks = unix_epoch + unix * 10000000u;
    FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc{}, local{};
    // If either conversion fails, the UTC time is shown instead.
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", unsigned{local.wHour}, unsigned{local.wMinute}, unsigned{local.wSecond});
    return text;
}
#else
std::uint64_t unix_now() {
    // floor rounds negative times down rather than towards zero; the next line turns them into 0.
    const auto seconds =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string local_time_of_day(std::uint64_t unix) {
    const std::time_t t = static_cast<std::time_t>(unix);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return "--:--:--";
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
#endif

}  // namespace orv
