#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "core/chain/signed_tx.hpp"
#include "cli/tool_test_support.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/records.hpp"
#include "core/vault/vault.hpp"
#include "core/vault/vault_crypto.hpp"
#include "testing/dev_node.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::cli {
namespace {

using test::failure_line;
using test::run_tool;
using testing::FakeNode;
using testing::FakeRequest;
using testing::TempDir;

const std::string sender_key(testing::dev_key_hex);
const std::string identity = "0x" + std::string(62, '1') + "2f";
const std::string signer = std::string(64, 'c');
const std::string exit_text = "0x00000000000000000000000000000000000000e1";
const Address registry_address = *parse_address("0x0000000000000000000000000000000000000b0d");

std::string registry_sentence_lines(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) out += "  " + s + "\n";
    return out;
}

bool asked(const FakeNode& node, const std::string& method) {
    const auto r = node.requests();
    return std::any_of(r.begin(), r.end(), [&](const FakeRequest& q) { return q.method == method; });
}

// A node of the lab chain whose preset pins the bond registry, or of another chain.
void script_chain(FakeNode& node, const std::string& chain_id, const std::optional<std::string>& genesis) {
    node.answer_result("eth_chainId", chain_id);
    json::Value block = {{"baseFeePerGas", "0x3b9aca00"}, {"number", "0x0"}};
    if (genesis) block["hash"] = *genesis;
    node.answer_result("eth_getBlockByNumber", block);
    node.answer_result("eth_getTransactionCount", "0x2");
    node.answer_result("eth_maxPriorityFeePerGas", "0x3b9aca00");
    node.answer_result("eth_estimateGas", "0x9c40");
}
void script_devnet4_chain(FakeNode& node) { script_chain(node, "0x1c8e", devnet4_preset().genesis); }

struct Shown {
    UnsignedEnvelope envelope;
    Eip1559Tx tx;
};

// A dry run that succeeded: its envelope on standard output, its sentences on standard error
// after the lines the command wrote before them.
Shown dry_run_shown(const test::ToolRun& run, const std::string& before = "") {
    EXPECT_EQ(run.status, 0) << run.err;
    auto envelope = read_unsigned_envelope(run.out);
    EXPECT_TRUE(envelope) << run.out;
    if (!envelope) return {};
    EXPECT_EQ(run.out, write_unsigned_envelope(*envelope) + "\n");
    EXPECT_EQ(run.err, before + registry_sentence_lines(envelope->sentences));
    EXPECT_EQ(envelope->network, "Orvane devnet4");
    const auto tx = std::get<Eip1559Tx>(envelope->transaction);
    EXPECT_EQ(tx.to, registry_address);
    return {*envelope, tx};
}

TEST(RegistryCommands, DryRunsCarryTheRegistryCallData) {
    struct Case {
        std::vector<std::string> args;
        std::string data;
        U256 value;
        std::string sentence_start;
    };
    const std::string key_hex = identity.substr(2);
    const std::string exit_word = std::string(24, '0') + exit_text.substr(2);
    const std::vector<Case> cases = {
        {{"bond", "--key", identity, "--amount", "1.5"}, "0x" + key_hex, *parse_amount("1.5"),
         "You bond 1.5 ORV to the identity key "},
        {{"bond", "--key", key_hex, "--amount", "2", "--exit", exit_text}, "0x" + key_hex + exit_word,
         *parse_amount("2"), "You bond 2 ORV to the identity key "},
        {{"set-signer", "--key", identity, "--signer", signer}, "0x" + key_hex + signer, U256{},
         "You set the signing key of the identity "},
        {{"set-signer", "--key", identity, "--signer", std::string(64, '0')}, "0x" + key_hex + std::string(64, '0'),
         U256{}, "You set the signing key of the identity "},
        {{"set-exit", "--key", identity, "--exit", exit_text}, "0x" + key_hex + exit_word,
         from_u64(1'000'000'000'000'000), "You bond 0.001 ORV to the identity key "},
    };
    for (const Case& c : cases) {
        FakeNode node;
        script_devnet4_chain(node);
        std::vector<std::string> args = {"--rpc", node.url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--dry-run");
        const Shown shown = dry_run_shown(run_tool(args));
        EXPECT_EQ(hex_encode(shown.tx.data), c.data) << c.args[0];
        EXPECT_EQ(shown.tx.value, c.value) << c.args[0];
        EXPECT_EQ(shown.envelope.from, Address{}) << "a dry run without a key is from nobody";
        EXPECT_EQ(shown.tx.gas_limit, 0x9c40u * 12 / 10);
        ASSERT_FALSE(shown.envelope.sentences.empty());
        const bool found = std::any_of(shown.envelope.sentences.begin(), shown.envelope.sentences.end(),
                                       [&](const std::string& s) { return s.starts_with(c.sentence_start); });
        EXPECT_TRUE(found) << c.args[0] << ": " << registry_sentence_lines(shown.envelope.sentences);
    }
}

TEST(RegistryCommands, OptionsAreReadBeforeTheNodeIsAsked) {
    FakeNode node;
    script_devnet4_chain(node);
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"bond", "--key", std::string(62, '1'), "--amount", "1"}, "an identity key has 32 bytes, not 31"},
        {{"bond", "--key", identity, "--amount", "x", "--exit", "0x12"}, "an address has 40 hex digits, not 2"},
        {{"bond", "--key", identity, "--amount", "1.0000000000000000001"}, "ORV has 18 decimals; 19 given"},
        {{"set-signer", "--key", identity, "--signer", "0x1234"}, "an identity key has 32 bytes, not 2"},
        {{"set-exit", "--key", identity, "--amount", "x", "--exit", "0x12"}, "not an amount: x"},
        {{"set-exit", "--key", identity, "--exit", "0x12"}, "an address has 40 hex digits, not 2"},
        // No coins would turn the call into a signing-key rotation.
        {{"set-exit", "--key", identity, "--amount", "0", "--exit", exit_text},
         "set-exit with an amount of 0 would be read by the registry as a signing-key rotation; give an amount above "
         "0 ORV"},
        {{"set-exit", "--key", identity, "--amount", "0.000", "--exit", exit_text},
         "set-exit with an amount of 0 would be read by the registry as a signing-key rotation; give an amount above "
         "0 ORV"},
        {{"bond", "--key", identity, "--amount", "0", "--exit", exit_text},
         "bond --exit with an amount of 0 would be read by the registry as a signing-key rotation; give an amount "
         "above 0 ORV"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--rpc", node.url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back("--dry-run");
        const auto run = run_tool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, failure_line(c.error));
    }
    EXPECT_TRUE(node.requests().empty());
}

