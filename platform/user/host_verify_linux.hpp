// Verifying that the signed-in user is present, on Linux, through polkit: the desktop's
// authentication agent asks for the user's own password (or whatever the system's PAM set-up
// asks, a fingerprint included) for an action of ours that the set-up installs.
//
// Availability, as the host reads it:
//   available                the system bus and polkit answer and our action is installed
//   not_configured_for_user  polkit answers but does not know our action (the set-up did not run)
//   device_not_present       the system bus has no polkit on it
//   error                    the system bus could not be reached or polkit failed to answer
// polkit cannot tell beforehand whether an authentication agent runs in the user's session; when
// none does, the verification itself says not_configured_for_user.
#pragma once

#include <string>

#include "platform/host_platform.hpp"

namespace orv::platform {

inline constexpr const char* verify_action_id = "com.orvane.wallet.verify-user";

// Bounded: a system bus that does not answer counts as an error.
VerifierAvailability polkit_verifier_availability();

// Asks polkit whether this program may act for the user, letting the agent ask the user. Waits
// for as long as the user takes. The dialog shows the action's own fixed message: polkit lets only
// privileged callers replace it, so `prompt` is not shown.
//   authorized                                 verified
//   the user dismissed the dialog              canceled
//   refused and no agent could ask the user    not_configured_for_user
//   refused otherwise                          other
//   a D-Bus or polkit error                    platform_error, with the error's message
Verification polkit_verify_user(const std::string& prompt);

}  // namespace orv::platform
