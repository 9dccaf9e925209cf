// A scripted chain served by a fake node: blocks by number with their transactions, receipts by
// hash, the chain id and the balance, and node errors placed where a test wants them. The chain
// can grow and be reorganised between two requests, as a real node's can.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/fake_node.hpp"

namespace orv::testing {

class FakeChain {
public:
    // Serves only the genesis block (0, hash of branch 'a').
    explicit FakeChain(std::uint64_t chain_id = 1337);
    FakeChain(const FakeChain&) = delete;
    FakeChain& operator=(const FakeChain&) = delete;

    std::string url() const { return node_.url(); }
    FakeNode& node() { return node_; }

    // A block hash that names its height and its branch: "0x" and 64 hex digits.
    static std::string hash_of(std::uint64_t number, char branch);
    std::string genesis() const { return hash_of(0, 'a'); }

    // Adds blocks on top of the highest one up to `number`, each the child of the one below, their
    // hashes on `branch`, timestamps 1000 + number.
    void grow_to(std::uint64_t number, char branch = 'a');
    // Replaces every block from `from` on with blocks up to `to` on `branch`.
    void reorganise(std::uint64_t from, std::uint64_t to, char branch);
    // Sets one block's members directly (e.g. a "miner" or a hash); the rest stays.
    void set_member(std::uint64_t number, const std::string& key, json::Value value);
    // Appends a full transaction object to a block; its receipt, when given, is served by hash and
    // names it ("transactionHash"), as a node's does.
    void add_transaction(std::uint64_t number, json::Value tx, std::optional<json::Value> receipt);

    // What eth_blockNumber says; by default the highest block.
    void set_head(std::optional<std::uint64_t> head);
    void set_chain_id(std::uint64_t chain_id);
    void set_balance(std::string quantity);

    // Node errors: for the chain id, for one block number (both block forms), for one receipt.
    void fail_chain_id(bool fail);
    void fail_block(std::uint64_t number);
    void fail_receipt(const std::string& hash);
    void clear_failures();

    // The numbers asked with eth_getBlockByNumber and full transactions, in order.
    std::vector<std::uint64_t> full_blocks_read() const;

private:
    FakeReply answer(const FakeRequest& request);

    mutable std::mutex mutex_;
    std::uint64_t chain_id_;
    std::map<std::uint64_t, json::Value> blocks_;
    std::map<std::string, json::Value> receipts_;
    std::optional<std::uint64_t> head_;
    std::string balance_ = "0x0";
    bool fail_chain_id_ = false;
    std::set<std::uint64_t> failing_blocks_;
    std::set<std::string> failing_receipts_;
    FakeNode node_;  // last: stopped before the script it serves is dropped
};

}  // namespace orv::testing
