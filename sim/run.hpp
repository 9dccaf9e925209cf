// One run of a schedule: a development node with the simulator making its blocks, the node of ours
// in front of it with the schedule's faults, and the real engine (with its signer) on a data folder
// of its own, driven through its page API and its website bridge as the page and a website do,
// beside the command-line tool paying from the same account; then the chain is left to settle and
// everything seen is handed to the judge.
#pragma once

#include <chrono>

#include "sim/run_log.hpp"
#include "sim/schedule.hpp"

namespace orv::sim {

struct RunSettings {
    // The follow's waits (120 s, 12 blocks, 64 blocks) are this fraction of themselves.
    double follow_scale = 0.05;
    std::chrono::milliseconds block_every{800};
    // After the last step: at least this long, and until every payment the engine broadcast reads
    // as the chain has it, at most the longer time.
    std::chrono::seconds settle_least{20};
    std::chrono::seconds settle_most{50};
};

// Throws std::runtime_error when the run cannot be set up (a program does not start): no verdict
// on the money rules.
RunLog run_schedule(const Schedule& schedule, const RunSettings& settings = {});

}  // namespace orv::sim
