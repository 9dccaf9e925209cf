// Winsock, started once for the whole process by whoever needs it first.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace orv::platform {

// False only when the system's sockets cannot be had at all.
bool winsock_ready();

}  // namespace orv::platform
