#include "engine/send/turns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/clock.hpp"
#include "engine/state.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
// Named, so that its names hide those of the tests built in one unit with it.
namespace turns_rows {

// A read folds a record only as it was when the read was planned: one the follow (or another read)
// moved on since is left for the next read, which sees it as it is now. Rows for a payment taken
// back that the read shows in a block, and one answered "nonce too low" whose nonce the read found
// used by another payment.
TEST(FoldTurns, OnlyARecordAsItWasPlannedIsFolded) {
    struct Row {
        const char* what;
        bool taken_back;
        bool changed_since;
        PaymentState after;
    };
    const Row rows[] = {
        {"taken back, as planned", true, false, PaymentState::included},
        {"taken back, changed since", true, true, PaymentState::taken_back},
        {"answered \"nonce too low\", as planned", false, false, PaymentState::dropped},
        {"answered \"nonce too low\", changed since", false, true, PaymentState::open},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        testing::TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        Sent s;
        s.hash = "0x" + std::string(64, 'a');
        s.from = parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266").value();
        s.to = parse_address("0x70997970C51812dc3A010C7d01b50e0d17dc79C8").value();
        s.value = parse_amount("1").value();
        s.nonce = 4;
        s.chain_id = 31337;
        s.broadcast_head = 10;
        s.revision = 3;
        s.refused_unix = unix_now();
        s.state = row.taken_back ? PaymentState::taken_back : PaymentState::open;
        if (!row.taken_back) s.turn_used = "The node says another payment already used this turn (nonce 4).";
        TurnRead read;
        read.head = 12;
        read.mined = 5;
        read.planned[s.hash] = row.changed_since ? 2 : 3;
        if (row.taken_back) {
            PaymentRead shown;
            shown.head = 12;
            shown.receipt = json::Value{{"blockNumber", "0xb"}, {"blockHash", "0x0b"}, {"status", "0x1"}};
            shown.transaction = json::Value{{"hash", s.hash}};
            read.answered[s.hash] = shown;
            state.taken_back[s.hash] = s;
        } else {
            read.takers[s.hash] = TurnTakerFound{"0x" + std::string(64, 'b'), 11, "0x0b"};
            state.history.push_back(s);
        }
        const std::vector<StagedFile> staged = fold_turns(state, read);
        EXPECT_EQ(staged.empty(), row.changed_since);
        const std::size_t i = state.history.find(s.hash);
        const PaymentState now = i != History::npos ? state.history[i].state : state.taken_back.at(s.hash).state;
        EXPECT_EQ(now, row.after) << payment_state_name(now);
    }
}

// Who took a refused payment's turn is read from blocks asked by number, and a block is taken only
// when it is the one asked: another in its place names no taker, whatever it holds.
TEST(FindTurnTakers, OnlyTheBlockAskedNamesATaker) {
    const std::string sender = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
    const std::string taker = "0x" + std::string(64, 'c');
    const auto block = [&](const char* number, const char* nonce) {
        const json::Value tx{{"from", sender}, {"nonce", nonce}, {"hash", taker}};
        return json::Value{{"number", number}, {"hash", "0x" + std::string(64, 'e')}, {"transactions", json::Value::array({tx})}};
    };
    const struct {
        const char* what;
        json::Value answer;
        bool found;
    } rows[] = {
        {"the block asked, the sender's payment of that nonce in it", block("0xa", "0x4"), true},
        {"another block in its place", block("0xb", "0x4"), false},
        {"the block asked, a payment of another nonce", block("0xa", "0x5"), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testing::FakeNode node;
        node.answer_result("eth_getBlockByNumber", row.answer);
        TurnPayment refused;
        refused.hash = "0x" + std::string(64, 'a');
        refused.nonce = 4;
        refused.broadcast_head = 10;
        const TurnAsk ask{parse_address(sender).value(), {refused}};
        TurnRead read;
        read.head = 10;
        read.mined = 5;  // past its nonce, and the node shows neither it nor its receipt
        rpc::RpcClient client(node.url());
        find_turn_takers(client, ask, read);
        const auto found = read.takers.find(refused.hash);
        ASSERT_EQ(found != read.takers.end(), row.found);
        if (row.found) {
            EXPECT_EQ(found->second.hash, taker);
            EXPECT_EQ(found->second.block, 10u);
        }
    }
}

}  // namespace turns_rows
}  // namespace orv::engine
