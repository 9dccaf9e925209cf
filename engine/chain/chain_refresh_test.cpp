#include "engine/chain/chain_refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/clock.hpp"
#include "engine/state.hpp"
#include "engine/chain/history_scan.hpp"
#include "platform/atomic_file.hpp"
#include "engine/chain/chain_follow.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_chain.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

using testing::FakeChain;
using testing::TempDir;

constexpr std::string_view kWatched = "0x1111111111111111111111111111111111111111";

// Refreshes once per block while the chain grows to `to`.
void walk(FakeChain& chain, EngineState& state, std::uint64_t to) {
    std::uint64_t from = state.recent_heads.empty() ? 0 : state.recent_heads.back().number + 1;
    for (std::uint64_t n = from; n <= to; ++n) {
        chain.grow_to(n);
        refresh_chain(state);
    }
}

class RefreshChain : public ::testing::Test {
protected:
    void SetUp() override { testing::unset_env("ORVANE_WALLET_RPC"); }

    // A state that reads `url` as a named node.
    EngineState state_on(const std::string& url) {
        Settings settings = default_settings();
        settings.rpc = url;
        settings.rpc_named = true;
        EngineState state = initial_engine_state(dir_.path(), settings);
        ::testing::internal::CaptureStderr();
        choose_endpoint(state);
        (void)::testing::internal::GetCapturedStderr();
        return state;
    }

    TempDir dir_;
};

// How often the node was asked for its genesis block.
int genesis_asks(FakeChain& chain) {
    int asks = 0;
    for (const auto& req : chain.node().requests()) {
        if (req.method == "eth_getBlockByNumber" && json::parse(req.body)->at("params") == json::Value{"0x0", false})
            ++asks;
    }
    return asks;
}

std::vector<std::string> methods_of(FakeChain& chain) {
    std::vector<std::string> out;
    for (const auto& req : chain.node().requests()) out.push_back(req.method);
    return out;
}

// The recent heads as runs of consecutive heights on one branch: "0-9a 11b".
std::string describe_heads(const std::deque<RecentHead>& heads) {
    std::string out;
    for (std::size_t i = 0; i < heads.size();) {
        std::size_t j = i;
        const char branch = heads[i].hash.size() > 2 ? heads[i].hash[2] : '?';
        while (j + 1 < heads.size() && heads[j + 1].number == heads[j].number + 1 &&
               heads[j + 1].hash.size() > 2 && heads[j + 1].hash[2] == branch)
            ++j;
        if (!out.empty()) out += ' ';
        out += std::to_string(heads[i].number);
        if (j > i) out += "-" + std::to_string(heads[j].number);
        out += branch;
        i = j + 1;
    }
    return out;
}

std::vector<std::uint64_t> depths(const EngineState& state) {
    std::vector<std::uint64_t> out;
    for (const ReorgRecord& r : state.reorgs) out.push_back(r.depth);
    return out;
}

TEST_F(RefreshChain, ReadsTheNodeIntoTheState) {
    FakeChain chain;
    chain.grow_to(5);
    chain.set_balance("0x2a");
    EngineState state = state_on(chain.url());
    state.watch = WatchFile{true, parse_address(kWatched).value(), 0};
    state.quotes["0x01"] = OpenQuote{};

    refresh_chain(state);
    EXPECT_TRUE(state.node_ok);
    EXPECT_EQ(state.node_error, "");
    EXPECT_EQ(state.genesis, chain.genesis());
    EXPECT_EQ(state.head_block, 5u);
    EXPECT_EQ(state.head_unix, 1005u);
    EXPECT_EQ(state.node_chain_id, 1337u);
    EXPECT_TRUE(state.balance_known);
    EXPECT_EQ(state.balance, from_u64(42));
    EXPECT_EQ(state.chain, find_chain_preset(1337, chain.genesis()));
    EXPECT_TRUE(state.quotes.empty());  // the preset changed from the devnet one
    EXPECT_EQ(describe_heads(state.recent_heads), "5a");

    for (const auto& req : chain.node().requests()) {
        if (req.method != "eth_getBalance") continue;
        EXPECT_EQ(json::parse(req.body)->at("params"), (json::Value{to_checksum(*parse_address(kWatched)), "latest"}));
    }

    state.quotes["0x02"] = OpenQuote{};
    chain.grow_to(6);
    refresh_chain(state);
    EXPECT_EQ(state.quotes.size(), 1u);  // the same chain: quotes stay
    // The genesis is asked once per chain id.
    int genesis_asks = 0;
    for (const auto& req : chain.node().requests()) {
        if (req.method == "eth_getBlockByNumber" && json::parse(req.body)->at("params") == json::Value{"0x0", false})
            ++genesis_asks;
    }
    EXPECT_EQ(genesis_asks, 1);
}

