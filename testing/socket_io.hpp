// Blocking socket reads and writes shared by the tests' small servers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv::testing {

// A connection to 127.0.0.1 at the port, waiting at most `receive_seconds` in each read; -1 when
// none could be made.
int connect_loopback(std::uint16_t port, int receive_seconds);
void close_socket(int fd);

// Sends every byte; false when the peer is gone.
bool send_all(int fd, std::string_view data);
// Reads more bytes into buf; false when the peer closed or the socket was shut down.
bool receive_more(int fd, std::string& buf);

}  // namespace orv::testing
