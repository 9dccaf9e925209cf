// The signer's operations. Each takes the state and the whole parsed request.
#pragma once

#include "core/error.hpp"
#include "core/json.hpp"
#include "signer/state.hpp"

namespace orv::signer {

using OpResult = Result<json::Value>;

OpResult op_sign_message(SignerState& state, const json::Value& request);
OpResult op_recover(SignerState& state, const json::Value& request);

}  // namespace orv::signer