TEST(RegistryCommands, OnlyAChainWithAPinnedRegistryGetsABond) {
    struct Case {
        std::string chain_id;
        std::optional<std::string> genesis;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"0x1c8e", devnet_preset().genesis,
         "refused: Orvane devnet carries no bond registry the wallet knows (genesis " + *devnet_preset().genesis +
             "); a bond is only built for a pinned authority chain"},
        {"0x5", std::nullopt,
         "refused: chain 5 carries no bond registry the wallet knows (genesis unread); a bond is only built for a "
         "pinned authority chain"},
    };
    for (const Case& c : cases) {
        FakeNode node;
        script_chain(node, c.chain_id, c.genesis);
        if (!c.genesis) node.answer_result("eth_getBlockByNumber", nullptr);
        const auto run = run_tool({"--rpc", node.url(), "set-signer", "--key", identity, "--signer", signer,
                                   "--key-hex", sender_key});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, failure_line(c.error));
        EXPECT_FALSE(asked(node, "eth_getTransactionCount"));
    }
}

TEST(RegistryCommands, KeySourcesGasAndSending) {
    TempDir dir;
    FakeNode node;
    script_devnet4_chain(node);
    // A dry run with a vault takes the sender from the unlocked key, so it needs the password.
    const Public pub{*parse_address(testing::dev_address), WalletKind::Key, 1700000000, std::nullopt};
    auto vault = seal_vault({WalletKind::Key, SecretString(sender_key)}, "correct horse", pub, new_kdf_params(8192, 1));
    ASSERT_TRUE(vault);
    testing::write_file(dir / "vault.json", write_vault_file(*vault));
    auto run = run_tool({"--rpc", node.url(), "--vault", (dir / "vault.json").string(), "bond", "--key", identity,
                         "--amount", "1", "--dry-run"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, failure_line("--password-file is needed"));
    run = run_tool({"--rpc", node.url(), "bond", "--key", identity, "--amount", "1"});
    EXPECT_EQ(run.err, failure_line("--vault is needed"));

    // With --gas the node is not asked for an estimate.
    const Shown shown = dry_run_shown(run_tool({"--rpc", node.url(), "--key-hex", sender_key, "set-signer", "--key",
                                                identity, "--signer", signer, "--gas", "21000", "--dry-run"}));
    EXPECT_EQ(shown.tx.gas_limit, 21000u);
    EXPECT_EQ(shown.envelope.from, *parse_address(testing::dev_address));
    EXPECT_FALSE(asked(node, "eth_estimateGas"));

    // The node answers the hash of the bytes sent, as a node does.
    node.handle("eth_sendRawTransaction", [](const FakeRequest& req) {
        const Bytes bytes = *hex_decode(json::parse(req.body)->at("params")[0].get<std::string>());
        return testing::FakeReply::with_result(req, hex_encode(keccak256(bytes)));
    });
    run = run_tool({"--rpc", node.url(), "--key-hex", sender_key, "bond", "--key", identity, "--amount", "3"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with("  You bond 3 ORV to the identity key ")) << run.err;
    const FakeRequest sent = node.requests().back();
    ASSERT_EQ(sent.method, "eth_sendRawTransaction");
    auto raw = hex_decode(json::parse(sent.body)->at("params")[0].get<std::string>());
    EXPECT_EQ(run.out, hex_encode(keccak256(*raw)) + "\n");
    auto decoded = decode_signed_tx(*raw);
    ASSERT_TRUE(decoded);
    const auto& tx = std::get<Eip1559Tx>(decoded->tx);
    EXPECT_EQ(tx.to, registry_address);
    EXPECT_EQ(tx.value, *parse_amount("3"));
    EXPECT_EQ(hex_encode(tx.data), identity);
    EXPECT_EQ(tx.chain_id, 7310u);
}

}  // namespace
}  // namespace orv::cli
