#include "core/clock.hpp"

#include <chrono>

namespace orv {

std::uint64_t unix_now() {
    const auto seconds =
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace orv
