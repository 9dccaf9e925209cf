// The chain follow against the real development node.
#include "engine/chain/chain_follow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

using testing::TempDir;

class ChainFollowOnDevNode : public testing::DevNodeSuite {
protected:
    void SetUp() override {
        DevNodeSuite::SetUp();
        testing::unset_env("ORVANE_WALLET_RPC");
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

    // A payment from the development key, mined by the node as it comes (its receipt is awaited:
    // the node answers before it mines); its hash in lower case.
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
        if (!sent) return {};
        const std::string hash = hex_encode(sent->hash);
        EXPECT_TRUE(node_->receipt_once_mined(hash).is_object()) << hash;
        return hash;
    }

    static void mine(std::uint64_t blocks) { node_->call("anvil_mine", json::Value::array({blocks})); }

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
    EXPECT_EQ(state.head_block, rpc::get_block_number(client).value());
    EXPECT_EQ(state.node_chain_id, testing::dev_chain_id);
    EXPECT_EQ(state.genesis, rpc::get_genesis_hash(client).value());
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

// The node replaces its last three blocks, the payment's among them, with three empty ones and
// builds one more on them: the refresh that sees the new head walks back to the newest block still
// agreed on, the payment leaves the history, and the scan goes on from below the replaced blocks.
TEST_F(ChainFollowOnDevNode, AReorganisationTakesAPaymentOutOfTheHistory) {
    TempDir dir;
    EngineState state = watching_state(dir.path());
    auto scanned_to_head = [&] {  // refreshes until the scan has reached the node's head
        refresh_chain(state);
        for (int i = 0; i < 10 && !(state.history_scan && state.history_scan->scanned_to == state.head_block); ++i)
            refresh_chain(state);
    };
    scanned_to_head();
    const std::uint64_t agreed = state.head_block;
    const std::string hash = pay("0x00000000000000000000000000000000000000c3", 99);
    ASSERT_FALSE(hash.empty());
    scanned_to_head();
    const Entry* e = find_entry(state, hash);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->block, agreed + 1);
    for (int i = 0; i < 2; ++i) {  // every head seen, as the refresher sees a slow chain
        mine(1);
        refresh_chain(state);
    }
    ASSERT_EQ(state.head_block, agreed + 3);
    ASSERT_TRUE(state.reorgs.empty());

    node_->call("anvil_reorg", json::Value::array({3, json::Value::array()}));
    mine(1);
    refresh_chain(state);
    ASSERT_TRUE(state.node_ok) << state.node_error;
    EXPECT_EQ(state.head_block, agreed + 4);
    ASSERT_EQ(state.reorgs.size(), 1u);
    EXPECT_EQ(state.reorgs[0].depth, 4u);  // from the new head down to the newest block still agreed on
    EXPECT_EQ(find_entry(state, hash), nullptr);
    ASSERT_TRUE(state.history_scan);
    EXPECT_EQ(state.history_scan->scanned_to, state.head_block);  // scanned again up to the new head
    EXPECT_EQ(read_scan_file(dir.path()), state.history_scan);
    EXPECT_TRUE(node_->call("eth_getTransactionReceipt", json::Value::array({hash})).is_null());

    // The scan follows the new chain on.
    const std::string next = pay("0x00000000000000000000000000000000000000c4", 5);
    refresh_chain(state);
    ASSERT_NE(find_entry(state, next), nullptr);
    EXPECT_EQ(find_entry(state, next)->block, agreed + 5);
}

