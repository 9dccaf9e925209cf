/*
 * Tests the transaction commands through run_tool, which returns the exit status, standard output
 * and standard error of a full run. TxOnDevNode runs against a real development node where
 * payments are mined and balances checked. The TxCommands tests use FakeNode, which answers
 * scripted JSON-RPC replies and records every request, so a test can prove which methods a command
 * called, with what parameters, or that it called none. The remaining tests round-trip signing and
 * decoding without any node.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "core/chain/signed_tx.hpp"
#include "cli/tool_test_support.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/records.hpp"
#include "core/chain/sentences.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::cli {
namespace {

using test::failure_line;
using test::json_out;
using test::run_tool;
using testing::FakeNode;
using testing::FakeRequest;
using testing::TempDir;
using testing::write_file;

// A URL where nothing listens, so any node call fails with a connection error while commands that
// need no node still run.
const std::string nowhere = "http://127.0.0.1:9";
const std::string dev_key(testing::dev_key_hex);
// A second published development key, for envelopes that someone else signed.
const std::string other_key = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";

// Rebuilds the exact text sign and send write to standard error: each sentence indented by two
// spaces on its own line.
std::string tx_sentence_lines(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) out += "  " + s + "\n";
    return out;
}

// Method names in the order the fake node received them.
std::vector<std::string> methods(const FakeNode& node) {
    std::vector<std::string> out;
    for (const FakeRequest& r : node.requests()) out.push_back(r.method);
    return out;
}

// The answers a node gives while an envelope is prepared: chain 7310 with the devnet genesis.
void script_preparation(FakeNode& node) {
    node.answer_result("eth_chainId", "0x1c8e");
    node.answer_result("eth_getBlockByNumber",
                       {{"hash", *devnet_preset().genesis}, {"baseFeePerGas", "0x3b9aca00"}, {"number", "0x0"}});
    node.answer_result("eth_getTransactionCount", "0x7");
    node.answer_result("eth_maxPriorityFeePerGas", "0x3b9aca00");
}

// An envelope built with no node at all, for tests that must show a command never calls one: 21000
// gas and an amount of 1 to a fixed recipient.
UnsignedEnvelope payment_envelope(const Address& from) {
    Eip1559Tx tx{testing::dev_chain_id, 0, from_u64(1'000'000'000), from_u64(3'000'000'000), 21000,
                 *parse_address("0x00000000000000000000000000000000000000b1"), *parse_amount("1"), {}};
    return build_unsigned_envelope("chain 1337", from, tx);
}

// Dereferences without checking, which holds only for the valid key constants used in this file.
SignedEnvelope signed_by(const std::string& key_hex, const UnsignedEnvelope& envelope) {
    auto key = key_from_hex(key_hex);
    return *sign_unsigned_envelope(envelope, *key);
}

// A real development node plus a password file that every vault in these tests is created or
// imported with.
class TxOnDevNode : public testing::DevNodeSuite {
protected:
    TempDir dir;
    std::string password = (dir / "password").string();
    void SetUp() override {
        DevNodeSuite::SetUp();
        write_file(password, "correct horse\n");
    }
    std::string url() const { return node_->url(); }
    // Waits for the node to mine the transaction whose hash a run printed: the node answers a
    // broadcast before it mines it.
    void mined(const std::string& printed) const {
        // The first 66 characters are "0x" and 64 hex digits; this drops the newline the run
        // printed.
        EXPECT_TRUE(node_->receipt_once_mined(printed.substr(0, 66)).is_object()) << printed;
    }
    U256 balance_of(const std::string& address) const {
        rpc::RpcClient client(url());
        auto r = rpc::rpc_call(client, "eth_getBalance", json::Value::array({address, "latest"}));
        EXPECT_TRUE(r);
        // On failure it returns zero, so the balance comparison that follows reports a mismatch
        // instead of crashing.
        return r ? *from_quantity(r->get<std::string>()) : U256{};
    }
    json::Value settlement_of(const std::string& hash) const {
        const auto run = run_tool({"--rpc", url(), "settlement", hash});
        EXPECT_EQ(run.status, 0) << run.err;
        const json::Value report = json_out(run);
        // Pretty, keys in ascending order at every level.
        EXPECT_EQ(run.out, json::write_pretty(report) + "\n");
        return report;
    }
};

TEST_F(TxOnDevNode, CreatePrepareSignBroadcastMovesOneCoin) {
    const std::string vault = (dir / "vault.json").string();
    const auto created = run_tool({"create", "--vault", vault, "--password-file", password});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string wallet = json_out(run_tool({"address", "--vault", vault}))["address"];
    // In create's output, the 42-character address ("0x" plus 40 hex digits) starts at offset 8.
    ASSERT_EQ(created.out.substr(8, 42), wallet);

    // Fund the new wallet from the development account, in one step.
    const auto funded = run_tool({"--rpc", url(), "send", "--key-hex", dev_key, "--to", wallet, "--amount", "2"});
    ASSERT_EQ(funded.status, 0) << funded.err;
    mined(funded.out);
    // Exactly 2: the development account pays the fee, so nothing is taken from the new wallet
    // yet.
    ASSERT_EQ(balance_of(wallet), *parse_amount("2"));

    const std::string receiver = "0x00000000000000000000000000000000000000c1";
    const auto prepared = run_tool({"prepare", "--rpc", url(), "--from", wallet, "--to", receiver, "--amount", "1"});
    ASSERT_EQ(prepared.status, 0) << prepared.err;
    EXPECT_EQ(prepared.err, "");
    auto envelope = read_unsigned_envelope(prepared.out);
    ASSERT_TRUE(envelope) << prepared.out;
    EXPECT_EQ(prepared.out, write_unsigned_envelope(*envelope) + "\n");
    EXPECT_TRUE(check_unsigned_envelope(*envelope));
    EXPECT_EQ(envelope->chain_id, testing::dev_chain_id);
    EXPECT_EQ(envelope->network, "anvil (local)");
    const auto& tx = std::get<Eip1559Tx>(envelope->transaction);
    // No call data means 21000 with no estimate, and nonce 0 because the new wallet has never
    // sent.
    EXPECT_EQ(tx.gas_limit, 21000u);
    EXPECT_EQ(tx.nonce, 0u);
    EXPECT_EQ(tx.value, *parse_amount("1"));

    const auto signed_run = run_tool({"sign", "--vault", vault, "--password-file", password}, prepared.out);
    ASSERT_EQ(signed_run.status, 0) << signed_run.err;
    // sign's standard error holds only the sentences, in line form, and no other message.
    EXPECT_EQ(signed_run.err, tx_sentence_lines(envelope->sentences));
    auto signed_envelope = read_signed_envelope(signed_run.out);
    ASSERT_TRUE(signed_envelope);
    EXPECT_TRUE(verify_signed_envelope(*signed_envelope, *envelope));

    const auto sent = run_tool({"broadcast", "--rpc", url()}, signed_run.out);
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, hex_encode(signed_envelope->hash) + "\n");
    mined(sent.out);
    // Assumes the receiver address held nothing before this payment.
    EXPECT_EQ(balance_of(receiver), *parse_amount("1"));

    const json::Value report = settlement_of(hex_encode(signed_envelope->hash));
    EXPECT_EQ(report["status"]["state"], "included");
    EXPECT_EQ(report["observations"]["deepest_reorg_7d"], 0);
    EXPECT_EQ(report["note"], "reorganisation depth is 0 here: the CLI keeps no header history; the engine measures it");
    EXPECT_TRUE(report["view"]["word"].is_string());
    EXPECT_TRUE(report["recent_difficulty_per_second"].is_number());
}

TEST_F(TxOnDevNode, SendDoesItInOneStep) {
    const std::string vault = (dir / "dev.json").string();
    // The development key is imported from standard input, so the vault holds the funded account.
    ASSERT_EQ(run_tool({"import", "--stdin", "--vault", vault, "--password-file", password}, dev_key).status, 0);
    const std::string receiver = "0x00000000000000000000000000000000000000c2";
    const auto sent = run_tool({"--rpc", url(), "--vault", vault, "send", "--to", receiver, "--amount", "1",
                                "--password-file", password});
    ASSERT_EQ(sent.status, 0) << sent.err;
    // 67 = "0x" + 64 hex digits + newline.
    ASSERT_EQ(sent.out.size(), 67u);
    // send puts the sentences on standard error before it signs.
    EXPECT_TRUE(sent.err.starts_with("  You send 1 ORV to ")) << sent.err;
    mined(sent.out);
    EXPECT_EQ(balance_of(receiver), *parse_amount("1"));
    const json::Value report = settlement_of(sent.out.substr(0, 66));
    EXPECT_EQ(report["status"]["state"], "included");

    // A hash the node never saw: dropped, with nothing on top.
    const json::Value unknown = settlement_of("0x" + std::string(64, '5'));
    EXPECT_EQ(unknown["status"]["state"], "dropped");
    EXPECT_EQ(unknown["observations"]["work_minutes_on_top"], 0.0);
    EXPECT_EQ(unknown["recent_difficulty_per_second"], 0.0);
}

// Through a proxy in front of the node that scripts the broadcast's answer, broadcast and send
// print the hash of the bytes sent whenever the transaction may have gone, and say on standard
// error when the node did not confirm taking it, still a success; only the node's refusal, with
// the node not having it, fails.
TEST_F(TxOnDevNode, BroadcastAndSendReportTheHashOfWhatTheySent) {
    using Answer = testing::BroadcastAnswer;
    const std::string refusal = "insufficient funds for gas * price + value";
    struct Case {
        std::string command;
        Answer answer;
        int status;
        std::string err;  // after the sentences `send` writes
        bool held;        // the node has it
    };
    const std::vector<Case> cases = {
        {"broadcast", Answer::foreign_hash, 0, "", true},
        {"broadcast", Answer::lost_unseen, 0, "  " + std::string(text::unconfirmed) + "\n", false},
        {"broadcast", Answer::refused, 1, failure_line("node: eth_sendRawTransaction: " + refusal), false},
        {"send", Answer::lost, 0, "", true},
        {"send", Answer::lost_unseen, 0, "  " + std::string(text::unconfirmed) + "\n", false},
    };
    const std::string vault = (dir / "dev.json").string();
    ASSERT_EQ(run_tool({"import", "--stdin", "--vault", vault, "--password-file", password}, dev_key).status, 0);
    const std::string receiver = "0x00000000000000000000000000000000000000c3";
    for (const Case& c : cases) {
        // The answer is shown by its number, because only the number is at hand for the trace.
        const std::string name = c.command + " " + std::to_string(static_cast<int>(c.answer));
        FakeNode proxy;
        // The proxy forwards every other method to the real node, so chain id, nonce and fees are
        // real; only the broadcast answer is scripted.
        proxy.pass_on(node_->port());
        std::string raw;
        // The handler can run on another thread than the test body, so writes to raw are guarded.
        std::mutex raw_mutex;
        proxy.handle("eth_sendRawTransaction", [&](const FakeRequest& req) {
            {
                std::lock_guard lock(raw_mutex);
                // Keeps the raw hex the command actually sent, so the expected hash is computed
                // from those bytes and not from any hash the proxy answers.
                raw = json::parse(req.body)->at("params")[0];
            }
            // The error object is what a refusing answer returns; the refused row expects its
            // message in the failure line.
            return proxy.broadcast_reply(req, c.answer, json::Value{{"code", -32003}, {"message", refusal}});
        });
        test::ToolRun run;
        if (c.command == "send") {
            run = run_tool({"--rpc", proxy.url(), "--vault", vault, "send", "--to", receiver, "--amount", "1",
                            "--password-file", password});
            EXPECT_TRUE(run.err.starts_with("  You send 1 ORV to ")) << name << ": " << run.err;
        } else {
            // prepare and sign go straight to the real node; only the broadcast passes through the
            // proxy.
            const auto prepared = run_tool({"prepare", "--rpc", url(), "--from", std::string(testing::dev_address),
                                            "--to", receiver, "--amount", "1"});
            ASSERT_EQ(prepared.status, 0) << prepared.err;
            const auto signed_run = run_tool({"sign", "--vault", vault, "--password-file", password}, prepared.out);
            ASSERT_EQ(signed_run.status, 0) << signed_run.err;
            run = run_tool({"broadcast", "--rpc", proxy.url()}, signed_run.out);
        }
        EXPECT_EQ(run.status, c.status) << name << ": " << run.err;
        ASSERT_FALSE(raw.empty()) << name;
        // Every successful row must print the hash of the bytes sent, whatever hash the proxy
        // answered.
        const std::string own = hex_encode(keccak256(*hex_decode(raw)));
        EXPECT_EQ(run.out, c.status == 0 ? own + "\n" : "") << name;
        EXPECT_TRUE(run.err.ends_with(c.err)) << name << ": " << run.err;
        // The unconfirmed note appears exactly when the run succeeds and the row expects a
        // non-empty error tail.
        EXPECT_EQ(run.err.find(text::unconfirmed) == std::string::npos, c.status != 0 || c.err.empty()) << name;
        if (c.command == "broadcast") {
            // broadcast writes no sentences, so its whole standard error must match the row.
            EXPECT_EQ(run.err, c.err) << name;
        }
        rpc::RpcClient direct(url());
        // A client on the real node, bypassing the proxy, shows whether the transaction actually
        // arrived.
        auto held = rpc::get_transaction(direct, *read_hash32(own));
        ASSERT_TRUE(held) << name;
        EXPECT_EQ(held->has_value(), c.held) << name;
        // Waits for inclusion so the next row prepares its payment against a settled account.
        if (c.held) mined(own);
    }
}

TEST_F(TxOnDevNode, SimulateShowsWhatAPaymentWouldDo) {
    const auto run = run_tool({"--rpc", url(), "simulate", "--from", std::string(testing::dev_address), "--to",
                               "0x00000000000000000000000000000000000000c3", "--amount", "0.5"});
    ASSERT_EQ(run.status, 0) << run.err;
    // simulate writes everything to standard output, so standard error stays empty.
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("  You send 0.5 ORV to ")) << run.out;
    EXPECT_NE(run.out.find("\n  eth_call: ok, 0 bytes returned\n"), std::string::npos) << run.out;
    const bool traced = run.out.find("\n  trace: {") != std::string::npos;
    const bool untraced = run.out.find("\n  simulated without a trace (node: debug_traceCall") != std::string::npos;
    // Whether a trace appears depends on the node's support for debug_traceCall; either closing
    // line passes.
    EXPECT_TRUE(traced || untraced) << run.out;
}

// Coins that go with a call shaped like a token transfer are named first, as the wallet's own
// review and the signer name them.
TEST_F(TxOnDevNode, SimulateNamesTheCoinsACallCarriesFirst) {
    const std::string transfer_back = "0xa9059cbb000000000000000000000000f39fd6e51aad88f6f4ce6ab8827279cfffb92266"
                                      "0000000000000000000000000000000000000000000000000de0b6b3a7640000";
    const auto run = run_tool({"--rpc", url(), "simulate", "--from", std::string(testing::dev_address), "--to",
                               "0x90F79bf6EB2c4f870365E785982E1f101E93b906", "--amount", "500", "--data", transfer_back});
    ASSERT_EQ(run.status, 0) << run.err;
    // The call data is read as a token transfer, so the coin sentence ends with ", calling it:"
    // and the token sentence follows before the fee line. Addresses are shortened around an
    // ellipsis.
    EXPECT_TRUE(run.out.starts_with("  You send 500 ORV to 0x90F79b\u2026b906, calling it:\n"
                                    "  You send 1000000000000000000 units of the token at 0x90F79b\u2026b906 to "
                                    "0xf39Fd6\u20262266\n  Fee up to "))
        << run.out;
}

// sign shows the sentences before the password fails, and calls no node.
TEST(TxCommands, SignShowsTheSentencesBeforeThePasswordFails) {
    TempDir dir;
    FakeNode node;
    const std::string vault = (dir / "v.json").string();
    write_file(dir / "right", "correct horse\n");
    write_file(dir / "wrong", "wrong horse\n");
    ASSERT_EQ(run_tool({"import", "--stdin", "--vault", vault, "--password-file", (dir / "right").string()}, dev_key)
                  .status,
              0);
    const UnsignedEnvelope envelope = payment_envelope(*parse_address(testing::dev_address));
    // A fake node URL is given so that any request sign made would be recorded.
    const auto signed_run = run_tool({"--rpc", node.url(), "--vault", vault, "sign", "--password-file",
                                      (dir / "wrong").string()},
                                     write_unsigned_envelope(envelope));
    EXPECT_EQ(signed_run.status, 1);
    EXPECT_EQ(signed_run.out, "");
    EXPECT_EQ(signed_run.err,
              tx_sentence_lines(envelope.sentences) + failure_line("wrong password, or the vault file is damaged"));
    // Without a password file the failure still comes after the sentences, because the key is
    // unlocked only after they are shown.
    const auto no_password = run_tool({"--vault", vault, "sign"}, write_unsigned_envelope(envelope));
    EXPECT_EQ(no_password.err, tx_sentence_lines(envelope.sentences) + failure_line("--password-file is needed"));
    // An empty request list proves sign never contacts a node.
    EXPECT_TRUE(node.requests().empty());
}

// The one failure line of each kind, as users read it: a node failure is the node client's words
// ("node: {method}: {the HTTP client's description}"), and where no connection reached the node the
// way out follows in the same line; send opens the vault before it calls the node, so a wrong
// password reaches no node; an envelope that cannot be read gives the JSON reader's words, and
// one of the other kind says after them what to do with it.
TEST(TxCommands, FailureLines) {
    TempDir dir;
    FakeNode node;  // no row may reach it
    const std::string vault = (dir / "v.json").string();
    const std::string right = (dir / "right").string(), wrong = (dir / "wrong").string();
    write_file(right, "correct horse\n");
    write_file(wrong, "wrong horse\n");
    ASSERT_EQ(run_tool({"import", "--stdin", "--vault", vault, "--password-file", right}, dev_key).status, 0);
    const std::string from(testing::dev_address);
    const std::string to = "0x00000000000000000000000000000000000000c4";
    const UnsignedEnvelope envelope = payment_envelope(*parse_address(testing::dev_address));
    const std::string prepared = write_unsigned_envelope(envelope);
    const std::string signed_one = write_signed_envelope(signed_by(dev_key, envelope));
    // Prepared by the version before, whose fee line rounded 0.000021000147 ORV up to 0.000022.
    UnsignedEnvelope rounded = envelope;
    // 1,000,000,007 × 21000 gas = 21,000,000,147,000 base units, which at 18 decimals is
    // 0.000021000147. The sentences are regenerated from this fee, then the fee line is
    // overwritten with the rounded one.
    std::get<Eip1559Tx>(rounded.transaction).max_fee_per_gas = from_u64(1'000'000'007);
    rounded.sentences = transaction_sentences(rounded.transaction, rounded.from, rounded.network);
    rounded.sentences[1] = "Fee up to 0.000022 ORV (21000 gas)";
    // Prepared by an earlier version: 0.00019 ORV in its sentences as 0.0001.
    UnsignedEnvelope cut = envelope;
    std::get<Eip1559Tx>(cut.transaction).value = *parse_amount("0.00019");
    // brief_sentences produces the shortened amounts that sign must recognise and refuse.
    cut.sentences = brief_sentences(cut.transaction, cut.from, cut.network);
    const std::vector<std::string> send_args = {"--vault", vault, "send", "--to", to, "--amount", "1", "--password-file"};
    // Takes args by value and appends to the copy, so send_args stays unchanged for the next row.
    const auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };
    struct Case {
        std::string what;
        std::vector<std::string> args;  // after --rpc and the node's URL
        std::string input;
        bool absent;       // at a port where nothing listens, else at the counting node
        std::string line;  // the whole text, or where no node answers the text up to the description
    };
    const std::vector<Case> cases = {
        {"prepare", {"prepare", "--from", from, "--to", to, "--amount", "1"}, "", true, "node: eth_chainId: "},
        {"chain", {"chain"}, "", true, "node: eth_chainId: "},
        {"settlement", {"settlement", "0x" + std::string(64, '5')}, "", true, "node: eth_blockNumber: "},
        {"broadcast", {"broadcast"}, signed_one, true, "node: eth_sendRawTransaction: "},
        {"send opens the vault, then meets no node", with(send_args, {right}), "", true, "node: eth_chainId: "},
        {"send with a wrong password, no node", with(send_args, {wrong}), "", true,
         "wrong password, or the vault file is damaged"},
        {"send with a wrong password", with(send_args, {wrong}), "", false, "wrong password, or the vault file is damaged"},
        {"sign of no text", {"sign", "--key-hex", dev_key}, "", false, "EOF while parsing a value at line 1 column 0"},
        {"sign of words", {"sign", "--key-hex", dev_key}, "an envelope", false, "expected value at line 1 column 1"},
        {"sign of an empty object", {"sign", "--key-hex", dev_key}, "{}", false,
         "missing field `version` at line 1 column 2"},
        {"sign of a signed envelope", {"sign", "--key-hex", dev_key}, signed_one, false,
         "missing field `network` at line 17 column 1; the envelope on standard input is signed already: broadcast it "
         "(orvane-wallet broadcast) as it is"},
        {"sign of an envelope prepared with the fee rounded up", {"sign", "--key-hex", dev_key},
         write_unsigned_envelope(rounded), false,
         "refused: the envelope was prepared by an earlier version, whose fee line rounded the highest fee up; "
         "prepare it again"},
        {"sign of an envelope prepared with amounts cut", {"sign", "--key-hex", dev_key},
         write_unsigned_envelope(cut), false,
         "refused: the envelope was prepared by an earlier version, whose sentences showed amounts cut short; prepare "
         "it again"},
        {"broadcast of words", {"broadcast"}, "an envelope", false, "expected value at line 1 column 1"},
        {"broadcast of an unsigned envelope", {"broadcast"}, prepared, false,
         "missing field `signature` at line 23 column 1; the envelope on standard input is not signed yet: sign it "
         "first (orvane-wallet sign), then broadcast what sign prints"},
    };
    // The closing part every connection failure must end with, after the HTTP client's varying
    // description.
    const std::string hint = "; no node answers at " + nowhere + ": start it, or name another with --rpc\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Absent rows point at the listening-nowhere URL; the others point at the counting fake
        // node.
        const auto run = run_tool(with({"--rpc", c.absent ? nowhere : node.url()}, c.args), c.input);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        // Node failures carry an HTTP client description that varies, so only the start, the end,
        // a non-empty middle and the single line are checked.
        const bool node_failure = c.line.starts_with("node: ");
        if (!node_failure) {
            EXPECT_EQ(run.err, failure_line(c.line));
            continue;
        }
        // One line: ours, the node client's text with the HTTP client's description, the way out.
        const std::string start = "orvane-wallet: " + c.line;
        EXPECT_TRUE(run.err.starts_with(start)) << run.err;
        EXPECT_TRUE(run.err.ends_with(hint)) << run.err;
        EXPECT_GT(run.err.size(), start.size() + hint.size()) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    // No row reached the counting node: a wrong password stops send before its first node call,
    // and sign never calls a node.
    EXPECT_TRUE(node.requests().empty());
}

TEST(TxCommands, BroadcastSendsOnlyTheEnvelopesOwnRaw) {
    const Address dev = *parse_address(testing::dev_address);
    const SignedEnvelope good = signed_by(dev_key, payment_envelope(dev));
    // Signed by the other key for that key's own address, so it is valid on its own until its
    // sender is replaced.
    const SignedEnvelope stranger = signed_by(other_key, payment_envelope(key_from_hex(other_key)->address()));

    std::vector<std::pair<std::string, SignedEnvelope>> tampered;
    SignedEnvelope e = good;
    e.raw[e.raw.size() - 40] ^= 1;  // hash kept
    tampered.emplace_back("does not hash to its hash", e);
    e.hash = keccak256(e.raw);  // hash made to fit: the signature no longer recovers to the sender
    tampered.emplace_back("", e);
    e = good;
    // Only the envelope's chain id changes; the raw still names the development chain.
    e.chain_id = 7310;
    tampered.emplace_back("is for chain 31337, not the envelope's chain 7310", e);
    e = stranger;
    // The raw's signature recovers to the other key, so naming the development address as sender
    // must be refused.
    e.from = dev;
    tampered.emplace_back("is signed by " + to_checksum(stranger.from) + ", not by its sender " + to_checksum(dev), e);
    e = good;
    // A trailing byte with a refitted hash passes the hash check and fails decoding.
    e.raw.push_back(0);
    e.hash = keccak256(e.raw);
    tampered.emplace_back("cannot be read: bytes follow the transaction", e);
    e = good;
    // Replaced by two bytes whose type the decoder rejects, as the expected message states.
    e.raw = {0x01, 0xc0};
    e.hash = keccak256(e.raw);
    tampered.emplace_back("cannot be read: its type is not legacy or EIP-1559", e);

    FakeNode node;
    // A scripted answer is present so that any tampered envelope that got through would show up as
    // a recorded request.
    node.answer_result("eth_sendRawTransaction", hex_encode(good.hash));
    for (const auto& [why, envelope] : tampered) {
        const auto run = run_tool({"--rpc", node.url(), "broadcast"}, write_signed_envelope(envelope));
        EXPECT_EQ(run.status, 1) << why;
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("orvane-wallet: refused: the envelope's raw transaction ")) << run.err;
        EXPECT_NE(run.err.find(why), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("nothing sent"), std::string::npos) << run.err;
    }
    EXPECT_TRUE(node.requests().empty());

    const auto sent = run_tool({"--rpc", node.url(), "broadcast"}, write_signed_envelope(good));
    ASSERT_EQ(sent.status, 0) << sent.err;
    EXPECT_EQ(sent.out, hex_encode(good.hash) + "\n");
    ASSERT_EQ(node.requests().size(), 1u);
    // The only request carries exactly the envelope's raw hex as its single parameter.
    EXPECT_EQ(json::parse(node.requests()[0].body)->at("params"), json::Value::array({hex_encode(good.raw)}));

    // Input that is not JSON fails before sending, so the count stays at one.
    const auto not_json = run_tool({"--rpc", node.url(), "broadcast"}, "{");
    EXPECT_EQ(not_json.status, 1);
    EXPECT_EQ(node.requests().size(), 1u);
}

TEST(TxCommands, DecodesWhatTheLibraryEncodes) {
    const Address to = *parse_address("0x00000000000000000000000000000000000000b1");
    const WalletKey key = *key_from_hex(dev_key);
    // Covers a legacy transaction with a recipient, a legacy one without a recipient and with 100
    // data bytes, and an EIP-1559 one with large amounts. Each must come back equal in both
    // transaction and signature.
    const std::vector<Transaction> txs = {
        LegacyTx{1337, 5, from_u64(7), 21000, to, from_u64(1), {}},
        LegacyTx{7310, 0, U256{}, 90000, std::nullopt, U256{}, Bytes(100, 0xab)},
        Eip1559Tx{1, 300, from_u64(1), *parse_amount("1000"), 1u << 30, to, *parse_amount("12345.6789"), {1, 2, 3}},
    };
    for (const Transaction& tx : txs) {
        const Signature sig = *sign_hash(key, keccak256(encode_signing_payload(tx)));
        auto decoded = decode_signed_tx(encode_signed_tx(tx, sig));
        ASSERT_TRUE(decoded) << format_error(decoded.error());
        EXPECT_EQ(decoded->tx, tx);
        EXPECT_EQ(decoded->signature, sig);
    }
}

TEST(TxCommands, PrepareAsksForAnEstimateOnlyForCallData) {
    struct Case {
        std::string data;
        std::optional<std::string> estimate;  // none: the node must not be asked
        std::uint64_t gas;
    };
    // "0x" decodes to no bytes, so it needs no estimate. Estimate 0x5208 is 21000, giving 21000 ×
    // 12 / 10 = 25200. 0x5209 is 21001, giving 25201 after integer division drops the .2. "ABCD"
    // without a prefix is accepted.
    const std::vector<Case> cases = {
        {"", std::nullopt, 21000},
        {"0x", std::nullopt, 21000},
        {"0xabcd", "0x5208", 25200},
        {"ABCD", "0x5209", 25201},
    };
    for (const Case& c : cases) {
        FakeNode node;
        script_preparation(node);
        if (c.estimate) node.answer_result("eth_estimateGas", *c.estimate);
        const auto run = run_tool({"--rpc", node.url(), "prepare", "--from", std::string(testing::dev_address), "--to",
                                   "0x00000000000000000000000000000000000000b1", "--amount", "1.5", "--data", c.data});
        ASSERT_EQ(run.status, 0) << run.err;
        auto envelope = read_unsigned_envelope(run.out);
        ASSERT_TRUE(envelope);
        // The chain id and genesis block answered in script_preparation select the devnet preset's
        // name.
        EXPECT_EQ(envelope->network, "Orvane devnet");
        EXPECT_EQ(envelope->chain_id, 7310u);
        const auto& tx = std::get<Eip1559Tx>(envelope->transaction);
        EXPECT_EQ(tx.gas_limit, c.gas) << c.data;
        EXPECT_EQ(tx.nonce, 7u);
        const auto asked = methods(node);
        const bool estimated = std::find(asked.begin(), asked.end(), "eth_estimateGas") != asked.end();
        EXPECT_EQ(estimated, c.estimate.has_value()) << c.data;
        if (estimated) {
            const json::Value call = json::parse(node.requests().back().body)->at("params")[0];
            // The estimate request has no "gas" key, and data is written back lowercase with "0x"
            // even for "ABCD". The value is 1.5 at 18 decimals in hex.
            EXPECT_EQ(json::write_compact(call),
                      "{\"data\":\"0xabcd\",\"from\":\"" + std::string(testing::dev_address) +
                          "\",\"to\":\"" + to_checksum(*parse_address("0x00000000000000000000000000000000000000b1")) +
                          "\",\"value\":\"0x14d1120d7b160000\"}");
        }
    }
}

TEST(TxCommands, SimulateShowsAFailingCallAndAMissingTrace) {
    FakeNode node;
    script_preparation(node);
    node.answer_result("eth_estimateGas", "0x7530");
    // eth_call answers with an error, which simulate must report as a line and not as a failure.
    node.answer("eth_call", R"({"jsonrpc":"2.0","id":6,"error":{"code":3,"message":"execution reverted"}})");
    const std::string to = "0x00000000000000000000000000000000000000b1";
    const auto run = run_tool({"--rpc", node.url(), "simulate", "--from", std::string(testing::dev_address), "--to",
                               to, "--amount", "0", "--data", "0x01"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string tail = "  this would fail: node: eth_call: execution reverted\n"
                             "  simulated without a trace (node: debug_traceCall: ";
    const auto at = run.out.find(tail);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_TRUE(run.out.starts_with("  ")) << run.out;
    EXPECT_TRUE(run.out.ends_with(")\n")) << run.out;
    // From the fail line onward there are exactly two newlines: the fail line and the trace line.
    EXPECT_EQ(std::count(run.out.begin() + static_cast<std::ptrdiff_t>(at), run.out.end(), '\n'), 2);
    // The call object carries the gas limit: the estimate and a fifth more.
    for (const FakeRequest& r : node.requests()) {
        if (r.method != "eth_call") continue;
        // Worked margin: the estimate 0x7530 is 30000, and 30000 × 12 / 10 = 36000, which is
        // 0x8ca0. The block tag "pending" follows the call object.
        EXPECT_EQ(json::write_compact(json::parse(r.body)->at("params")),
                  "[{\"data\":\"0x01\",\"from\":\"" + std::string(testing::dev_address) + "\",\"gas\":\"0x8ca0\",\"to\":\"" +
                      to_checksum(*parse_address(to)) + "\",\"value\":\"0x0\"},\"pending\"]");
    }
}

TEST(TxCommands, FailuresBeforeAndAtTheNode) {
    FakeNode node;
    script_preparation(node);
    node.answer("eth_estimateGas", R"({"jsonrpc":"2.0","id":5,"error":{"code":3,"message":"execution reverted"}})");
    const std::string from(testing::dev_address);
    const std::string to = "0x00000000000000000000000000000000000000b1";
    struct Case {
        std::vector<std::string> args;
        std::string error;
        bool calls_node;
    };
    // In the first row the amount has 19 decimals and the data is bad; the amount error wins
    // because the amount is parsed first. The mixed-case address fails its checksum. Only the last
    // row reaches the node, where the estimate reverts.
    const std::vector<Case> cases = {
        {{"prepare", "--from", from, "--to", to, "--amount", "1.0000000000000000001", "--data", "zz"},
         "ORV has 18 decimals; 19 given", false},
        {{"prepare", "--from", "0xF39fd6e51aad88F6F4ce6aB8827279cffFb92266", "--to", to, "--amount", "1"},
         "the address fails its checksum: one character is wrong", false},
        {{"prepare", "--from", from, "--to", to, "--amount", "1", "--data", "0xabc"}, "hex of odd length (3)", false},
        {{"prepare", "--from", from, "--to", to, "--amount", "1", "--data", "0xab"},
         "refused: the chain refuses this call at the estimate (node: eth_estimateGas: execution reverted); nothing "
         "signed. --gas <limit> sends it anyway to record the refusal on the chain",
         true},
    };
    for (const Case& c : cases) {
        // One node serves every row, so each row is judged by the requests added since it began.
        const std::size_t before = node.requests().size();
        std::vector<std::string> args = {"--rpc", node.url()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto run = run_tool(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, failure_line(c.error));
        EXPECT_EQ(node.requests().size() > before, c.calls_node) << c.error;
    }
}

TEST(TxCommands, SignRefusesWhatWasNotShown) {
    const Address dev = *parse_address(testing::dev_address);
    UnsignedEnvelope edited = payment_envelope(dev);
    edited.sentences[0] += "!";
    // The URL is never used, since sign calls no node.
    auto run = run_tool({"--rpc", nowhere, "sign", "--key-hex", dev_key}, write_unsigned_envelope(edited));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, failure_line("refused: the envelope's sentences do not describe its transaction"));

    const UnsignedEnvelope someone_elses = payment_envelope(key_from_hex(other_key)->address());
    run = run_tool({"sign", "--key-hex", dev_key}, write_unsigned_envelope(someone_elses));
    EXPECT_EQ(run.status, 1);
    // The sender mismatch is found during signing, after the sentences were shown, so they precede
    // the failure.
    EXPECT_EQ(run.err, tx_sentence_lines(someone_elses.sentences) +
                           failure_line("refused: the transaction is from " + short_address(someone_elses.from) +
                                        " but this signer is " + short_address(*parse_address(testing::dev_address))));

    run = run_tool({"sign", "--key-hex", dev_key}, "not json");
    EXPECT_EQ(run.status, 1);
    // An unreadable input gives a single failure line, with no sentences before it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
    // Text after the envelope makes it unreadable.
    run = run_tool({"sign", "--key-hex", dev_key}, write_unsigned_envelope(payment_envelope(dev)) + " x");
    EXPECT_EQ(run.status, 1);

    const UnsignedEnvelope mine = payment_envelope(dev);
    // A 0x-prefixed key and surrounding newlines are accepted. The expected output relies on
    // signing the same envelope twice giving the same bytes.
    run = run_tool({"sign", "--key-hex", "0x" + dev_key}, "\n" + write_unsigned_envelope(mine) + "\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, write_signed_envelope(signed_by(dev_key, mine)) + "\n");
}

TEST(TxCommands, SigningPrimitives) {
    const std::string hash(64, 'a');
    struct Case {
        std::string hash;
        std::string error;
    };
    // 62 hex digits are 31 bytes and 66 are 33, so both fail the length check; 63 digits fail
    // earlier as odd-length hex.
    for (const Case& c : std::vector<Case>{{std::string(62, 'a'), "a hash has 32 bytes"},
                                           {std::string(66, 'a'), "a hash has 32 bytes"},
                                           {std::string(63, 'a'), "hex of odd length (63)"}}) {
        const auto run = run_tool({"--rpc", nowhere, "sign-hash", c.hash, "--key-hex", dev_key});
        EXPECT_EQ(run.err, failure_line(c.error));
    }
    // With neither a key nor a vault given, the run stops asking for --vault.
    EXPECT_EQ(run_tool({"sign-hash", hash}).err, failure_line("--vault is needed"));

    const auto plain = run_tool({"sign-hash", hash, "--key-hex", dev_key});
    const auto prefixed = run_tool({"sign-hash", "0x" + hash, "--key-hex", dev_key});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, prefixed.out);
    const json::Value v = json_out(plain);
    EXPECT_EQ(plain.out, json::write_compact(v) + "\n");
    const std::string rsv = v["rsv"];
    // 132 = "0x" + 2 × 65 bytes of r, s and v.
    EXPECT_EQ(rsv.size(), 132u);
    EXPECT_TRUE(rsv.ends_with("1b") || rsv.ends_with("1c"));
    EXPECT_EQ(rsv, "0x" + v["r"].get<std::string>().substr(2) + v["s"].get<std::string>().substr(2) +
                       (v["recovery_id"] == 0 ? "1b" : "1c"));
    Bytes32 digest;
    // 32 bytes of 0xaa are the same digest as the 64 'a' hex digits that were signed, so recovery
    // must give the development address.
    digest.fill(0xaa);
    Signature sig;
    sig.recovery_id = v["recovery_id"].get<std::uint8_t>();
    std::copy_n(hex_decode(v["r"].get<std::string>())->begin(), 32, sig.r.begin());
    std::copy_n(hex_decode(v["s"].get<std::string>())->begin(), 32, sig.s.begin());
    EXPECT_EQ(recover_address(sig, digest), *parse_address(testing::dev_address));
    EXPECT_EQ(v["address"], testing::dev_address);

    const Transaction tx = LegacyTx{1337, 0, from_u64(1), 21000,
                                    *parse_address("0x00000000000000000000000000000000000000b1"), from_u64(5), {}};
    const std::string tx_text = json::write_compact(transaction_json(tx));
    const auto signed_tx = run_tool({"sign-tx", "--key-hex", dev_key}, tx_text);
    ASSERT_EQ(signed_tx.status, 0) << signed_tx.err;
    const auto other_network = run_tool({"sign-tx", "--key-hex", dev_key, "--network", "anything"}, tx_text);
    // The network only shapes the sentences, so the signed output is byte-for-byte the same.
    EXPECT_EQ(signed_tx.out, other_network.out);
    const json::Value t = json_out(signed_tx);
    const Signature expected = *sign_hash(*key_from_hex(dev_key), keccak256(encode_signing_payload(tx)));
    EXPECT_EQ(signed_tx.out, "{\"from\":\"" + std::string(testing::dev_address) + "\",\"hash\":\"" +
                                 hex_encode(tx_hash(tx, expected)) + "\",\"raw\":\"" +
                                 hex_encode(encode_signed_tx(tx, expected)) + "\"}\n");
    // The output holds only from, hash and raw.
    EXPECT_EQ(t.size(), 3u);
}

}  // namespace
}  // namespace orv::cli
