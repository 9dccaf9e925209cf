#include "engine/chain/chain_refresh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/clock.hpp"
#include "engine/chain/ascii_text.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/api_fields.hpp"
#include "engine/state.hpp"
#include "engine/chain/history_scan.hpp"
#include "platform/atomic_file.hpp"
#include "engine/chain/chain_follow.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_chain.hpp"
#include "testing/load_balancer.hpp"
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
    chain.node().answer_result("eth_getTransactionCount", "0x0");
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

    // The balance is read at the head block, with the wallet's count at that block beside it.
    for (const auto& req : chain.node().requests()) {
        if (req.method != "eth_getBalance") continue;
        EXPECT_EQ(json::parse(req.body)->at("params"), (json::Value{to_checksum(*parse_address(kWatched)), "0x5"}));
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
        // The new head does not name the block below it as its parent: neither tells the block at
        // 10, and nothing is kept until one does.
        {"one block on, another parent, yet the recorded head still there",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.grow_to(11);
             c.set_member(11, "parentHash", FakeChain::hash_of(10, 'z'));
         },
         {},
         "0-10a"},
        // Block 10's parent tells that 9 was replaced too; below it the walk cannot see yet, and
        // block 8 is kept as it was until a later refresh compares it.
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

// A block the node answers for one that was not asked is no answer: one of another number, or one
// that is not the parent the block above it, read in the same pass, names (then neither is taken for
// that height). Each row's node answers one height so in the refresh's batch or in the walk back's,
// then answers it honestly again; what is recorded is what the honest chain makes of it.
TEST_F(RefreshChain, ABlockThatIsNotTheOneAskedIsNoAnswer) {
    const auto as_block = [](FakeChain& c, std::uint64_t height, std::uint64_t number, char branch, char parent) {
        c.set_member(height, "number", to_quantity(from_u64(number).bytes));
        c.set_member(height, "hash", FakeChain::hash_of(number, branch));
        c.set_member(height, "parentHash", FakeChain::hash_of(number - 1, parent));
    };
    struct Row {
        std::string name;
        std::function<void(FakeChain&, EngineState&)> before;
        std::function<void(FakeChain&)> hostile;
        std::function<void(FakeChain&)> honest;
        std::vector<std::uint64_t> depths;
        std::string heads;
    };
    const std::vector<Row> rows = {
        {"the head answered with the block below it",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.grow_to(11);
         },
         [&](FakeChain& c) { as_block(c, 11, 10, 'a', 'a'); }, [&](FakeChain& c) { as_block(c, 11, 11, 'a', 'a'); },
         {}, "0-11a"},
        {"the kept head answered with the block below it",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.grow_to(11);
         },
         [&](FakeChain& c) { as_block(c, 10, 9, 'a', 'a'); }, [&](FakeChain& c) { as_block(c, 10, 10, 'a', 'a'); },
         {}, "0-11a"},
        {"the kept head answered with a block that is not the head's parent",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.grow_to(11);
         },
         [&](FakeChain& c) { as_block(c, 10, 10, 'z', 'a'); }, [&](FakeChain& c) { as_block(c, 10, 10, 'a', 'a'); },
         {}, "0-11a"},
        // Blocks 8 to 10 replaced and one made on them: the walk back reads 8 below the refresh's.
        {"the walk back answered with the old chain's block",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.reorganise(8, 11, 'b');
         },
         [&](FakeChain& c) { as_block(c, 8, 8, 'a', 'a'); }, [&](FakeChain& c) { as_block(c, 8, 8, 'b', 'a'); },
         {4}, "0-7a 8-11b"},
        {"the walk back answered with the block below",
         [](FakeChain& c, EngineState& s) {
             walk(c, s, 10);
             c.reorganise(8, 11, 'b');
         },
         [&](FakeChain& c) { as_block(c, 8, 7, 'a', 'a'); }, [&](FakeChain& c) { as_block(c, 8, 8, 'b', 'a'); },
         {4}, "0-7a 8-11b"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeChain chain;
        EngineState state = state_on(chain.url());
        r.before(chain, state);
        r.hostile(chain);
        refresh_chain(state);
        EXPECT_TRUE(state.node_ok) << state.node_error;
        r.honest(chain);
        refresh_chain(state);
        EXPECT_TRUE(state.node_ok) << state.node_error;
        EXPECT_EQ(depths(state), r.depths);
        EXPECT_EQ(describe_heads(state.recent_heads), r.heads);
        EXPECT_FALSE(state.reorg_walk);
    }
}

