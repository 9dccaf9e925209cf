// The typed node operations: one function per node method the wallet uses, each a request
// through the same client, its result read into our own values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/chain/address.hpp"
#include "core/bytes.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/chain/settlement.hpp"
#include "core/chain/u256.hpp"
#include "rpc/client.hpp"

namespace orv::rpc {

// The node's fee reading, in wei.
struct FeeQuote {
    U256 base_fee;
    U256 max_priority_fee;
    U256 max_fee;  // 2 * base_fee + max_priority_fee

    bool operator==(const FeeQuote&) const = default;
};

// The tip offered when the node suggests none or less: 1 gwei.
inline constexpr std::uint64_t min_priority_fee_wei = 1'000'000'000;

// ---- chain identity and head ----

Result<std::uint64_t> get_block_number(RpcClient& client);
Result<std::uint64_t> get_chain_id(RpcClient& client);
// The genesis block's hash as the node writes it, in lower case.
Result<std::string> get_genesis_hash(RpcClient& client);

// ---- blocks, transactions, receipts: none when the node does not know them ----

Result<std::optional<json::Value>> get_block(RpcClient& client, std::uint64_t number);
// The block's difficulty and timestamp; missing members count as 0, and so does a timestamp
// beyond 64 bits.
Result<std::optional<BlockObservation>> get_block_observation(RpcClient& client, std::uint64_t number);
Result<std::optional<json::Value>> get_transaction(RpcClient& client, const Bytes32& hash);
Result<std::optional<json::Value>> get_receipt(RpcClient& client, const Bytes32& hash);

// ---- preparing and sending ----

// The next nonce, pending transactions included.
Result<std::uint64_t> get_transaction_count(RpcClient& client, const Address& address);
// `call` is the node's call object ({"from", "to", "data", ...}), sent unchanged.
Result<std::uint64_t> estimate_gas(RpcClient& client, json::Value call);
// Against the pending block, and against the latest one when the node cannot do pending.
// A result that is not a string gives no bytes.
Result<Bytes> call_contract(RpcClient& client, const json::Value& call);
// The code at an address in the latest block; none for an account without code.
Result<Bytes> get_code(RpcClient& client, const Address& address);
// The node's call trace with logs, unchanged.
Result<json::Value> trace_call(RpcClient& client, json::Value call);
Result<FeeQuote> quote_fees(RpcClient& client);
// The fee quote of a base fee and a suggested tip: the tip raised to the minimum, the highest fee
// per gas twice the base fee plus the tip; an overflow is an error.
Result<FeeQuote> fees_from(const U256& base, U256 tip);
// How long the node is asked whether it has a broadcast transaction when the broadcast itself
// does not say: long enough for a node behind a load balancer to index it.
struct LookupWait {
    std::chrono::milliseconds every{300};
    std::chrono::milliseconds total{3000};
};
// A broadcast that went out, under the hash of its own signed bytes. `confirmed` is false when the
// node neither answered that hash, nor said it already had it, nor showed it when asked: it may
// have it or not, and the transaction is followed like any other sent one.
struct Broadcast {
    Bytes32 hash;
    bool confirmed = false;

    bool operator==(const Broadcast&) const = default;
};
// Broadcasts a signed transaction, judged by the Keccak hash of `raw`: an answer of another hash
// is not taken. An error that says the node knows the transaction ("already known", "already
// imported", "known transaction") confirms it. Any other outcome asks the node for the
// transaction by that hash, through a client of its own: after an error answer once, straight
// after it; otherwise (a lost answer, another hash, a transport failure) for up to `wait`. Only a
// transaction object with that "hash" counts. Only a refusal `says_refused` knows with no such
// transaction found is a failure: the broadcast's, its node error object left in `client`; and a
// node that could not be reached at all, since then nothing went out. Any other error answer is a
// broadcast the node did not confirm.
Result<Broadcast> send_raw_transaction(RpcClient& client, std::span<const std::uint8_t> raw, LookupWait wait = {});

// ---- the same readings as calls, for a caller that asks several in one batch ----
// Each is the call the operation above sends and the reader of its answer (`*_from`), which the
// operation itself is made of; `RpcClient::request_each` asks the calls together. eth_call and the
// base fee may take a second call (`*_again`, none when the first answer needs none), which the
// caller asks in turn, together with any other second call, and reads instead of the first answer.

Call transaction_count_request(const Address& address);
Result<std::uint64_t> transaction_count_from(const Result<json::Value>& answer);
Call estimate_gas_request(json::Value call);
Result<std::uint64_t> gas_estimate_from(const Result<json::Value>& answer);
// Against the pending block; again against the latest when the node says it cannot do pending.
Call call_contract_request(const json::Value& call);
std::optional<Call> call_contract_again(const json::Value& call, const Result<json::Value>& answer);
Result<Bytes> call_contract_from(const Result<json::Value>& answer);
Call trace_call_request(json::Value call);
// The pending block; again the latest block when the pending one states no base fee.
Call base_fee_request();
std::optional<Call> base_fee_again(const Result<json::Value>& answer);
Result<U256> base_fee_from(const Result<json::Value>& answer);
// The node's suggested tip; a node that cannot suggest one gets the minimum.
Call priority_fee_request();
Result<U256> priority_fee_from(const Result<json::Value>& answer);
// A transaction and its receipt by hash (a result of null is none), and the head's number.
Call transaction_request(const Bytes32& hash);
Call receipt_request(const Bytes32& hash);
Result<std::optional<json::Value>> optional_from(const Result<json::Value>& answer);
Call block_number_request();
// The block at this height, without its transactions (a result of null is none).
Call block_request(std::uint64_t number);
Call block_by_tag(std::string_view tag);  // "latest", "finalized", ...
Result<std::uint64_t> block_number_from(const Result<json::Value>& answer);

// Whether a node's error object says that the node holds the transaction already: "already known"
// or "already imported" anywhere in its message, "known transaction" where it begins, in any case.
bool says_already_known(const json::Value& node_error);
// Whether it is the node's verdict on the transaction itself: its message, in any case, begins with
// one of the common node programs' words for a bad signature or sender, another chain, intrinsic
// gas, gas above the block's limit, a fee cap below the base fee or a tip above the cap,
// insufficient funds, an underpriced replacement, oversized data or bytes that do not read as a
// transaction. Only such a refusal means the transaction did not go.
bool says_refused(const json::Value& node_error);
// Whether it says the nonce is below the sender's next one ("nonce too low"), in any case.
bool says_nonce_too_low(const json::Value& node_error);

// ---- the chain's own authority methods, their results unchanged ----

// `block` is a block tag or number text, passed on as given.
Result<json::Value> get_bond(RpcClient& client, const Bytes32& identity_key, std::string_view block);
Result<json::Value> get_authority(RpcClient& client);
Result<json::Value> get_sortition(RpcClient& client);

}  // namespace orv::rpc
