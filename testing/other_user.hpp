// A connection made by another user's process: a child process that takes the identity of user
// nobody (uid and gid 65534) before it makes its socket, connects to 127.0.0.1:PORT, sends a
// request and reads until the server closes. Taking another identity needs root, which the tests
// run as; elsewhere `can_act_as_other_user` is false and such tests skip.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::testing {

bool can_act_as_other_user();

class OtherUserClient {
public:
    // Starts the child; it connects and sends at once, then waits for the server's answer and close
    // (10 s at most).
    static OtherUserClient start(std::uint16_t port, std::string_view request);
    OtherUserClient(OtherUserClient&& other) noexcept;
    OtherUserClient(const OtherUserClient&) = delete;
    OtherUserClient& operator=(const OtherUserClient&) = delete;
    OtherUserClient& operator=(OtherUserClient&&) = delete;
    ~OtherUserClient();

    // Waits for the child: what the server sent before it closed, or none when the child could not
    // take the identity, connect or send.
    std::optional<std::string> finish();

private:
    OtherUserClient(pid_t pid, int out) : pid_(pid), out_(out) {}
    pid_t pid_ = -1;
    int out_ = -1;  // what the child received, then its end
};

}  // namespace orv::testing
