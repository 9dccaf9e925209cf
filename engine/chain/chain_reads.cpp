/*
 * Reads a wallet's balance and payment count in one batch at a given block, and retries both at
 * "latest" when either fails there. It also builds the eth_getBlockByNumber and receipt calls that
 * callers put into their own batches.
 */
#include "engine/chain/chain_reads.hpp"

#include <string>
#include <utility>

#include "core/chain/hex.hpp"
#include "rpc/operations.hpp"

namespace orv::engine {

namespace {

// A failed call passes its error through; otherwise the answer's quantity text is parsed into a
// U256.
Result<U256> balance_from(const Result<json::Value>& answer) {
    if (!answer) return fail(answer.error());
    auto text = rpc::quantity_text(*answer);
    if (!text) return fail(std::move(text.error()));
    return from_quantity(*text);
}

BalanceRead balance_and_count(rpc::RpcClient& client, const Address& address, const std::string& at) {
    const std::vector<rpc::Call> calls{{"eth_getBalance", json::Value::array({to_checksum(address), at})},
                                       {"eth_getTransactionCount", json::Value::array({to_checksum(address), at})}};
    std::vector<rpc::ValueAnswer> answers = client.request_each(calls);
    // The answers are indexed in the order the calls were built. A count that fails leaves count
    // empty, and the balance keeps its own result.
    BalanceRead read{balance_from(answers[0].result), std::nullopt};
    if (auto count = rpc::transaction_count_from(answers[1].result)) read.count = *count;
    return read;
}

}  // namespace

BalanceRead get_balance_at(rpc::RpcClient& client, const Address& address, std::uint64_t number) {
    BalanceRead read = balance_and_count(client, address, to_quantity(from_u64(number).bytes));
    if (read.balance && read.count) return read;
    // A node that cannot read at that block (a backend without it: "header not found"): both again
    // at "latest", in one batch, so that the count still says which payments the balance holds.
    read = balance_and_count(client, address, "latest");
    // A count is dropped when there is no balance, so a count never stands for a balance that was
    // not read.
    if (!read.balance) read.count.reset();
    return read;
}

rpc::Call block_value_call(std::uint64_t number) {
    return {"eth_getBlockByNumber", json::Value::array({to_quantity(from_u64(number).bytes), true})};
}

rpc::Call block_hashes_call(std::uint64_t number) {
    return {"eth_getBlockByNumber", json::Value::array({to_quantity(from_u64(number).bytes), false})};
}

rpc::Call receipt_value_call(std::string_view hash) {
    return {"eth_getTransactionReceipt", json::Value::array({std::string(hash)})};
}

}  // namespace orv::engine