// The scan through batches gives what the scan one call at a time gives: the same node read
// directly, and through a stand-in in front of it that refuses batches and passes each single
// call on.
TEST_F(ChainFollowOnDevNode, BatchedReadsGiveTheSameScanAsOneCallAtATime) {
    const std::string to_other = pay("0x00000000000000000000000000000000000000c5", 1000);
    const std::string to_self = pay(std::string(testing::dev_address), 2000);
    mine(50);
    const std::string later = pay("0x00000000000000000000000000000000000000c6", 3000);
    ASSERT_FALSE(to_other.empty() || to_self.empty() || later.empty());

    testing::FakeNode one_at_a_time;
    one_at_a_time.refuse_batches();
    for (const char* method : {"eth_getBlockByNumber", "eth_getTransactionReceipt"}) {
        one_at_a_time.handle(method, [method](const testing::FakeRequest& req) {
            json::Value answer = json::Value::object();
            answer["id"] = req.id;
            answer["jsonrpc"] = "2.0";
            answer["result"] = node_->call(method, json::parse(req.body)->at("params"));
            testing::FakeReply r;
            r.body = json::write_compact(answer);
            return r;
        });
    }

    rpc::RpcClient client(node_->url());
    const auto head_read = rpc::get_block_number(client);
    const auto genesis = rpc::get_genesis_hash(client);
    ASSERT_TRUE(head_read && genesis);
    const std::uint64_t head = *head_read;
    const auto scan_through = [&](const std::string& url) {
        TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.endpoint_url = url;
        state.node_ok = true;
        state.genesis = *genesis;
        state.head_block = head;
        state.watch = WatchFile{true, parse_address(testing::dev_address).value(), 0};
        for (int i = 0; i < 100 && !(state.history_scan && state.history_scan->scanned_to == head); ++i)
            scan_history(state);
        return state.history_scan;
    };
    const std::optional<Scan> batched = scan_through(node_->url());
    ASSERT_TRUE(batched);
    EXPECT_EQ(batched->scanned_to, head);
    EXPECT_EQ(batched, scan_through(one_at_a_time.url()));
    for (const auto& hash : {to_other, to_self, later}) {
        EXPECT_TRUE(std::any_of(batched->entries.begin(), batched->entries.end(),
                                [&](const Entry& e) { return e.hash == hash; }))
            << hash;
    }
    std::size_t alone = 0;
    for (const auto& r : one_at_a_time.requests()) alone += r.batch == 0 ? 1 : 0;
    EXPECT_GT(alone, head);  // every block, and the receipts, one call at a time
}

// Another node's blocks are not a reorganisation of the old node's chain: following one node to
// block 40 and then a new one at block 0 records nothing, and the new node's heads start afresh.
TEST_F(ChainFollowOnDevNode, SwitchingNodesRecordsNoReorganisation) {
    testing::DevNode first;
    testing::DevNode second;
    testing::TempDir dir;
    Settings settings = default_settings();
    settings.rpc = first.url();
    settings.rpc_named = true;
    EngineState state = initial_engine_state(dir.path(), settings);
    ::testing::internal::CaptureStderr();
    choose_endpoint(state);
    for (int block = 0; block <= 40; ++block) {
        if (block > 0) first.call("anvil_mine", json::Value::array({1}));
        refresh_chain(state);
    }
    ASSERT_EQ(state.head_block, 40u);
    ASSERT_EQ(state.recent_heads.size(), 41u);

    ASSERT_TRUE(route_change_settings(state, {{"rpc", second.url()}}));
    refresh_chain(state);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(state.node_ok) << state.node_error;
    EXPECT_EQ(state.head_block, 0u);
    EXPECT_TRUE(state.reorgs.empty());
    ASSERT_EQ(state.recent_heads.size(), 1u);
    EXPECT_EQ(state.recent_heads.front().number, 0u);
}

