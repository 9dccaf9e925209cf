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

#include "core/chain/amount.hpp"
#include "sim/judge.hpp"
#include "sim/run.hpp"

namespace orv::sim {
namespace {

// The seeds the test command runs, one a share: each draws refusals, "nonce too low", another
// program on the account and restarts with damaged files, and among them a pool not seen, an index
// lagging, "header not found", reorganisations and both kinds of finality.
constexpr std::uint64_t kFixedSeeds[] = {5001, 5030, 6011, 7018, 7020, 7028, 7074, 7075};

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

std::string seconds_in(const RunLog& log, Clock::time_point at) {
    char text[32];
    std::snprintf(text, sizeof text, "[%6.1f s] ", std::chrono::duration<double>(at - log.started).count());
    return text;
}

// The broadcasts that reached the node of ours, and the account's transactions on the chain.
std::string node_side(const RunLog& log) {
    std::string text = "broadcasts:\n";
    for (const testing::TakenBroadcast& b : log.broadcasts) {
        const auto p = read_payment(b.raw);
        text += "  " + seconds_in(log, b.at) + b.hash + (b.first ? " " : " again ") +
                (p ? "nonce " + std::to_string(p->nonce) + " " + format_amount_exact(p->value) + " ORV" : "") +
                (b.fault.kind == testing::BroadcastFault::Kind::refuse ? ", refused" : "") +
                (b.first && log.reached.contains(b.hash) && log.reached.at(b.hash) > b.at
                     ? ", handed on " + seconds_in(log, log.reached.at(b.hash))
                     : "") +
                (b.fault.kind == testing::BroadcastFault::Kind::nonce_too_low ? ", answered nonce too low" : "") +
                (b.node_answer.is_object() && b.node_answer.contains("error")
                     ? ", the node said " + b.node_answer["error"].value("message", "")
                     : "") +
                "\n";
    }
    text += "on the chain:\n";
    for (const BlockView& block : log.chain)
        for (const MinedTx& tx : block.txs)
            text += "  block " + std::to_string(block.number) + ": nonce " + std::to_string(tx.nonce) + " " +
                    format_amount_exact(tx.value) + " ORV " + tx.hash + "\n";
    return text;
}

std::string report(const Schedule& schedule, const RunLog& log, const std::vector<Violation>& broken) {
    std::string text = "replay with ORVANE_SIM_SEEDS=" + std::to_string(schedule.seed) + "\n" + describe(schedule);
    text += "what happened:\n";
    for (const std::string& line : log.notes) text += "  " + line + "\n";
    text += node_side(log);
    const std::size_t tail = std::min<std::size_t>(log.engine_stderr.size(), 4000);
    text += "the engine's standard error, at most its last 4000 bytes:\n" + log.engine_stderr.substr(log.engine_stderr.size() - tail);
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
    EXPECT_EQ(log.engine_trouble, "") << report(schedule, log, broken);
    // One seed replayed alone shows what happened, whatever the verdict.
    if (broken.empty() && seeds_to_run().size() == 1) std::printf("%s", report(schedule, log, broken).c_str());
}

INSTANTIATE_TEST_SUITE_P(Seeds, MoneyRules, ::testing::ValuesIn(seeds_to_run()),
                         [](const ::testing::TestParamInfo<std::uint64_t>& seed) {
                             return "seed_" + std::to_string(seed.param);
                         });

}  // namespace
}  // namespace orv::sim
