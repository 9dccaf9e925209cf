#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/tool_test_support.hpp"
#include "core/chain/address.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "testing/fake_node.hpp"

namespace orv::cli {
namespace {

using test::failure_line;
using test::json_out;
using test::run_tool;
using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;

const std::string bond_key = "0x" + std::string(60, 'a') + "beef";
const std::string draw_seed = "0x" + std::string(62, '5') + "01";
const std::string draw_registry = "0x0000000000000000000000000000000000000b0D";
const std::string exit_address = "0x00000000000000000000000000000000000000E1";
const std::string one_orv = "0xde0b6b3a7640000";
const std::string note =
    "the share is bond over the bonded total at the snapshot (the last block of epoch e minus 2); a bond posted now "
    "enters the draw two epochs on; a key is paid only when its block is sealed, and hashing decides only who is "
    "paid (the frozen rule set)";

std::string quantity(const U256& v) { return to_quantity(v.bytes); }
U256 orv(std::uint64_t n) { return *checked_mul(from_u64(n), from_u64(1'000'000'000'000'000'000)); }

FakeReply answer(const FakeRequest& r, const json::Value& result) {
    FakeReply reply;
    reply.body = json::write_compact(json::Value{{"jsonrpc", "2.0"}, {"id", r.id}, {"result", result}});
    return reply;
}

// A lab chain whose node is drawn at: bonds of 3 ORV at the snapshot block 0x64 and 5 ORV now,
// 65536 ORV bonded in all, the registry's record naming an exit.
struct DrawNode {
    FakeNode node;
    json::Value sortition = {{"params", {{"Expected", 65535}, {"MaxRound", 16}, {"UnbondedRound", 17}, {"Delta", 20},
                                         {"EpochBlocks", 100}}},
                             {"head", 1233},
                             {"snapshotBlock", 100},
                             {"seed", draw_seed},
                             {"epoch", 12},
                             {"active", true}};
    U256 total = orv(65536);

    explicit DrawNode(const std::string& genesis = *devnet4_preset().genesis) {
        node.answer_result("eth_chainId", "0x1c8e");
        node.answer_result("eth_getBlockByNumber", {{"hash", genesis}});
        node.answer_result("orvane_authority", {{"active", "yes"}});
        node.handle("orvane_sortition", [this](const FakeRequest& r) { return answer(r, sortition); });
        node.handle("orvane_bondOf", [](const FakeRequest& r) {
            const json::Value params = json::parse(r.body)->at("params");
            const bool latest = params[1] == "latest";
            json::Value bond = {{"amount", quantity(orv(latest ? 5 : 3))}};
            if (latest) bond.update({{"account", "0xabc"}, {"signer", nullptr}, {"bonded", true}});
            return answer(r, bond);
        });
        Bytes record(128, 0);
        record[31] = 1;
        record[127] = 0xe1;
        node.answer_result("eth_call", hex_encode(record));
        node.handle("eth_getBalance", [this](const FakeRequest& r) { return answer(r, quantity(total)); });
    }