// The same URL serves another chain at the same height (a node reset) and the genesis read that
// would tell fails: the doubt stands, and the first genesis read that answers finds the new chain,
// so a quote made on the old chain goes.
TEST_F(ChainFollowOnDevNode, ANodeResetIsNoticedOnceAFailedGenesisReadAnswers) {
    testing::DevNode twin(testing::DevNodeOptions{testing::dev_chain_id, 1'600'000'000, std::nullopt});
    mine(1);  // the head block is not block 0, whose read is the genesis read
    rpc::RpcClient client(node_->url());
    const std::uint64_t height = rpc::get_block_number(client).value();
    twin.call("anvil_mine", json::Value::array({height}));
    rpc::RpcClient twin_client(twin.url());
    const std::string new_genesis = rpc::get_genesis_hash(twin_client).value();

    const struct {
        const char* name;
        int failed_reads;  // the genesis reads that fail after the switch
    } rows[] = {{"the read answers", 0}, {"one read fails", 1}, {"two reads fail", 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testing::FakeNode proxy;
        proxy.pass_on(node_->port());
        TempDir dir;
        EngineState state = watching_state(dir.path());
        state.settings.rpc = proxy.url();
        state.endpoint_url = proxy.url();
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
        const std::string old_genesis = state.genesis;
        ASSERT_NE(old_genesis, new_genesis);
        state.quotes["0x01"] = OpenQuote{};

        std::atomic<int> failures_left{row.failed_reads};
        proxy.handle("eth_getBlockByNumber", [&](const testing::FakeRequest& req) {
            const bool genesis = json::parse(req.body)->at("params") == json::Value{"0x0", false};
            if (genesis && failures_left.fetch_sub(1) > 0) {
                testing::FakeReply busy;
                busy.status = 503;
                busy.body = "busy";
                return busy;
            }
            return proxy.passed_on(req);
        });
        proxy.pass_on(twin.port());
        for (int refresh = 1; refresh <= row.failed_reads; ++refresh) {
            refresh_chain(state);
            ASSERT_TRUE(state.node_ok) << state.node_error;
            EXPECT_EQ(state.genesis, old_genesis) << "refresh " << refresh;
        }
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
        EXPECT_EQ(state.genesis, new_genesis);
        EXPECT_TRUE(state.quotes.empty());
        EXPECT_TRUE(state.quotes_of_old_node.contains("0x01"));
        EXPECT_FALSE(state.genesis_doubt);
    }
}

// A development node restarted behind the same URL and chain id with another genesis: the next
// refresh notices, whether the new chain's head lies below, just above or far above the old one's,
// and takes it as another node: the open quotes go, no reorganisation is recorded against the old
// chain, and the scan is filed under the new genesis from the new chain's own blocks.
TEST(ChainFollowNodeReset, ANodeRestartedWithAnotherGenesisIsAnotherNode) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows runner's nodes cannot be restarted on a chosen port";
#endif
    testing::unset_env("ORVANE_WALLET_RPC");
    const struct {
        const char* name;
        std::uint64_t new_head;  // the old node stood at 8
    } rows[] = {
        {"below the old head", 2},
        {"one above the old head", 9},
        {"far above the old head", 30},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto first = std::make_unique<testing::DevNode>(
            testing::DevNodeOptions{testing::dev_chain_id, 1'700'000'000, std::nullopt});
        TempDir dir;
        Settings settings = default_settings();
        settings.rpc = first->url();
        settings.rpc_named = true;
        EngineState state = initial_engine_state(dir.path(), settings);
        state.watch = WatchFile{true, parse_address(testing::dev_address).value(), 0};
        ::testing::internal::CaptureStderr();
        choose_endpoint(state);
        (void)::testing::internal::GetCapturedStderr();
        first->call("anvil_mine", json::Value::array({8}));
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
        const std::string old_genesis = state.genesis;
        ASSERT_TRUE(state.history_scan);
        ASSERT_EQ(state.history_scan->genesis, old_genesis);
        state.quotes["0x01"] = OpenQuote{};

        const std::uint16_t port = first->port();
        first.reset();
        testing::DevNode second(testing::DevNodeOptions{testing::dev_chain_id, 1'600'000'000, port});
        second.call("anvil_mine", json::Value::array({row.new_head}));
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
        rpc::RpcClient client(second.url());
        const std::string new_genesis = rpc::get_genesis_hash(client).value();
        ASSERT_NE(new_genesis, old_genesis);
        EXPECT_EQ(state.genesis, new_genesis);
        EXPECT_TRUE(state.quotes.empty());
        EXPECT_TRUE(state.quotes_of_old_node.contains("0x01"));
        EXPECT_TRUE(state.reorgs.empty());
        ASSERT_EQ(state.recent_heads.size(), 1u);
        EXPECT_EQ(state.recent_heads.back().number, row.new_head);
        ASSERT_TRUE(state.history_scan);
        EXPECT_EQ(state.history_scan->genesis, new_genesis);
        EXPECT_EQ(state.history_scan->scanned_to, row.new_head);
        EXPECT_EQ(read_scan_file(dir.path()), state.history_scan);
    }
}

}  // namespace
}  // namespace orv::engine
