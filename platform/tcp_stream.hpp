// A TCP connection to an IPv4 address, for a client that waits with deadlines (Linux: a
// non-blocking socket and poll). Failures are the system's errors; ETIMEDOUT when the deadline
// passed first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace orv::platform {

class TcpStream {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    // `address` in network byte order.
    static Result<TcpStream> connect(std::uint32_t address, std::uint16_t port, Deadline until);
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    Status send_all(std::string_view bytes, Deadline until);
    // Up to `room` bytes as they come; 0 when the peer closed its side.
    Result<std::size_t> receive(char* into, std::size_t room, Deadline until);

private:
    explicit TcpStream(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace orv::platform