    test::ToolRun draw(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {"--rpc", node.url(), "draw"};
        args.insert(args.end(), more.begin(), more.end());
        return run_tool(args);
    }
    json::Value report(const std::vector<std::string>& more = {}) const {
        const auto run = draw(more);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const json::Value v = json_out(run);
        EXPECT_EQ(run.out, json::write_pretty(v) + "\n");
        return v;
    }
};

TEST(DrawCommand, TheReportOfADrawnKey) {
    DrawNode lab;
    lab.sortition["bondKey"] = bond_key;
    lab.sortition["eligibleRound"] = 0;
    const json::Value r = lab.report();
    const double chance = 1 - std::pow(1 - 65535.0 / 65536, 3);
    const json::Value expected = {
        {"agrees_with_node", true},
        {"bond_now", {{"account", "0xabc"}, {"amount_orv", "5"}, {"bonded", true}, {"exit", to_checksum(*parse_address(exit_address))},
                      {"signer", nullptr}}},
        {"chain", "Orvane devnet4"},
        {"draw", {{"round0_chance", chance}, {"round0_heights_per_epoch", 100 * chance},
                  {"share", 3.0 / 65536}, {"share_percent", "0.0046"}, {"units", 3}}},
        {"eligible_round", 0},
        {"eligible_words", "eligible at round 0 of height 1234 (0 s after the parent at the earliest)"},
        {"height", 1234},
        {"key", bond_key},
        {"node_reading", 0},
        {"note", note},
        {"registry", draw_registry},
        {"rule", {{"authority_active", "yes"}, {"delta_secs", 20}, {"epoch_blocks", 100}, {"expected", 65535},
                  {"max_round", 16}, {"sortition_active", true}, {"unbonded_round", 17}}},
        {"snapshot", {{"block", 100}, {"bond_orv", "3"}, {"epoch", 12}, {"seed", draw_seed}, {"total_orv", "65536"}}},
    };
    EXPECT_EQ(json::write_pretty(r), json::write_pretty(expected));

    // The bond reads: latest, then the snapshot's tag; the total at that tag too.
    std::vector<std::string> tags;
    for (const FakeRequest& q : lab.node.requests())
        if (q.method == "orvane_bondOf" || q.method == "eth_getBalance")
            tags.push_back(json::write_compact(json::parse(q.body)->at("params")));
    EXPECT_EQ(tags, (std::vector<std::string>{"[\"" + bond_key + "\",\"latest\"]", "[\"" + bond_key + "\",\"0x64\"]",
                                              "[\"" + draw_registry + "\",\"0x64\"]"}));
}

TEST(DrawCommand, NodeReadingsAndTheWordsOfEachOutcome) {
    DrawNode lab;
    // The node's own key in upper case with "0X": still its own, so its reading stands beside ours.
    std::string upper = bond_key;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    lab.sortition["bondKey"] = upper;
    lab.sortition["eligibleRound"] = 3;
    json::Value r = lab.report();
    EXPECT_EQ(r["key"], bond_key);
    EXPECT_EQ(r["node_reading"], 3);
    EXPECT_EQ(r["agrees_with_node"], false);
    // With --at, no reading of the node's applies.
    r = lab.report({"--at", "99"});
    EXPECT_EQ(r["height"], 99);
    EXPECT_TRUE(r["node_reading"].is_null());
    EXPECT_TRUE(r["agrees_with_node"].is_null());
    // Without "0x" the node's key never gives a reading, even when it is the key used.
    lab.sortition["bondKey"] = bond_key.substr(2);
    r = lab.report();
    EXPECT_EQ(r["key"], bond_key);
    EXPECT_TRUE(r["node_reading"].is_null());

    // Nothing bonded in all: no units, and not drawn by the last bonded round.
    lab.total = U256{};
    lab.sortition.erase("params");
    lab.sortition["next"] = 77;
    r = lab.report({"--key", bond_key});
    EXPECT_EQ(r["draw"]["units"], 0);
    EXPECT_EQ(r["draw"]["share"], 0.0);
    EXPECT_EQ(r["eligible_round"], 17);
    EXPECT_EQ(r["eligible_words"],
              "not drawn by round 16 at height 77: only the unbonded round 17 (340 s after the parent) is open to it");
    EXPECT_EQ(r["rule"]["epoch_blocks"], 5760);
    EXPECT_EQ(r["rule"]["expected"], 1);

    // A seed that cannot be read leaves the round unknown rather than drawn from zeros.
    lab.total = orv(65536);
    lab.sortition.erase("seed");
    r = lab.report({"--key", bond_key});
    EXPECT_TRUE(r["eligible_round"].is_null());
    EXPECT_TRUE(r["agrees_with_node"].is_null());
    EXPECT_EQ(r["eligible_words"], "the eligible round at height 77 is unknown: the node gave no draw seed");
    EXPECT_EQ(r["snapshot"]["seed"], "0x0");
    EXPECT_EQ(r["draw"]["units"], 3);
}

TEST(DrawCommand, FixedFractionDigits) {
    EXPECT_EQ(fixed_digits(0.123456789 * 100, 4), "12.3457");
    EXPECT_EQ(fixed_digits(0, 4), "0.0000");
    EXPECT_EQ(fixed_digits(23456.6, 0), "23457");
}

TEST(DrawCommand, Failures) {
    DrawNode lab;
    auto run = lab.draw();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, failure_line("node: the node has no bond key of its own; pass --key"));
    run = lab.draw({"--key", "0x1234"});
    EXPECT_EQ(run.err, failure_line("an identity key has 32 bytes, not 2"));

    // A registry that cannot be read, or an authority method the node lacks, only leave blanks.
    lab.node.answer("eth_call", R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted"}})");
    lab.node.answer("orvane_authority", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no"}})");
    const json::Value r = lab.report({"--key", bond_key});
    EXPECT_TRUE(r["bond_now"]["exit"].is_null());
    EXPECT_TRUE(r["rule"]["authority_active"].is_null());

    // A chain without a registry is told so after the node's sortition state and both bonds.
    DrawNode plain(*devnet_preset().genesis);
    run = plain.draw({"--key", bond_key});
    EXPECT_EQ(run.err, failure_line("Orvane devnet carries no bond registry"));
    std::vector<std::string> methods;
    for (const FakeRequest& q : plain.node.requests()) methods.push_back(q.method);
    EXPECT_EQ(methods.back(), "orvane_bondOf");
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "orvane_bondOf"), 2);
}

}  // namespace
}  // namespace orv::cli