TEST_F(RefreshChain, ReorganisationCases) {
    struct Row {
        std::string name;
        std::function<void(FakeChain&, EngineState&)> before;
        std::vector<std::uint64_t> depths;
        std::string heads;
    };
    const std::vector<Row> rows = {
        {"the same head and hash", [](FakeChain& c, EngineState& s) { walk(c, s, 10); }, {}, "0-10a"},
        {"one block on, its parent the recorded head",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.grow_to(11);
         },
         {},
         "0-11a"},
        {"one block on, the recorded head replaced but not its parent",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.reorganise(10, 11, 'b');
         },
         {2},
         "0-9a 10-11b"},
        {"one block on, another parent, yet the recorded head still there",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.grow_to(11);
             c.set_member(11, "parentHash", FakeChain::hash_of(10, 'z'));
         },
         {},
         "0-11a"},
        // Block 10's parent tells that 9 was replaced too; below it the walk cannot see, and block 8
        // is kept as it was.
        {"one block on, the search stops at a block the node cannot give",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.reorganise(9, 11, 'b');
             c.fail_block(9);
         },
         {3},
         "0-8a 9-11b"},
        // Another genesis is another chain: its heads start afresh, nothing is measured against
        // the old chain's.
        {"every block down to the genesis replaced",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 3);
             c.reorganise(1, 4, 'b');
             c.set_member(0, "hash", FakeChain::hash_of(0, 'b'));
         },
         {},
         "4b"},
        // Only the kept blocks replaced count, and the head above them: not the blocks made after.
        {"three blocks on, the last two kept replaced",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.reorganise(9, 13, 'b');
         },
         {3},
         "0-8a 9-13b"},
        {"three blocks on, the kept heads still there",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.grow_to(13);
         },
         {},
         "0-13a"},
        // Past the newest 256 heights the kept head is still read beside them, and compared.
        {"390 blocks on, the kept heads still there",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.grow_to(400);
         },
         {},
         "145-400a"},
        {"390 blocks on, the last two kept replaced",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.reorganise(9, 400, 'b');
         },
         {3},
         "145-400b"},
        {"forty blocks on, thirty kept replaced: walked back in batches",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 60);
             c.reorganise(31, 100, 'b');
         },
         {31},
         "0-30a 31-100b"},
        {"back from 120 to 118 with another hash there",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 120);
             c.reorganise(118, 118, 'b');
         },
         {3},
         "0-117a 118b"},
        {"back to a lower head with the same hash",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.set_head(8);
         },
         {},
         "0-10a"},
        {"back below the oldest recorded height",
         [](FakeChain& c, EngineState& s) {
             c.grow_to(100);
             refresh_chain(s);
             c.reorganise(50, 50, 'b');
         },
         {},
         "100a"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeChain chain;
        EngineState state = state_on(chain.url());
        r.before(chain, state);
        ASSERT_TRUE(state.reorgs.empty());
        const std::uint64_t before = unix_now();
        refresh_chain(state);
        EXPECT_TRUE(state.node_ok) << state.node_error;
        EXPECT_EQ(depths(state), r.depths);
        EXPECT_EQ(describe_heads(state.recent_heads), r.heads);
        for (const ReorgRecord& rec : state.reorgs) EXPECT_GE(rec.unix, before);
    }
}

