/*
 * Starts Winsock on first use and turns Winsock error codes into the errno values Linux gives for
 * the same failures.
 */
#include "platform/win32/winsock.hpp"

#include <cerrno>
#include <mutex>
#include <string>

namespace orv::platform {

bool winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    // call_once runs WSAStartup exactly once, even when threads race here; its result is kept and
    // returned to each later caller.
    std::call_once(once, [] {
        WSADATA data{};
        ready = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

CoreError socket_error(int code) {
    switch (code) {
        // Would-block becomes EAGAIN, the value callers check for an operation that would have to
        // wait.
        case WSAEWOULDBLOCK: return CoreError::os_error(EAGAIN);
        case WSAEINTR: return CoreError::os_error(EINTR);
        case WSAECONNREFUSED: return CoreError::os_error(ECONNREFUSED);
        case WSAECONNRESET: return CoreError::os_error(ECONNRESET);
        case WSAECONNABORTED: return CoreError::os_error(ECONNABORTED);
        case WSAESHUTDOWN: return CoreError::os_error(EPIPE);
        case WSAENOTCONN: return CoreError::os_error(ENOTCONN);
        case WSAETIMEDOUT: return CoreError::os_error(ETIMEDOUT);
        case WSAENETUNREACH: return CoreError::os_error(ENETUNREACH);
        case WSAEHOSTUNREACH: return CoreError::os_error(EHOSTUNREACH);
        case WSAEADDRNOTAVAIL: return CoreError::os_error(EADDRNOTAVAIL);
        case WSAEADDRINUSE: return CoreError::os_error(EADDRINUSE);
        case WSAEMFILE: return CoreError::os_error(EMFILE);
        case WSAENOBUFS: return CoreError::os_error(ENOBUFS);
        // Any code without an errno counterpart keeps its number in the text.
        default: return CoreError::from_io(IoError{0, "Winsock error " + std::to_string(code)});
    }
}

}  // namespace orv::platform
