/*
 * Runs real commands through run_process: a large input echoed to both outputs, literal arguments,
 * a replaced environment and a missing program.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace orv::platform {
namespace {

TEST(Process, FeedsInputAndDrainsBothOutputs) {
    // A child that echoes a large input and writes as much to its error output cannot block.
    std::string input(1 << 20, 'x');
    // tee copies 1 MiB to stdout and stderr while input is still being written, so both pipes
    // fill; only concurrent draining lets it finish.
    auto r = run_process({"sh", "-c", "tee /dev/stderr; echo done >&2; exit 3"}, {.input = input});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, input);
    EXPECT_EQ(r->err, input + "done\n");
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
    // printf repeats %s| for each argument; spaces, $ and ; stay literal because no shell reads
    // them.
    auto r = run_process({"printf", "%s|", "a b", "$HOME", "; rm -rf /"});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "a b|$HOME|; rm -rf /|");
}

TEST(Process, EnvironmentAndMissingProgram) {
    auto r = run_process({"/usr/bin/env"}, {.env = std::map<std::string, std::string>{{"ONLY", "this"}}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->out, "ONLY=this\n");
    auto missing = run_process({"/nonexistent/program"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(format_error(missing.error()), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace orv::platform
