// The chain follow against the real development node.
#include "engine/chain/chain_follow.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/hex.hpp"
#include "engine/chain/ascii_text.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/load_balancer.hpp"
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
    // Replaced whole through a temporary file, the version before it kept, with the heads beside
    // it: nothing else is left in the folder.
    std::vector<std::string> files;
    for (const auto& f : std::filesystem::directory_iterator(dir.path())) files.push_back(f.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"history-heads.json", "history-scan.json", "history-scan.prev.json"}));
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

enum class Road { running, closed, pace, old_backend };

struct ReorgRow {
    const char* name;
    Road road;
    std::uint64_t replaced;
    std::uint64_t after;                // blocks made once the replaced ones are in
    std::vector<std::uint64_t> depths;  // what may be recorded
};

json::Value page_state(const testing::EngineProcess& engine) {
    const auto a = engine.page("GET", "api/state");
    return a.status == 200 ? json::parse(a.body).value_or(json::Value::object()) : json::Value::object();
}

bool has_row(const json::Value& state, const std::string& hash) {
    for (const json::Value& row : state.value("history", json::Value::array()))
        if (row.value("hash", "") == hash) return true;
    return false;
}

std::uint64_t shown_head(const json::Value& state) {
    return state.value("node", json::Value::object()).value("block", std::uint64_t{0});
}

std::uint64_t deepest_reorg(const json::Value& state) {
    return state.value("node", json::Value::object()).value("deepest_reorg_7d", std::uint64_t{0});
}

// One row on its own engine, data folder and watched address, on `node`.
void run_reorg_row(const testing::DevNode& node, const ReorgRow& row, unsigned address_byte) {
    using namespace std::chrono_literals;
    SCOPED_TRACE(row.name);
    const bool pace = row.road == Road::pace;
    if (pace) node.call("evm_setIntervalMining", json::Value::array({2}));
    TempDir dir;
    char address_text[43];
    std::snprintf(address_text, sizeof address_text, "0x%040x", address_byte);
    const Address watched = parse_address(address_text).value();
    ASSERT_TRUE(save_watch_file(dir.path(), WatchFile{true, watched, 1}));
    // The scan a previous run left at the head, so that this one reads only the blocks to come.
    rpc::RpcClient client(node.url());
    const std::string genesis = rpc::get_genesis_hash(client).value();
    const std::uint64_t start = rpc::get_block_number(client).value();
    ASSERT_TRUE(save_scan_file(dir.path(), Scan{genesis, ascii_lowercase(to_checksum(watched)), start, {}}));
    std::unique_ptr<testing::LoadBalancer> balancer;
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    launch.rpc = node.url();
    if (row.road == Road::old_backend) {
        balancer = std::make_unique<testing::LoadBalancer>(node.port());
        // The refresh's own reads go to the node, those after it (the history scan's) to the
        // replica, which is level with the node until it holds the old chain.
        auto after_refresh = std::make_shared<bool>(false);
        balancer->route([after_refresh](const testing::Routed& r) {
            if (r.methods.front() == "eth_chainId") *after_refresh = false;
            const bool replica = *after_refresh;
            if (r.methods.front() == "eth_getBalance") *after_refresh = true;
            return replica ? testing::Backend::replica : testing::Backend::node;
        });
        balancer->show(testing::ReplicaView{0, 0});
        launch.rpc = balancer->url();
    }
    auto engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));

    const json::Value paid = node.send_from_dev(json::Value{{"to", to_checksum(watched)}, {"value", "0x6124fee993bc0000"}});
    const std::string hash = paid["transactionHash"].get<std::string>();
    if (row.replaced > 1) node.call("anvil_mine", json::Value::array({row.replaced - 1}));
    ASSERT_TRUE(testing::eventually([&] { return has_row(page_state(*engine), hash); }, 60s)) << engine->stderr_text();
    if (pace) {
        // The refresh after the payment's block has read the heads made meanwhile.
        const std::uint64_t seen = shown_head(page_state(*engine));
        ASSERT_TRUE(testing::eventually([&] { return shown_head(page_state(*engine)) > seen; }, 60s));
    }

    if (row.road == Road::closed) {
        // The scan's file is written after its step shows (the kept heads first): the wallet is
        // closed once it holds the row.
        const auto saved = [&] {
            const std::optional<Scan> scan = read_scan_file(dir.path());
            return scan && std::any_of(scan->entries.begin(), scan->entries.end(),
                                       [&](const Entry& e) { return e.hash == hash; });
        };
        ASSERT_TRUE(testing::eventually(saved, 30s));
        engine->close_stdin();
        EXPECT_EQ(engine->wait(), 0) << engine->stderr_text();
        engine.reset();
    }
    if (row.road == Road::old_backend) {
        const std::uint64_t paid_in = to_u64(from_quantity(paid["blockNumber"].get<std::string>()).value()).value();
        balancer->hold_chain(paid_in - 1);
    }
    if (pace) {
        // The blocks stop while the engine reads up to the head: a block made after its last
        // refresh and replaced before the next is one it never saw, and replacing it is no
        // reorganisation to the wallet (as on a slow machine, under wine).
        node.call("evm_setIntervalMining", json::Value::array({0}));
        const std::uint64_t head = rpc::get_block_number(client).value();
        ASSERT_TRUE(testing::eventually([&] { return shown_head(page_state(*engine)) == head; }, 60s));
    }
    node.call("anvil_reorg", json::Value::array({row.replaced, json::Value::array()}));
    if (row.after > 0) node.call("anvil_mine", json::Value::array({row.after}));
    if (pace) {
        node.call("evm_setIntervalMining", json::Value::array({0}));
        node.call("evm_setAutomine", json::Value::array({true}));
    }
    const bool row_replaced = node.call("eth_getTransactionReceipt", json::Value::array({hash})).is_null();
    ASSERT_EQ(row_replaced, !pace);
    if (row.road == Road::closed) engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
    if (row.road == Road::old_backend) {
        std::this_thread::sleep_for(15s);
        balancer->let_go();
    }

    json::Value state;
    const bool seen = testing::eventually(
        [&] {
            state = page_state(*engine);
            return deepest_reorg(state) > 0 && has_row(state, hash) != row_replaced;
        },
        30s);
    EXPECT_TRUE(seen) << "deepest " << deepest_reorg(state) << ", the row " << (has_row(state, hash) ? "kept" : "gone");
    const std::uint64_t depth = deepest_reorg(state);
    EXPECT_NE(std::find(row.depths.begin(), row.depths.end(), depth), row.depths.end()) << "recorded " << depth;
    // The rows add up to the node's balance.
    const std::string balance = node.call("eth_getBalance", json::Value::array({to_checksum(watched), "latest"}));
    EXPECT_EQ(balance, row_replaced ? "0x0" : "0x6124fee993bc0000");
    EXPECT_EQ(state.value("history", json::Value::array()).size(), row_replaced ? 0u : 1u);

    // A 1 ORV payment's band asks for 6 blocks: its words name the reorganisation only when it was
    // that deep.
    const json::Value again = node.send_from_dev(json::Value{{"to", to_checksum(watched)}, {"value", "0xde0b6b3a7640000"}});
    const auto tracked = engine->page("GET", "api/tx/" + again["transactionHash"].get<std::string>());
    ASSERT_EQ(tracked.status, 200) << tracked.body;
    const std::string note =
        "; a reorganisation " + std::to_string(depth) + " deep was seen in the last 7 days, deeper than this band allows";
    EXPECT_EQ(tracked.body.find("a reorganisation ") != std::string::npos, depth >= 6) << tracked.body;
    if (depth >= 6) {
        EXPECT_NE(tracked.body.find(note), std::string::npos) << tracked.body;
    }
}

