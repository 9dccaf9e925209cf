// The gas of a call the node runs for a website (eth_call, eth_estimateGas) is held to the newest
// block's gas limit, whatever form the site wrote it in: a site cannot keep the node computing
// longer than one block could.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orv::engine {

// Whether the node runs a call for the method, so that its params go to the node only as
// `bounded_call_params` writes them.
bool runs_a_call(std::string_view method);

// The params written again with every gas the node could run the call with held to the newest
// block's gas limit, read from the node at `node_url` (kept for a few seconds) for the website's
// party (`node_party`):
// the call object's `gas` (a JSON number or a text of digits in any base the node reads; when
// missing, the limit, or the block overrides' lower one), and the block overrides' `gasLimit`
// (the fourth param). A gas or gas limit that does not read as a whole number is refused (an
// Input error); the failure when the limit could not be read. Params that are no array, or whose
// first element is no object, go as they read: the node runs no call for them.
Result<std::string> bounded_call_params(std::string_view params, const std::string& node_url, std::string_view party,
                                        const std::function<bool()>& site_left = nullptr);

}  // namespace orv::engine
