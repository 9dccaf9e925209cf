#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/chain.hpp"
#include "core/clock.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "platform/process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::FakeReply;
using testing::FakeRequest;

const std::string bond_key = "0x" + std::string(60, 'a') + "beef";
const std::string seed = "0x" + std::string(62, '5') + "01";
const std::string registry_address = "0x0000000000000000000000000000000000000b0D";
const std::string exit_address = "0x00000000000000000000000000000000000000E1";

std::string quantity(const U256& v) { return to_quantity(v.bytes); }
U256 orv(std::uint64_t n) { return *checked_mul(from_u64(n), from_u64(1'000'000'000'000'000'000)); }

FakeReply draw_answer(const FakeRequest& r, const json::Value& result) {
    FakeReply reply;
    reply.body = json::write_compact(json::Value{{"jsonrpc", "2.0"}, {"id", r.id}, {"result", result}});
    return reply;
}

json::Value params_of(const FakeRequest& r) { return json::parse(r.body)->at("params"); }

// A lab chain's node: bonds of 3 ORV at the snapshot block 0x64 and 5 ORV now (none for an
// unbonded key), 65536 ORV bonded in all, and a registry record naming an exit. It also answers
// what the tool asks to recognise the chain, so that both can read the same node.
struct DrawView : ::testing::Test {
    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    // What the node answers, read by its threads and changed by the test: under `script`, since
    // the node's answers reach the test through a socket, which orders nothing for the race checker.
    std::mutex script;
    json::Value sortition = {{"params", {{"Expected", 65535}, {"MaxRound", 16}, {"UnbondedRound", 17}, {"Delta", 20},
                                         {"EpochBlocks", 100}}},
                             {"head", 1233},
                             {"snapshotBlock", 100},
                             {"seed", seed},
                             {"epoch", 12},
                             {"active", true}};
    bool bonded = true;
    U256 total = orv(65536);
    // Last, so that its threads are joined before what they read goes.
    testing::FakeNode node;

    void change(const std::function<void()>& edit) {
        std::lock_guard lock(script);
        edit();
    }

    void SetUp() override {
        state.chain = devnet4_preset();
        state.endpoint_url = node.url();
        state.head_unix = 1'700'000'000;
        node.answer_result("eth_chainId", "0x1c8e");
        node.answer_result("eth_getBlockByNumber", {{"hash", *devnet4_preset().genesis}});
        node.answer_result("orvane_authority", {{"active", true}});
        node.handle("orvane_sortition", [this](const FakeRequest& r) {
            std::lock_guard lock(script);
            return draw_answer(r, sortition);
        });
        node.handle("orvane_bondOf", [this](const FakeRequest& r) {
            std::lock_guard lock(script);
            if (!bonded) return draw_answer(r, json::Value::object());
            const bool latest = params_of(r)[1] == "latest";
            json::Value bond = {{"amount", quantity(orv(latest ? 5 : 3))}};
            if (latest) bond.update({{"account", "0xabc"}, {"signer", nullptr}, {"bonded", true}});
            return draw_answer(r, bond);
        });
        Bytes record(128, 0);
        record[31] = 1;
        record[127] = 0xe1;
        node.answer_result("eth_call", hex_encode(record));
        node.handle("eth_getBalance", [this](const FakeRequest& r) {
            std::lock_guard lock(script);
            return draw_answer(r, quantity(total));
        });
    }

    json::Value view(const std::optional<std::string>& k = std::nullopt, std::optional<std::uint64_t> at = {}) {
        auto v = build_draw_view(state, k, at);
        EXPECT_TRUE(v) << format_error(v.error());
        return v ? *v : json::Value::object();
    }
    std::string error(const std::optional<std::string>& k = std::nullopt) {
        auto v = build_draw_view(state, k, std::nullopt);
        EXPECT_FALSE(v);
        return v ? std::string() : format_error(v.error());
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const FakeRequest& r : node.requests()) out.push_back(r.method);
        return out;
    }
};

