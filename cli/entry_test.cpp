#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/streams.hpp"
#include "cli/tool_test_support.hpp"
#include "testing/support.hpp"

namespace orv::cli {
namespace {

using test::failure_line;
using test::run_tool;

const std::string tool = testing::binary_path(test::tests_tool).string();

TEST(Entry, StatusesAndStreams) {
    const testing::TempDir dir;
    const std::string missing_vault = (dir / "wallet.json").string();
    const std::string missing_password = (dir / "password.txt").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;        // exact
        std::string err_start;  // the beginning of standard error
    };
    const std::vector<Case> cases = {
        {{}, 2, "", "Orvane Wallet on the command line"},
        {{"--version"}, 0, "orvane-wallet 0.0.2\n", ""},
        {{"--rpc", "x"}, 2, "", "error: A subcommand is required"},
        // a word where the subcommand goes is named, also after a global option and before another
        {{"frobnicate"}, 2, "", "error: unrecognized subcommand 'frobnicate'\n"},
        {{"--rpc", "x", "frobnicate", "--vault", "v"}, 2, "", "error: unrecognized subcommand 'frobnicate'\n"},
        // a file that cannot be read is named with the option that named it
        {{"address", "--vault", missing_vault}, 1, "", failure_line("--vault " + missing_vault + ": No such file or directory")},
        {{"create", "--vault", missing_vault, "--password-file", missing_password}, 1, "",
         failure_line("--password-file " + missing_password + ": No such file or directory")},
        {{"address"}, 1, "", "orvane-wallet: --vault is needed\n"},
        {{"bond", "--key", "00", "--amount", "1"}, 1, "", "orvane-wallet: an identity key has 32 bytes, not 1\n"},
    };
    for (const Case& c : cases) {
        const auto run = run_tool(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    }
}

// A result that cannot be delivered is never a success.
// Through the shell, which closes the tool's output for it (Linux only).
#ifndef _WIN32
TEST(Entry, AClosedStandardOutputEndsNonZero) {
    const std::string phrase = "test test test test test test test test test test test junk";
    for (const std::string args : {"--version", "help", "derive"}) {
        auto r = platform::run_process({"sh", "-c", "echo " + phrase + " | " + tool + " " + args + " >&-"});
        ASSERT_TRUE(r);
        EXPECT_NE(r->exit_code, 0) << args;
    }
    auto r = platform::run_process({"sh", "-c", "echo " + phrase + " | " + tool + " derive >&-"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->err, failure_line("Bad file descriptor (os error 9)"));
}
#endif

// Every command that reads standard input stops at its bound and says so, before it parses or
// asks for anything; one byte less is read whole and goes on to the command's own checks.
TEST(Entry, StandardInputIsBounded) {
    const std::string over(max_stdin_bytes + 1, ' ');
    const std::string at_bound(max_stdin_bytes, ' ');
    const std::vector<std::vector<std::string>> commands = {
        {"sign", "--password-file", "/nonexistent"},
        {"broadcast", "--rpc", "http://127.0.0.1:9"},
        {"sign-tx", "--password-file", "/nonexistent"},
        {"import", "--stdin", "--vault", "/nonexistent/vault.json", "--password-file", "/nonexistent"},
        {"derive"},
    };
    const std::string too_long = failure_line("standard input is larger than 4194304 bytes");
    for (const auto& args : commands) {
        const auto refused = run_tool(args, over);
        EXPECT_EQ(refused.status, 1) << args[0];
        EXPECT_EQ(refused.out, "") << args[0];
        EXPECT_EQ(refused.err, too_long) << args[0];
        const auto read = run_tool(args, at_bound);
        EXPECT_EQ(read.status, 1) << args[0];
        EXPECT_NE(read.err, too_long) << args[0];
    }
}

}  // namespace
}  // namespace orv::cli
