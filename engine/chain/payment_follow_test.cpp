#include "engine/chain/payment_follow.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "core/clock.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/tx_tracking.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"
#include "testing/load_balancer.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

const Address kFrom = parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266").value();

Sent open_payment(std::uint64_t nonce, std::string raw = "0x02f8") {
    Sent s;
    s.hash = "0x" + std::string(64, 'a');
    s.from = kFrom;
    s.nonce = nonce;
    s.raw = std::move(raw);
    return s;
}

PaymentFollow passed(std::uint64_t at) {
    PaymentFollow marks;
    marks.passed_at = at;
    return marks;
}

PaymentFollow refused(std::uint64_t at) {
    PaymentFollow marks;
    marks.refused_at = at;
    return marks;
}

PaymentRead read_at(std::uint64_t head, std::optional<std::uint64_t> pending, std::optional<json::Value> receipt = {},
                    std::optional<json::Value> transaction = {}) {
    return PaymentRead{std::move(receipt), std::move(transaction), pending, head};
}

// What one read makes of an open payment of nonce 5, given what the follow saw before. A payment
// is dropped only when two reads a block apart agree that its nonce passed without it, or when the
// node refused its sending again and a read a block later still shows neither it nor its nonce
// passed; until then it is open, and sent again while its nonce is free.
TEST(PaymentFollow, OneReadJudgesAnOpenPayment) {
    const json::Value ok{{"status", "0x1"}, {"blockNumber", "0x9"}};
    const json::Value failed{{"status", "0x0"}, {"blockNumber", "0x9"}};
    const json::Value tx{{"hash", "0x" + std::string(64, 'a')}};
    struct Case {
        std::string name;
        PaymentFollow before;
        PaymentRead read;
        PaymentState state;
        bool send_again;
        std::optional<std::uint64_t> passed_at;
    };
    const std::vector<Case> cases = {
        {"in a block", {}, read_at(10, 6, ok), PaymentState::included, false, {}},
        {"failed in a block", {}, read_at(10, 6, failed), PaymentState::reverted, false, {}},
        {"waiting in the pool", passed(8), read_at(10, 5, {}, tx), PaymentState::open, false, {}},
        {"not shown, its nonce free: sent again", {}, read_at(10, 5), PaymentState::open, true, {}},
        {"not shown, nonce passed once", {}, read_at(10, 6), PaymentState::open, false, 10},
        {"passed again at the same block", passed(10), read_at(10, 6), PaymentState::open, false, 10},
        {"passed again a block later", passed(10), read_at(11, 6), PaymentState::dropped, false, 10},
        {"an older head from another backend", passed(10), read_at(9, 6), PaymentState::open, false, 10},
        {"the count went back: free again", passed(10), read_at(11, 5), PaymentState::open, true, {}},
        {"refused, the same block", refused(10), read_at(10, 5), PaymentState::open, true, {}},
        {"refused, a block later still not shown", refused(10), read_at(11, 5), PaymentState::dropped, false, {}},
        {"refused, then shown", refused(10), read_at(11, 5, {}, tx), PaymentState::open, false, {}},
    };
    for (const Case& c : cases) {
        const FollowStep step = judge_payment(open_payment(5), c.before, c.read);
        EXPECT_EQ(step.state, c.state) << c.name;
        EXPECT_EQ(step.send_again, c.send_again) << c.name;
        EXPECT_EQ(step.marks.passed_at, c.passed_at) << c.name;
        if (c.read.receipt) {
            EXPECT_EQ(step.block, 9u) << c.name;
        }
        EXPECT_EQ(step.marks.unseen, !c.read.receipt && !c.read.transaction) << c.name;
    }
    // A record from before the bytes were kept is never sent again; one that names no sender is
    // gone once the node does not show it, as such records always were.
    EXPECT_FALSE(judge_payment(open_payment(5, ""), {}, read_at(10, 5)).send_again);
    Sent nameless = open_payment(5);
    nameless.from = Address{};
    EXPECT_EQ(judge_payment(nameless, {}, read_at(10, std::nullopt)).state, PaymentState::dropped);
}

// A sending again refused for the transaction itself marks the block; the node's words for a
// transaction it has, and "nonce too low" (judged by the next read), do not.
TEST(PaymentFollow, ARefusalOfTheSendingAgainIsNotedForItself) {
    auto refusal = [](const char* words) { return json::Value{{"code", -32000}, {"message", words}}; };
    const struct {
        const char* name;
        json::Value error;
        bool refused;
        bool noted;
    } cases[] = {
        {"taken", json::Value(), false, false},
        {"already known", refusal("already known"), true, false},
        {"already imported", refusal("transaction already imported"), true, false},
        {"nonce too low", refusal("nonce too low: next nonce 6, tx nonce 5"), true, false},
        {"insufficient funds", refusal("insufficient funds for gas * price + value"), true, true},
        {"unknown transaction type", refusal("unknown transaction type"), true, true},
    };
    for (const auto& c : cases) {
        PaymentFollow marks;
        note_sent_again(marks, c.error, c.refused, 12);
        EXPECT_EQ(marks.refused_at.has_value(), c.noted) << c.name;
    }
}

