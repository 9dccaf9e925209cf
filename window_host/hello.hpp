// User verification: whether it can be used on this machine, asking the user in front of the
// screen, and telling the engine once per HOST line. Every platform outcome becomes one of the
// product's fixed texts; nothing here fails by itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/host_platform.hpp"

namespace orv::host {

class HostCore;

// The verification dialog shows at most this many UTF-16 code units of its prompt.
inline constexpr std::size_t prompt_units = 80;

struct HelloAvailability {
    bool available = false;
    std::string message;  // empty exactly when available
    bool absent = false;  // the system has no verification to offer at all: the page shows none
};

HelloAvailability check_hello_availability(platform::HostPlatform& os);

// Empty when the user was verified; otherwise the page's result text (ok false), to be handed
// back unchanged.
std::string verify_user(platform::HostPlatform& os, std::string_view prompt);

// The status worker's body: availability, posted to api/biometric/status; the outcome is ignored.
void report_hello_status(HostCore& host);

}  // namespace orv::host
