#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/tool_test_support.hpp"
#include "testing/support.hpp"

namespace orv::cli {
namespace {

using test::failure_line;
using test::run_tool;

const std::string tool = testing::binary_path("cli/orvane-wallet").string();

TEST(Entry, StatusesAndStreams) {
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

}  // namespace
}  // namespace orv::cli
