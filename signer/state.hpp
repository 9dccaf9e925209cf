// The signer's whole in-memory state, owned by the request loop for the whole run.
#pragma once

#include <optional>

#include "core/keys.hpp"

namespace orv::signer {

struct SignerState {
    std::optional<WalletKey> key;  // present: unlocked
};

}  // namespace orv::signer