// Reorganisations as the engine program meets them on the development node: a watched address
// receives 7 ORV in a block that the node then replaces with others (anvil_reorg), some more blocks
// are made, and the engine sees it while it runs, at its next start after it was closed, or through
// a load balancer whose replica serves the history scan's reads and stays on the old chain for
// 15 s; and, at the chain's pace of a block every 2 s, the newest block is replaced a little after
// the payment's. The recorded depth counts the blocks replaced, and 1 when the head moved on,
// however far it moved; the received row goes with its block and only with it; and a payment's
// settlement words name a reorganisation only when it was as deep as its band.
TEST(ReorganisationsThroughTheEngine, DepthCountsTheBlocksReplacedAndTheirRowsGo) {
    testing::unset_env("ORVANE_WALLET_RPC");
    const std::vector<ReorgRow> rows = {
        {"1 replaced, none after", Road::running, 1, 0, {1}},
        {"1 replaced, 1 after", Road::running, 1, 1, {2}},
        {"1 replaced, 8 after", Road::running, 1, 8, {2}},
        {"1 replaced, 70 after", Road::running, 1, 70, {2}},
        {"2 replaced, 1 after", Road::running, 2, 1, {3}},
        {"4 replaced, none after", Road::running, 4, 0, {4}},
        {"3 replaced, 70 after", Road::running, 3, 70, {4}},
        {"5 replaced, 1 after: as deep as the 1 ORV band", Road::running, 5, 1, {6}},
        {"closed: 1 replaced, 8 after", Road::closed, 1, 8, {2}},
        {"closed: 3 replaced, none after", Road::closed, 3, 0, {3}},
        {"closed: 2 replaced, 70 after", Road::closed, 2, 70, {3}},
        {"closed: 5 replaced, 1 after", Road::closed, 5, 1, {6}},
        {"1 replaced at a block every 2 s, the payment's kept", Road::pace, 1, 0, {1, 2}},
        {"3 replaced, 1 after, behind a backend on the old chain", Road::old_backend, 3, 1, {3, 4}},
    };
    // Three nodes side by side.
    testing::rows_on_dev_nodes(rows.size(), 3, [&](testing::DevNode& node, std::size_t i) {
        run_reorg_row(node, rows[i], 0xd0 + static_cast<unsigned>(i));
    });
}

}  // namespace
}  // namespace orv::engine
