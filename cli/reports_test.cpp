#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/tool_test_support.hpp"
#include "core/chain/hex.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"

namespace orv::cli {
namespace {

using test::failure_line;
using test::json_out;
using test::run_tool;
using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;

std::string quantity(std::uint64_t n) { return to_quantity(from_u64(n).bytes); }

std::string result_reply(const FakeRequest& req, const json::Value& result) {
    return json::write_compact(json::Value{{"jsonrpc", "2.0"}, {"id", req.id}, {"result", result}});
}

// The shortest decimal text that reads back to the same double.
std::string shortest(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

// A chain of `head` + 1 blocks, two seconds apart, each of difficulty 90.
void script_blocks(FakeNode& node, std::uint64_t head) {
    node.answer_result("eth_blockNumber", quantity(head));
    node.handle("eth_getBlockByNumber", [head](const FakeRequest& req) {
        const std::string tag = json::parse(req.body)->at("params")[0];
        const std::uint64_t n = std::stoull(tag.substr(2), nullptr, 16);
        FakeReply r;
        r.body = result_reply(req, n > head ? json::Value()
                                            : json::Value{{"number", quantity(n)},
                                                          {"timestamp", quantity(1'700'000'000 + 2 * n)},
                                                          {"difficulty", "0x5a"},
                                                          {"hash", "0x" + std::string(64, 'd')}});
        return r;
    });
}

class ChainReport : public testing::DevNodeSuite {};

TEST_F(ChainReport, OnTheDevelopmentNode) {
    const auto run = run_tool({"chain", "--rpc", node_->url()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const json::Value v = json_out(run);
    // The local preset pins no genesis, so none is shown.
    EXPECT_EQ(run.out, "{\n"
                       "  \"authority\": null,\n"
                       "  \"chain_id\": 31337,\n"
                       "  \"genesis\": null,\n"
                       "  \"head\": " + std::to_string(v["head"].get<std::uint64_t>()) + ",\n"
                       "  \"name\": \"anvil (local)\",\n"
                       "  \"pinned\": false,\n"
                       "  \"registry\": null,\n"
                       "  \"rpc\": \"" + node_->url() + "\"\n"
                       "}\n");
}

TEST(ChainReportOnFakeNode, PinnedUnknownAndGenesisless) {
    struct Case {
        std::uint64_t chain_id;
        std::optional<std::string> genesis;  // none: the node cannot give block 0
        std::string want;                    // the report between "genesis" and "rpc"
    };
    const std::string devnet4 = *devnet4_preset().genesis;
    const std::string other = "0x" + std::string(64, 'e');
    const std::vector<Case> cases = {
        {7310, devnet4,
         "{\n  \"authority\": {\n    \"registry\": \"0x0000000000000000000000000000000000000B0d\",\n"
         "    \"registry_version\": 2,\n    \"sortition\": true\n  },\n  \"chain_id\": 7310,\n  \"genesis\": \"" +
             devnet4 +
             "\",\n  \"head\": 5,\n  \"name\": \"Orvane devnet4\",\n  \"pinned\": true,\n"
             "  \"registry\": \"0x0000000000000000000000000000000000000B0d\",\n"},
        {7310, std::nullopt,
         "{\n  \"authority\": null,\n  \"chain_id\": 7310,\n  \"genesis\": null,\n  \"head\": 5,\n"
         "  \"name\": \"chain 7310\",\n  \"pinned\": false,\n  \"registry\": null,\n"},
        {99, other,
         "{\n  \"authority\": null,\n  \"chain_id\": 99,\n  \"genesis\": \"" + other +
             "\",\n  \"head\": 5,\n  \"name\": \"chain 99\",\n  \"pinned\": false,\n  \"registry\": null,\n"},
    };
    for (const Case& c : cases) {
        FakeNode node;
        node.answer_result("eth_chainId", quantity(c.chain_id));
        node.answer_result("eth_blockNumber", "0x5");
        if (c.genesis) node.answer_result("eth_getBlockByNumber", {{"hash", *c.genesis}});
        const auto run = run_tool({"--rpc", node.url(), "chain"});
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string registry = to_checksum(*parse_address("0x0000000000000000000000000000000000000b0d"));
        std::string want = c.want;
        for (std::size_t at; (at = want.find("0x0000000000000000000000000000000000000B0d")) != std::string::npos;)
            want.replace(at, 42, registry);
        EXPECT_EQ(run.out, want + "  \"rpc\": \"" + node.url() + "\"\n}\n");
    }
}

TEST(SettlementOnFakeNode, WorkOnTopAndTheReceiptsStates) {
    const std::string hash = "0x" + std::string(64, '7');
    const std::uint64_t head = 48;
    struct Case {
        std::optional<std::string> status;  // the receipt's status text; none: no such member
        std::optional<std::uint64_t> block;  // none: no receipt
        bool known = true;                   // the node knows the transaction
        std::string state;
    };
    const std::vector<Case> cases = {
        {"0x1", 40, true, "included"},
        {std::nullopt, 40, true, "included"},
        {"0x0", 40, true, "reverted"},
        {"0x01", 40, true, "included"},  // a quantity, read as the engine reads it
        {"0X1", 40, true, "included"},
        {"0x1", head, true, "included"},
        {std::nullopt, std::nullopt, true, "submitted"},
        {std::nullopt, std::nullopt, false, "dropped"},
    };
    for (const Case& c : cases) {
        FakeNode node;
        script_blocks(node, head);
        node.answer_result("eth_getTransactionByHash",
                           c.known ? json::Value{{"hash", hash}, {"value", "0xde0b6b3a7640000"}} : json::Value());
        json::Value receipt;
        if (c.block) {
            receipt = {{"blockNumber", quantity(*c.block)}, {"transactionHash", hash}};
            if (c.status) receipt["status"] = *c.status;
        }
        node.answer_result("eth_getTransactionReceipt", receipt);
        const auto run = run_tool({"--rpc", node.url(), "settlement", hash});
        ASSERT_EQ(run.status, 0) << run.err;
        const json::Value v = json_out(run);
        EXPECT_EQ(run.out, json::write_pretty(v) + "\n");
        EXPECT_EQ(v["status"]["state"], c.state) << c.state;
        const json::Value& facts = v["observations"];
        EXPECT_EQ(facts["head"], head);
        EXPECT_EQ(facts["head_unix"], 1'700'000'000 + 2 * head);
        EXPECT_EQ(facts["deepest_reorg_24h"], 0);
        EXPECT_EQ(facts["deepest_reorg_7d"], 0);
        if (!c.known && !c.block) {
            // The node has never seen it: no claim about fees or replacement.
            EXPECT_EQ(v["view"]["why"],
                      "the node does not know this transaction: it is in no block and not in the node's pool (never "
                      "sent to this node, or dropped and forgotten)");
            EXPECT_EQ(v["view"]["word"], "unknown");
        }
        if (!c.block) {
            EXPECT_EQ(v["recent_difficulty_per_second"], 0.0);
            EXPECT_EQ(facts["work_minutes_on_top"], 0.0);
            EXPECT_EQ(v["status"]["sent_unix"], facts["now_unix"]);
            continue;
        }
        EXPECT_EQ(v["status"]["block"], *c.block);
        // 32 blocks of 90 over 64 seconds; the blocks on top of 40 are 41 to 48.
        EXPECT_NE(run.out.find("\"recent_difficulty_per_second\": 45.0,"), std::string::npos) << run.out;
        const double minutes = *c.block == head ? 0.0 : 8 * 90 / 45.0 / 60;
        EXPECT_NE(run.out.find("\"work_minutes_on_top\": " + (minutes == 0 ? "0.0" : shortest(minutes))),
                  std::string::npos)
            << run.out;
        const ChainFacts seen{head, 1'700'000'000 + 2 * head, facts["now_unix"], minutes, 0, 0};
        const TxStatus status =
            c.state == "included" ? TxStatus{TxIncluded{*c.block}} : TxStatus{TxReverted{*c.block}};
        const json::Value verdict = settlement_verdict_to_json(
            assess_settlement(status, *from_quantity("0xde0b6b3a7640000"), seen, default_policy()));
        // The verdict as the library gives it, its words unchanged, the depth past the blocks needed included.
        EXPECT_EQ(v["view"], verdict);
        if (c.state == "included" && *c.block == 40) {
            EXPECT_TRUE(v["view"]["why"].get<std::string>().starts_with(
                "in block 40, 9 of 6 blocks for 1 ORV, 0 of 2 minutes of work on top; the node's head is "))
                << v["view"]["why"];
        }
    }
}

TEST(SettlementOnFakeNode, Failures) {
    FakeNode node;
    node.answer_result("eth_blockNumber", "0x9");
    node.answer_result("eth_getBlockByNumber", nullptr);
    struct Case {
        std::string hash;
        std::string error;
    };
    const std::vector<Case> cases = {
        {std::string(62, 'a'), "a hash has 32 bytes"},
        {std::string(63, 'a'), "hex of odd length (63)"},
        {std::string(64, 'a'), "node: no head block"},
    };
    for (const Case& c : cases) {
        const auto run = run_tool({"--rpc", node.url(), "settlement", c.hash});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, failure_line(c.error));
    }
}

TEST(ReportForms, NonFiniteNumbersAreNull) {
    const double inf = std::numeric_limits<double>::infinity();
    const ChainFacts facts{1, 2, 3, std::nan(""), 0, 0};
    EXPECT_EQ(json::write_compact(chain_facts_to_json(facts)),
              "{\"deepest_reorg_24h\":0,\"deepest_reorg_7d\":0,\"head\":1,\"head_unix\":2,\"now_unix\":3,"
              "\"work_minutes_on_top\":null}");
    SettlementVerdict verdict{"w", "y", std::nullopt, std::nullopt, 3, inf};
    EXPECT_EQ(json::write_compact(settlement_verdict_to_json(verdict)),
              "{\"band_blocks\":3,\"band_work_minutes\":null,\"depth\":null,\"met\":null,\"why\":\"y\",\"word\":\"w\"}");
    verdict.band_work_minutes = 0.1;
    EXPECT_TRUE(json::write_compact(settlement_verdict_to_json(verdict))
                    .starts_with("{\"band_blocks\":3,\"band_work_minutes\":0.1,"));
    EXPECT_EQ(json::write_compact(tx_status_to_json(TxDropped{5})), "{\"sent_unix\":5,\"state\":\"dropped\"}");
    EXPECT_TRUE(chain_authority_to_json(std::nullopt).is_null());
}

}  // namespace
}  // namespace orv::cli
