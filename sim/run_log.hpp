// What one run of a schedule saw, as plain data for the judge: what the engine showed before each
// approval and answered to it, what its History rows and website outcomes said over time, what the
// other program paid, every broadcast that reached the node of ours, and the chain as the node
// holds it at the end. Nothing here is the engine's own reckoning of what it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chain/u256.hpp"
#include "sim/schedule.hpp"
#include "testing/fault_node.hpp"

namespace orv::sim {

using Clock = std::chrono::steady_clock;

// A review on the page (a quote) or a website's card, as the engine showed it.
struct Review {
    Clock::time_point at;
    std::size_t intent = 0;
    Road road = Road::page;
    bool shown = false;  // false: the engine answered the quote or the request with an error
    bool covered = true;
    std::optional<std::uint64_t> nonce = std::nullopt;
    U256 total = {};                      // the highest total, amount and fee
    std::vector<std::string> turn = {};   // what it said of earlier payments, a line each
    // The balance api/state gave just before and just after: the review read one of them.
    std::vector<U256> balances = {};
    std::string error = {};
};

// What the engine answered to an approval.
enum class Told {
    nothing,       // no answer: the engine ended, or the wait ran out
    sent,          // the payment's hash
    turn_used,     // its hash, with words that another payment used its turn
    refused,       // an error after the node was asked
    review_again,  // asked to review it again: nothing signed
};

// A Send pressed or a yes given, from then until the engine's answer.
struct Approval {
    std::size_t intent = 0;
    Road road = Road::page;
    Review review;
    Clock::time_point start, end;
    Told told = Told::nothing;
    std::string hash = {};   // when the answer named it
    std::string words = {};  // the answer's text
};

// A History row or a website outcome as a sample of api/state found it; a sample of the engine's
// own rows is kept only when it differs from the one before for the same hash. A row the history
// scan found on the chain (`scanned`) has its outcome there as its state.
struct RowSeen {
    Clock::time_point at;
    std::string hash;
    std::string state;
    bool came_back = false;
    bool turn_used = false;
    bool scanned = false;
};
// How a website's outcome begins when it says a payment the node refused went after all.
inline constexpr std::string_view kAfterAll = "Sent after all";
struct OutcomeSeen {
    Clock::time_point at;
    std::string hash;
    std::string state;
    std::string text;
    // For an outcome that says the payment went after all: whether the development node had it
    // in a block when the sample was taken.
    bool in_block_then = false;
};

// A payment of the other program (the tool), from its start to its end.
struct OtherSpend {
    std::size_t intent = 0;
    Clock::time_point start, end;
    std::string hash;  // empty when it printed none
};

// One transaction of the account in a block of the chain as it stands at the end.
struct MinedTx {
    std::string hash;
    std::uint64_t nonce = 0;
    std::string to;  // lower case
    U256 value;
};
struct BlockView {
    std::uint64_t number = 0;
    U256 balance;            // the account's, as of this block
    std::uint64_t count = 0; // its transaction count, as of this block
    std::vector<MinedTx> txs;
};

// A payment the engine broadcast, read back from its bytes.
struct SignedPayment {
    std::string hash;
    std::uint64_t nonce = 0;
    std::string to;  // lower case
    U256 value;
    U256 fee;  // the highest fee its bytes allow
};

struct RunLog {
    Schedule schedule;
    std::string account;  // lower case
    std::vector<Review> reviews;  // every review, approved or not
    std::vector<Approval> approvals;
    std::vector<RowSeen> rows;
    std::vector<OutcomeSeen> outcomes;
    std::vector<OtherSpend> others;
    std::vector<testing::TakenBroadcast> broadcasts;
    std::map<std::string, Clock::time_point> reached;
    std::map<std::uint64_t, Clock::time_point> block_made;  // when the simulator made each block last
    std::vector<Clock::time_point> reorganised;              // when the simulator replaced blocks
    std::vector<BlockView> chain;                             // block 0 to the head, at the end
    std::map<std::string, RowSeen> final_rows;                // by hash, the rows of the last sample
    Clock::time_point started, ended;
    std::vector<std::string> notes;  // what happened, in order, for a failing seed's report
    // What the engine of the end wrote on standard error; empty while it answered at the end,
    // else why it did not (it ended by itself, or stopped answering).
    std::string engine_stderr;
    std::string engine_trouble;
};

}  // namespace orv::sim
