// What a registry call must carry to be read as the call that was meant. The registry tells a
// change of exit from a signing-key rotation only by the coins sent with it, so a call naming an
// exit without coins would rotate the identity's signing key instead.
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "core/chain/u256.hpp"

namespace orv::authority {

namespace registry_text {
inline constexpr std::string_view zero_with_exit =
    "{} with an amount of 0 would be read by the registry as a signing-key rotation; give an amount above 0 ORV";
}  // namespace registry_text

// Refuses (Input) a zero value for a call naming an exit; `what` names the call in the message.
Status check_coins_with_exit(std::string_view what, const U256& value);

}  // namespace orv::authority
