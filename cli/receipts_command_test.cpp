#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "authority/receipts.hpp"
#include "cli/tool_test_support.hpp"
#include "core/chain/hex.hpp"
#include "testing/support.hpp"

namespace orv::cli {
namespace {

using test::failure_line;
using test::json_out;
using test::run_tool;
using testing::TempDir;

std::string receipt_hex(std::span<const std::uint8_t> b) { return hex_encode(b).substr(2); }

Bytes32 receipt_bytes(std::uint8_t from) {
    Bytes32 b;
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

// A pool that signs one member's receipts on the spot with its Ed25519 receipt key.
struct Pool {
    std::array<std::uint8_t, 32> pk{};
    std::array<std::uint8_t, 64> sk{};
    Bytes32 member = receipt_bytes(0x60);
    std::string last_digest;  // empty before the first receipt
    std::uint64_t total = 0;

    Pool() {
        EXPECT_GE(sodium_init(), 0);
        const Bytes32 seed = receipt_bytes(0x90);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    }
    ~Pool() { sodium_memzero(sk.data(), sk.size()); }

    // The next receipt as a pool notification line; `forged` signs it with another key.
    std::string next(std::uint64_t seq, std::uint64_t weight, bool forged = false) {
        const Bytes32 share = receipt_bytes(static_cast<std::uint8_t>(seq));
        Bytes32 prev{};
        if (!last_digest.empty()) std::copy_n(hex_decode(last_digest)->begin(), 32, prev.begin());
        const Bytes32 digest = authority::compute_receipt_digest(seq, share, member, weight, total + weight, prev);
        std::array<std::uint8_t, 64> sig;
        std::array<std::uint8_t, 64> other_sk;
        std::array<std::uint8_t, 32> other_pk;
        const Bytes32 other_seed = receipt_bytes(0x91);
        crypto_sign_seed_keypair(other_pk.data(), other_sk.data(), other_seed.data());
        crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), forged ? other_sk.data() : sk.data());
        const json::Value receipt = {{"seq", seq},
                                     {"share_hash", hex_encode(share)},
                                     {"key", receipt_hex(member)},
                                     {"weight", weight},
                                     {"total", total + weight},
                                     {"digest", receipt_hex(digest)},
                                     {"prev", last_digest},
                                     {"pool_key", receipt_hex(pk)},
                                     {"sig", receipt_hex(sig)},
                                     {"job_id", "j"},
                                     {"nonce", 1}};
        if (!forged) {
            total += weight;
            last_digest = receipt_hex(digest);
        }
        return json::write_compact(json::Value{{"method", "mining.receipt"}, {"params", receipt}}) + "\n";
    }
};

struct Files {
    TempDir dir;
    Pool pool;
    std::string path = (dir / "receipts.jsonl").string();

    test::ToolRun check(const std::string& lines, const std::vector<std::string>& more = {}) {
        testing::write_file(path, lines);
        std::vector<std::string> args = {"--rpc", "http://127.0.0.1:9", "receipts", "--file", path, "--pool-key",
                                         hex_encode(pool.pk), "--member-key", receipt_hex(pool.member)};
        args.insert(args.end(), more.begin(), more.end());
        return run_tool(args);
    }
};

TEST(ReceiptsCommand, GoodReceiptsInTextAndJson) {
    Files f;
    std::string lines = f.pool.next(7, 3);
    lines += "\n" + f.pool.next(1234567, 4);
    const auto run = f.check(lines);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string share7 = hex_encode(receipt_bytes(7)).substr(0, 16);
    const std::string share_big = hex_encode(receipt_bytes(static_cast<std::uint8_t>(1234567))).substr(0, 16);
    EXPECT_EQ(run.out, "receipts 2 verified 2 bad 0\n"
                       "your count 7 the pool's running total 7 (they agree)\n"
                       "pool key " + hex_encode(f.pool.pk) + " member key " + receipt_hex(f.pool.member) + "\n"
                       "       7  ok      weight      3  total        3  share " + share7 + "\n"
                       "  1234567  ok      weight      4  total        7  share " + share_big + "\n");

    const auto js = f.check(lines, {"--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const json::Value report = json_out(js);
    EXPECT_EQ(report["pool_key"], hex_encode(f.pool.pk));  // as given, "0x" and all
    EXPECT_EQ(report["member_key"], receipt_hex(f.pool.member));
    EXPECT_EQ(report["last_digest"], "0x" + f.pool.last_digest);
    EXPECT_EQ(report["weight_counted"], 7);
    EXPECT_EQ(report["verdicts"].size(), 2u);
    EXPECT_TRUE(js.out.starts_with("{\n  \"pool_key\": \"0x")) << js.out;
    EXPECT_NE(js.out.find("\"verdicts\": [\n    {\n      \"seq\": 7,\n      \"ok\": true,\n      \"reason\": \"\","
                          "\n      \"weight\": 3,\n      \"total\": 3,\n      \"share_hash\": \""),
              std::string::npos)
        << js.out;
}

TEST(ReceiptsCommand, AForgedReceiptEndsTextModeWithStatusTwo) {
    Files f;
    std::string lines = f.pool.next(1, 5);
    lines += f.pool.next(2, 5, true);
    lines += f.pool.next(3, 2);
    const auto run = f.check(lines);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("receipts 3 verified 2 bad 1\nyour count 7 the pool's running total 7 (THEY DO NOT AGREE)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("\n       2  BAD     weight      5  total       10  the signature does not verify under the "
                           "pool key\n"),
              std::string::npos)
        << run.out;

    const auto js = f.check(lines, {"--json"});
    EXPECT_EQ(js.status, 0);
    const json::Value report = json_out(js);
    EXPECT_EQ(report["bad"], 1);
    EXPECT_EQ(report["verdicts"][1]["ok"], false);
    EXPECT_EQ(report["verdicts"][1]["reason"], "the signature does not verify under the pool key");
}

TEST(ReceiptsCommand, MalformedFilesAndKeys) {
    Files f;
    const std::string good = f.pool.next(1, 5);
    auto run = f.check(good + "\n{\"seq\":\"5\"}\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("orvane-wallet: line 3: ")) << run.err;

    testing::write_file(f.path, good);
    run = run_tool({"receipts", "--file", f.path, "--pool-key", std::string(64, '0') + "1", "--member-key",
                    receipt_hex(f.pool.member), "--json"});
    EXPECT_EQ(run.err, failure_line("pool key: hex of odd length (65)"));
    run = run_tool({"receipts", "--file", (f.dir / "none").string(), "--pool-key", "00", "--member-key", "00"});
    EXPECT_EQ(run.err, failure_line("--file " + (f.dir / "none").string() + ": No such file or directory"));

    run = f.check("\n  \n");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("receipts 0 verified 0 bad 0\nyour count 0 the pool's running total 0 (they "
                                    "agree)\npool key "))
        << run.out;
}

}  // namespace
}  // namespace orv::cli