// The walk back reads beyond the refresh's own batch, and a load balancer may send that read to a
// backend still on the old chain, whose blocks would match the kept ones too high up: each batch
// reads again the lowest block already read, and one that gives another block there is asked
// again. Blocks 8 to 10 of 0 to 10 kept are replaced and one is made on them.
TEST_F(RefreshChain, AWalkReadFromAnotherChainIsAskedAgain) {
    const struct {
        const char* name;
        int old_answers;  // the walk's batches the old chain answers first
        std::vector<std::uint64_t> depths;
        std::string heads;
    } rows[] = {
        {"every batch from the node", 0, {4}, "0-7a 8-11b"},
        {"the first from the old chain", 1, {4}, "0-7a 8-11b"},
        // Beyond what it could read, block 8 may have been replaced: it is read again by the scan.
        {"every try from the old chain", 3, {3}, "0-8a 9-11b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChain fresh;
        FakeChain old;
        testing::FakeNode balancer;
        balancer.pass_on(fresh.node().port());
        std::atomic<int> batches{-1000};
        balancer.handle_batch([&](const std::vector<testing::FakeRequest>& calls) {
            const int n = ++batches;  // 1: the refresh's own batch, then the walk's
            return n >= 2 && n <= 1 + row.old_answers ? old.node().batch_reply(calls) : fresh.node().batch_reply(calls);
        });
        EngineState state = state_on(balancer.url());
        walk(fresh, state, 10);
        old.grow_to(11);
        fresh.reorganise(8, 11, 'b');
        batches = 0;
        refresh_chain(state);
        EXPECT_TRUE(state.node_ok) << state.node_error;
        EXPECT_EQ(depths(state), row.depths);
        EXPECT_EQ(describe_heads(state.recent_heads), row.heads);
    }
}

// The genesis is asked again only when the head says the node may have been reset: it went back,
// or a kept head is no longer there. Once per such head: a node resting there is not asked again.
TEST_F(RefreshChain, TheGenesisIsAskedAgainOnlyWhenTheKeptHeadsMayBeGone) {
    const struct {
        const char* name;
        std::function<void(FakeChain&)> change;
        int asks;
    } rows[] = {
        {"the same head", [](FakeChain&) {}, 0},
        {"one block on", [](FakeChain& c) { c.grow_to(11); }, 0},
        {"several blocks on, the kept head still there", [](FakeChain& c) { c.grow_to(14); }, 0},
        {"several blocks on, the kept head gone", [](FakeChain& c) { c.reorganise(9, 14, 'b'); }, 1},
        {"one block on, the kept head gone", [](FakeChain& c) { c.reorganise(10, 11, 'b'); }, 1},
        {"the kept head replaced at its height", [](FakeChain& c) { c.reorganise(10, 10, 'b'); }, 1},
        {"back below the kept head", [](FakeChain& c) { c.set_head(8); }, 1},
        {"back to a lower head on another branch", [](FakeChain& c) { c.reorganise(1, 3, 'b'); }, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChain chain;
        EngineState state = state_on(chain.url());
        walk(chain, state, 10);
        const int before = genesis_asks(chain);  // the genesis, and block 0 read as the head then
        row.change(chain);
        refresh_chain(state);
        EXPECT_EQ(genesis_asks(chain) - before, row.asks);
        refresh_chain(state);
        refresh_chain(state);
        EXPECT_EQ(genesis_asks(chain) - before, row.asks) << "asked again at a head already asked at";
        EXPECT_EQ(state.genesis, chain.genesis());
        EXPECT_TRUE(state.node_ok) << state.node_error;
    }
}

// A node reset behind the same URL and chain id serves another genesis: that is another node, its
// heads start afresh (no reorganisation against the old chain), and the open quotes go.
TEST_F(RefreshChain, AnotherGenesisFoundAgainIsANodeChange) {
    FakeChain chain;
    EngineState state = state_on(chain.url());
    walk(chain, state, 10);
    state.quotes["0x01"] = OpenQuote{};
    chain.reorganise(1, 4, 'b');
    chain.set_member(0, "hash", FakeChain::hash_of(0, 'b'));
    refresh_chain(state);
    EXPECT_EQ(state.genesis, FakeChain::hash_of(0, 'b'));
    EXPECT_TRUE(state.quotes.empty());
    EXPECT_TRUE(state.quotes_of_old_node.contains("0x01"));
    EXPECT_TRUE(state.reorgs.empty());
    EXPECT_EQ(describe_heads(state.recent_heads), "4b");
    EXPECT_EQ(state.head_block, 4u);
}

TEST_F(RefreshChain, KeepsTheNewest256Heads) {
    FakeChain chain;
    EngineState state = state_on(chain.url());
    walk(chain, state, 300);
    ASSERT_EQ(state.recent_heads.size(), 256u);
    EXPECT_EQ(describe_heads(state.recent_heads), "45-300a");
}

// A reorganisation's rewind of the history scan reaches its file after the state lock is let
// go: with every flush to disk held 1.5 s, whoever needs the state (api/state, a website's
// eth_chainId) has it at once all through the refresh that rewinds and saves the scan.
TEST_F(RefreshChain, AReorganisationsScanRewindIsSavedWithTheStateLockLetGo) {
    FakeChain chain;
    EngineState state = state_on(chain.url());
    state.watch = WatchFile{true, parse_address(kWatched).value(), 0};
    walk(chain, state, 10);
    ASSERT_TRUE(state.history_scan);
    ASSERT_EQ(state.history_scan->scanned_to, 10u);
    chain.reorganise(8, 11, 'b');  // one block on, its parent another branch's

    SharedState shared(std::move(state));
    platform::set_sync_delay(std::chrono::milliseconds(1500));
    std::atomic<bool> done{false};
    std::thread refresher([&] {
        refresh_chain(shared);
        done = true;
    });
    std::chrono::steady_clock::duration longest{};
    while (!done) {
        const auto asked = std::chrono::steady_clock::now();
        { auto held = shared.lock_to_read(); }
        longest = std::max(longest, std::chrono::steady_clock::now() - asked);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    refresher.join();
    platform::set_sync_delay(std::chrono::milliseconds(0));
    EXPECT_LT(longest, std::chrono::milliseconds(1000));
    auto held = shared.lock_to_read();
    EXPECT_FALSE((*held)->reorgs.empty());
    EXPECT_EQ(read_scan_file(dir_.path()), (*held)->history_scan);
}

TEST_F(RefreshChain, ReorganisationsAreKeptSevenDays) {
    const std::uint64_t now = 1'000'000;
    std::vector<ReorgRecord> log = {{now - 604801, 1}, {now - 604800, 2}, {now - 10, 3}, {now - 700000, 4}};
    prune_reorgs(log, now);
    EXPECT_EQ(log, (std::vector<ReorgRecord>{{now - 604800, 2}, {now - 10, 3}}));
    std::vector<ReorgRecord> early = {{0, 1}, {5, 2}};
    prune_reorgs(early, 100);  // before the first week nothing is old enough
    EXPECT_EQ(early.size(), 2u);

    // Pruned by a refresh that reads a head block, and only by one.
    FakeChain chain;
    chain.grow_to(3);
    EngineState state = state_on(chain.url());
    state.reorgs = {{1, 7}, {unix_now(), 2}};
    chain.fail_block(3);
    refresh_chain(state);
    EXPECT_EQ(state.reorgs.size(), 2u);
    EXPECT_EQ(state.head_unix, 0u);
    EXPECT_TRUE(state.recent_heads.empty());
    chain.grow_to(4);
    refresh_chain(state);
    EXPECT_EQ(depths(state), (std::vector<std::uint64_t>{2}));
}

TEST_F(RefreshChain, AnotherChainAtTheSameHeightsIsAReorganisationAndDropsTheQuotes) {
    FakeChain first;
    EngineState state = state_on(first.url());
    walk(first, state, 10);
    state.quotes["0x01"] = OpenQuote{};

    FakeChain second(4242);
    second.grow_to(5, 'b');
    state.endpoint_url = second.url();
    refresh_chain(state);
    // Its blocks 1 to 5 are not the kept ones, and the kept 6 to 10 are gone: ten replaced.
    EXPECT_EQ(depths(state), (std::vector<std::uint64_t>{10}));
    EXPECT_EQ(describe_heads(state.recent_heads), "0a 1-5b");
    EXPECT_EQ(state.chain.chain_id, 4242u);
    EXPECT_TRUE(state.quotes.empty());
}

TEST_F(RefreshChain, ALostNodeGivesLostReadingsAndOneNewChoice) {
    // The user kept the public endpoint; a node on this machine serves its chain.
    FakeChain local(7315);
    local.set_member(0, "hash", *devnet5_preset().genesis);
    local.grow_to(3);
    Settings settings = default_settings();
    EngineState state = initial_engine_state(dir_.path(), settings);
    ::testing::internal::CaptureStderr();
    choose_endpoint(state, local.url());
    refresh_chain(state, local.url());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(state.endpoint_kind, EndpointKind::Local);
    ASSERT_TRUE(state.node_ok) << state.node_error;
    state.history_scan = Scan{"0xg", "0xa", 5, {}};
    const auto heads = state.recent_heads;

    local.fail_chain_id(true);
    ::testing::internal::CaptureStderr();
    refresh_chain(state, local.url());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "engine: the chain is read from the public node " + settings.rpc + "\n");
    EXPECT_EQ(state.endpoint_kind, EndpointKind::Public);
    EXPECT_EQ(state.node_error, "");  // the new choice cleared it
    EXPECT_FALSE(state.node_ok);
    EXPECT_EQ(state.head_block, 0u);
    // Another node: its blocks are never compared with the old one's heads (that would be a false
    // reorganisation as deep as the chain). The preset and the scan stay.
    EXPECT_TRUE(state.recent_heads.empty());
    EXPECT_FALSE(heads.empty());
    EXPECT_EQ(state.chain.chain_id, 7315u);
    EXPECT_TRUE(state.history_scan);

    // Once lost, further failures make no new choice.
    state.endpoint_url = local.url();
    state.endpoint_kind = EndpointKind::Local;
    ::testing::internal::CaptureStderr();
    refresh_chain(state, local.url());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.endpoint_kind, EndpointKind::Local);
    EXPECT_EQ(state.node_error, "node: eth_chainId: chain id unavailable");
}

TEST_F(RefreshChain, EitherFailureMakesTheReadingsLost) {
    testing::FakeNode silent;  // knows no method: both calls fail, the chain id's error is shown
    EngineState state = state_on(silent.url());
    state.node_ok = false;
    state.genesis = "0xold";
    state.head_block = 9;
    state.balance_known = true;
    refresh_chain(state);
    EXPECT_EQ(state.node_error, "node: eth_chainId: the method eth_chainId does not exist/is not available");
    EXPECT_EQ(state.genesis, "");
    EXPECT_EQ(state.head_block, 0u);
    EXPECT_FALSE(state.balance_known);
    EXPECT_FALSE(state.node_ok);

    silent.answer_result("eth_chainId", "0x1");
    refresh_chain(state);
    EXPECT_EQ(state.node_error, "node: eth_blockNumber: the method eth_blockNumber does not exist/is not available");
    EXPECT_EQ(state.node_chain_id, 0u);
}

TEST_F(RefreshChain, AFailedGenesisLeavesItEmptyAndIsAskedAgain) {
    FakeChain chain;
    chain.grow_to(2);
    chain.fail_block(0);
    EngineState state = state_on(chain.url());
    refresh_chain(state);
    EXPECT_TRUE(state.node_ok);
    EXPECT_EQ(state.genesis, "");
    EXPECT_EQ(state.chain, find_chain_preset(1337, std::nullopt));
    refresh_chain(state);
    int genesis_asks = 0;
    for (const auto& req : chain.node().requests()) {
        if (req.method == "eth_getBlockByNumber" && json::parse(req.body)->at("params") == json::Value{"0x0", false})
            ++genesis_asks;
    }
    EXPECT_EQ(genesis_asks, 2);
}

TEST_F(RefreshChain, TheBalanceIsReadForTheWalletAddressOnly) {
    FakeChain chain;
    chain.set_balance("0x5");
    EngineState state = state_on(chain.url());

    refresh_chain(state);  // neither a watch address nor a signer address
    EXPECT_FALSE(state.balance_known);
    const std::vector<std::string> methods = methods_of(chain);
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "eth_getBalance"), 0);

    state.cached_signer_status = json::Value{{"address", "not an address"}};
    refresh_chain(state);
    EXPECT_FALSE(state.balance_known);

    state.cached_signer_status = json::Value{{"address", std::string(kWatched)}};
    refresh_chain(state);
    EXPECT_TRUE(state.balance_known);
    EXPECT_EQ(state.balance, from_u64(5));

    chain.node().answer_result("eth_getBalance", 5);  // not a quantity: no balance, no error shown
    refresh_chain(state);
    EXPECT_FALSE(state.balance_known);
    EXPECT_TRUE(state.node_ok);
}

}  // namespace
}  // namespace orv::engine
