/*
 * Tests for how choose_endpoint picks and applies a node. The first test checks each kind's name
 * and trust sentence. A table-driven test then runs every mix of the environment variable, the
 * Node URL setting and a fake local node, and checks the chosen kind, the URL and which probe
 * requests reached the local node. Two scenario tests follow: a local node of a devnet5 whose
 * genesis was reset, which is accepted only once the held preset carries that genesis, and a
 * change of node, which logs one line to stderr and clears the old node's readings and quotes,
 * while an unchanged choice leaves everything as it was.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chain/chain.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/state.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::FakeNode;
using testing::TempDir;

const std::string kPublicUrl = devnet5_preset().rpc[0];
const std::string kDevnet5Genesis = *devnet5_preset().genesis;
const std::string kDevnetGenesis = *devnet_preset().genesis;

// Formats a block quantity as lower-case hex with "0x" and no leading zeros, e.g. 255 gives
// "0xff". The 24-byte buffer fits "0x", 16 hex digits and the terminating NUL.
std::string quantity(std::uint64_t n) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(n));
    return buf;
}

// A local node that reports this chain id and genesis hash.
void serve_chain(FakeNode& node, std::uint64_t chain_id, const std::string& genesis) {
    // serves_chain asks for the chain id first and then for block 0, whose hash is the genesis.
    // Both answers are canned per method, whatever the request's parameters.
    node.answer_result("eth_chainId", quantity(chain_id));
    node.answer_result("eth_getBlockByNumber", json::Value{{"hash", genesis}, {"number", "0x0"}});
}

class ChooseEndpoint : public ::testing::Test {
protected:
    // Unset before and after each test, so a value left in the process or set by a failing row
    // cannot reach another test.
    void SetUp() override { testing::unset_env("ORVANE_WALLET_RPC"); }
    void TearDown() override { testing::unset_env("ORVANE_WALLET_RPC"); }

    // All settings are defaults except the URL and whether it counts as named. The state is built
    // in the test's own temporary directory.
    EngineState state_with(const std::string& rpc, bool named) {
        Settings settings = default_settings();
        settings.rpc = rpc;
        settings.rpc_named = named;
        return initial_engine_state(dir_.path(), settings);
    }

    TempDir dir_;
};

TEST_F(ChooseEndpoint, KindsHaveTheirNamesAndTrustSentences) {
    struct Row {
        EndpointKind kind;
        std::string name;
        std::string trust;
    };
    const std::vector<Row> rows = {
        {EndpointKind::Named, "named", "the node you named sees your addresses; it cannot spend"},
        {EndpointKind::Local, "local",
         "a node on this machine serving this chain; it sees your addresses and cannot spend"},
        {EndpointKind::Public, "public",
         "the chain's public read-only endpoint: it sees your addresses and the requests of everyone who uses it; it "
         "cannot spend; sends are refused there until a write path opens"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(endpoint_kind_name(r.kind), r.name);
        EXPECT_EQ(endpoint_trust_sentence(r.kind), r.trust);
        // The kind's number must equal its row index, because kind_text indexes kKinds by that
        // number. Reordering either the enum or the table would pair a kind with another kind's
        // text.
        EXPECT_EQ(static_cast<int>(r.kind), &r - rows.data());
    }
}

// Each row: the environment, the settings, what the local node does, and the choice expected.
TEST_F(ChooseEndpoint, ChoicesByEnvironmentSettingAndLocalNode) {
    enum class Local { Devnet5, Devnet5Upper, OtherChainId, NoGenesis, Refuses, Devnet };
    struct Row {
        std::string name;
        std::optional<std::string> env;
        std::string rpc;
        bool named;
        Local local;
        EndpointKind kind;
        std::string url;  // "LOCAL" for the local node's URL
        bool probed;
    };
    const std::vector<Row> rows = {
        {"empty variable counts as unset", "", kPublicUrl, false, Local::Devnet5, EndpointKind::Local, "LOCAL", true},
        {"variable wins over everything", "http://node.example:1", kPublicUrl, false, Local::Devnet5,
         EndpointKind::Named, "http://node.example:1", false},
        {"variable kept untrimmed", " http://x ", "http://y", true, Local::Devnet5, EndpointKind::Named, " http://x ",
         false},
        {"named setting", std::nullopt, kPublicUrl, true, Local::Devnet5, EndpointKind::Named, kPublicUrl, false},
        {"preset http URL is named", std::nullopt, "http://127.0.0.1:8545", false, Local::Devnet5,
         EndpointKind::Named, "http://127.0.0.1:8545", false},
        {"public URL in other case is named", std::nullopt, "HTTPS://rpc.orvane.invalid/devnet5/rpc", false,
         Local::Devnet5, EndpointKind::Named, "HTTPS://rpc.orvane.invalid/devnet5/rpc", false},
        {"local node of the chain", std::nullopt, kPublicUrl, false, Local::Devnet5, EndpointKind::Local, "LOCAL",
         true},
        {"local genesis in upper case", std::nullopt, kPublicUrl, false, Local::Devnet5Upper, EndpointKind::Local,
         "LOCAL", true},
        {"local node of another chain id", std::nullopt, kPublicUrl, false, Local::OtherChainId,
         EndpointKind::Public, kPublicUrl, true},
        {"local node fails the genesis", std::nullopt, kPublicUrl, false, Local::NoGenesis, EndpointKind::Public,
         kPublicUrl, true},
        {"no local node", std::nullopt, kPublicUrl, false, Local::Refuses, EndpointKind::Public, kPublicUrl, true},
        // The held preset is still the devnet one at first start; the URL belongs to devnet5.
        {"a local devnet node does not stand in for devnet5", std::nullopt, kPublicUrl, false, Local::Devnet,
         EndpointKind::Public, kPublicUrl, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        FakeNode node;
        std::string local_url = node.url();
        // Refuses does not configure the fake node. It points the choice at an unused loopback URL
        // instead, so the probe's connection fails.
        switch (r.local) {
            case Local::Devnet5: serve_chain(node, 7315, kDevnet5Genesis); break;
            case Local::Devnet5Upper: {
                std::string upper = "0x";
                // Only the hex digits after "0x" are upper-cased. The match still holds because
                // serves_chain compares the genesis case-folded.
                for (char c : kDevnet5Genesis.substr(2)) upper += static_cast<char>(std::toupper(c));
                serve_chain(node, 7315, upper);
                break;
            }
            case Local::OtherChainId: serve_chain(node, 7316, kDevnet5Genesis); break;
            // Only the chain id is answered, so the genesis read fails. The probe list below still
            // expects both requests, since serves_chain asks both before judging.
            case Local::NoGenesis: node.answer_result("eth_chainId", "0x1c93"); break;
            case Local::Refuses: local_url = testing::unused_loopback_url(); break;
            case Local::Devnet: serve_chain(node, 7310, kDevnetGenesis); break;
        }
        if (r.env) testing::set_env("ORVANE_WALLET_RPC", r.env->c_str());
        EngineState state = state_with(r.rpc, r.named);
        choose_endpoint(state, local_url);
        // Unset straight after the choice, so that the next row, which builds its own state, does
        // not see this row's value.
        testing::unset_env("ORVANE_WALLET_RPC");
        EXPECT_EQ(state.endpoint_kind, r.kind);
        EXPECT_EQ(state.endpoint_url, r.url == "LOCAL" ? local_url : r.url);
        // The Refuses case sends its probe elsewhere, so this fake node has nothing to report
        // there.
        if (r.local != Local::Refuses) {
            std::vector<std::string> methods;
            for (const auto& req : node.requests()) methods.push_back(req.method);
            const std::vector<std::string> probe = {"eth_chainId", "eth_getBlockByNumber"};
            EXPECT_EQ(methods, r.probed ? probe : std::vector<std::string>{});
        }
    }
}

// On the first call, the held preset is not the devnet5 network that owns the URL. The reference
// is therefore the owner with its pinned genesis, which does not match regenesis, and the result
// is Public.
TEST_F(ChooseEndpoint, ALocalNodeOfTheChainLastReadThroughTheEndpointStandsIn) {
    // devnet5 whose node reported another genesis: the preset carries it, unpinned.
    const std::string regenesis = "0x" + std::string(64, 'c');
    FakeNode node;
    serve_chain(node, 7315, regenesis);
    EngineState state = state_with(kPublicUrl, false);
    choose_endpoint(state, node.url());
    EXPECT_EQ(state.endpoint_kind, EndpointKind::Public);

    // Once the held preset is devnet5 carrying regenesis, reference_preset returns the held preset
    // instead of the owner. The local node's answer then matches, and it stands in.
    state.chain = find_chain_preset(7315, regenesis);
    choose_endpoint(state, node.url());
    EXPECT_EQ(state.endpoint_kind, EndpointKind::Local);
    EXPECT_EQ(state.endpoint_url, node.url());
}

TEST_F(ChooseEndpoint, AChangeLogsOnceAndClearsTheNodeReadings) {
    FakeNode node;
    serve_chain(node, 7315, kDevnet5Genesis);
    EngineState state = state_with(kPublicUrl, false);
    auto fill_readings = [&] {
        state.node_error = "old";
        state.genesis = "0xabc";
        state.head_block = 5;
        state.head_unix = 6;
        state.node_chain_id = 7;
        state.node_ok = true;
        state.balance_known = true;
    };
    auto cleared = [&] {
        return state.node_error.empty() && state.genesis.empty() && state.head_block == 0 && state.head_unix == 0 &&
               state.node_chain_id == 0 && !state.node_ok && !state.balance_known;
    };

    ::testing::internal::CaptureStderr();
    choose_endpoint(state, node.url());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "engine: the chain is read from the local node " + node.url() + "\n");
    EXPECT_EQ(state.endpoint_kind, EndpointKind::Local);

    // The readings, a quote and the heads are filled in here so that the unchanged choice below
    // can be shown to leave all of them in place.
    fill_readings();
    state.quotes["0x01"] = OpenQuote{};
    state.recent_heads = {{4, "0x04"}, {5, "0x05"}};
    ::testing::internal::CaptureStderr();
    choose_endpoint(state, node.url());  // the same outcome: nothing logged, nothing cleared
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(state.head_block, 5u);
    EXPECT_TRUE(state.node_ok);
    EXPECT_EQ(state.quotes.size(), 1u);
    EXPECT_EQ(state.recent_heads.size(), 2u);

    // Only the chain id answer is replaced. That is enough for serves_chain to fail, so decide
    // falls back to the public endpoint and the node changes.
    node.answer_result("eth_chainId", "0x1");  // the local node now serves another chain
    ::testing::internal::CaptureStderr();
    choose_endpoint(state, node.url());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "engine: the chain is read from the public node " + kPublicUrl + "\n");
    EXPECT_EQ(state.endpoint_kind, EndpointKind::Public);
    // cleared() checks only the scalar readings. The recent heads and the quotes are checked
    // separately below.
    EXPECT_TRUE(cleared());
    // Another node: nothing quoted on the old one can go to it, and its heads are not the new one's.
    EXPECT_TRUE(state.quotes.empty());
    EXPECT_TRUE(state.quotes_of_old_node.contains("0x01"));
    EXPECT_TRUE(state.recent_heads.empty());
}

}  // namespace
}  // namespace orv::engine
