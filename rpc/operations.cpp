#include "rpc/operations.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <utility>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"

namespace orv::rpc {

namespace {

using json::Value;

CoreError rpc_text(std::string_view text) { return CoreError::rpc(std::string(text)); }

Result<U256> read_quantity(const Value& v) {
    auto text = quantity_text(v);
    if (!text) return fail(std::move(text.error()));
    return from_quantity(*text);
}

// A quantity that must fit 64 bits; `too_big` names what did not.
Result<std::uint64_t> read_u64_quantity(const Value& v, std::string_view too_big) {
    auto n = read_quantity(v);
    if (!n) return fail(std::move(n.error()));
    auto small = to_u64(*n);
    if (!small) return fail(rpc_text(too_big));
    return *small;
}

Result<std::uint64_t> u64_from(const Result<Value>& answer, std::string_view too_big) {
    if (!answer) return fail(answer.error());
    return read_u64_quantity(*answer, too_big);
}

Result<std::uint64_t> call_for_u64(RpcClient& client, std::string_view method, Value params,
                                   std::string_view too_big) {
    return u64_from(rpc_call(client, method, std::move(params)), too_big);
}

Result<Value> ask(RpcClient& client, Call call) { return rpc_call(client, call.method, std::move(call.params)); }

std::string number_text(std::uint64_t n) { return to_quantity(from_u64(n).bytes); }

// A member of an object, or null when absent or when the value is no object.
const Value* member(const Value& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// The block's base fee when it states one (present and not null).
const Value* stated_base_fee(const Value& block) {
    const Value* fee = member(block, "baseFeePerGas");
    return fee != nullptr && !fee->is_null() ? fee : nullptr;
}

Call eth_call(const Value& call, std::string_view tag) { return Call{"eth_call", Value::array({call, std::string(tag)})}; }

// Nodes that cannot run a call against the pending block say so with one of these words.
bool asks_for_latest(const CoreError& e) {
    const std::string shown = format_error(e);
    return shown.find("pending") != std::string::npos || shown.find("not found") != std::string::npos;
}

std::string hash_text(const Bytes32& hash) { return hex_encode(hash); }

}  // namespace

Result<std::uint64_t> get_block_number(RpcClient& client) {
    return block_number_from(ask(client, block_number_request()));
}

Call block_number_request() { return Call{"eth_blockNumber", Value::array()}; }

Result<std::uint64_t> block_number_from(const Result<Value>& answer) {
    return u64_from(answer, text::block_number_too_big);
}

Call transaction_request(const Bytes32& hash) {
    return Call{"eth_getTransactionByHash", Value::array({hash_text(hash)})};
}

Call receipt_request(const Bytes32& hash) {
    return Call{"eth_getTransactionReceipt", Value::array({hash_text(hash)})};
}

Result<std::optional<Value>> optional_from(const Result<Value>& answer) {
    if (!answer) return fail(answer.error());
    if (answer->is_null()) return std::optional<Value>{};
    return std::optional<Value>{*answer};
}

Result<std::uint64_t> get_chain_id(RpcClient& client) {
    return call_for_u64(client, "eth_chainId", Value::array(), text::chain_id_too_big);
}

Result<std::string> get_genesis_hash(RpcClient& client) {
    auto block = rpc_call(client, "eth_getBlockByNumber", Value::array({"0x0", false}));
    if (!block) return fail(std::move(block.error()));
    const Value* hash = member(*block, "hash");
    if (hash == nullptr || !hash->is_string()) return fail(rpc_text(text::no_genesis));
    std::string out = hash->get<std::string>();
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

Call block_by_tag(std::string_view tag) {
    return Call{"eth_getBlockByNumber", Value::array({std::string(tag), false})};
}

Call block_request(std::uint64_t number) { return Call{"eth_getBlockByNumber", Value::array({number_text(number), false})}; }

Result<std::optional<Value>> get_block(RpcClient& client, std::uint64_t number) {
    const Call call = block_request(number);
    return optional_from(answer_for(call, ask(client, call)));
}

Result<std::optional<BlockObservation>> get_block_observation(RpcClient& client, std::uint64_t number) {
    auto block = get_block(client, number);
    if (!block) return fail(std::move(block.error()));
    if (!*block) return std::optional<BlockObservation>{};
    BlockObservation seen;
    if (const Value* d = member(**block, "difficulty")) {
        auto difficulty = read_quantity(*d);
        if (!difficulty) return fail(std::move(difficulty.error()));
        seen.difficulty = *difficulty;
    }
    if (const Value* t = member(**block, "timestamp")) {
        auto timestamp = read_quantity(*t);
        if (!timestamp) return fail(std::move(timestamp.error()));
        seen.timestamp = to_u64(*timestamp).value_or(0);
    }
    return std::optional<BlockObservation>{seen};
}

Result<std::optional<Value>> get_transaction(RpcClient& client, const Bytes32& hash) {
    const Call call = transaction_request(hash);
    return optional_from(answer_for(call, ask(client, call)));
}

Result<std::optional<Value>> get_receipt(RpcClient& client, const Bytes32& hash) {
    const Call call = receipt_request(hash);
    return optional_from(answer_for(call, ask(client, call)));
}

Result<std::uint64_t> get_transaction_count(RpcClient& client, const Address& address) {
    return transaction_count_from(ask(client, transaction_count_request(address)));
}

Result<std::uint64_t> estimate_gas(RpcClient& client, Value call) {
    return gas_estimate_from(ask(client, estimate_gas_request(std::move(call))));
}

Result<Bytes> call_contract(RpcClient& client, const Value& call) {
    auto r = ask(client, call_contract_request(call));
    if (auto again = call_contract_again(call, r)) r = ask(client, *again);
    return call_contract_from(r);
}

Result<Bytes> get_code(RpcClient& client, const Address& address) {
    auto r = rpc_call(client, "eth_getCode", Value::array({to_checksum(address), "latest"}));
    if (!r) return fail(std::move(r.error()));
    if (!r->is_string()) return fail(rpc_text(text::code_not_text));
    return hex_decode(r->get_ref<const std::string&>());
}

Result<Value> trace_call(RpcClient& client, Value call) { return ask(client, trace_call_request(std::move(call))); }

Result<FeeQuote> quote_fees(RpcClient& client) {
    auto pending = ask(client, base_fee_request());
    if (auto again = base_fee_again(pending)) pending = ask(client, *again);
    auto base = base_fee_from(pending);
    if (!base) return fail(std::move(base.error()));
    auto tip = priority_fee_from(ask(client, priority_fee_request()));
    if (!tip) return fail(std::move(tip.error()));
    return fees_from(*base, *tip);
}

Result<FeeQuote> fees_from(const U256& base, U256 tip) {
    const U256 floor = from_u64(min_priority_fee_wei);
    if (tip < floor) tip = floor;
    auto doubled = checked_add(base, base);
    auto max_fee = doubled ? checked_add(*doubled, tip) : std::nullopt;
    if (!max_fee) return fail(rpc_text(text::fee_overflow));
    return FeeQuote{base, tip, *max_fee};
}

Call transaction_count_request(const Address& address) {
    return Call{"eth_getTransactionCount", Value::array({to_checksum(address), "pending"})};
}

Result<std::uint64_t> transaction_count_from(const Result<Value>& answer) {
    return u64_from(answer, text::nonce_too_big);
}

Call estimate_gas_request(Value call) {
    Value params = Value::array();
    params.push_back(std::move(call));
    return Call{"eth_estimateGas", std::move(params)};
}

Result<std::uint64_t> gas_estimate_from(const Result<Value>& answer) {
    return u64_from(answer, text::gas_estimate_too_big);
}

Call call_contract_request(const Value& call) { return eth_call(call, "pending"); }

std::optional<Call> call_contract_again(const Value& call, const Result<Value>& answer) {
    if (answer || !asks_for_latest(answer.error())) return std::nullopt;
    return eth_call(call, "latest");
}

Result<Bytes> call_contract_from(const Result<Value>& answer) {
    if (!answer) return fail(answer.error());
    if (!answer->is_string()) return Bytes{};
    return hex_decode(answer->get_ref<const std::string&>());
}

Call trace_call_request(Value call) {
    Value options = {{"tracer", "callTracer"}, {"tracerConfig", {{"withLog", true}}}};
    Value params = Value::array();
    params.push_back(std::move(call));
    params.push_back("latest");
    params.push_back(std::move(options));
    return Call{"debug_traceCall", std::move(params)};
}

Call base_fee_request() { return block_by_tag("pending"); }

std::optional<Call> base_fee_again(const Result<Value>& answer) {
    if (!answer || stated_base_fee(*answer) != nullptr) return std::nullopt;
    return block_by_tag("latest");
}

Result<U256> base_fee_from(const Result<Value>& answer) {
    if (!answer) return fail(answer.error());
    if (const Value* fee = stated_base_fee(*answer)) return read_quantity(*fee);
    return fail(rpc_text(text::no_base_fee));
}

Call priority_fee_request() { return Call{"eth_maxPriorityFeePerGas", Value::array()}; }

Result<U256> priority_fee_from(const Result<Value>& answer) {
    if (!answer) return from_u64(min_priority_fee_wei);
    return read_quantity(*answer);
}

namespace {

// Node errors that mean the node already holds the transaction sent, in the words nodes use:
// these anywhere in the message, and "known transaction" only where it begins ("unknown
// transaction type" is a refusal).
constexpr std::string_view kAlreadyKnown[] = {"already known", "already imported"};
constexpr std::string_view kKnownFirst = "known transaction";

// The node's verdict on the transaction itself, each written whole as a node program begins its
// message (geth, reth, anvil, erigon, nethermind, besu), compared without regard to case: a
// transaction so refused never goes, whatever a node behind the same address does with it later;
// nor do bytes that do not read as a transaction. The same words inside another text are not the
// node's (a gateway's "upstream: failed to decode response from node" is the gateway's failure),
// and anything else (a rate limit, a full pool, "nonce too low", words not known here) may have
// come from a node that did not see the transaction while another did.
constexpr std::string_view kRefusedWords[] = {
    // a bad signature or sender
    "invalid sender",                            // geth, reth
    "invalid transaction v, r, s values",        // geth
    "invalid transaction signature",             // reth
    "invalid signature",                         // besu
    "invalidtxsignature",                        // nethermind
    "failed to recover sender",                  // nethermind
    "failedtoresolvesender",                     // nethermind, earlier versions
    "sender not an eoa",                         // geth, anvil, nethermind
    "sender is not an eoa",                      // reth
    "invalid: invalid sender",                   // erigon
    // another chain
    "invalid chain id",                          // geth and anvil ("... for signer"), reth, erigon
    "incompatible eip-155 transaction, signed for another chain",  // anvil
    "invalidtxchainid",                          // nethermind
    "wrong chainid",                             // besu
    "invalid, chainidmismatch",                  // nethermind, earlier versions
    // gas below what it needs to start, or above what a block holds
    "intrinsic gas too low",                     // geth, reth, anvil, nethermind
    "intrinsic gas too high",                    // reth, anvil
    "intrinsicgastoolow",                        // nethermind, earlier versions
    "intrinsic gas exceeds gas limit",           // besu
    "invalid: intrinsicgas",                     // erigon
    "exceeds block gas limit",                   // geth, reth
    "exceeds max transaction gas limit",         // reth
    "gas limit too high",                        // reth
    "transaction gas limit exceeds block gas limit",  // besu
    "transaction gas limit is greater than the block gas limit",  // anvil
    "transaction's gas limit exceeds block gas limit",  // reth, earlier versions
    "gas limit reached",                         // nethermind
    "gaslimitexceeded",                          // nethermind, earlier versions
    // a fee cap below the base fee, or a tip above the fee cap
    "max fee per gas less than block base fee",  // geth, reth, anvil
    "fee cap less than block base fee",          // erigon
    "gas price below current base fee",          // besu
    "max priority fee per gas higher than max fee per gas",  // geth, reth, anvil
    "max priority fee per gas exceeds max fee per gas",      // besu
    "tip above fee cap",                         // erigon
    "invalidmaxpriorityfeepergas",               // nethermind
    // not enough coin for gas and value
    "insufficient funds for gas * price + value",  // geth, reth, anvil, nethermind
    "insufficientfunds",                         // nethermind, earlier versions
    "upfront cost exceeds account balance",      // besu
    "internal_error: insufficient funds",        // erigon
    // a replacement that does not pay enough more
    "replacement transaction underpriced",       // geth, reth, nethermind
    "fee_too_low: replacement transaction underpriced",  // erigon
    "replacementnotallowed",                     // nethermind, earlier versions
    // too large
    "oversized data",                            // geth, reth
    "invalid: oversized data",                   // erigon
    "invalid: rlptoolong",                       // erigon
    "maxtxsizeexceeded",                         // nethermind, earlier versions
    // bytes that do not read as a transaction
    "rlp:",                                      // geth
    "typed transaction too short",               // geth
    "transaction type not supported",            // geth, reth
    "failed to decode signed transaction",       // reth, anvil
    "failed to decode transaction",              // anvil
};

bool same_hash(const Value& text, const Bytes32& hash) {
    if (!text.is_string()) return false;
    auto bytes = hex_decode(text.get_ref<const std::string&>());
    return bytes && std::equal(bytes->begin(), bytes->end(), hash.begin(), hash.end());
}


// Whether the node shows the transaction with this hash within the wait. A node behind a load
// balancer may not have indexed it yet, so a null or a failed answer is asked again. Through a
// client of its own, so that the broadcast's node error stays in the caller's.
bool node_shows(const RpcClient& client, const Bytes32& hash, const LookupWait& wait) {
    RpcClient lookup(client.url(), client.timeouts());
    // Within the caller's own deadline, when it has one.
    const auto deadline = std::min(std::chrono::steady_clock::now() + wait.total,
                                   client.timeouts().deadline.value_or(std::chrono::steady_clock::time_point::max()));
    for (;;) {
        // Only the transaction of that hash counts.
        if (auto found = get_transaction(lookup, hash); found && *found) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait.every, deadline - now));
    }
}

}  // namespace

namespace {

// The node error's message in lower case; empty when it has none.
std::string lowered_message(const Value& node_error) {
    const Value* message = member(node_error, "message");
    if (message == nullptr || !message->is_string()) return {};
    std::string text = message->get<std::string>();
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return text;
}

}  // namespace

bool says_nonce_too_low(const Value& node_error) {
    return lowered_message(node_error).find("nonce too low") != std::string::npos;
}

bool says_refused(const Value& node_error) {
    const std::string text = lowered_message(node_error);
    return std::any_of(std::begin(kRefusedWords), std::end(kRefusedWords),
                       [&](std::string_view words) { return text.starts_with(words); });
}

bool says_already_known(const Value& node_error) {
    const std::string text = lowered_message(node_error);
    if (text.empty()) return false;
    if (text.starts_with(kKnownFirst)) return true;
    return std::any_of(std::begin(kAlreadyKnown), std::end(kAlreadyKnown),
                       [&](std::string_view words) { return text.find(words) != std::string::npos; });
}

Result<Broadcast> send_raw_transaction(RpcClient& client, std::span<const std::uint8_t> raw, LookupWait wait) {
    const Bytes32 hash = keccak256(raw);
    // One copy of the bytes per broadcast, so that a refusal is the answer to them and not to a
    // copy the HTTP library sent again after the first was taken.
    client.use_fresh_connections(true);
    auto answer = rpc_call(client, "eth_sendRawTransaction", Value::array({hex_encode(raw)}));
    client.use_fresh_connections(false);
    if (answer && same_hash(*answer, hash)) return Broadcast{hash, true};
    if (!answer && says_already_known(client.last_node_error())) return Broadcast{hash, true};
    // No connection could be made: nothing went out, and there is no node to ask.
    if (!answer && client.last_unreached()) return fail(std::move(answer.error()));
    // The answer was lost, was not our hash, or the node answered an error (a node behind a load
    // balancer may refuse what another of its backends took): whether the node has it decides. An
    // error answer is asked about once, straight after; only an outcome truly unknown is worth
    // the wait.
    const bool answered_error = !answer && !client.last_node_error().is_null();
    if (node_shows(client, hash, answered_error ? LookupWait{wait.every, std::chrono::milliseconds(0)} : wait))
        return Broadcast{hash, true};
    // Only the node's verdict on the transaction says it did not go; anything else may have.
    if (answered_error && says_refused(client.last_node_error())) return fail(std::move(answer.error()));
    return Broadcast{hash, false};
}

Result<Value> get_bond(RpcClient& client, const Bytes32& identity_key, std::string_view block) {
    return rpc_call(client, "orvane_bondOf", Value::array({hash_text(identity_key), std::string(block)}));
}

Result<Value> get_authority(RpcClient& client) { return rpc_call(client, "orvane_authority", Value::array()); }

Result<Value> get_sortition(RpcClient& client) { return rpc_call(client, "orvane_sortition", Value::array()); }

}  // namespace orv::rpc
