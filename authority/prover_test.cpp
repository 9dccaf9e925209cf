/*
 * Tests run_prover end to end against stub prover scripts that Bench writes into a fresh temporary
 * folder, one script per case. Bench holds a fixed claimant, pk and share, plus the secret and
 * proof paths passed as arguments. It builds answers whose m0 comes from compute_claim_message, so
 * a case can give the right message or one for another chain id or nonce. The cases cover argument
 * passing without a shell, accepted answer forms, each failure with its error kind and text,
 * programs that cannot start, and provers that write megabytes to both outputs.
 */
#include "authority/prover.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "authority/sortition.hpp"
#include "core/chain/hex.hpp"
#include "testing/support.hpp"

namespace orv::authority {
namespace {

namespace fs = std::filesystem;

// Bare hex without the "0x" prefix, as the prover writes its keys and as it receives the claimant.
std::string prover_hex(std::span<const std::uint8_t> b) { return hex_encode(b).substr(2); }

// Bytes from, from + 1 and so on, modulo 256; pk and share start at 0x20 and 0x40, so the two
// differ.
Bytes32 prover_bytes(std::uint8_t from) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// Stub provers are sh scripts written into a fresh folder. They see the argument vector as
// $1 prove, $2 secret file, $3 chain id, $4 nonce, $5 claimant, $6 proof path.
struct Bench {
    testing::TempDir dir;
    Address claimant;
    Bytes32 pk = prover_bytes(0x20);
    Bytes32 share = prover_bytes(0x40);
    std::string secret_file;
    std::string proof_path;

    Bench() {
        // A 20-byte address of zeros that ends in 0xab; the prover receives it as 38 zeros
        // followed by "ab".
        claimant.bytes.back() = 0xab;
        // Characters a shell would act on: passed through as they are, since no shell is involved.
        secret_file = (dir / "bond secret $(touch pwned); `touch pwned`.hex").string();
        // The proof file lives in the same fresh folder, so no earlier run's file is there at the
        // start.
        proof_path = (dir / "claim.bin").string();
    }

    std::string m0_for(std::uint64_t chain_id, std::uint64_t nonce) const {
        return prover_hex(compute_claim_message(claim_chain_part(chain_id), pk, nonce, claimant));
    }

    // An answer with the wallet's own claim message for chain 7310, nonce 0.
    std::string answer(const std::string& extra = R"(,"prove_ms":23000)") const {
        // Members come in the order pk, m0, share, then the extra text before the closing brace:
        // the default adds a prove_ms of 23000, and an empty extra leaves it out.
        return R"({"pk":")" + prover_hex(pk) + R"(","m0":")" + m0_for(7310, 0) + R"(","share":")" + prover_hex(share) + "\"" +
               extra + "}";
    }

    std::string write_prover(const std::string& body) {
        // Every stub is written to the same path, so each call replaces the previous script.
        const fs::path p = dir / "velkin";
        testing::write_file(p, "#!/bin/sh\n" + body);
        // Owner read, write and execute, so the script can be started directly through its #!
        // line.
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }

