// A schedule of the money-rules simulator, drawn from a seed: the account's balance, the faults of
// the node the wallet reads through, and the steps of a user paying (on the page and on a website,
// retrying what did not go) and of another program paying from the same account, with restarts,
// damaged data files, reorganisations and pauses of the chain between them. The same seed draws
// the same schedule; the threads' interleaving is the run's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "testing/fault_node.hpp"

namespace orv::sim {

// Who pays: the wallet's page, a connected website (its card answered on the page), or another
// program on the same account (the command-line tool).
enum class Road { page, site, tool };

// A payment someone means to make. Every intent's amount is its own, so that each transaction on
// the chain names the intent it pays.
struct Intent {
    std::string to;      // checksummed
    std::string amount;  // ORV, e.g. "3.0002"
};

// How the engine is ended before it is started again: asked to (SIGTERM), or killed.
enum class Ending { term, kill };
enum class DamageKind { cut, byte, hash_digit, removed };
// One data file damaged while the engine is down. `file` names it, or "history.signed-" for the
// signed-bytes file of one payment; `at` is where in it, as a fraction of its length.
struct Damage {
    std::string file;
    DamageKind kind = DamageKind::cut;
    double at = 0;
};
struct Restart {
    Ending ending = Ending::term;
    std::chrono::milliseconds after{0};  // during a payment: after the Send or the yes
    std::optional<Damage> damage = std::nullopt;
};

// A user told that a payment was refused, or that another payment may have used its turn, pays
// it again this long after, on this road, its broadcast meeting this fault.
struct Retry {
    std::chrono::milliseconds after{0};
    Road road = Road::page;
    testing::BroadcastFault fault = {};
};

enum class StepKind { pay, wait, pause_blocks, reorg, restart };
struct Step {
    StepKind kind = StepKind::wait;
    Road road = Road::page;
    std::size_t intent = 0;
    // For the broadcast of a payment of the wallet's.
    testing::BroadcastFault fault = {};
    // Another program pays this intent while the user looks at the review.
    std::optional<std::size_t> between = std::nullopt;
    // How long the user looks at the review; for a wait or a pause of the chain, how long it lasts.
    std::chrono::milliseconds pause{0};
    // Whether the user pays all the same when the review names an earlier payment that may be paid.
    bool pay_when_warned = false;
    std::uint64_t depth = 0;  // a reorganisation's
    // A restart in the middle of the payment, or the step's own.
    std::optional<Restart> restart = std::nullopt;
    std::optional<Retry> retry = std::nullopt;
};

struct Schedule {
    std::uint64_t seed = 0;
    std::string balance = "10";  // ORV the account holds at the start
    testing::ReadFaults reads;
    std::vector<Intent> intents;
    std::vector<Step> steps;
};

Schedule draw_schedule(std::uint64_t seed);

// The schedule as text, a line for the node's faults and one per step.
std::string describe(const Schedule& schedule);
std::string road_name(Road road);

}  // namespace orv::sim
