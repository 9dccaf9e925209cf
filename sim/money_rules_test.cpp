// The money rules over schedules drawn from seeds, each run against the real engine, signer and
// tool on a development node behind a node of ours with the schedule's faults (sim/judge.hpp says
// what is judged). A failing seed prints its schedule, what happened and which rule broke.
// ORVANE_SIM_SEEDS replays seeds in place of the fixed set: "17", "17,40" or "100-199"; one seed
// replayed alone prints what happened even when it holds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/judge.hpp"
#include "sim/run.hpp"

namespace orv::sim {
namespace {

// The seeds the test command runs.
constexpr std::uint64_t kFixedSeeds[] = {1, 2, 3, 4, 5, 6, 7, 8};

std::vector<std::uint64_t> seeds_to_run() {
    const char* named = std::getenv("ORVANE_SIM_SEEDS");
    if (named == nullptr || *named == '\0') return {std::begin(kFixedSeeds), std::end(kFixedSeeds)};
    std::vector<std::uint64_t> seeds;
    std::string text = named;
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string part = text.substr(at, comma - at);
        const std::size_t dash = part.find('-');
        const std::uint64_t first = std::stoull(part.substr(0, dash));
        const std::uint64_t last = dash == std::string::npos ? first : std::stoull(part.substr(dash + 1));
        for (std::uint64_t s = first; s <= last; ++s) seeds.push_back(s);
        at = comma + 1;
    }
    return seeds;
}

std::string report(const Schedule& schedule, const RunLog& log, const std::vector<Violation>& broken) {
    std::string text = "replay with ORVANE_SIM_SEEDS=" + std::to_string(schedule.seed) + "\n" + describe(schedule);
    text += "what happened:\n";
    for (const std::string& line : log.notes) text += "  " + line + "\n";
    text += "broken:\n";
    for (const Violation& v : broken) text += "  (" + std::string(1, v.property) + ") " + v.what + "\n";
    return text;
}

class MoneyRules : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(MoneyRules, HoldOverADrawnSchedule) {
    const Schedule schedule = draw_schedule(GetParam());
    RunLog log;
    try {
        log = run_schedule(schedule);
    } catch (const std::exception& e) {
        FAIL() << "seed " << schedule.seed << " could not run: " << e.what() << "\n" << describe(schedule);
    }
    const std::vector<Violation> broken = judge(log);
    EXPECT_TRUE(broken.empty()) << report(schedule, log, broken);
    // One seed replayed alone shows what happened, whatever the verdict.
    if (broken.empty() && seeds_to_run().size() == 1) std::printf("%s", report(schedule, log, broken).c_str());
}

INSTANTIATE_TEST_SUITE_P(Seeds, MoneyRules, ::testing::ValuesIn(seeds_to_run()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& seed) {
                             return "seed_" + std::to_string(seed.param);
                         });

}  // namespace
}  // namespace orv::sim
