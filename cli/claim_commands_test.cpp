#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "authority/sortition.hpp"
#include "cli/commands.hpp"
#include "cli/tool_test_support.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/records.hpp"
#include "core/chain/registry.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

using test::failure_line;
using test::run_tool;
using testing::FakeNode;
using testing::TempDir;

const std::string claimant_text = "0x00000000000000000000000000000000000000c7";
const Address claimant = *parse_address(claimant_text);
const std::string secret_hex = std::string(62, '4') + "0a";

Bytes32 filled(std::uint8_t from) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}
std::string hex_of(std::span<const std::uint8_t> b) { return hex_encode(b).substr(2); }
std::string sentence_lines(const std::vector<std::string>& sentences) {
    std::string out;
    for (const auto& s : sentences) out += "  " + s + "\n";
    return out;
}

// The lab chain with the registry: chain 7310 and the devnet4 genesis.
void script_registry_chain(FakeNode& node) {
    node.answer_result("eth_chainId", "0x1c8e");
    node.answer_result("eth_getBlockByNumber",
                       {{"hash", *devnet4_preset().genesis}, {"baseFeePerGas", "0x3b9aca00"}, {"number", "0x0"}});
    node.answer_result("eth_getTransactionCount", "0x0");
    node.answer_result("eth_maxPriorityFeePerGas", "0x3b9aca00");
    node.answer_result("eth_estimateGas", "0x186a0");
}

const std::string c_line = "  C in the claim message: 0x0000000000001c8e (the chain id as u64 big-endian (the envelope's C))\n";

struct Lab {
    TempDir dir;
    FakeNode node;
    Bytes32 pk = filled(0x20);
    Bytes32 share = filled(0x40);
    std::string sk_file = (dir / "bond.sk").string();

    Lab() {
        script_registry_chain(node);
        testing::write_file(sk_file, "  0x" + secret_hex + "\n");
    }

    std::string m0(std::uint64_t chain_id, std::uint64_t nonce) const {
        return hex_of(authority::compute_claim_message(authority::claim_chain_part(chain_id), pk, nonce, claimant));
    }
    std::string answer(const std::string& m0_hex, bool with_share = true) const {
        std::string a = R"({"pk":")" + hex_of(pk) + R"(","m0":")" + m0_hex + "\"";
        if (with_share) a += R"(,"share":")" + hex_of(share) + "\"";
        return a + R"(,"prove_ms":23456.6})";
    }
    // An sh script in place of the prover; $6 is the path it writes the proof to.
    std::string prover(const std::string& body) {
        const fs::path p = dir / "velkin";
        testing::write_file(p, "#!/bin/sh\n" + body);
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    test::ToolRun claim(const std::vector<std::string>& more) const {
        std::vector<std::string> args = {"--rpc", node.url(), "claim", "--to", claimant_text, "--dry-run"};
        args.insert(args.end(), more.begin(), more.end());
        return run_tool(args);
    }
};

// printf writes the proof: the byte 2 and then `n` more bytes.
std::string write_proof(std::size_t n) {
    return "{ printf '\\002'; head -c " + std::to_string(n) + " /dev/zero; } > \"$6\"\n";
}
std::string print(const std::string& text) { return "printf '%s' '" + text + "'\n"; }

