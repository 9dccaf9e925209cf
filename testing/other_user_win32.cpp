// Windows: a test process cannot take another account's identity without that account's
// password, so the tests that need one skip.
#include "testing/other_user.hpp"

namespace orv::testing {

bool can_act_as_other_user() { return false; }

OtherUserClient OtherUserClient::start(std::uint16_t, std::string_view) { return OtherUserClient(-1, -1); }

OtherUserClient::OtherUserClient(OtherUserClient&& other) noexcept : pid_(other.pid_), out_(other.out_) {
    other.pid_ = -1;
    other.out_ = -1;
}

OtherUserClient::~OtherUserClient() = default;

std::optional<std::string> OtherUserClient::finish() { return std::nullopt; }

}  // namespace orv::testing
