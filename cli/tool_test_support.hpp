// Running the built orvane-wallet program from the tool's tests: the tests' own build of it, which
// alone may write light vaults, or the shipped program beside it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "testing/start_again.hpp"
#include "testing/support.hpp"

namespace orv::cli::test {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// The environment of the tests' runs: ours, asking for the light vault key (which only the tests'
// build honours) unless `standard_kdf`.
inline std::map<std::string, std::string> tool_env(bool standard_kdf) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    if (standard_kdf) {
        env.erase("ORVANE_SIGNER_LIGHT_KDF");
    } else {
        env["ORVANE_SIGNER_LIGHT_KDF"] = "1";
    }
    return env;
}

inline const std::string tests_tool = "cli/for-tests/orvane-wallet";
inline const std::string shipped_tool = "cli/orvane-wallet";

inline ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "",
                        bool standard_kdf = false, const std::string& program = tests_tool) {
    std::vector<std::string> argv = {orv::testing::binary_path(program).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::started_again_once(
        [&] { return platform::run_process(argv, {.input = input, .env = tool_env(standard_kdf)}); });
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
