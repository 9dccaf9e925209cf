#include "engine/send/gas_floor.hpp"

#include <gtest/gtest.h>

#include "engine/data/data_files.hpp"
#include "engine/send/turns.hpp"
#include "engine/state.hpp"
#include "rpc/client.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
// Named, so that its names hide those of the tests built in one unit with it.
namespace gas_floor_rows {

const Address kFrom = *parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
const Address kTo = *parse_address("0x000000000000000000000000000000000000dEaD");

Transaction payment(std::uint64_t gas) {
    return Eip1559Tx{31337, 4, from_u64(1), from_u64(2), gas, kTo, from_u64(1), {}};
}

// The node refuses a gas limit below the floor or above the block's, never one at either.
TEST(GasFloor, TheLimitsEveryNodeRefuses) {
    const struct {
        std::uint64_t gas;
        std::optional<std::uint64_t> block;
        std::optional<std::string> words;
    } rows[] = {
        {21000, 21000, std::nullopt},
        {20999, std::nullopt, "The node will refuse this: its gas limit 20999 is below the 21000 it needs."},
        {30'000'000, 30'000'000, std::nullopt},
        {30'000'001, 30'000'000,
         "The node will refuse this: its gas limit 30000001 is above the 30000000 a block holds."},
        {30'000'001, std::nullopt, std::nullopt},  // the block's not known: not compared
    };
    for (const auto& row : rows) EXPECT_EQ(gas_refused(payment(row.gas), row.block), row.words) << row.gas;
}

// A payment taken back whose gas limit the wallet's own check shows the node must always refuse
// rests at once, in its record on disk too, and the next payment's review names no turn of it;
// any other keeps its turn, also when the block's limit cannot be read.
TEST(GasFloor, ARefusedPaymentThatCanNeverBeValidLeavesItsTurnFree) {
    enum class Node { limit_30m, limit_28m, unreached };
    const struct {
        const char* what;
        std::uint64_t gas;
        Node node;
        bool taken_back;
        bool never_valid;  // as the check answers, whatever became of the record
        bool rests;
    } rows[] = {
        {"below its floor, the node unreached", 20999, Node::unreached, true, true, true},
        {"above the latest block's limit", 29'000'000, Node::limit_28m, true, true, true},
        {"within the latest block's limit", 29'000'000, Node::limit_30m, true, false, false},
        {"the node unreached, the limit unknown", 29'000'000, Node::unreached, true, false, false},
        {"not taken back", 20999, Node::limit_30m, false, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testing::TempDir dir;
        testing::FakeNode node;
        node.answer_result("eth_getBlockByNumber",
                           json::Value{{"gasLimit", row.node == Node::limit_28m ? "0x1ab3f00" : "0x1c9c380"}});
        SharedState shared(initial_engine_state(dir.path(), default_settings()));
        const std::string hash = "0x" + std::string(64, 'b');
        Sent back;
        back.hash = hash;
        back.to = kTo;
        back.from = kFrom;
        back.nonce = 4;
        back.chain_id = 31337;
        back.state = PaymentState::taken_back;
        back.refused_unix = 1;
        if (row.taken_back) (*shared.lock())->taken_back[hash] = back;
        rpc::RpcClient client(row.node == Node::unreached ? testing::unused_loopback_url() : node.url());
        if (row.node == Node::unreached) (void)client.request("eth_chainId", json::Value::array());

        EXPECT_EQ(free_turn_if_never_valid(shared, client, payment(row.gas), hash), row.never_valid);

        const auto state = shared.lock();
        const TurnWords words = turn_words(**state, kFrom, 31337, "", kTo, 4);
        EXPECT_EQ(words.takes_turn.has_value(), row.taken_back && !row.rests);
        std::vector<Sent> read_back;
        (void)read_history(dir.path(), nullptr, &read_back);
        EXPECT_EQ(read_back.size(), row.rests ? 1u : 0u);
        for (const Sent& s : read_back) EXPECT_TRUE(payment_at_rest(s));
    }
}

}  // namespace gas_floor_rows
}  // namespace orv::engine
