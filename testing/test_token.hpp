// The tests' ERC-20 token (testing/contracts/TestToken.sol, compiled ahead of time into
// TestToken.json beside it), deployed on a development node by the development account, which
// receives the whole supply; and the call data of its methods.
#pragma once

#include <string>

#include "core/bytes.hpp"
#include "core/chain/address.hpp"
#include "core/chain/u256.hpp"
#include "testing/dev_node.hpp"

namespace orv::testing {

// Deploys a new token with `supply` base units, all held by the development account; returns the
// contract's address. Throws std::runtime_error when the node refuses it.
Address deploy_test_token(const DevNode& node, const U256& supply);

// Call data of transfer(to, value), approve(spender, value), transferFrom(from, to, value) and
// balanceOf(owner).
Bytes token_transfer(const Address& to, const U256& value);
Bytes token_approve(const Address& spender, const U256& value);
Bytes token_transfer_from(const Address& from, const Address& to, const U256& value);
Bytes token_balance_of(const Address& owner);

// The token balance of `owner`, read with eth_call.
U256 token_balance(const DevNode& node, const Address& token, const Address& owner);

// Sends a transaction with call data to the token from the development account; returns the receipt.
json::Value send_to_token(const DevNode& node, const Address& token, const Bytes& data);

}  // namespace orv::testing
