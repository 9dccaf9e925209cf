// The command-line tool beside a node.js script with ethers v6 doing the same job: printing a
// version, and preparing an unsigned payment against a development node. hyperfine times both
// sides of each pair in one run; the figures are the mean wall time of a whole process.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "testing/dev_node.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;

const std::string receiver = "0x00000000000000000000000000000000000000b1";

orv::platform::ProcessOutput run(const std::vector<std::string>& argv, std::optional<std::string> cwd = {}) {
    auto r = orv::platform::run_process(argv, {.cwd = std::move(cwd)});
    if (!r) throw std::runtime_error(argv[0] + " did not run: " + orv::format_error(r.error()));
    if (r->exit_code != 0) throw std::runtime_error(argv[0] + " failed:\n" + r->out + r->err);
    return *r;
}

// ethers, pinned by the lock file beside the scripts, installed there when missing or changed.
void install_ethers(const fs::path& dir) {
    const fs::path lock = dir / "package-lock.json";
    const fs::path installed = dir / "node_modules" / ".installed-lock.json";
    if (fs::exists(installed) && orv::testing::read_file(lock) == orv::testing::read_file(installed)) return;
    run({"npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"}, dir.string());
    fs::copy_file(lock, installed, fs::copy_options::overwrite_existing);
}

// Mean seconds of each command, in the order given.
std::vector<double> hyperfine(const std::vector<std::pair<std::string, std::string>>& commands) {
    orv::testing::TempDir dir;
    const std::string report = (dir / "times.json").string();
    std::vector<std::string> argv = {"hyperfine", "--shell=none", "--warmup", "3", "--min-runs", "20",
                                     "--style", "basic", "--export-json", report};
    for (const auto& [name, command] : commands) {
        argv.push_back("--command-name");
        argv.push_back(name);
    }
    for (const auto& [name, command] : commands) argv.push_back(command);
    const auto out = run(argv);
    std::fputs(out.out.c_str(), stdout);
    const auto times = orv::json::parse(orv::testing::read_file(report)).value();
    std::vector<double> means;
    for (const auto& r : times["results"]) means.push_back(r["mean"].get<double>());
    return means;
}

void report(const char* job, const std::vector<double>& means) {
    std::printf("%s: orvane-wallet %.1f ms, ethers %.1f ms; ethers takes %.2f times as long\n\n", job,
                means[0] * 1e3, means[1] * 1e3, means[1] / means[0]);
}

}  // namespace

int main() {
    try {
        const std::string tool = orv::testing::binary_path("cli/orvane-wallet").string();
        const fs::path ethers = orv::testing::source_path("bench/ethers");
        install_ethers(ethers);
        const std::string script = (ethers / "prepare.js").string();

        report("print the version", hyperfine({{"orvane-wallet --version", tool + " --version"},
                                               {"node version.js", "node " + (ethers / "version.js").string()}}));

        orv::testing::DevNode node;
        const std::string from(orv::testing::dev_address);
        const std::string prepare = " --rpc " + node.url() + " prepare --from " + from + " --to " + receiver +
                                    " --amount 1.5";
        report("prepare a payment",
               hyperfine({{"orvane-wallet prepare", tool + prepare},
                          {"node prepare.js", "node " + script + " " + node.url() + " " + from + " " + receiver +
                                                  " 1.5"}}));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cli_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
