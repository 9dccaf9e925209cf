// The wallet's one version: the engine, the signer's peers, the tool and the window host say it,
// the page reads it from the engine's state, and the update check compares releases with it.
// Standard library only, so that every program and every build (the Windows one too) takes it.
#pragma once

#include <string_view>

namespace orv {

inline constexpr std::string_view wallet_version = "0.0.2";

}  // namespace orv