TEST(ClaimCommand, TheProverRoute) {
    Lab lab;
    const std::string out = (lab.dir / "proof.bin").string();
    const std::string good = lab.prover(write_proof(9) + print(lab.answer(lab.m0(7310, 4))));
    const auto run = lab.claim({"--prover", good, "--sk-file", lab.sk_file, "--claim-nonce", "4", "--out", out,
                                "--pi-file", "/nonexistent"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto envelope = read_unsigned_envelope(run.out);
    ASSERT_TRUE(envelope);
    const std::string header =
        c_line + "  proving the claim with " + good +
        ": the claim's proof is the Groth16 wrap, made behind the risc0 container (x86 and docker on this machine): "
        "about 23 s warm on a server, 51 s cold with the image pull, longer on a laptop\n"
        "  proof 10 bytes in 23457 ms, written to " + out + "; pk " + hex_encode(lab.pk) + "\n"
        "  the claim names the identity " + hex_encode(lab.pk) + " and binds the claimant " + to_checksum(claimant) +
        " (nonce 4)\n";
    EXPECT_EQ(run.err, header + sentence_lines(envelope->sentences));
    const auto& tx = std::get<Eip1559Tx>(envelope->transaction);
    EXPECT_EQ(hex_encode(tx.data), hex_encode(lab.pk) + std::string(24, '0') + claimant_text.substr(2) +
                                       hex_of(lab.share) + "02" + std::string(18, '0'));
    EXPECT_TRUE(U256{} == tx.value);
    EXPECT_TRUE(envelope->sentences.front().starts_with("DEV-ONLY (registry version 3, not on any chain yet): You "
                                                       "present the proof pi (10 bytes)"))
        << envelope->sentences.front();
}

TEST(ClaimCommand, AChainWithoutARegistryIsToldSoAfterTheProof) {
    Lab lab;
    lab.node.answer_result("eth_getBlockByNumber", {{"hash", *devnet_preset().genesis}});
    const std::string out = (lab.dir / "proof.bin").string();
    const std::string good = lab.prover(write_proof(9) + print(lab.answer(lab.m0(7310, 0))));
    const auto run = lab.claim({"--prover", good, "--sk-file", lab.sk_file, "--out", out});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(fs::exists(out));
    EXPECT_TRUE(run.err.ends_with(" (nonce 0)\n" +
                                  failure_line("refused: Orvane devnet carries no bond registry the wallet knows "
                                               "(genesis " + *devnet_preset().genesis +
                                               "); a bond is only built for a pinned authority chain")))
        << run.err;
}

TEST(ClaimCommand, WhatTheProverGetsWrongStopsTheClaim) {
    struct Case {
        std::string name;
        std::string body;  // after the proof is written
        std::size_t proof_len;
        std::string error;  // the failure line's text, or its start when it ends in "..."
    };
    Lab lab;
    const std::vector<Case> cases = {
        {"exit 1", "echo '  no docker here ' >&2\nexit 1\n", 9, "refused: the prover refused: no docker here"},
        {"garbage", "echo 'Proving...'\n", 9, "the prover's reply is not JSON: ..."},
        {"no share", print(lab.answer(lab.m0(7310, 0), false)), 9, "the prover's reply has no share"},
        {"wrong m0", print(lab.answer(lab.m0(7311, 0))), 9,
         "refused: the prover's claim message is not the wallet's: C, the nonce or the claimant differ"},
        {"2049 bytes", print(lab.answer(lab.m0(7310, 0))), 2048,
         "the proof is 2049 bytes, over the bound of 2048 (a claim carries the Groth16 wrap, about 700 bytes, never "
         "the composite receipt)"},
    };
    for (const Case& c : cases) {
        const std::string prover = lab.prover(write_proof(c.proof_len) + c.body);
        const auto run = lab.claim({"--prover", prover, "--sk-file", lab.sk_file, "--out",
                                    (lab.dir / "p.bin").string()});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        const std::string expected = failure_line(c.error);
        if (c.error.ends_with("..."))
            EXPECT_TRUE(run.err.find("\norvane-wallet: " + c.error.substr(0, c.error.size() - 3)) !=
                        std::string::npos)
                << c.name << ": " << run.err;
        else
            EXPECT_TRUE(run.err.ends_with("ms\n" + expected) || run.err.ends_with("laptop\n" + expected))
                << c.name << ": " << run.err;
    }
    // One copy of the requests: each call of requests() makes a new one.
    const std::vector<testing::FakeRequest> requests = lab.node.requests();
    EXPECT_FALSE(std::any_of(requests.begin(), requests.end(),
                             [](const testing::FakeRequest& r) { return r.method == "eth_getTransactionCount"; }));
}

TEST(ClaimCommand, TheProofFileRoute) {
    Lab lab;
    const std::string pi = (lab.dir / "pi.bin").string();
    const std::string key = hex_encode(lab.pk);
    const std::string share = hex_encode(lab.share);
    struct Case {
        std::string proof;
        std::vector<std::string> args;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", {"--prover", "velkin"}, "give --prover with --sk-file, or --pi-file with --key and --share"},
        {"\x02pi", {"--pi-file", pi, "--share", share}, "--key is needed with --pi-file"},
        {"\x02pi", {"--pi-file", pi, "--key", key}, "--share is needed with --pi-file"},
        {"\x02pi", {"--pi-file", pi, "--key", key, "--share", "0x00"}, "an identity key has 32 bytes, not 1"},
        {"\x03pi", {"--pi-file", pi, "--key", key, "--share", share},
         "the proof is not proof system 2's wire form (u8(2) || receipt)"},
        {"\x02" + std::string(2048, 'p'), {"--pi-file", pi, "--key", key, "--share", share},
         "the proof is 2049 bytes, over the bound of 2048 (a claim carries the Groth16 wrap, about 700 bytes, never "
         "the composite receipt)"},
    };
    for (const Case& c : cases) {
        testing::write_file(pi, c.proof);
        const auto run = lab.claim(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c_line + failure_line(c.error));
    }

    testing::write_file(pi, "\x02pi");
    const auto run = lab.claim({"--pi-file", pi, "--key", key, "--share", share, "--claim-nonce", "9"});
    ASSERT_EQ(run.status, 0) << run.err;
    auto envelope = read_unsigned_envelope(run.out);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(run.err, c_line + "  the claim names the identity " + key + " and binds the claimant " + to_checksum(claimant) +
                           " (nonce 9)\n" + sentence_lines(envelope->sentences));
    EXPECT_EQ(hex_encode(std::get<Eip1559Tx>(envelope->transaction).data),
              key + std::string(24, '0') + claimant_text.substr(2) + share.substr(2) + "027069");
}

TEST(ClaimCommand, TheChainIdOfTheClaimMessage) {
    Lab lab;
    const std::string pi = (lab.dir / "pi.bin").string();
    testing::write_file(pi, "\x02pi");
    const std::vector<std::string> by_file = {"--pi-file", pi, "--key", hex_encode(lab.pk), "--share",
                                              hex_encode(lab.share)};
    auto with_c = [&](const std::string& c) {
        std::vector<std::string> args = {"--c-hex", c};
        args.insert(args.end(), by_file.begin(), by_file.end());
        return lab.claim(args);
    };
    auto run = with_c("7315");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with(
        "  the claim message is bound to chain id 7315, not this node's 7310: a fixture's row, the registry will "
        "refuse it\n"
        "  C in the claim message: 0x0000000000001c93 (the chain id as u64 big-endian (the envelope's C))\n"))
        << run.err;
    run = with_c(" +7310 ");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.starts_with(c_line)) << run.err;
    for (const std::string bad : {"0x1c93", "-1", "18446744073709551616", ""}) {
        run = with_c(bad);
        EXPECT_EQ(run.err, failure_line("--c-hex now takes the chain id in decimal (the envelope's C is u64be(chain id))"))
            << bad;
    }
}