TEST_F(DrawView, ABondedKeyWithTheNodesOwnNumbers) {
    change([&] { sortition["bondKey"] = bond_key; });
    const std::uint64_t before = unix_now();
    json::Value v = view();
    const std::uint64_t read = v["read_unix"].get<std::uint64_t>();
    EXPECT_GE(read, before);
    EXPECT_LE(read, unix_now());
    v.erase("read_unix");
    const double chance = 1 - std::pow(1 - 65535.0 / 65536, 3);
    const json::Value expected = {
        {"bond_now", {{"account", "0xabc"}, {"amount_orv", "5"}, {"bonded", true},
                      {"exit", to_checksum(*parse_address(exit_address))}, {"signer", nullptr}}},
        {"chain", "Orvane devnet4"},
        {"draw", {{"epoch_blocks", 100}, {"round0_chance", chance}, {"round0_heights_per_epoch", 100 * chance},
                  {"share_percent", "0.0046"}, {"units", 3}}},
        {"eligible_round", 0},
        {"eligible_words", "eligible at round 0 of height 1234 (0 s after the parent at the earliest)"},
        {"head", 1233},
        {"head_unix", 1'700'000'000},
        {"height", 1234},
        {"key", bond_key},
        {"registry", registry_address},
        {"rule", {{"delta_secs", 20}, {"expected", 65535}, {"max_round", 16}, {"sortition_active", true},
                  {"unbonded_round", 17}}},
        {"snapshot", {{"block", 100}, {"bond_orv", "3"}, {"epoch", 12}, {"total_orv", "65536"}}},
    };
    EXPECT_EQ(json::write_pretty(v), json::write_pretty(expected));

    // Five node calls: the sortition, the bond now and at the snapshot's tag, the registry's
    // record of the key, and the total at the same tag.
    EXPECT_EQ(methods(), (std::vector<std::string>{"orvane_sortition", "orvane_bondOf", "orvane_bondOf", "eth_call",
                                                   "eth_getBalance"}));
    std::vector<std::string> params;
    for (const FakeRequest& r : node.requests()) params.push_back(json::write_compact(params_of(r)));
    EXPECT_EQ(params[1], "[\"" + bond_key + "\",\"latest\"]");
    EXPECT_EQ(params[2], "[\"" + bond_key + "\",\"0x64\"]");
    EXPECT_EQ(params[3], "[{\"data\":\"" + bond_key + "\",\"to\":\"" + registry_address + "\"},\"pending\"]");
    EXPECT_EQ(params[4], "[\"" + registry_address + "\",\"0x64\"]");
}

TEST_F(DrawView, AnUnbondedKeyIsNotDrawnAndAnUnreadRegistryLeavesTheExitBlank) {
    change([&] { bonded = false; });
    node.answer("eth_call", R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted"}})");
    const json::Value v = view(bond_key, 99);
    EXPECT_EQ(v["height"], 99);
    EXPECT_EQ(v["bond_now"], json::Value({{"account", nullptr}, {"amount_orv", "0"}, {"bonded", nullptr},
                                          {"exit", nullptr}, {"signer", nullptr}}));
    EXPECT_EQ(v["snapshot"]["bond_orv"], "0");
    EXPECT_EQ(v["draw"]["units"], 0);
    EXPECT_EQ(v["draw"]["share_percent"], "0.0000");
    EXPECT_EQ(v["draw"]["round0_chance"], 0.0);
    EXPECT_EQ(v["eligible_round"], 17);
    EXPECT_EQ(v["eligible_words"], "not drawn by round 16 at height 99: only the unbonded round 17 is open to it");
}

TEST_F(DrawView, ASeedThatCannotBeReadLeavesTheRoundUnknown) {
    const struct {
        json::Value seed;  // null: no "seed" at all
        std::string why;
    } rows[] = {
        {nullptr, "the node gave no draw seed"},
        {7, "the node gave no draw seed"},
        {"0x1234", "the node's draw seed is not 32 bytes of hex (2 bytes)"},
        {"0x" + std::string(64, 'g'), "the node's draw seed is not 32 bytes of hex (not a hex digit: g)"},
    };
    for (const auto& row : rows) {
        change([&] {
            if (row.seed.is_null()) sortition.erase("seed");
            else sortition["seed"] = row.seed;
        });
        const json::Value v = view(bond_key);
        EXPECT_TRUE(v["eligible_round"].is_null()) << row.why;
        EXPECT_EQ(v["eligible_words"], "the eligible round at height 1234 is unknown: " + row.why);
        // The bond and its share are still known.
        EXPECT_EQ(v["draw"]["units"], 3);
        EXPECT_EQ(v["draw"]["share_percent"], "0.0046");
    }
}

TEST_F(DrawView, TheDefaultsStandInForNumbersTheNodeLeavesOut) {
    // Nothing but a seed; the numbers that are there are not whole numbers.
    change([&] { sortition = {{"seed", seed}, {"head", "1233"}, {"snapshotBlock", 5.0}}; });
    json::Value v = view(bond_key);
    EXPECT_EQ(v["rule"], json::Value({{"delta_secs", 20}, {"expected", 1}, {"max_round", 16},
                                      {"sortition_active", nullptr}, {"unbonded_round", 17}}));
    EXPECT_EQ(v["draw"]["epoch_blocks"], 5760);
    EXPECT_EQ(v["head"], 0);
    EXPECT_EQ(v["height"], 1);
    EXPECT_EQ(v["snapshot"]["block"], 0);
    EXPECT_TRUE(v["snapshot"]["epoch"].is_null());
    std::vector<std::string> tags;
    for (const FakeRequest& r : node.requests())
        if (r.method == "orvane_bondOf" || r.method == "eth_getBalance") tags.push_back(params_of(r)[1]);
    EXPECT_EQ(tags, (std::vector<std::string>{"latest", "0x0", "0x0"}));

    // Epoch changes at or below the head apply in list order; "next" gives the height.
    change([&] {
        sortition = {{"seed", seed}, {"head", 15}, {"next", 40},
                     {"params", {{"EpochBlocks", 50}, {"EpochChanges", {{{"Height", 10}, {"EpochBlocks", 100}},
                                                                        {{"Height", 20}, {"EpochBlocks", 200}}}}}}};
    });
    v = view(bond_key);
    EXPECT_EQ(v["draw"]["epoch_blocks"], 100);
    EXPECT_EQ(v["height"], 40);
    change([&] { sortition["head"] = 25; });
    EXPECT_EQ(view(bond_key)["draw"]["epoch_blocks"], 200);
    change([&] { sortition["head"] = 5; });
    EXPECT_EQ(view(bond_key)["draw"]["epoch_blocks"], 50);
}

TEST_F(DrawView, Failures) {
    // No registry: told before the node is asked anything.
    state.chain = devnet_preset();
    EXPECT_EQ(error(bond_key), "Orvane devnet carries no bond registry");
    EXPECT_TRUE(node.requests().empty());
    state.chain = devnet4_preset();

    EXPECT_EQ(error(), "node: the node has no bond key of its own; name one");
    EXPECT_EQ(error("0x1234"), "an identity key has 32 bytes, not 2");
    change([&] { sortition["bondKey"] = "0x12"; });
    EXPECT_EQ(error(), "an identity key has 32 bytes, not 1");

    node.handle("eth_getBalance", [](const FakeRequest& r) { return draw_answer(r, "0xnope"); });
    EXPECT_EQ(error(bond_key), "not a hex digit: n");
    node.answer("orvane_sortition", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no such method"}})");
    EXPECT_EQ(error(bond_key).substr(0, 6), "node: ");
}

// The engine's view and the tool's draw report read the same node the same way: the same round,
// share and units for the same key and height, and the same words wherever both say the same.
TEST_F(DrawView, TheSameRoundAndShareAsTheToolsDraw) {
    // A threshold low enough that the rounds differ from height to height.
    change([&] { sortition["params"]["Expected"] = 2000; });
    auto compare = [&](std::uint64_t height) -> json::Value {
        const json::Value v = view(bond_key, height);
        const std::vector<std::string> argv = {testing::binary_path("cli/orvane-wallet").string(), "--rpc", node.url(),
                                               "draw", "--key", bond_key, "--at", std::to_string(height)};
        auto run = platform::run_process(argv);
        if (!run || run->exit_code != 0) {
            ADD_FAILURE() << "orvane-wallet draw: " << (run ? run->err : format_error(run.error()));
            return json::Value("no run");
        }
        const json::Value tool = *json::parse(run->out);
        EXPECT_EQ(v["eligible_round"], tool["eligible_round"]) << height;
        for (const char* k : {"height", "key", "registry", "chain"}) EXPECT_EQ(v[k], tool[k]) << k;
        for (const char* k : {"share_percent", "units", "round0_chance", "round0_heights_per_epoch"})
            EXPECT_EQ(v["draw"][k], tool["draw"][k]) << k;
        EXPECT_EQ(v["bond_now"]["exit"], tool["bond_now"]["exit"]);
        EXPECT_EQ(v["bond_now"]["amount_orv"], tool["bond_now"]["amount_orv"]);
        EXPECT_EQ(v["snapshot"]["bond_orv"], tool["snapshot"]["bond_orv"]);
        EXPECT_EQ(v["snapshot"]["total_orv"], tool["snapshot"]["total_orv"]);
        // Only the "not drawn" words differ: the tool adds the unbonded round's seconds.
        if (!(v["eligible_round"].is_number() && v["eligible_round"].get<std::uint64_t>() > 16)) {
            EXPECT_EQ(v["eligible_words"], tool["eligible_words"]);
        }
        return v["eligible_round"];
    };
    std::vector<json::Value> rounds;
    for (std::uint64_t height = 1; height <= 6; ++height) rounds.push_back(compare(height));
    // The heights drawn at give more than one outcome, so the comparison means something.
    EXPECT_NE(std::count(rounds.begin(), rounds.end(), rounds.front()), static_cast<std::ptrdiff_t>(rounds.size()));
    change([&] { sortition.erase("seed"); });
    EXPECT_TRUE(compare(7).is_null());
}

}  // namespace
}  // namespace orv::engine
