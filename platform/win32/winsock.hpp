// Winsock, started once for the whole process by whoever needs it first.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "core/error.hpp"

namespace orv::platform {

// False only when the system's sockets cannot be had at all.
bool winsock_ready();

// Winsock's code as the errno value Linux gives for the same failure, so that texts and the
// callers' checks (EAGAIN: nothing without waiting) read alike; a code without one keeps its
// number in the text.
CoreError socket_error(int code);

}  // namespace orv::platform
