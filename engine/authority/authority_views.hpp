// The engine's authority views: the draw of a mining identity, quotes of registry actions, and
// the check of a pool member's receipts. The routes are declared in routes.hpp; what is kept here
// is their own words and the receipts report's answer form.
#pragma once

#include <string_view>

#include "authority/receipts.hpp"
#include "core/json.hpp"

namespace orv::engine {

namespace authority_text {
inline constexpr std::string_view no_bond_key = "the node has no bond key of its own; name one";
inline constexpr std::string_view not_drawn =
    "not drawn by round {} at height {}: only the unbonded round {} is open to it";
inline constexpr std::string_view no_registry =
    "{} carries no bond registry the wallet knows; a bond is only built for a pinned authority chain";
inline constexpr std::string_view no_action = "no registry action named {}";
// Names of the actions in the zero-amount refusal.
inline constexpr std::string_view bond_with_exit = "a bond naming an exit";
inline constexpr std::string_view set_exit = "set-exit";
// set-exit's top-up when the body names no amount.
inline constexpr std::string_view set_exit_default_amount = "0.001";
}  // namespace authority_text

// The report with its members, and each verdict's, in ascending order of their names.
json::Value encode_receipts_report_json(const authority::ReceiptsReport& report);

}  // namespace orv::engine
