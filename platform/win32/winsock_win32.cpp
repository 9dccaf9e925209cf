#include "platform/win32/winsock.hpp"

#include <mutex>

namespace orv::platform {

bool winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data{};
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

}  // namespace orv::platform
