/*
 * Answers a fake node's JSON-RPC calls from a scripted chain: the constructor routes five eth_
 * methods on node_ to answer, and answer and every setter take mutex_, so a test thread can change
 * blocks, receipts, head, chain id, balance and failures while requests are served. Blocks are
 * kept by number as full JSON objects; a request without the full-transaction flag gets a copy
 * carrying only transaction hashes. Failures set through fail_chain_id, fail_block and
 * fail_receipt turn the matching call into a node error until clear_failures. full_blocks_read
 * works from the requests the node recorded, not from the chain itself.
 */
#include "testing/fake_chain.hpp"

#include <cstdio>
#include <stdexcept>

namespace orv::testing {

namespace {

using json::Value;

std::string quantity(std::uint64_t n) {
    char buf[24];
    // Hex without leading zeros: 255 gives "0xff", 0 gives "0x0"; 24 bytes hold "0x", sixteen
    // digits and the terminator.
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
    return buf;
}

// The first two characters are taken as the "0x" prefix: "0x1f" gives 31.
std::uint64_t read_quantity(const Value& v) { return std::stoull(v.get<std::string>().substr(2), nullptr, 16); }

// member is "result" or "error"; the id is echoed so the caller can match the reply.
FakeReply rpc_reply(const Value& id, const char* member, Value value) {
    Value a = Value::object();
    a["id"] = id;
    a["jsonrpc"] = "2.0";
    a[member] = std::move(value);
    FakeReply r;
    r.body = json::write_compact(a);
    return r;
}

FakeReply result(const FakeRequest& req, Value value) { return rpc_reply(req.id, "result", std::move(value)); }

FakeReply node_error(const FakeRequest& req, const std::string& message) {
    // Every failure uses the same code; only the message tells them apart.
    return rpc_reply(req.id, "error", Value{{"code", -32000}, {"message", message}});
}

// The body is parsed again on each call; only its params member is kept.
Value params_of(const FakeRequest& req) { return json::parse(req.body)->at("params"); }

Value new_block(std::uint64_t number, char branch, const std::string& parent) {
    Value b = Value::object();
    b["number"] = quantity(number);
    b["hash"] = FakeChain::hash_of(number, branch);
    b["parentHash"] = parent;
    b["timestamp"] = quantity(1000 + number);
    b["miner"] = "0x0000000000000000000000000000000000000000";
    b["transactions"] = Value::array();
    return b;
}

// The block as a node gives it without full transactions: their hashes only.
Value with_hashes(Value block) {
    Value hashes = Value::array();
    // Transaction objects become their "hash", or "" without one; entries that are already strings
    // pass unchanged.
    for (const Value& tx : block["transactions"]) hashes.push_back(tx.is_object() ? Value(tx.value("hash", "")) : tx);
    block["transactions"] = std::move(hashes);
    return block;
}

}  // namespace

FakeChain::FakeChain(std::uint64_t chain_id) : chain_id_(chain_id) {
    // Every later block descends from this one, whose hash is hash_of(0, 'a').
    blocks_[0] = new_block(0, 'a', "0x" + std::string(64, '0'));
    for (const char* method : {"eth_chainId", "eth_blockNumber", "eth_getBlockByNumber", "eth_getTransactionReceipt",
                               "eth_getBalance"}) {
        node_.handle(method, [this](const FakeRequest& req) { return answer(req); });
    }
}

std::string FakeChain::hash_of(std::uint64_t number, char branch) {
    char buf[67];
    // The branch character, then the number in 63 zero-padded hex digits: hash_of(5, 'b') is
    // "0xb", 62 zeros and "5", 66 characters plus the terminator.
    std::snprintf(buf, sizeof buf, "0x%c%063llx", branch, static_cast<unsigned long long>(number));
    return buf;
}

void FakeChain::grow_to(std::uint64_t number, char branch) {
    std::lock_guard lock(mutex_);
    // Growth starts one above the highest block, so a number at or below it adds nothing; each
    // parentHash is the block below's hash, e.g. from highest 3, grow_to(5, 'b') adds 4 and 5, 4's
    // parent being 3's hash.
    for (std::uint64_t n = blocks_.rbegin()->first + 1; n <= number; ++n)
        blocks_[n] = new_block(n, branch, blocks_[n - 1]["hash"].get<std::string>());
}

void FakeChain::reorganise(std::uint64_t from, std::uint64_t to, char branch) {
    // grow_to and eth_blockNumber read the highest entry, which needs at least one block to
    // remain.
    if (from == 0) throw std::invalid_argument("fake chain: the genesis block stays");
    {
        std::lock_guard lock(mutex_);
        blocks_.erase(blocks_.lower_bound(from), blocks_.end());
    }
    // The lock is released first because grow_to takes the same mutex; a request between the two
    // steps sees the shortened chain.
    grow_to(to, branch);
}

void FakeChain::set_member(std::uint64_t number, const std::string& key, json::Value value) {
    std::lock_guard lock(mutex_);
    // std::map::at throws std::out_of_range for a block that does not exist.
    blocks_.at(number)[key] = std::move(value);
}

void FakeChain::add_transaction(std::uint64_t number, json::Value tx, std::optional<json::Value> receipt) {
    std::lock_guard lock(mutex_);
    // A receipt names its transaction, as a node's does.
    if (receipt && receipt->is_object() && !receipt->contains("transactionHash")) (*receipt)["transactionHash"] = tx.value("hash", "");
    // Receipts are keyed by the transaction's hash; a second receipt for the same hash replaces
    // the first.
    if (receipt) receipts_[tx.value("hash", "")] = std::move(*receipt);
    blocks_.at(number)["transactions"].push_back(std::move(tx));
}

void FakeChain::set_head(std::optional<std::uint64_t> head) {
    std::lock_guard lock(mutex_);
    head_ = head;
}

void FakeChain::set_chain_id(std::uint64_t chain_id) {
    std::lock_guard lock(mutex_);
    chain_id_ = chain_id;
}

void FakeChain::set_balance(std::string quantity_text) {
    std::lock_guard lock(mutex_);
    balance_ = std::move(quantity_text);
}

void FakeChain::fail_chain_id(bool fail) {
    std::lock_guard lock(mutex_);
    fail_chain_id_ = fail;
}

void FakeChain::fail_block(std::uint64_t number) {
    std::lock_guard lock(mutex_);
    failing_blocks_.insert(number);
}

void FakeChain::fail_receipt(const std::string& hash) {
    std::lock_guard lock(mutex_);
    failing_receipts_.insert(hash);
}

void FakeChain::clear_failures() {
    std::lock_guard lock(mutex_);
    fail_chain_id_ = false;
    failing_blocks_.clear();
    failing_receipts_.clear();
}

std::vector<std::uint64_t> FakeChain::full_blocks_read() const {
    std::vector<std::uint64_t> out;
    for (const FakeRequest& req : node_.requests()) {
        if (req.method != "eth_getBlockByNumber") continue;
        const Value params = params_of(req);
        if (params.size() > 1 && params[1] == true) out.push_back(read_quantity(params[0]));
    }
    return out;
}

FakeReply FakeChain::answer(const FakeRequest& req) {
    std::lock_guard lock(mutex_);
    const Value params = params_of(req);
    if (req.method == "eth_chainId") {
        if (fail_chain_id_) return node_error(req, "chain id unavailable");
        return result(req, quantity(chain_id_));
    }
    // A head set by the test is reported even without such a block; asking for that block then
    // gives null.
    if (req.method == "eth_blockNumber") return result(req, quantity(head_.value_or(blocks_.rbegin()->first)));
    // The balance string is returned as given, whatever account or block the request names.
    if (req.method == "eth_getBalance") return result(req, balance_);
    if (req.method == "eth_getTransactionReceipt") {
        const std::string hash = params.at(0).get<std::string>();
        if (failing_receipts_.contains(hash)) return node_error(req, "receipt unavailable");
        auto it = receipts_.find(hash);
        // An unknown hash gives a null result rather than an error.
        return result(req, it == receipts_.end() ? Value(nullptr) : it->second);
    }
    // eth_getBlockByNumber
    const std::uint64_t number = read_quantity(params.at(0));
    if (failing_blocks_.contains(number)) return node_error(req, "block unavailable");
    auto it = blocks_.find(number);
    if (it == blocks_.end()) return result(req, nullptr);
    // Only a second parameter equal to true asks for full transactions; false or absent gives the
    // hash-only copy.
    return result(req, params.size() > 1 && params[1] == true ? it->second : with_hashes(it->second));
}

}  // namespace orv::testing