    Result<ProverReply> run(const std::string& prover, std::uint64_t chain_id = 7310, std::uint64_t nonce = 0) const {
        return run_prover(prover, secret_file, chain_id, nonce, claimant, proof_path);
    }
};

// Shell text that prints the answer as it is (no escapes inside single quotes).
std::string print(const std::string& text) { return "printf '%s' '" + text + "'\n"; }
// Writes the lead byte 2 followed by "proof" to the path in $6: a six-byte proof of the form the
// claim check takes.
const std::string good_proof = "printf '\\002proof' > \"$6\"\n";

TEST(Prover, PassesItsArgumentsDirectlyAndReadsAnswerAndProof) {
    Bench b;
    // The stub records each argument on its own line and whatever arrives on standard input, both
    // beside itself. It then writes the proof, the answer and a line on standard error that a
    // successful run ignores.
    const auto prover = b.write_prover(
        "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args.txt\"\n"
        "cat > \"$(dirname \"$0\")/stdin.txt\"\n" +
        good_proof + print(b.answer()) + "echo '  some progress' >&2\n");
    auto r = b.run(prover);
    ASSERT_TRUE(r) << format_error(r.error());
    EXPECT_EQ(r->proof, (Bytes{2, 'p', 'r', 'o', 'o', 'f'}));
    EXPECT_EQ(r->pk, b.pk);
    EXPECT_EQ(prover_hex(r->m0), b.m0_for(7310, 0));
    EXPECT_EQ(r->share, b.share);
    EXPECT_EQ(r->prove_ms, 23000.0);

    // Six arguments follow the script's own path: prove, the secret path kept whole despite its
    // spaces and $( ), the chain id, the nonce, the claimant hex and the proof path.
    EXPECT_EQ(testing::read_file(b.dir / "args.txt"), "prove\n" + b.secret_file + "\n7310\n0\n" +
                                                          std::string(38, '0') + "ab\n" + b.proof_path + "\n");
    // Standard input is empty, so cat returns at once instead of waiting.
    EXPECT_EQ(testing::read_file(b.dir / "stdin.txt"), "");
    // No file named pwned in either place means no shell ever evaluated the secret path.
    EXPECT_FALSE(fs::exists(b.dir / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST(Prover, AnswerForms) {
    struct Case {
        const char* what;
        std::string answer;
        double prove_ms;
    };
    Bench b;
    const std::string m0 = b.m0_for(7310, 0);
    const std::string share = prover_hex(b.share);
    // Every answer here must pass. The last one shows that keys may carry surrounding spaces, "0X"
    // or "0x" and capitals, and that unknown members and trailing whitespace are accepted.
    const Case cases[] = {
        {"no prove_ms", b.answer(""), 0},
        {"a fractional prove_ms", b.answer(R"(,"prove_ms":1.5)"), 1.5},
        {"a prove_ms that is text", b.answer(R"(,"prove_ms":"12")"), 0},
        {"keys with 0x, spaces, capitals and other members",
         R"({"extra":[1,2],"pk":"  0X)" + prover_hex(b.pk) + R"( ","m0":"0x)" + m0 + R"(","share":")" + share +
             R"(","prove_ms":7} )" + "\n",
         7},
    };
    for (const auto& c : cases) {
        auto r = b.run(b.write_prover(good_proof + print(c.answer)));
        ASSERT_TRUE(r) << c.what << ": " << format_error(r.error());
        EXPECT_EQ(r->pk, b.pk) << c.what;
        EXPECT_EQ(r->prove_ms, c.prove_ms) << c.what;
    }
}

TEST(Prover, Failures) {
    Bench b;
    const std::string pk = prover_hex(b.pk);
    const std::string m0 = b.m0_for(7310, 0);
    const std::string share = prover_hex(b.share);
    // Both an empty proof and one whose first byte is 1 fail with this text.
    const std::string wire_text = "the proof is not proof system 2's wire form (u8(2) || receipt)";
    // One refusal text serves both the chain id and the nonce cases, since both are caught by the
    // m0 comparison.
    const std::string mismatch =
        "refused: the prover's claim message is not the wallet's: C, the nonce or the claimant differ";
    struct Case {
        const char* what;
        std::string body;
        ErrorKind kind;
        // The complete format_error text, including a kind prefix such as "refused: " where the
        // kind adds one.
        std::string error;
    };
    // Cases run in the order run_prover reaches them: the exit, JSON parsing, the proof file, then
    // pk, m0 and share. Text after the answer: the answer fills columns 1 to its size and a space
    // follows, so the d of done sits at size + 2. The over-bound proof is 1 lead byte plus 2048
    // zeros, 2049 bytes in all; truncate extends the gigabyte proof to 1073741824 bytes without
    // writing them.
    const Case cases[] = {
        {"refusal, even with a valid answer", good_proof + print(b.answer()) + "echo '  no such secret ' >&2\nexit 1\n",
         ErrorKind::Refused, "refused: the prover refused: no such secret"},
        {"refusal with bytes that are not UTF-8", "printf '\\377bad \\342\\202' >&2\nexit 3\n", ErrorKind::Refused,
         "refused: the prover refused: \xEF\xBF\xBD" "bad \xEF\xBF\xBD"},
        {"killed by a signal", "kill -9 $$\n", ErrorKind::Refused, "refused: the prover refused: "},
        {"empty output", good_proof, ErrorKind::Input,
         "the prover's reply is not JSON: EOF while parsing a value at line 1 column 0"},
        {"text after the answer", good_proof + print(b.answer() + " done"), ErrorKind::Input,
         "the prover's reply is not JSON: trailing characters at line 1 column " +
             std::to_string(b.answer().size() + 2)},
        {"no proof file, before the answer's members are looked at", print("{}"), ErrorKind::Io,
         "No such file or directory (os error 2)"},
        {"a proof in another wire form", "printf '\\001x' > \"$6\"\n" + print(b.answer()), ErrorKind::Input, wire_text},
        {"an empty proof", ": > \"$6\"\n" + print(b.answer()), ErrorKind::Input, wire_text},
        {"a proof over the bound",
         "{ printf '\\002'; head -c 2048 /dev/zero; } > \"$6\"\n" + print(b.answer()), ErrorKind::Input,
         "the proof is 2049 bytes, over the bound of 2048 (a claim carries the Groth16 wrap, about 700 bytes, never "
         "the composite receipt)"},
        // Only one byte past the bound is read: a huge file is measured, a device or a pipe refused.
        {"a proof of a gigabyte", "printf '\\002' > \"$6\"\ntruncate -s 1073741824 \"$6\"\n" + print(b.answer()),
         ErrorKind::Input,
         "the proof is 1073741824 bytes, over the bound of 2048 (a claim carries the Groth16 wrap, about 700 bytes, "
         "never the composite receipt)"},
        {"a proof path naming a device", "ln -s /dev/zero \"$6\"\n" + print(b.answer()), ErrorKind::Input,
         "the proof path " + b.proof_path + " is not a regular file"},
        {"a proof path naming a pipe", "mkfifo \"$6\"\n" + print(b.answer()), ErrorKind::Input,
         "the proof path " + b.proof_path + " is not a regular file"},
        {"no pk", good_proof + print(R"({"m0":")" + m0 + R"(","share":")" + share + "\"}"), ErrorKind::Input,
         "the prover's reply has no pk"},
        {"a pk that is no string", good_proof + print(R"({"pk":7,"m0":")" + m0 + "\"}"), ErrorKind::Input,
         "the prover's reply has no pk"},
        {"an answer that is no object", good_proof + print(R"(["pk"])"), ErrorKind::Input,
         "the prover's reply has no pk"},
        {"a short pk", good_proof + print(R"({"pk":")" + pk.substr(2) + "\"}"), ErrorKind::Input,
         "a 32-byte secret has 32 bytes, not 31"},
        {"no m0", good_proof + print(R"({"pk":")" + pk + "\"}"), ErrorKind::Input, "the prover's reply has no m0"},
        {"m0 of another chain id, before share is looked at",
         good_proof + print(R"({"pk":")" + pk + R"(","m0":")" + b.m0_for(7315, 0) + "\"}"), ErrorKind::Refused,
         mismatch},
        {"m0 of another nonce", good_proof + print(R"({"pk":")" + pk + R"(","m0":")" + b.m0_for(7310, 1) + "\"}"),
         ErrorKind::Refused, mismatch},
        {"no share", good_proof + print(R"({"pk":")" + pk + R"(","m0":")" + m0 + "\"}"), ErrorKind::Input,
         "the prover's reply has no share"},
        {"a share of bad hex", good_proof + print(R"({"pk":")" + pk + R"(","m0":")" + m0 + R"(","share":"xy"})"),
         ErrorKind::Input, "not a hex digit: x"},
    };
    for (const auto& c : cases) {
        // The proof path is cleared before each case, so one case's file cannot satisfy the next.
        fs::remove(b.proof_path);
        auto r = b.run(b.write_prover(c.body));
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().kind, c.kind) << c.what;
        EXPECT_EQ(format_error(r.error()), c.error) << c.what;
    }
}