// The height a block read asks for; none for any other call.
std::optional<std::uint64_t> block_asked(const testing::FakeRequest& call) {
    if (call.method != "eth_getBlockByNumber") return std::nullopt;
    const auto body = json::parse(call.body);
    if (!body) return std::nullopt;
    const auto n = parse_quantity_opt(body->at("params")[0].get<std::string>());
    return n ? to_u64(*n) : std::nullopt;
}

// A walk back's batch once the chain stands at `head`: the refresh's own starts with the head.
bool walk_batch(const std::vector<testing::FakeRequest>& calls, std::uint64_t head) {
    const std::optional<std::uint64_t> first = calls.empty() ? std::nullopt : block_asked(calls.front());
    return first && *first < head;
}

// The walk back reads beyond the refresh's own batch, and a load balancer may send that read to a
// backend still on the old chain, whose blocks would match the kept ones too high up: each batch
// reads again the lowest block already read, and one that gives another block there is not taken.
// Nor is it asked again within the refresh: the walk goes on at the next one, and until then the
// reorganisation is recorded as deep as found and the heights still to compare keep their hashes.
// Blocks 8 to 10 of 0 to 10 kept are replaced and one is made on them.
TEST_F(RefreshChain, AWalkReadFromAnotherChainGoesOnAtTheNextRefresh) {
    const struct {
        const char* name;
        int old_answers;  // the walk's batches the old chain answers first
    } rows[] = {
        {"every batch from the node", 0},
        {"the first from the old chain", 1},
        {"the first three from the old chain", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChain fresh;
        FakeChain old;
        testing::FakeNode balancer;
        balancer.pass_on(fresh.node().port());
        std::atomic<bool> armed{false};
        std::atomic<int> walk_batches{0};
        balancer.handle_batch([&](const std::vector<testing::FakeRequest>& calls) {
            const bool from_old = armed && walk_batch(calls, 11) && ++walk_batches <= row.old_answers;
            return from_old ? old.node().batch_reply(calls) : fresh.node().batch_reply(calls);
        });
        EngineState state = state_on(balancer.url());
        walk(fresh, state, 10);
        old.grow_to(11);
        fresh.reorganise(8, 11, 'b');
        armed = true;
        for (int refresh = 1; refresh <= row.old_answers; ++refresh) {
            refresh_chain(state);
            ASSERT_TRUE(state.node_ok) << state.node_error;
            EXPECT_EQ(walk_batches, refresh);  // one batch a refresh
            EXPECT_EQ(depths(state), (std::vector<std::uint64_t>{3}));
            EXPECT_EQ(describe_heads(state.recent_heads), "0-8a 9-11b");
            EXPECT_EQ(state.reorg_walk, (ReorgWalk{8, state.reorgs.at(0).unix, 3}));
        }
        refresh_chain(state);
        EXPECT_EQ(walk_batches, row.old_answers + 1);
        EXPECT_EQ(depths(state), (std::vector<std::uint64_t>{4}));
        EXPECT_EQ(describe_heads(state.recent_heads), "0-7a 8-11b");
        EXPECT_FALSE(state.reorg_walk);
        refresh_chain(state);
        EXPECT_EQ(walk_batches, row.old_answers + 1);  // done: nothing more is walked
        EXPECT_EQ(depths(state), (std::vector<std::uint64_t>{4}));
    }
}

// A node past its rate limit turns the walk's batch down with 429: it is not asked again within the
// refresh, nor one call at a time, and the walk waits for the pause the node asked for (at most a
// minute) before it reads again; without one it goes on at the next refresh. The record is made
// with what was found and raised as the walk goes. Blocks 6 to 10 of 0 to 10 kept are replaced and
// one is made on them.
TEST_F(RefreshChain, AWalkTurnedDownWaitsForThePauseAskedAndComesBack) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::optional<std::string> retry_after;
        std::optional<std::chrono::seconds> pause;
    } rows[] = {
        {"no pause asked", std::nullopt, std::nullopt},
        {"a pause of 30 s asked", "30", 30s},
        {"an hour asked: a minute taken", "3600", 60s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChain chain;
        testing::FakeNode limiter;
        limiter.pass_on(chain.node().port());
        std::atomic<bool> limited{false};
        std::atomic<int> walk_batches{0};
        limiter.handle_batch([&](const std::vector<testing::FakeRequest>& calls) {
            if (limited && walk_batch(calls, 11)) {
                ++walk_batches;
                if (limited) {
                    testing::FakeReply r;
                    r.status = 429;
                    r.body = "slow down";
                    if (row.retry_after) r.headers.emplace_back("Retry-After", *row.retry_after);
                    return r;
                }
            }
            return chain.node().batch_reply(calls);
        });
        EngineState state = state_on(limiter.url());
        walk(chain, state, 10);
        chain.reorganise(6, 11, 'b');
        limited = true;
        const std::size_t asked_before = limiter.requests().size();

        const Instant before = mono_now();
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
        EXPECT_EQ(walk_batches, 1);
        // Blocks 10 and 9 (the parent of the new 10) were found replaced, and the head moved on.
        EXPECT_EQ(depths(state), (std::vector<std::uint64_t>{3}));
        EXPECT_EQ(describe_heads(state.recent_heads), "0-8a 9-11b");
        ASSERT_TRUE(state.reorg_walk);
        EXPECT_EQ(state.reorg_walk->from, 8u);
        EXPECT_EQ(state.walk_not_before.has_value(), row.pause.has_value());
        if (row.pause) {
            EXPECT_GE(*state.walk_not_before, before + *row.pause);
            EXPECT_LE(*state.walk_not_before, mono_now() + *row.pause);
        }
        // The refresh's batch (11, 10), then the walk's once (10 again, 9, 8), none of its calls alone.
        std::vector<std::uint64_t> blocks_asked;
        const auto asked = limiter.requests();
        for (std::size_t i = asked_before; i < asked.size(); ++i) {
            const std::optional<std::uint64_t> n = block_asked(asked[i]);
            if (n && *n > 0) blocks_asked.push_back(*n);  // the genesis is asked again after a reorganisation
        }
        EXPECT_EQ(blocks_asked, (std::vector<std::uint64_t>{11, 10, 10, 9, 8}));

        if (row.pause) {
            refresh_chain(state);  // within the pause: nothing is walked
            EXPECT_EQ(walk_batches, 1);
            EXPECT_EQ(depths(state), (std::vector<std::uint64_t>{3}));
            state.walk_not_before = mono_now() - 1ms;  // as the pause ends
        }
        limited = false;
        refresh_chain(state);
        EXPECT_EQ(depths(state), (std::vector<std::uint64_t>{6}));
        EXPECT_EQ(describe_heads(state.recent_heads), "0-5a 6-11b");
        EXPECT_FALSE(state.reorg_walk);
        EXPECT_FALSE(state.walk_not_before);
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

// ---- The walk back as the engine program meets a provider's limits ----

// Whose requests the balancer turns down with 429 once the walk back's first call comes.
enum class Limit { none, walk, everything };

struct WalkRow {
    const char* name;
    Limit limit;
    std::chrono::milliseconds burst;  // how long; 0: until the engine is closed, and it is started again
    std::optional<std::string> retry_after;
    // Closed before the reorganisation instead, and started behind a balancer whose replica stays
    // on the old chain for 20 s: the refreshes go to the replica and the node in turn, and every
    // other request to the replica; the last refresh of those 20 s goes to the node.
    bool stale_start = false;
};

// The requests the engine sends as the balancer sees them: each refresh starts with eth_chainId,
// reads its own blocks in one request, and the blocks it reads after those and before the
// balance are the walk back's.
class WalkWatch {
public:
    WalkWatch(const WalkRow& row) : row_(row) {}

    // Where the balancer sends a request.
    testing::Backend route(const testing::Routed& r) {
        std::lock_guard lock(mutex_);
        const std::string& first = r.methods.front();
        bool walk = false;
        if (first == "eth_chainId") {
            phase_ = Phase::refresh;
            ++refreshes_;
        } else if (first == "eth_getBalance") {
            phase_ = Phase::after;
        } else if (block_read(r)) {
            walk = phase_ == Phase::walk;
            if (phase_ == Phase::refresh) phase_ = Phase::walk;
        }
        testing::Backend to = testing::Backend::node;
        if (stale_until_) {
            if (first == "eth_chainId") {
                if (r.at >= *stale_until_ && !refresh_on_replica_) stale_until_.reset();
                else refresh_on_replica_ = !refresh_on_replica_;
            }
            const bool own_read = phase_ == Phase::refresh || (phase_ == Phase::walk && !walk);
            if (stale_until_ && (refresh_on_replica_ || !own_read)) to = testing::Backend::replica;
        }
        if (armed_ && walk && !burst_from_ && row_.limit != Limit::none) burst_from_ = r.at;
        const bool in_burst = burst_from_ && (row_.burst.count() == 0 ? armed_ : r.at < *burst_from_ + row_.burst);
        const bool limited = in_burst && (walk || row_.limit == Limit::everything);
        if (walk) walk_calls_.push_back({r.at, limited});
        return limited ? testing::Backend::too_many : to;
    }

    void arm(bool on) {
        std::lock_guard lock(mutex_);
        armed_ = on;
    }
    // The replica on the old chain takes requests from now on for this long.
    void stale_for(std::chrono::seconds time) {
        std::lock_guard lock(mutex_);
        stale_until_ = std::chrono::steady_clock::now() + time;
        refresh_on_replica_ = false;
    }
    bool stale() const {
        std::lock_guard lock(mutex_);
        return stale_until_.has_value();
    }
    // The walk's requests so far: when each came, and whether it was turned down.
    std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> walk_calls() const {
        std::lock_guard lock(mutex_);
        return walk_calls_;
    }

private:
    enum class Phase { after, refresh, walk };

    // Blocks by number with their transactions' hashes only, other than the genesis.
    static bool block_read(const testing::Routed& r) {
        for (std::size_t i = 0; i < r.methods.size(); ++i) {
            const json::Value& p = r.params[i];
            if (r.methods[i] != "eth_getBlockByNumber" || !p.is_array() || p.size() != 2 || p[1] != json::Value(false) ||
                p[0] == json::Value("0x0"))
                return false;
        }
        return true;
    }

    const WalkRow& row_;
    mutable std::mutex mutex_;
    Phase phase_ = Phase::after;
    std::uint64_t refreshes_ = 0;
    bool armed_ = false;
    std::optional<std::chrono::steady_clock::time_point> stale_until_;
    bool refresh_on_replica_ = false;
    std::optional<std::chrono::steady_clock::time_point> burst_from_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, bool>> walk_calls_;
};

json::Value engine_state(const testing::EngineProcess& engine) {
    const auto a = engine.page("GET", "api/state");
    return a.status == 200 ? json::parse(a.body).value_or(json::Value::object()) : json::Value::object();
}

bool shows_row(const json::Value& state, const std::string& hash) {
    for (const json::Value& row : state.value("history", json::Value::array()))
        if (row.value("hash", "") == hash) return true;
    return false;
}

std::uint64_t node_member(const json::Value& state, const char* key) {
    const json::Value node = state.value("node", json::Value::object());
    const auto it = node.find(key);
    return it != node.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

// The reorganisation of every row: a watched address receives 7 ORV in a block, four more are
// made on it, and the node then replaces those five and makes one more.
constexpr std::uint64_t kReplaced = 5;
constexpr std::uint64_t kDepth = kReplaced + 1;

void run_walk_row(const testing::DevNode& node, const WalkRow& row, unsigned address_byte) {
    using namespace std::chrono_literals;
    SCOPED_TRACE(row.name);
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

    testing::LoadBalancer balancer(node.port());
    WalkWatch watch(row);
    balancer.route([&watch](const testing::Routed& r) { return watch.route(r); });
    balancer.retry_after(row.retry_after);
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    launch.rpc = balancer.url();
    auto engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));

    // A payment elsewhere in the block below those the reorganisation replaces.
    const json::Value earlier = node.send_from_dev(json::Value{{"to", "0x00000000000000000000000000000000000000c7"}, {"value", "0x1"}});
    const json::Value paid = node.send_from_dev(json::Value{{"to", to_checksum(watched)}, {"value", "0x6124fee993bc0000"}});
    const std::string hash = paid["transactionHash"].get<std::string>();
    const std::uint64_t paid_in = to_u64(from_quantity(paid["blockNumber"].get<std::string>()).value()).value();
    node.call("anvil_mine", json::Value::array({kReplaced - 1}));
    const std::uint64_t old_head = paid_in + kReplaced - 1;
    // What api/tx makes of the earlier payment: its state's word, and whether it names the blocks
    // a reorganisation's walk has not compared yet.
    const auto earlier_read = [&] {
        const auto a = engine->page("GET", "api/tx/" + earlier["transactionHash"].get<std::string>());
        const json::Value t = json::parse(a.body).value_or(json::Value::object());
        const std::string why = t.value("view", json::Value::object()).value("why", "");
        return std::pair{t.value("view", json::Value::object()).value("word", ""),
                         why.find("are not compared with the chain yet") != std::string::npos};
    };
    // Every block of the old chain kept as a head, and the row of its payment saved.
    const auto caught_up = [&] {
        const json::Value state = engine_state(*engine);
        const std::optional<Scan> scan = read_scan_file(dir.path());
        return shows_row(state, hash) && node_member(state, "block") == old_head && scan &&
               std::any_of(scan->entries.begin(), scan->entries.end(), [&](const Entry& e) { return e.hash == hash; });
    };
    ASSERT_TRUE(testing::eventually(caught_up, 60s)) << engine->stderr_text();

    if (row.stale_start) {
        engine->close_stdin();
        EXPECT_EQ(engine->wait(), 0) << engine->stderr_text();
        engine.reset();
        balancer.hold_chain(paid_in - 1);
    }
    watch.arm(true);
    node.call("anvil_reorg", json::Value::array({kReplaced, json::Value::array()}));
    node.call("anvil_mine", json::Value::array({1}));
    ASSERT_TRUE(node.call("eth_getTransactionReceipt", json::Value::array({hash})).is_null());
    if (row.stale_start) {
        watch.stale_for(20s);
        engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
    }
    if (row.limit != Limit::none && row.burst.count() == 0) {
        // Closed while the walk waits, and started again once the node takes calls.
        ASSERT_TRUE(testing::eventually([&] { return node_member(engine_state(*engine), "deepest_reorg_7d") > 0; }, 30s));
        std::this_thread::sleep_for(6s);
        // The two newest kept blocks found replaced and the head on them; the walk waits at the
        // third, and the block below, though not replaced, reads as included only.
        const json::Value waiting = engine_state(*engine);
        EXPECT_EQ(waiting["node"]["reorg_walk"], (json::Value{{"at_least", 3}, {"to_compare", old_head - 2}}));
        EXPECT_EQ(earlier_read(), (std::pair<std::string, bool>{"included", true}));
        engine->close_stdin();
        EXPECT_EQ(engine->wait(), 0) << engine->stderr_text();
        watch.arm(false);
        engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
    }

    // What the page is shown from the reorganisation on: the deepest figure it ever showed, and
    // whether the row came back once it had gone.
    const auto since = std::chrono::steady_clock::now();
    std::uint64_t deepest_shown = 0;
    bool gone = false;
    bool back = false;
    // Since when the end state has been shown without a break; `never` while it is not.
    constexpr auto never = std::chrono::steady_clock::time_point::max();
    auto done_at = never;
    json::Value state;
    while (std::chrono::steady_clock::now() < since + 90s) {
        state = engine_state(*engine);
        const std::uint64_t deepest = node_member(state, "deepest_reorg_7d");
        deepest_shown = std::max(deepest_shown, deepest);
        const bool row_shown = shows_row(state, hash);
        back = back || (gone && row_shown);
        gone = gone || !row_shown;
        const bool walking = !state.value("node", json::Value::object()).value("reorg_walk", json::Value()).is_null();
        const bool done = !row_shown && deepest == kDepth && !walking;
        if (!done) done_at = never;
        else if (done_at == never) done_at = std::chrono::steady_clock::now();
        // Two more refreshes, past the replica's time: nothing changes any more.
        if (done_at != never && !watch.stale() && std::chrono::steady_clock::now() > done_at + 11s) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(done_at, never) << "deepest " << node_member(state, "deepest_reorg_7d") << ", the row "
                                     << (shows_row(state, hash) ? "kept" : "gone") << "\n" << engine->stderr_text();
    EXPECT_EQ(node_member(state, "deepest_reorg_7d"), kDepth);
    EXPECT_LE(deepest_shown, kDepth);
    EXPECT_FALSE(back) << "the row of the replaced block came back";
    // The rows add up to the node's balance: nothing.
    EXPECT_EQ(node.call("eth_getBalance", json::Value::array({to_checksum(watched), "latest"})), "0x0");
    EXPECT_EQ(state.value("history", json::Value::array()).size(), 0u);
    EXPECT_EQ(earlier_read(), (std::pair<std::string, bool>{"included", false}));

    // Turned down with a pause asked for, the walk waited for it before its next call.
    const auto calls = watch.walk_calls();
    if (row.retry_after) {
        const auto first = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.second; });
        ASSERT_NE(first, calls.end());
        ASSERT_NE(first + 1, calls.end());
        EXPECT_GE((first + 1)->first - first->first, std::chrono::seconds(std::stoi(*row.retry_after)));
    }
}

