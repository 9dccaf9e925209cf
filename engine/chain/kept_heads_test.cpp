#include "engine/chain/kept_heads.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chain/records.hpp"
#include "core/chain/u256.hpp"
#include "core/clock.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/history_scan.hpp"
#include "engine/shared_road.hpp"
#include "engine/state.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_chain.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

using json::Value;
using testing::FakeChain;
using testing::TempDir;

constexpr std::string_view kHeadsWatcher = "0x1111111111111111111111111111111111111111";

std::deque<RecentHead> heads_of(std::uint64_t from, std::uint64_t to, char branch) {
    std::deque<RecentHead> out;
    for (std::uint64_t n = from; n <= to; ++n) out.push_back({n, FakeChain::hash_of(n, branch)});
    return out;
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(dir)) out.push_back(f.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(KeptHeadsFile, ReadsWhatItWroteAndKeepsAsideWhatDoesNotRead) {
    const KeptHeads written{FakeChain::hash_of(0, 'a'), heads_of(7, 9, 'a')};
    const KeptHeads walking{FakeChain::hash_of(0, 'a'), heads_of(7, 9, 'a'), ReorgWalk{8, 1'700'000'000, 2},
                            {FakeChain::hash_of(9, 'z')}, {ReorgRecord{1'699'999'000, 4, 3}, ReorgRecord{1'700'000'000, 2, 9}}};
    std::string too_many_replaced = R"({"genesis":"0x1","heads":[],"replaced":[)";
    for (int n = 0; n <= 256; ++n) too_many_replaced += (n > 0 ? ",\"" : "\"") + std::to_string(n) + "\"";
    too_many_replaced += "]}";
    const std::string head7 = R"({"number":7,"hash":")" + FakeChain::hash_of(7, 'a') + R"("})";
    const std::string head8 = R"({"number":8,"hash":")" + FakeChain::hash_of(8, 'a') + R"("})";
    std::string too_many = R"({"genesis":"0x1","heads":[)";
    for (int n = 0; n <= 256; ++n)
        too_many += (n > 0 ? "," : "") + std::string(R"({"number":)") + std::to_string(n) + R"(,"hash":"0x2"})";
    too_many += "]}";
    const struct {
        const char* name;
        std::optional<std::string> text;  // none: no file
        std::optional<KeptHeads> read;
        bool kept_aside;
    } rows[] = {
        {"as written", encode_kept_heads(written), written, false},
        {"members in another order, one unknown",
         R"({"heads":[)" + head7 + "," + head8 + R"(],"more":1,"genesis":"0xg"})",
         KeptHeads{"0xg", {{7, FakeChain::hash_of(7, 'a')}, {8, FakeChain::hash_of(8, 'a')}}}, false},
        {"no heads", R"({"genesis":"0xg","heads":[]})", KeptHeads{"0xg", {}}, false},
        {"a walk going on, a hash found replaced, reorganisations seen", encode_kept_heads(walking), walking, false},
        {"a reorganisation without its height", R"({"genesis":"0xg","heads":[],"reorgs":[{"unix":1,"depth":2}]})",
         std::nullopt, true},
        {"a walk without its depth", R"({"genesis":"0xg","heads":[],"walk":{"from":8,"unix":1}})", std::nullopt, true},
        {"more replaced hashes than are kept", too_many_replaced, std::nullopt, true},
        {"no file", std::nullopt, std::nullopt, false},
        {"not JSON", "{\"genesis\":", std::nullopt, true},
        {"a head without its hash", R"({"genesis":"0xg","heads":[{"number":7}]})", std::nullopt, true},
        {"heads out of order", R"({"genesis":"0xg","heads":[)" + head8 + "," + head7 + "]}", std::nullopt, true},
        {"one height twice", R"({"genesis":"0xg","heads":[)" + head7 + "," + head7 + "]}", std::nullopt, true},
        {"more heads than are kept", too_many, std::nullopt, true},
        {"beyond what the wallet reads", std::string(17 << 20, ' ') + encode_kept_heads(written), std::nullopt, true},
        {"not UTF-8", "{\"genesis\":\"\xff\",\"heads\":[]}", std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        if (row.text) testing::write_file(dir / std::string(kKeptHeadsFile), *row.text);
        ::testing::internal::CaptureStderr();
        std::vector<FileAside> aside;
        EXPECT_EQ(read_kept_heads(dir.path(), &aside), row.read);
        const std::string said = ::testing::internal::GetCapturedStderr();
        const std::vector<std::string> files = files_in(dir.path());
        if (row.kept_aside) {
            ASSERT_EQ(files.size(), 1u);
            EXPECT_TRUE(files[0].starts_with("history-heads.json.unreadable-")) << files[0];
            EXPECT_TRUE(said.starts_with("engine: history-heads.json does not read (")) << said;
            EXPECT_NE(said.find("; kept as history-heads.json.unreadable-"), std::string::npos) << said;
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(aside[0].file, "history-heads.json");
            EXPECT_EQ(aside[0].kept, dir / files[0]);
        } else {
            EXPECT_EQ(files.size(), row.text ? 1u : 0u);
            EXPECT_EQ(said, "");
            EXPECT_TRUE(aside.empty());
        }
    }
}

// A file written while a walk back goes on still reads in the build before, which knows only the
// genesis and the heads (its reader, as it was); without a walk or replaced hashes it is written as
// that build wrote it.
TEST(KeptHeadsFile, ReadsInTheBuildBefore) {
    struct Before {
        std::string genesis;
        std::deque<RecentHead> heads;
    };
    const std::array<json::Field<RecentHead>, 2> head_fields = {
        member_field("number", &RecentHead::number, json::read_u64),
        member_field("hash", &RecentHead::hash, json::read_string),
    };
    const std::array<json::Field<Before>, 2> fields = {
        member_field("genesis", &Before::genesis, json::read_string),
        member_field("heads", &Before::heads,
                     [&](const json::Node& n) { return json::read_record_list<std::deque<RecentHead>>(n, "RecentHead", head_fields); }),
    };
    const KeptHeads walking{FakeChain::hash_of(0, 'a'), heads_of(7, 9, 'a'), ReorgWalk{8, 1'700'000'000, 2},
                            {FakeChain::hash_of(9, 'z')}};
    const auto node = json::parse_node(encode_kept_heads(walking));
    ASSERT_TRUE(node);
    Before before;
    ASSERT_TRUE((json::read_record<Before>(*node, "KeptHeads", fields, before)));
    EXPECT_EQ(before.genesis, walking.genesis);
    EXPECT_EQ(before.heads, walking.heads);

    const KeptHeads quiet{FakeChain::hash_of(0, 'a'), heads_of(7, 7, 'a')};
    EXPECT_EQ(encode_kept_heads(quiet),
              R"({"genesis":")" + quiet.genesis + R"(","heads":[{"number":7,"hash":")" + quiet.heads[0].hash + R"("}]})");
}

TEST(KeptHeadsFile, WrittenWithTheScanForTheUserAlone) {
    TempDir dir;
    EngineState state = initial_engine_state(dir / "data", default_settings());
    state.recent_heads = heads_of(3, 5, 'a');
    const std::string scan = encode_scan_file(Scan{FakeChain::hash_of(0, 'a'), "0xa", 5, {}});

    // Heads of a chain whose genesis is not known are not saved: nothing could tell them from
    // another chain's at the next start.
    ASSERT_TRUE(save_scan_texts(state.data_dir, stage_scan_texts(state, scan)));
    EXPECT_EQ(files_in(state.data_dir), (std::vector<std::string>{"history-scan.json"}));

    state.genesis = FakeChain::hash_of(0, 'a');
    ASSERT_TRUE(save_scan_texts(state.data_dir, stage_scan_texts(state, scan)));
    EXPECT_EQ(files_in(state.data_dir),
              (std::vector<std::string>{"history-heads.json", "history-scan.json", "history-scan.prev.json"}));
    EXPECT_EQ(read_kept_heads(state.data_dir), (KeptHeads{state.genesis, state.recent_heads}));
    EXPECT_EQ(testing::read_file(state.data_dir / "history-scan.json"), scan);
#ifndef _WIN32
    for (const char* name : {"history-heads.json", "history-scan.json", "history-scan.prev.json"}) {
        struct stat st{};
        ASSERT_EQ(::stat((state.data_dir / name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
#endif
}

class KeptHeadsFollowed : public ::testing::Test {
protected:
    void SetUp() override { testing::unset_env("ORVANE_WALLET_RPC"); }

    // A state that reads `url` as a named node for a watched address, as a start builds it.
    EngineState started_on(const std::string& url) {
        Settings settings = default_settings();
        settings.rpc = url;
        settings.rpc_named = true;
        EngineState state = initial_engine_state(dir_.path(), settings);
        state.watch = WatchFile{true, parse_address(kHeadsWatcher).value(), 0};
        ::testing::internal::CaptureStderr();
        choose_endpoint(state);
        (void)::testing::internal::GetCapturedStderr();
        return state;
    }

    TempDir dir_;
};

Value transfer_to_watched(int n) {
    char hash[67];
    std::snprintf(hash, sizeof hash, "0x%064x", n);
    return Value{{"hash", hash}, {"from", "0x2222222222222222222222222222222222222222"}, {"to", kHeadsWatcher}, {"value", "0x7"}};
}

Value succeeded_receipt() { return Value{{"status", "0x1"}, {"gasUsed", "0x5208"}, {"effectiveGasPrice", "0x1"}}; }

Entry received_in(std::uint64_t block, char branch, int n) {
    return Entry{transfer_to_watched(n)["hash"].get<std::string>(), "received", block, FakeChain::hash_of(block, branch),
                 "0x2222222222222222222222222222222222222222", std::string(kHeadsWatcher), "7", "21000", true, 1000 + block};
}

std::vector<std::uint64_t> depths_of(const EngineState& state) {
    std::vector<std::uint64_t> out;
    for (const ReorgRecord& r : state.reorgs) out.push_back(r.depth);
    return out;
}

const Entry* row_of(const EngineState& state, std::uint64_t block) {
    if (!state.history_scan) return nullptr;
    for (const Entry& e : state.history_scan->entries)
        if (e.block == block) return &e;
    return nullptr;
}

// The heads the last run saved are compared with the node at the first refresh, as that run's
// next refresh would have compared them: a block replaced while the wallet was closed takes its
// rows with it, the scan reads again from the block still agreed on, and the reorganisation is
// recorded as deep as the blocks it replaced (and the head on top). Heads saved on another chain
// are not compared; while the genesis cannot be read they wait for a read that answers.
TEST_F(KeptHeadsFollowed, TheFirstRefreshComparesTheSavedHeadsWithTheNode) {
    const struct {
        const char* name;
        std::function<void(FakeChain&)> meanwhile;
        std::string saved_genesis;
        bool genesis_fails_once;
        std::vector<std::uint64_t> depths;
        std::uint64_t heads_from;  // the oldest head kept after the refresh
        bool row_kept;             // the row of block 9
    } rows[] = {
        {"nothing replaced, the chain grown", [](FakeChain& c) { c.grow_to(14); }, FakeChain::hash_of(0, 'a'), false, {},
         0, true},
        {"two replaced, four made after", [](FakeChain& c) { c.reorganise(9, 14, 'b'); }, FakeChain::hash_of(0, 'a'),
         false, {3}, 0, false},
        {"two replaced, none after", [](FakeChain& c) { c.reorganise(9, 10, 'b'); }, FakeChain::hash_of(0, 'a'), false,
         {2}, 0, false},
        {"the heads saved on another chain", [](FakeChain& c) { c.reorganise(9, 14, 'b'); }, FakeChain::hash_of(0, 'z'),
         false, {}, 14, true},
        {"the genesis unreadable at first", [](FakeChain& c) { c.reorganise(9, 14, 'b'); }, FakeChain::hash_of(0, 'a'),
         true, {3}, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FakeChain chain;
        chain.grow_to(10);
        chain.add_transaction(9, transfer_to_watched(1), succeeded_receipt());
        row.meanwhile(chain);
        EngineState state = started_on(chain.url());
        const KeptHeads saved{row.saved_genesis, heads_of(0, 10, 'a')};
        state.saved_heads = saved;
        state.history_scan = Scan{chain.genesis(), std::string(kHeadsWatcher), 10, {received_in(9, 'a', 1)}};

        if (row.genesis_fails_once) {
            chain.fail_block(0);
            refresh_chain(state);
            EXPECT_TRUE(state.node_ok) << state.node_error;
            EXPECT_EQ(state.saved_heads, saved);
            EXPECT_TRUE(state.recent_heads.empty());
            EXPECT_TRUE(state.reorgs.empty());
            chain.clear_failures();
        }
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
        std::vector<std::uint64_t> depths;
        for (const ReorgRecord& r : state.reorgs) depths.push_back(r.depth);
        EXPECT_EQ(depths, row.depths);
        EXPECT_FALSE(state.saved_heads);
        ASSERT_FALSE(state.recent_heads.empty());
        EXPECT_EQ(state.recent_heads.front().number, row.heads_from);
        EXPECT_EQ(state.recent_heads.back().number, state.head_block);
        EXPECT_EQ(row_of(state, 9) != nullptr, row.row_kept);
        ASSERT_TRUE(state.history_scan);
        EXPECT_EQ(state.history_scan->scanned_to, state.head_block);  // read again up to the head
        EXPECT_EQ(read_scan_file(dir_.path()), state.history_scan);
        EXPECT_EQ(read_kept_heads(dir_.path()),
                  (KeptHeads{state.genesis, state.recent_heads, state.reorg_walk, state.replaced_hashes, state.reorgs}));
    }
}

// A row whose block hash is not the kept head's at its height was read from a block the chain no
// longer holds (a backend still on the old chain answered the scan): it goes, and the scan reads
// that block again, whether the row was held already or a scan step has just read it.
TEST_F(KeptHeadsFollowed, ARowFromABlockTheKeptHeadsDoNotHoldIsReadAgain) {
    const struct {
        const char* name;
        std::optional<Entry> held;  // the row the scan holds when the chain grows to 11
        char kept_at_9;             // for a scan step alone from block 9: the kept head's branch there
        bool row_9;                 // the chain's row of block 9 is held afterwards
        int reads_of_9;
        std::uint64_t scanned_to;
    } rows[] = {
        {"a row the kept head holds", received_in(9, 'a', 1), 'a', true, 1, 11},
        {"a row of another block at its height", received_in(9, 'z', 1), 'a', true, 2, 11},
        {"a row of another block, its payment not on the chain", received_in(9, 'z', 2), 'a', true, 2, 11},
        {"a scan step reading a block the kept heads hold", std::nullopt, 'a', true, 1, 10},
        {"a scan step reading a block the kept heads do not hold", std::nullopt, 'z', false, 1, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        FakeChain chain;
        EngineState state = started_on(chain.url());
        state.data_dir = dir.path();
        if (row.held) {
            // Every block refreshed as it came, the scan along with it.
            for (std::uint64_t n = 0; n <= 10; ++n) {
                chain.grow_to(n);
                if (n == 9) chain.add_transaction(9, transfer_to_watched(1), succeeded_receipt());
                refresh_chain(state);
            }
            ASSERT_EQ(state.history_scan->scanned_to, 10u);
            ASSERT_EQ(state.recent_heads, heads_of(0, 10, 'a'));
            state.history_scan->entries = {*row.held};
            chain.grow_to(11);
            refresh_chain(state);
        } else {
            // As a refresh left it: the node read, its heads kept, the scan behind.
            chain.grow_to(10);
            chain.add_transaction(9, transfer_to_watched(1), succeeded_receipt());
            state.node_ok = true;
            state.genesis = chain.genesis();
            state.head_block = 10;
            state.recent_heads = heads_of(0, 10, 'a');
            state.recent_heads[9].hash = FakeChain::hash_of(9, row.kept_at_9);
            state.history_scan = Scan{chain.genesis(), std::string(kHeadsWatcher), 8, {}};
            scan_history(state);
        }
        const std::vector<std::uint64_t> read = chain.full_blocks_read();
        EXPECT_EQ(std::count(read.begin(), read.end(), 9u), row.reads_of_9);
        const Entry* e = row_of(state, 9);
        EXPECT_EQ(e != nullptr, row.row_9);
        if (e != nullptr) {
            EXPECT_EQ(e->block_hash, FakeChain::hash_of(9, 'a'));
            EXPECT_EQ(e->hash, transfer_to_watched(1)["hash"]);
        }
        EXPECT_EQ(state.history_scan->scanned_to, row.scanned_to);
        EXPECT_EQ(read_scan_file(dir.path()), state.history_scan);
    }
}

// A walk back the last run left waiting goes on at the first refresh on the same chain: its
// record is shown again, raised as it finds more replaced, and the rows of those blocks go. The
// last run found blocks 9 and 10 replaced and the head on them (depth 3), and could not compare 8;
// the node replaced 7 to 11.
TEST_F(KeptHeadsFollowed, AWalkTheLastRunLeftGoesOnAtTheFirstRefresh) {
    const std::uint64_t recorded = unix_now() - 600;
    const struct {
        const char* name;
        bool block_8_unreadable;
        std::vector<ReorgRecord> reorgs;
        std::optional<ReorgWalk> walk;
        std::uint64_t last_old;  // the newest kept head of the old chain
        bool row_kept;           // of block 7
    } rows[] = {
        {"the walk goes on to the end", false, {{recorded, 5, 7}}, std::nullopt, 6, false},
        {"block 8 still unreadable", true, {{recorded, 3, 9}}, ReorgWalk{8, recorded, 3}, 8, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        FakeChain chain;
        chain.grow_to(10);
        chain.add_transaction(7, transfer_to_watched(1), succeeded_receipt());
        chain.reorganise(7, 11, 'b');
        if (row.block_8_unreadable) chain.fail_block(8);
        EngineState state = started_on(chain.url());
        state.data_dir = dir.path();
        std::deque<RecentHead> saved_heads = heads_of(0, 8, 'a');
        for (const RecentHead& h : heads_of(9, 11, 'b')) saved_heads.push_back(h);
        state.saved_heads = KeptHeads{chain.genesis(), saved_heads, ReorgWalk{8, recorded, 3},
                                      {FakeChain::hash_of(9, 'a'), FakeChain::hash_of(10, 'a')}};
        state.history_scan = Scan{chain.genesis(), std::string(kHeadsWatcher), 11, {received_in(7, 'a', 1)}};

        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
        EXPECT_EQ(state.reorgs, row.reorgs);
        EXPECT_EQ(state.reorg_walk, row.walk);
        std::deque<RecentHead> heads = heads_of(0, row.last_old, 'a');
        for (const RecentHead& h : heads_of(row.last_old + 1, 11, 'b')) heads.push_back(h);
        EXPECT_EQ(state.recent_heads, heads);
        EXPECT_EQ(row_of(state, 7) != nullptr, row.row_kept);
        const std::optional<KeptHeads> file = read_kept_heads(dir.path());
        ASSERT_TRUE(file);
        EXPECT_EQ(file->walk, row.walk);
        EXPECT_EQ(file->heads, state.recent_heads);
        EXPECT_EQ(file->reorgs, state.reorgs);
    }
}

// Once a reorganisation was found, a refresh that a backend still on the old chain answers (its head
// no higher than the kept heads, its blocks showing a hash found replaced) is not taken: no
// reorganisation back and forth is recorded, and the scan does not read the old chain's row back.
// One that rises above the kept heads is another reorganisation, and is followed. Blocks 9 and 10
// of 0 to 10 were replaced and one was made on them; the replaced block 9 held the row.
TEST_F(KeptHeadsFollowed, ARefreshFromABackendStillOnTheOldChainIsNotTaken) {
    const struct {
        const char* name;
        std::function<void(FakeChain& old)> old_chain;
        std::vector<std::uint64_t> depths;  // after the refresh from the old chain
        std::uint64_t head;
        bool row_back;
    } rows[] = {
        {"the old chain's head below the kept heads", [](FakeChain&) {}, {3}, 11, false},
        {"the old chain grown to the newest kept height", [](FakeChain& c) { c.grow_to(11); }, {3}, 11, false},
        {"the old chain grown past the kept heads", [](FakeChain& c) { c.grow_to(12); }, {3, 4}, 12, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        FakeChain fresh;
        FakeChain old;
        old.grow_to(10);
        old.add_transaction(9, transfer_to_watched(1), succeeded_receipt());
        testing::FakeNode balancer;
        balancer.pass_on(fresh.node().port());
        EngineState state = started_on(balancer.url());
        state.data_dir = dir.path();
        for (std::uint64_t n = 0; n <= 10; ++n) {  // every block refreshed as it came
            fresh.grow_to(n);
            if (n == 9) fresh.add_transaction(9, transfer_to_watched(1), succeeded_receipt());
            refresh_chain(state);
        }
        ASSERT_NE(row_of(state, 9), nullptr);
        fresh.reorganise(9, 11, 'b');
        refresh_chain(state);
        ASSERT_EQ(depths_of(state), (std::vector<std::uint64_t>{3}));
        ASSERT_EQ(row_of(state, 9), nullptr);
        ASSERT_EQ(state.replaced_hashes, (std::deque<std::string>{FakeChain::hash_of(10, 'a'), FakeChain::hash_of(9, 'a')}));
        const std::deque<RecentHead> kept = state.recent_heads;

        row.old_chain(old);
        balancer.pass_on(old.node().port());
        refresh_chain(state);
        EXPECT_TRUE(state.node_ok) << state.node_error;
        EXPECT_EQ(depths_of(state), row.depths);
        EXPECT_EQ(state.head_block, row.head);
        EXPECT_EQ(row_of(state, 9) != nullptr, row.row_back);
        if (!row.row_back) {
            EXPECT_EQ(state.recent_heads, kept);
        }
    }
}

// The reorganisations the page counts outlive a restart, stopped or killed: the heads' file keeps
// them, and the first refresh takes them back on the chain they were seen on.
class ReorganisationsKept : public testing::DevNodeSuite {};

TEST_F(ReorganisationsKept, TheDeepestFiguresOutliveARestart) {
    using namespace std::chrono_literals;
    const auto figures = [](const testing::EngineProcess& engine) {
        const json::Value state = json::parse(engine.page("GET", "api/state").body).value_or(Value::object());
        const json::Value node = state.value("node", Value::object());
        return std::pair{node.value("deepest_reorg_24h", std::uint64_t{0}), node.value("deepest_reorg_7d", std::uint64_t{0})};
    };
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed" : "stopped");
        TempDir dir;
        ASSERT_TRUE(save_watch_file(dir.path(), WatchFile{true, parse_address(kHeadsWatcher).value(), unix_now()}));
        testing::EngineLaunch launch;
        launch.data_dir = dir.path();
        launch.rpc = node_->url();
        auto engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
        // A payment in the blocks the reorganisation replaces, so that their new versions differ
        // from them whatever times the node stamps them with.
        node_->call("anvil_mine", Value::array({2}));
        node_->send_from_dev(Value{{"to", "0x00000000000000000000000000000000000000d7"}, {"value", "0x1"}});
        node_->call("anvil_mine", Value::array({1}));
        const std::uint64_t head = to_u64(from_quantity(node_->call("eth_blockNumber").get<std::string>()).value()).value();
        const auto at_head = [&] {
            const json::Value state = json::parse(engine->page("GET", "api/state").body).value_or(Value::object());
            return state.value("node", Value::object()).value("block", std::uint64_t{0}) == head;
        };
        ASSERT_TRUE(testing::eventually(at_head, 30s)) << engine->stderr_text();
        node_->call("anvil_reorg", Value::array({3, Value::array()}));
        node_->call("anvil_mine", Value::array({1}));
        std::pair<std::uint64_t, std::uint64_t> seen;
        ASSERT_TRUE(testing::eventually([&] { return (seen = figures(*engine)).second > 0; }, 90s)) << engine->stderr_text();
        EXPECT_EQ(seen.first, seen.second);
        // On disk with the heads.
        ASSERT_TRUE(testing::eventually([&] {
            const auto kept = read_kept_heads(dir.path());
            return kept && !kept->reorgs.empty();
        }, 30s));
        if (killed) {
            engine->kill();
        } else {
            engine->close_stdin();
            EXPECT_EQ(engine->wait(), 0) << engine->stderr_text();
        }
        engine = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
        std::pair<std::uint64_t, std::uint64_t> after;
        EXPECT_TRUE(testing::eventually([&] { return (after = figures(*engine)) == seen; }, 30s))
            << after.first << " " << after.second << " after " << seen.first << " " << seen.second << "\n"
            << engine->stderr_text();
        engine->kill();
    }
}

}  // namespace
}  // namespace orv::engine