TEST(Prover, ClaimantOfAnotherAnswerIsRefused) {
    Bench b;
    const auto prover = b.write_prover(good_proof + print(b.answer()));
    Address other = b.claimant;
    // Changing one byte of the claimant changes the recomputed claim message, so the stub's m0,
    // made for Bench's claimant, no longer matches.
    other.bytes[0] = 1;
    auto r = run_prover(prover, b.secret_file, 7310, 0, other, b.proof_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Refused);
}

TEST(Prover, ProgramThatCannotStart) {
    Bench b;
    const std::string missing = (b.dir / "no-such-velkin").string();
    // A path with no program behind it fails to start and is reported as an input error, not a
    // refusal.
    auto r = b.run(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Input);
    EXPECT_EQ(format_error(r.error()), "the prover " + missing + " did not run: No such file or directory (os error 2)");

    const auto prover = b.write_prover(print(b.answer()));
    // Without execute permission the start fails with "Permission denied", reported the same way
    // as a missing program.
    fs::permissions(prover, fs::perms::owner_read | fs::perms::owner_write);
    r = b.run(prover);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_error(r.error()), "the prover " + prover + " did not run: Permission denied (os error 13)");
}

// Megabytes on both outputs, standard error first: the exchange must drain both at once.
TEST(Prover, ChattyProverDoesNotBlock) {
    Bench b;
    // 3,000,000 bytes go to standard error before anything else, and more follow on both streams
    // after the answer. Reading one stream to its end first would leave the prover blocked writing
    // the other.
    const auto prover = b.write_prover("head -c 3000000 /dev/zero | tr '\\0' 'e' >&2\n" + good_proof +
                                       print(b.answer()) + "head -c 3000000 /dev/zero | tr '\\0' ' '\n"
                                       "head -c 3000000 /dev/zero | tr '\\0' 'e' >&2\n");
    auto r = b.run(prover);
    ASSERT_TRUE(r) << format_error(r.error());
    EXPECT_EQ(r->share, b.share);

    // A refusal whose standard error is 3,000,000 e's: nothing needs trimming and the whole text
    // reaches the message, so its length is the prefix plus 3,000,000.
    const auto refusing = b.write_prover("head -c 3000000 /dev/zero | tr '\\0' 'o'\n"
                                         "head -c 3000000 /dev/zero | tr '\\0' 'e' >&2\nexit 1\n");
    r = b.run(refusing);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_error(r.error()).size(), std::string("refused: the prover refused: ").size() + 3000000);
}

}  // namespace
}  // namespace orv::authority
