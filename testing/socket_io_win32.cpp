/*
 * Winsock versions of the same helpers. The SOCKET handle is cast to int for the shared interface
 * and cast back in each call, and no socket is made before winsock_ready succeeds.
 */
#include "testing/socket_io.hpp"

#include <algorithm>

#include "platform/win32/winsock.hpp"

namespace orv::testing {

int connect_loopback(std::uint16_t port, int receive_seconds) {
    if (!platform::winsock_ready()) return -1;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::closesocket(s);
        return -1;
    }
    // Winsock takes SO_RCVTIMEO as a DWORD of milliseconds, so 5 seconds becomes 5000.
    const DWORD timeout = static_cast<DWORD>(receive_seconds) * 1000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    return static_cast<int>(s);
}

void close_socket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // Each send is capped at 1 MiB so that the length fits send's int parameter. The loop
        // sends the rest.
        const int n = ::send(static_cast<SOCKET>(fd), data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)), 0);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool receive_more(int fd, std::string& buf) {
    char chunk[16 * 1024];
    // A timeout or error gives SOCKET_ERROR and a closed peer gives 0; both make this return
    // false, with no retry.
    const int n = ::recv(static_cast<SOCKET>(fd), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
}

}  // namespace orv::testing
