// The calls a server makes on the TCP connections it accepted, alike on every system (Linux: the
// socket calls themselves; Windows: Winsock's, with its codes given as the errno values Linux
// gives for the same failures). A connection is named by its descriptor (on Windows its socket
// handle, whose value fits in an int).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"

namespace orv::platform {

enum class SocketWait { read, write };

// Waits until the connection has input (or its peer's end) or room to write, at most `wait` (none:
// as long as it takes): true when it is ready, false when the time passed first.
Result<bool> wait_socket(int fd, SocketWait what, std::optional<std::chrono::milliseconds> wait);

// One receive that never waits: the count, 0 at the peer's end, EAGAIN when nothing came.
Result<std::size_t> receive_now(int fd, std::span<char> into);

// One send of the two parts as one stream, the first before the second, so that a short answer
// leaves in one segment. With `now` it never waits (EAGAIN when there is no room); a peer that
// went away is an error, never a signal.
Result<std::size_t> send_parts(int fd, std::string_view first, std::string_view second, bool now);

// Whether bytes came that were not read yet.
bool has_unread(int fd);

// Whether the peer has closed its end of the connection, or the connection broke, so that nobody
// waits for an answer any more (Windows: seen once every byte it sent has been read). Never waits.
bool peer_left(int fd);

// No more bytes go out; the peer sees the end of the stream once what was sent has arrived.
void shutdown_send(int fd);
void close_socket(int fd);

// Calls on the socket then never wait (a listener's accept, a connection's reads and writes).
Status set_non_blocking(int fd);

// How many descriptors the process may hold open at once; none when the system sets no such
// bound (Windows: sockets are bounded by memory alone).
std::optional<std::size_t> descriptor_limit();
// Raises the bound `descriptor_limit` gives to the highest the system lets this process set
// (the hard limit); nothing on Windows, which has no such bound.
void raise_descriptor_limit();

// One descriptor held in reserve, so that a listener whose process ran out of descriptors can
// still take a waiting connection and close it, rather than be reported ready for ever. (Windows
// has no such bound: nothing is held.)
class SpareDescriptor {
public:
    SpareDescriptor();
    ~SpareDescriptor();
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    // Gives the spare up for the next connection waiting on the listening socket, closes that
    // connection and takes the spare again.
    void shed_one(int listen_fd);

private:
    int fd_ = -1;
};

}  // namespace orv::platform
