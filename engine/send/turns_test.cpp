#include "engine/send/turns.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/clock.hpp"
#include "engine/state.hpp"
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

}  // namespace turns_rows
}  // namespace orv::engine
