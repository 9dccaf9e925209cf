// Running the built orvane-wallet program from the tool's tests.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"

namespace orv::cli::test {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

inline ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = {orv::testing::binary_path("cli/orvane-wallet").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = platform::run_process(argv, {.input = input});
    if (!r) throw std::runtime_error("orvane-wallet did not run: " + format_error(r.error()));
    return {r->exit_code, r->out, r->err};
}

// The one failure line of a failed run.
inline std::string failure_line(const std::string& text) { return "orvane-wallet: " + text + "\n"; }

// The JSON value printed on standard output.
inline json::Value json_out(const ToolRun& run) {
    auto v = json::parse(run.out);
    if (!v) throw std::runtime_error("not JSON: " + run.out);
    return *v;
}

}  // namespace orv::cli::test
