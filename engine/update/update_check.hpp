// One update check: the signed manifest, and for a newer version its signed sums list and this
// platform's package. Network only; run with no lock held.
#pragma once

#include <string>
#include <string_view>

#include "engine/update/update_status.hpp"

namespace orv::engine {

inline constexpr const char* update_base_variable = "ORVANE_WALLET_UPDATE_BASE";
// The maker's release server.
inline constexpr std::string_view default_update_base = "https://releases.orvane.invalid/releases/wallet";

// ORVANE_WALLET_UPDATE_BASE when it is set, UTF-8 and not empty, else the built-in address; taken
// as it is, no "/" added or removed. Read once when the update thread starts.
std::string update_base_from_env();

// The check's steps in order; the first failure ends it with its text.
CheckResult check_for_update(std::string_view base);

}  // namespace orv::engine
