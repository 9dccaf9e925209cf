// The networks the wallet knows by heart, and identifying the chain a node serves.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/address.hpp"
#include "core/json.hpp"

namespace orv {

// The identity-registry part of a network that runs one.
struct ChainAuthority {
    Address registry;
    std::uint32_t registry_version = 0;
    bool sortition = false;

    bool operator==(const ChainAuthority&) const = default;
};

struct ChainPreset {
    std::string name;  // also the `network` of unsigned envelopes
    std::string symbol;
    std::vector<std::string> rpc;        // node URLs in the order offered; may be empty
    std::optional<std::string> genesis;  // the pinned genesis hash, "0x" and 64 lower-case digits
    std::uint64_t chain_id = 0;
    std::optional<ChainAuthority> authority;
    std::uint32_t decimals = 18;
    bool proposed = true;
    bool genesis_pinned = false;  // the node's genesis hash matched the pinned one

    bool operator==(const ChainPreset&) const = default;
};

ChainPreset devnet_preset();
ChainPreset devnet4_preset();
ChainPreset devnet5_preset();
ChainPreset anvil_preset();
// The four presets in their fixed order, built afresh.
std::vector<ChainPreset> chain_presets();
// Exact, case-sensitive match on the name.
std::optional<ChainPreset> preset_by_name(std::string_view name);
// The preset for a node's chain id and reported genesis hash; an unknown-chain preset when none fits.
ChainPreset find_chain_preset(std::uint64_t chain_id, std::optional<std::string_view> genesis);
// "chain {}" with no node URLs, no authority part and nothing pinned.
ChainPreset unknown_chain_preset(std::uint64_t chain_id, std::optional<std::string_view> genesis);

// {"registry": EIP-55 text, "registry_version": n, "sortition": b}
json::Value chain_authority_json(const ChainAuthority& authority);

}  // namespace orv