TEST(ClaimCommand, TheRevealRoutePutsTheSecretInTheCallData) {
    Lab lab;
    const std::string identity = hex_encode(authority::derive_identity_key(*parse_identity_key(secret_hex)));
    auto run = lab.claim({"--reveal"});
    EXPECT_EQ(run.err, failure_line("--reveal needs --sk-file"));
    EXPECT_FALSE(lab.node.requests().empty()) << "the chain is asked first";

    run = lab.claim({"--reveal", "--sk-file", lab.sk_file});
    ASSERT_EQ(run.status, 0) << run.err;
    auto envelope = read_unsigned_envelope(run.out);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(run.err, "  DEV-ONLY: the lab registry's stand-in: the identity " + identity +
                           " (pk = G(sk)) is claimed by revealing its secret on the chain to " + to_checksum(claimant) + "\n" +
                           sentence_lines(envelope->sentences));
    EXPECT_EQ(hex_encode(std::get<Eip1559Tx>(envelope->transaction).data),
              "0x" + secret_hex + std::string(24, '0') + claimant_text.substr(2) + std::string(64, '0'));

    // A bad claimant fails before the node is asked anything.
    FakeNode quiet;
    run = run_tool({"--rpc", quiet.url(), "claim", "--to", "0x12", "--reveal", "--sk-file", lab.sk_file});
    EXPECT_EQ(run.err, failure_line("an address has 40 hex digits, not 2"));
    EXPECT_TRUE(quiet.requests().empty());
}

TEST(KeyCommands, IdentityAndSigningKeyPrintOneKey) {
    TempDir dir;
    const std::string seed_file = (dir / "seed").string();
    testing::write_file(seed_file, "0x" + secret_hex + "\n");
    const Bytes32 seed = *parse_identity_key(secret_hex);

    auto run = run_tool({"--rpc", "http://127.0.0.1:9", "identity", "--seed-file", seed_file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, hex_encode(authority::derive_identity_key(seed)) + "\n");

    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    run = run_tool({"signing-key", "--seed-file", seed_file});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, hex_encode(pk) + "\n");
    EXPECT_EQ(run.err, "");

    testing::write_file(seed_file, std::string(62, '4'));
    for (const std::string cmd : {"identity", "signing-key"}) {
        run = run_tool({cmd, "--seed-file", seed_file});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, failure_line("a 32-byte secret has 32 bytes, not 31"));
    }
    run = run_tool({"identity", "--seed-file", (dir / "missing").string()});
    EXPECT_EQ(run.err, failure_line("--seed-file " + (dir / "missing").string() + ": No such file or directory"));
}

}  // namespace
}  // namespace orv::cli
