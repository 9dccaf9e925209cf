/*
 * Tests quote_registry_action against a fake node, on a chain preset that carries a bond registry.
 * The fixture points the engine state at that node, marks the node as read and reports an unlocked
 * wallet. A valid action therefore reaches finish_quote and keeps a quote whose transaction can be
 * inspected. One test traces each action's call data and value into that kept transaction and into
 * the estimate request sent to the node. Others list the failures in the order the route checks
 * them, cover which proof files claim-exit will read, and show the quote's own failure passed
 * through unchanged.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

// The wallet's address: the cached signer status reports it, and the trace answer echoes it as the
// sender.
constexpr const char* W = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
constexpr const char* kGwei = "0x3b9aca00";
// Each key is 32 copies of one byte, so its 64 hex digits are easy to spot in the expected call
// data: 1s for the registry key, 2s for the signer and 3s for the share.
const std::string registry_key = "0x" + std::string(64, '1');
const std::string signer = std::string(64, '2');  // without "0x": also accepted
const std::string share = "0x" + std::string(64, '3');
const std::string exit_text = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
// The exit address as a 32-byte call word: 24 zero digits (12 bytes), then the address's 40 digits
// in lower case. This is how it follows the key in bond-with-exit, set-exit and claim-exit data.
const std::string exit_word = std::string(24, '0') + "fb6916095ca1df60bb79ce92ce3ea74c37c5d359";
// The closing text of the proof-size errors, compared word for word.
const std::string proof_tail = "(a claim carries the Groth16 wrap, about 700 bytes, never the composite receipt)";

// A lab chain's node that quotes anything: nonce 7, 1 gwei fees, an estimate of 100000 gas, and
// calls that succeed.
struct RegistryQuote : ::testing::Test {
    testing::TempDir dir;
    testing::FakeNode node;
    EngineState state = initial_engine_state(dir.path(), default_settings());

    void SetUp() override {
        state.chain = devnet4_preset();
        state.endpoint_url = node.url();
        state.node_ok = true;  // read: a quote asked before that waits for it
        // An unlocked wallet at W. The last test clears this status to make finish_quote itself
        // refuse.
        state.cached_signer_status = json::Value{{"address", W}, {"unlocked", true}};
        node.answer_result("eth_getTransactionCount", "0x7");
        node.answer_result("eth_getBlockByNumber", json::Value{{"baseFeePerGas", kGwei}});
        node.answer_result("eth_maxPriorityFeePerGas", kGwei);
        // 0x186a0 is 100000 gas, the estimate the kept transaction's gas limit is derived from.
        node.answer_result("eth_estimateGas", "0x186a0");
        node.answer_result("eth_call", "0x");
        node.answer_result("debug_traceCall", json::Value{{"type", "CALL"}, {"from", W}, {"input", "0x"}});
    }

    // Writes the bytes under the temporary folder and returns the full path, ready to pass as
    // pi_file.
    std::string file(const std::string& name, const Bytes& bytes) {
        testing::write_file(dir / name, std::string(bytes.begin(), bytes.end()));
        return (dir / name).string();
    }
    // A proof-shaped buffer: filler bytes 0x5a with the first byte set to the tag. The reader
    // accepts the default tag 2 and refuses any other first byte, as well as an empty buffer.
    static Bytes proof(std::size_t size, std::uint8_t first = 2) {
        Bytes b(size, 0x5a);
        if (size > 0) b[0] = first;
        return b;
    }
    std::string quote_error(const json::Value& body) {
        // Runs the route with the body's own action (empty when absent) and expects a failure.
        // Returns the formatted error, or an empty string after a failed expectation if the route
        // succeeded.
        auto q = quote_registry_action(state, body.value("action", ""), body);
        EXPECT_FALSE(q) << body.dump();
        return q ? std::string() : format_error(q.error());
    }
};

TEST_F(RegistryQuote, EachActionsCallDataAndValueGoToTheRegistryThroughTheQuote) {
    // Tag 2 followed by aa bb, which appears verbatim as the call data's tail 02aabb.
    const std::string proof_file = file("claim.bin", {2, 0xaa, 0xbb});
    // Exactly 2048 bytes, the size bound itself, which is accepted; the proof-path test refuses
    // 2049.
    const std::string full_proof = file("full.bin", proof(2048));
    const struct {
        json::Value body;
        std::string data;   // hex without "0x"
        std::string value;  // base units
    } rows[] = {
        {{{"action", "bond"}, {"key", registry_key}, {"amount", "2.5"}}, std::string(64, '1'), "2500000000000000000"},
        {{{"action", "bond"}, {"key", registry_key}, {"amount", "2.5"}, {"exit", ""}}, std::string(64, '1'),
         "2500000000000000000"},
        {{{"action", "bond"}, {"key", registry_key}, {"amount", "1"}, {"exit", exit_text}}, std::string(64, '1') + exit_word,
         "1000000000000000000"},
        {{{"action", "set-exit"}, {"key", registry_key}, {"exit", exit_text}}, std::string(64, '1') + exit_word,
         "1000000000000000"},
        {{{"action", "set-exit"}, {"key", registry_key}, {"exit", exit_text}, {"amount", 5}}, std::string(64, '1') + exit_word,
         "1000000000000000"},
        {{{"action", "set-exit"}, {"key", registry_key}, {"exit", exit_text}, {"amount", "0.5"}},
         std::string(64, '1') + exit_word, "500000000000000000"},
        {{{"action", "set-signer"}, {"key", registry_key}, {"signer", signer}}, std::string(64, '1') + std::string(64, '2'),
         "0"},
        {{{"action", "claim-exit"}, {"key", registry_key}, {"exit", exit_text}, {"share", share}, {"pi_file", proof_file}},
         std::string(64, '1') + exit_word + std::string(64, '3') + "02aabb", "0"},
        {{{"action", "claim-exit"}, {"key", registry_key}, {"exit", exit_text}, {"share", share}, {"pi_file", full_proof}},
         std::string(64, '1') + exit_word + std::string(64, '3') + hex_encode(proof(2048)).substr(2), "0"},
    };
    // The registry of the chain set in SetUp, the only address any of these calls may go to.
    const Address registry = devnet4_preset().authority->registry;
    for (const auto& row : rows) {
        const std::string action = row.body["action"];
        auto q = quote_registry_action(state, action, row.body);
        ASSERT_TRUE(q) << row.body.dump() << ": " << format_error(q.error());
        // Values are in base units: amount 2.5 becomes 2500000000000000000. A set-exit without a
        // string amount falls back to 1000000000000000, so the numeric 5 is ignored.
        EXPECT_EQ((*q)["value_wei"], row.value) << row.body.dump();
        EXPECT_EQ((*q)["sendable"], true);

        // The quote kept for sending carries exactly these bytes to the registry.
        const auto& tx = std::get<Eip1559Tx>(state.quotes.at((*q)["quote_id"]).envelope.transaction);
        EXPECT_EQ(tx.to, registry);
        EXPECT_EQ(to_decimal(tx.value), row.value);
        EXPECT_EQ(hex_encode(tx.data), "0x" + row.data) << row.body.dump();
        // 100000 estimated plus a fifth of it, 20000.
        EXPECT_EQ(tx.gas_limit, 120000u);  // the estimate with its margin
        // The node was asked to estimate that very call.
        std::string estimated;
        // Each later request overwrites the one before, so this keeps the estimate of the latest
        // quote, the one made for this row.
        for (const auto& r : node.requests())
            if (r.method == "eth_estimateGas") estimated = json::parse(r.body)->at("params")[0]["data"];
        EXPECT_EQ(estimated, "0x" + row.data);
    }
    // Every row kept its own quote; none replaced another.
    EXPECT_EQ(state.quotes.size(), std::size(rows));
}

// Each row fails at a different check. The key is read before the action name, so an unknown
// action without a key reports the missing key, and action names are matched case by case.
TEST_F(RegistryQuote, TheChecksInTheirOrder) {
    const std::string good_proof = file("claim.bin", {2, 1});
    const json::Value claim = {{"action", "claim-exit"}, {"key", registry_key}, {"exit", exit_text}, {"share", share}};
    const struct {
        json::Value body;
        std::string error;
    } rows[] = {
        {{{"action", "bond"}}, "missing key"},
        {{{"action", "frob"}}, "missing key"},
        {{{"action", "frob"}, {"key", 7}}, "missing key"},
        {{{"action", "frob"}, {"key", "0x12"}}, "an identity key has 32 bytes, not 1"},
        {{{"action", "frob"}, {"key", registry_key}}, "no registry action named frob"},
        {{{"action", "Bond"}, {"key", registry_key}}, "no registry action named Bond"},
        {{{"action", "bond"}, {"key", registry_key}}, "missing amount"},
        {{{"action", "bond"}, {"key", registry_key}, {"amount", 1}}, "missing amount"},
        {{{"action", "bond"}, {"key", registry_key}, {"amount", "1"}, {"exit", "0x123"}},
         "an address has 40 hex digits, not 3"},
        // A call naming an exit without coins would rotate the signing key instead.
        {{{"action", "bond"}, {"key", registry_key}, {"amount", "0"}, {"exit", exit_text}},
         "a bond naming an exit with an amount of 0 would be read by the registry as a signing-key rotation; give "
         "an amount above 0 ORV"},
        {{{"action", "set-exit"}, {"key", registry_key}, {"amount", "0.000"}, {"exit", exit_text}},
         "set-exit with an amount of 0 would be read by the registry as a signing-key rotation; give an amount above "
         "0 ORV"},
        // The amount is checked before the exit.
        {{{"action", "set-exit"}, {"key", registry_key}, {"amount", "0"}}, "set-exit with an amount of 0 would be read by the "
                                                                  "registry as a signing-key rotation; give an amount "
                                                                  "above 0 ORV"},
        {{{"action", "set-exit"}, {"key", registry_key}}, "missing exit"},
        {{{"action", "set-signer"}, {"key", registry_key}}, "missing signer"},
        {{{"action", "set-signer"}, {"key", registry_key}, {"signer", "0x" + std::string(62, '2')}},
         "an identity key has 32 bytes, not 31"},
        {{{"action", "claim-exit"}, {"key", registry_key}}, "missing exit"},
        {{{"action", "claim-exit"}, {"key", registry_key}, {"exit", exit_text}}, "missing share"},
        {{{"action", "claim-exit"}, {"key", registry_key}, {"exit", exit_text}, {"share", "0x33"}},
         "an identity key has 32 bytes, not 1"},
        {claim, "missing pi_file"},
    };
    for (const auto& row : rows) EXPECT_EQ(quote_error(row.body), row.error) << row.body.dump();

    // A chain without a registry refuses every action first, even one that names nothing.
    state.chain = devnet_preset();
    // A preset without authority settings is refused before the key is read, so even an unknown
    // action with no key gets this error.
    const std::string no_registry =
        "refused: Orvane devnet carries no bond registry the wallet knows; a bond is only built for a pinned "
        "authority chain";
    EXPECT_EQ(quote_error({{"action", "frob"}}), no_registry);
    EXPECT_EQ(quote_error({{"action", "bond"}, {"key", registry_key}, {"amount", "1"}}), no_registry);

    // None of it asked the node anything or kept a quote.
    EXPECT_TRUE(node.requests().empty());
    // Every one of these failures comes out of registry_call, before finish_quote, so no quote or
    // challenge was kept.
    EXPECT_TRUE(state.quotes.empty());
    EXPECT_TRUE(state.challenges.empty());
}

TEST_F(RegistryQuote, AProofPathIsReadOnlyAsARegularFileOfAProofsSize) {
    const std::string folder = (dir / "folder").string();
    std::filesystem::create_directory(folder);
    struct Row {
        std::string path;
        std::string error;
    };
    // A folder, files over the bound, a wrong or missing tag, and a path that does not exist. The
    // 2049-byte row shows that the 2048 bound is inclusive.
    std::vector<Row> rows = {
        {folder, "the proof path " + folder + " is not a regular file"},
        {file("big.bin", proof(3072)), "the proof is 3072 bytes, over the bound of 2048 " + proof_tail},
        {file("edge.bin", proof(2049)), "the proof is 2049 bytes, over the bound of 2048 " + proof_tail},
        {file("wrong.bin", proof(100, 3)), "the proof is not proof system 2's wire form (u8(2) || receipt)"},
        {file("empty.bin", {}), "the proof is not proof system 2's wire form (u8(2) || receipt)"},
        {(dir / "absent.bin").string(), "No such file or directory (os error 2)"},
    };
#ifndef _WIN32
    // A pipe nobody writes to is refused at once instead of holding the engine's lock.
    const std::string fifo = (dir / "fifo").string();
    // A named pipe with no writer would make a plain read wait; here the route is expected to
    // refuse it at once, by its file type.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    rows.push_back({fifo, "the proof path " + fifo + " is not a regular file"});
#endif
    // Apart from pi_file, each body is a complete claim-exit request, so the proof file is the
    // only field that can fail.
    for (const auto& row : rows) {
        json::Value body = {{"action", "claim-exit"}, {"key", registry_key}, {"exit", exit_text}, {"share", share},
                            {"pi_file", row.path}};
        EXPECT_EQ(quote_error(body), row.error) << row.path;
    }
    // Proof reading fails inside registry_call, before the quote asks the node anything.
    EXPECT_TRUE(node.requests().empty());
    EXPECT_TRUE(state.quotes.empty());
}

TEST_F(RegistryQuote, TheQuotesOwnFailureIsTheAnswer) {
    // With an empty signer status the registry call is still built; the quote's own refusal is the
    // answer, unchanged.
    state.cached_signer_status = json::Value::object();
    EXPECT_EQ(quote_error({{"action", "set-signer"}, {"key", registry_key}, {"signer", signer}}), "refused: no wallet");
}

}  // namespace
}  // namespace orv::engine
