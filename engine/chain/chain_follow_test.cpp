// The chain follow against the real development node.
#include "engine/chain/chain_follow.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::TempDir;

class ChainFollowOnDevNode : public testing::DevNodeSuite {
protected:
    void SetUp() override {
        DevNodeSuite::SetUp();
        ::unsetenv("ORVANE_WALLET_RPC");
    }

    // A watch-only wallet for the funded development address, reading the node as named.
    EngineState watching_state(const std::filesystem::path& data_dir) {
        Settings settings = default_settings();
        settings.rpc = node_->url();
        settings.rpc_named = true;
        EngineState state = initial_engine_state(data_dir, settings);
        state.watch = WatchFile{true, parse_address(testing::dev_address).value(), 0};
        ::testing::internal::CaptureStderr();
        choose_endpoint(state);
        (void)::testing::internal::GetCapturedStderr();
        return state;
    }

    // A payment from the development key, mined at once by the node; its hash in lower case.
    static std::string pay(const std::string& to, std::uint64_t wei) {
        rpc::RpcClient client(node_->url());
        const WalletKey key = *key_from_hex(testing::dev_key_hex);
        auto nonce = rpc::get_transaction_count(client, key.address());
        auto fees = rpc::quote_fees(client);
        EXPECT_TRUE(nonce && fees);
        if (!nonce || !fees) return {};
        const Transaction tx = Eip1559Tx{testing::dev_chain_id, *nonce, fees->max_priority_fee, fees->max_fee, 21000,
                                         parse_address(to).value(), from_u64(wei), {}};
        auto sig = sign_hash(key, keccak256(encode_signing_payload(tx)));
        EXPECT_TRUE(sig);
        auto sent = rpc::send_raw_transaction(client, encode_signed_tx(tx, *sig));
        EXPECT_TRUE(sent) << format_error(sent.error());
        return sent ? hex_encode(*sent) : std::string();
    }

    static void mine(std::uint64_t blocks) {
        rpc::RpcClient client(node_->url());
        auto r = rpc::rpc_call(client, "evm_mine", json::Value::array({json::Value{{"blocks", blocks}}}));
        ASSERT_TRUE(r) << format_error(r.error());
    }

    static const Entry* find_entry(const EngineState& state, const std::string& hash) {
        if (!state.history_scan) return nullptr;
        for (const Entry& e : state.history_scan->entries) {
            if (e.hash == hash) return &e;
        }
        return nullptr;
    }
};

TEST_F(ChainFollowOnDevNode, ReadsTheNodeAndFindsAPaymentWithinTwoRefreshes) {
    TempDir dir;
    EngineState state = watching_state(dir.path());
    refresh_chain(state);
    ASSERT_TRUE(state.node_ok) << state.node_error;
    rpc::RpcClient client(node_->url());
    EXPECT_EQ(state.head_block, *rpc::get_block_number(client));
    EXPECT_EQ(state.node_chain_id, testing::dev_chain_id);
    EXPECT_EQ(state.genesis, *rpc::get_genesis_hash(client));
    EXPECT_GT(state.head_unix, 0u);
    EXPECT_TRUE(state.balance_known);
    auto balance = rpc::rpc_call(client, "eth_getBalance", json::Value::array({testing::dev_address, "latest"}));
    EXPECT_EQ(state.balance, *from_quantity(balance->get<std::string>()));

    const std::string receiver = "0x00000000000000000000000000000000000000c1";
    const std::string hash = pay(receiver, 12345);
    ASSERT_FALSE(hash.empty());
    for (int i = 0; i < 2 && find_entry(state, hash) == nullptr; ++i) refresh_chain(state);
    const Entry* e = find_entry(state, hash);
    ASSERT_NE(e, nullptr) << "the payment is not in the history after two refreshes";
    EXPECT_EQ(e->kind, "sent");
    EXPECT_EQ(e->from, "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
    EXPECT_EQ(e->to, receiver);
    EXPECT_EQ(e->value, "12345");
    EXPECT_TRUE(e->ok);
    EXPECT_NE(e->fee, "0");
    EXPECT_EQ(e->block, state.head_block);
    EXPECT_EQ(read_scan_file(dir.path()), state.history_scan);
}

TEST_F(ChainFollowOnDevNode, TheScanGoesOnFromItsFileAfterARestart) {
    TempDir dir;
    const std::string hash = pay("0x00000000000000000000000000000000000000c2", 7);
    ASSERT_FALSE(hash.empty());
    mine(100);
    std::optional<std::uint64_t> first_position;
    {
        EngineState state = watching_state(dir.path());
        refresh_chain(state);
        ASSERT_TRUE(state.history_scan);
        first_position = state.history_scan->scanned_to;
        ASSERT_EQ(first_position, 39u);  // the first 40 blocks of a chain shorter than 2000
        ASSERT_NE(find_entry(state, hash), nullptr);
    }
    EngineState restarted = watching_state(dir.path());
    refresh_chain(restarted);
    ASSERT_TRUE(restarted.history_scan);
    EXPECT_EQ(restarted.history_scan->scanned_to, 79u);  // on from block 40, not from 0 again
    EXPECT_NE(find_entry(restarted, hash), nullptr);
    // Replaced whole through a temporary file: nothing else is left in the folder.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : std::filesystem::directory_iterator(dir.path())) ++files;
    EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace orv::engine