// The receipt, the transaction, the sender's count and the head go in one batch, so that one
// backend answers them all.
TEST(PaymentFollow, APaymentIsReadInOneBatch) {
    testing::FakeNode node;
    node.answer_result("eth_blockNumber", "0x10");
    node.answer_result("eth_getTransactionReceipt", nullptr);
    node.answer_result("eth_getTransactionByHash", json::Value{{"hash", "0x" + std::string(64, 'a')}});
    node.answer_result("eth_getTransactionCount", "0x5");
    rpc::RpcClient client(node.url());
    const PaymentAsk asks[] = {{Bytes32{}, kFrom}, {Bytes32{}, std::nullopt}};
    auto reads = read_payments(client, asks);
    ASSERT_TRUE(reads) << format_error(reads.error());
    ASSERT_EQ(reads->size(), 2u);
    EXPECT_EQ((*reads)[0].head, 16u);
    EXPECT_EQ((*reads)[0].pending, 5u);
    EXPECT_FALSE((*reads)[0].receipt);
    EXPECT_TRUE((*reads)[0].transaction);
    EXPECT_FALSE((*reads)[1].pending);
    std::size_t batches = 0;
    for (const auto& r : node.requests()) batches = std::max(batches, r.batch);
    EXPECT_EQ(batches, 1u);
    EXPECT_EQ(node.requests().size(), 6u);

    // One call the node fails fails the read: nothing is judged on half an answer.
    node.answer("eth_getTransactionCount", R"({"error":{"message":"busy"}})");
    auto failed = read_payments(client, asks);
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_error(failed.error()), "node: eth_getTransactionCount: busy");
}

// Behind a load balancer whose read replica lags 3 blocks with an empty pool, a payment the node
// mined is never shown dropped, however the requests fall: each read of it is one batch, so its
// receipt, its transaction, its sender's nonce and the head all come from one backend. Once the
// replica catches up (or the node answers), the record says included.
class FollowBehindABalancer : public testing::DevNodeSuite {};

TEST_F(FollowBehindABalancer, AMinedPaymentIsNeverDroppedByALaggingReplica) {
    struct Case {
        std::string name;
        testing::LoadBalancer::Route route;
    };
    const std::vector<Case> cases = {
        {"every other request to the replica", testing::LoadBalancer::every_other()},
        {"every read of a nonce to the replica", testing::LoadBalancer::holding("eth_getTransactionCount")},
        // Asked apart, the receipt and the transaction would come from the replica and the nonce,
        // already past the payment, from the node.
        {"every read of a nonce to the node, the rest to the replica",
         [](const testing::Routed& r) {
             const bool nonce = std::find(r.methods.begin(), r.methods.end(), "eth_getTransactionCount") != r.methods.end();
             return nonce ? testing::Backend::node : testing::Backend::replica;
         }},
    };
    const Address dev = parse_address(testing::dev_address).value();
    const Address to = parse_address("0x70997970C51812dc3A010C7d01b50e0d17dc79C8").value();
    rpc::RpcClient node_client(node_->url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LoadBalancer balancer(node_->port());
        balancer.show(testing::ReplicaView{3, 0});
        testing::TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.settings.rpc = balancer.url();
        state.settings.rpc_named = true;
        state.endpoint_url = balancer.url();
        state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;

        // A payment of the wallet's own, on the node and in a block.
        const std::uint64_t nonce = rpc::get_transaction_count(node_client, dev).value();
        const auto fees = rpc::quote_fees(node_client).value();
        const Eip1559Tx tx{testing::dev_chain_id, nonce, fees.max_priority_fee, fees.max_fee, 21000, to, from_u64(1000), {}};
        const auto sig = *sign_hash(*key_from_hex(testing::dev_key_hex), keccak256(encode_signing_payload(tx)));
        const Bytes raw = encode_signed_tx(tx, sig);
        const std::string hash = hex_encode(keccak256(raw));
        node_->call("eth_sendRawTransaction", json::Value::array({hex_encode(raw)}));
        ASSERT_FALSE(node_->receipt_once_mined(hash).is_null());
        Sent record{hash, to, from_u64(1000), unix_now(), {"Send"}, testing::dev_chain_id, state.genesis, dev, nonce,
                    PaymentState::open, 0, hex_encode(raw)};
        balancer.route(c.route);
        state.history.push_back(record);

        for (int round = 0; round < 6; ++round) {
            follow_payments(state);
            auto tracked = track_transaction(state, hash);
            ASSERT_TRUE(tracked) << format_error(tracked.error());
            EXPECT_NE((*tracked)["state"]["state"], "dropped") << round;
            EXPECT_NE(state.history.back().state, PaymentState::dropped) << round;
            node_->call("anvil_mine", json::Value::array({"0x1"}));  // heads a block apart
        }
        EXPECT_TRUE(testing::eventually([&] {
            follow_payments(state);
            return state.history.back().state == PaymentState::included;
        }));
        EXPECT_TRUE(state.history.back().raw.empty());
        // No read of the payment was pieced together from two backends.
        for (const testing::Routed& r : balancer.routed()) {
            const bool reads_it = std::find(r.methods.begin(), r.methods.end(), "eth_getTransactionReceipt") != r.methods.end();
            if (!reads_it) continue;
            EXPECT_TRUE(r.batch);
            EXPECT_NE(std::find(r.methods.begin(), r.methods.end(), "eth_blockNumber"), r.methods.end());
        }
    }
}

}  // namespace
}  // namespace orv::engine
