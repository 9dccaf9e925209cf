// Blocking socket reads and writes shared by the tests' small servers.
#pragma once

#include <string>
#include <string_view>

namespace orv::testing {

// Sends every byte; false when the peer is gone.
bool send_all(int fd, std::string_view data);
// Reads more bytes into buf; false when the peer closed or the socket was shut down.
bool receive_more(int fd, std::string& buf);

}  // namespace orv::testing