// A provider's limit meets the walk back (5 blocks replaced, one made after): its calls turned down
// with 429 for a while, with and without a pause asked for, every call so for a while, the wallet
// closed while they are and started again, and a start behind a replica that stays on the old chain
// for 20 s. The walk waits and comes back: the row of the replaced block goes for good, and the
// depth shown is never more than the blocks replaced and the head, and is that once known.
TEST(ReorganisationWalkThroughTheEngine, WaitsOutAProvidersLimitAndComesBack) {
    using namespace std::chrono_literals;
    testing::unset_env("ORVANE_WALLET_RPC");
    const std::vector<WalkRow> rows = {
        {"the walk's calls turned down for 2 s", Limit::walk, 2000ms, std::nullopt},
        {"the walk's calls turned down for 2 s, a pause of 8 s asked", Limit::walk, 2000ms, "8"},
        {"every call turned down for 2 s from the walk's first", Limit::everything, 2000ms, std::nullopt},
        {"the walk's calls turned down until a restart", Limit::walk, 0ms, std::nullopt},
        {"a start behind a replica on the old chain for 20 s", Limit::none, 0ms, std::nullopt, true},
    };
    testing::rows_on_dev_nodes(rows.size(), 3, [&](testing::DevNode& node, std::size_t i) {
        run_walk_row(node, rows[i], 0xe0 + static_cast<unsigned>(i));
    });
}

}  // namespace
}  // namespace orv::engine
