// A website's `gas` for a call the node runs for it (eth_call, eth_estimateGas) is capped at the
// newest block's gas limit, as nodes cap it themselves: a site cannot keep the node computing
// longer than one block could.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orv::engine {

// Whether the call's params may name a gas above the block's limit: a method that runs a call,
// with "gas" written in its params. Cheap: the params are not read.
bool may_name_gas(std::string_view method, std::string_view params);

// The params with the call object's `gas` lowered to the newest block's gas limit, read from the
// node at `node_url` (kept for a few seconds) for the website's party (`node_party`); none when
// they stand as written (no gas named, or one within the limit); the failure when the limit could
// not be read.
Result<std::optional<std::string>> capped_gas_params(std::string_view params, const std::string& node_url,
                                                     std::string_view party,
                                                     const std::function<bool()>& site_left = nullptr);

}  // namespace orv::engine
