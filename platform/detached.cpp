#include "platform/detached.hpp"

#include <system_error>
#include <thread>

namespace orv::platform {

bool run_detached(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace orv::platform
