// The one document that answers GET api/state: everything the page and the window host's tray
// show, built afresh from the engine state at every request. It makes no node or signer call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "engine/chain/chain_follow.hpp"

namespace orv::engine {

struct EngineState;

// The page's first screen.
namespace phase_name {
inline constexpr std::string_view welcome = "welcome";
inline constexpr std::string_view unlock = "unlock";
inline constexpr std::string_view home = "home";
}  // namespace phase_name

// "home" for a watch-only wallet; "welcome" unless the signer's status says `has_vault` true;
// "home" when it says `unlocked` true; "unlock" otherwise.
std::string_view choose_phase(const EngineState& state);

// Watch-only, or unlocked in the signer.
bool wallet_is_open(const EngineState& state);

// The short form of an address given as text; the text unchanged when it is not an address.
std::string display_address_text(std::string_view text);

// The state document: sorted maps at every level. Never fails; a source that is missing or
// unreadable gives its empty value. The caller holds the state lock.
json::Value build_state_view(const EngineState& state);

// The `history` rows alone: sent records, then scanned entries not already sent, newest first,
// at most 50. The caller holds the state lock: the state's `scan_match` is brought up to date.
json::Value history_rows(const EngineState& state);

// The deepest reorganisation seen at or after `now` minus `window` (0 when the window reaches
// back before 1970); 0 when there is none.
std::uint64_t deepest_reorg(const std::vector<ReorgRecord>& reorgs, std::uint64_t now, std::uint64_t window);

}  // namespace orv::engine
