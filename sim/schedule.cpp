/*
 * Draws a whole schedule from one seed and writes it out as text. Every choice goes through one
 * Draw, which uses only the raw output of a std::mt19937_64 and a modulo, so a seed draws the same
 * schedule under any standard library. The draws are made in a fixed order, so adding, removing or
 * reordering one changes everything drawn after it, for every seed. draw_schedule draws the read
 * faults, the intents and the steps, and draw_pay keeps track of which intents the user has paid
 * and which are still fresh. describe and its helpers turn the result into the lines of a report.
 */
#include "sim/schedule.hpp"

#include <random>

namespace orv::sim {

namespace {

using std::chrono::milliseconds;
using testing::BroadcastFault;

// The draws, by the generator's own numbers alone, so that a seed draws the same schedule
// whatever the standard library.
class Draw {
public:
    explicit Draw(std::uint64_t seed) : rng_(seed) {}
    // below(0) is 0 and consumes no draw. Any other n consumes one, even below(1), which is always
    // 0.
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : rng_() % n; }
    bool chance(unsigned percent) { return below(100) < percent; }
    // Both ends are included: ms(1000, 5000) is 1000 plus below(4001), so 1000 to 5000 ms. to must
    // not be less than from.
    milliseconds ms(std::uint64_t from, std::uint64_t to) { return milliseconds(from + below(to - from + 1)); }
    // A fraction from 0 to 0.999999, in steps of a millionth.
    double fraction() { return static_cast<double>(below(1'000'000)) / 1'000'000.0; }

private:
    std::mt19937_64 rng_;
};

// Two recipients: a refused payment is named on a later review of the same recipient.
constexpr const char* kRecipients[] = {"0x70997970C51812dc3A010C7d01b50e0d17dc79C8",
                                       "0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC"};

// Node words for a transaction refused for itself, as node programs begin them.
constexpr const char* kRefusals[] = {"max fee per gas less than block base fee", "replacement transaction underpriced",
                                     "intrinsic gas too low"};

// Names listed twice are drawn twice as often: history.json, history.journal and history.signed-
// each 2 in 8, the other two 1 in 8.
constexpr const char* kDamagedFiles[] = {"history.json", "history.prev.json", "history.journal", "history.signed-",
                                         "history.json", "history.journal", "history.signed-", "history-heads.json"};

Damage draw_damage(Draw& d) {
    Damage damage;
    damage.file = kDamagedFiles[d.below(std::size(kDamagedFiles))];
    // The four kinds are drawn alike, in DamageKind's order, which damage_text's words follow.
    damage.kind = static_cast<DamageKind>(d.below(4));
    damage.at = d.fraction();
    return damage;
}

Restart draw_restart(Draw& d, milliseconds longest_after) {
    Restart r;
    r.ending = d.chance(50) ? Ending::kill : Ending::term;
    // For a restart step of its own, longest_after is 0, so after is 0, yet the draw is still
    // consumed.
    r.after = d.ms(0, static_cast<std::uint64_t>(longest_after.count()));
    if (d.chance(60)) r.damage = draw_damage(d);
    return r;
}

BroadcastFault draw_fault(Draw& d) {
    BroadcastFault fault;
    const std::uint64_t kind = d.below(100);
    // 40 in 100 keep the default fault, 35 refuse with one of the node words, and 25 answer nonce
    // too low.
    if (kind < 40) return fault;
    if (kind < 75) {
        fault.kind = BroadcastFault::Kind::refuse;
        fault.refusal = kRefusals[d.below(std::size(kRefusals))];
        // 60% of refusals hand the bytes on after 0 to 10 s; the rest never do.
        if (d.chance(60)) fault.pass_after = d.ms(0, 10'000);
        return fault;
    }
    fault.kind = BroadcastFault::Kind::nonce_too_low;
    return fault;
}

Step draw_pay(Draw& d, const Schedule& s, std::vector<std::size_t>& paid, std::size_t& fresh) {
    Step step;
    step.kind = StepKind::pay;
    const std::uint64_t road = d.below(100);
    // Of 100, 45 go to the page, 40 to the website and 15 to the tool.
    step.road = road < 45 ? Road::page : road < 85 ? Road::site : Road::tool;
    // The other program pays something of its own, once.
    if (step.road == Road::tool) {
        // The tool takes only a fresh intent; when none is left, the payment moves to the page.
        // Its intent never joins paid, so the user never pays it again.
        if (fresh < s.intents.size()) {
            step.intent = fresh++;
            return step;
        }
        step.road = Road::page;
    }
    // This happens once the tool, or between, has used every intent before the user paid any.
    if (paid.empty() && fresh == s.intents.size()) {  // nothing left to pay: the user waits
        step.kind = StepKind::wait;
        step.pause = d.ms(1000, 5000);
        return step;
    }
    // The user tries again what was asked before, or pays something new.
    const bool again = !paid.empty() && (fresh == s.intents.size() || d.chance(50));
    step.intent = again ? paid[d.below(paid.size())] : fresh++;
    if (!again) paid.push_back(step.intent);
    step.fault = draw_fault(d);
    step.pause = d.ms(0, 4000);
    step.pay_when_warned = d.chance(40);
    // The chance is drawn only while a fresh intent remains, and between uses that intent up so
    // the user does not also pay it.
    if (fresh < s.intents.size() && d.chance(20)) step.between = fresh++;
    if (d.chance(25)) step.restart = draw_restart(d, milliseconds(6000));
    // The retry comes 0 to 12 s later, on the page or the website alike, with a fault of its own.
    if (d.chance(60)) step.retry = Retry{d.ms(0, 12'000), d.chance(50) ? Road::page : Road::site, draw_fault(d)};
    return step;
}

std::string fault_text(const BroadcastFault& f) {
    switch (f.kind) {
    case BroadcastFault::Kind::pass: return "passed";
    case BroadcastFault::Kind::nonce_too_low: return "answered \"nonce too low\" after the node took it";
    case BroadcastFault::Kind::refuse:
        return "refused \"" + f.refusal + "\", its bytes " +
               (f.pass_after ? "handed on " + std::to_string(f.pass_after->count()) + " ms later" : "never handed on");
    }
    return "?";
}

std::string damage_text(const Damage& d) {
    const char* kinds[] = {"cut", "one byte changed", "one hash digit changed", "removed"};
    // at is truncated to a whole percent: 0.4567 reads 45%.
    return std::string(kinds[static_cast<int>(d.kind)]) + " " + d.file + " at " +
           std::to_string(static_cast<int>(d.at * 100)) + "%";
}

std::string restart_text(const Restart& r) {
    std::string text = r.ending == Ending::kill ? "SIGKILL" : "SIGTERM";
    if (r.damage) text += ", then " + damage_text(*r.damage);
    return text + ", started again";
}

}  // namespace

std::string road_name(Road road) {
    switch (road) {
    case Road::page: return "page";
    case Road::site: return "website";
    case Road::tool: return "tool";
    }
    return "?";
}

Schedule draw_schedule(std::uint64_t seed) {
    Draw d(seed);
    Schedule s;
    s.seed = seed;
    // Half the seeds lag the index 1 to 12 blocks; the rest keep the default.
    if (d.chance(50)) s.reads.index_lag = 1 + d.below(12);
    s.reads.header_not_found = d.chance(25);
    s.reads.pool_hidden = d.chance(30);
    // 0 keeps the default finality, 1 sets finalized_behind to 0, and 2 sets it to 64.
    const std::uint64_t finality = d.below(3);
    if (finality == 1) s.reads.finalized_behind = 0;
    if (finality == 2) s.reads.finalized_behind = 64;
    // Three to five intents. The amount is 1 to 7 whole ORV, then .000 and the intent's number
    // counted from 1: intent 1 with below(7) = 2 is "3.0002", so no two intents share an amount.
    const std::size_t intents = 3 + d.below(3);
    for (std::size_t i = 0; i < intents; ++i) {
        s.intents.push_back(Intent{kRecipients[d.below(2)],
                                   std::to_string(1 + d.below(7)) + ".000" + std::to_string(i + 1)});
    }
    std::vector<std::size_t> paid;
    std::size_t fresh = 0;
    // Four to six steps. Of the 12 kinds, 7 pay, 2 wait, and pause_blocks, reorg and restart have
    // one each. The first step always pays, though its kind is still drawn.
    const std::size_t steps = 4 + d.below(3);
    for (std::size_t i = 0; i < steps; ++i) {
        const std::uint64_t kind = d.below(12);
        Step step;
        if (kind < 7 || i == 0) {
            step = draw_pay(d, s, paid, fresh);
        } else if (kind < 9) {
            step.kind = StepKind::wait;
            step.pause = d.ms(1000, 10'000);
        } else if (kind < 10) {
            step.kind = StepKind::pause_blocks;
            step.pause = d.ms(2000, 8000);
        } else if (kind < 11) {
            step.kind = StepKind::reorg;
            step.depth = 1 + d.below(3);
        } else {
            step.kind = StepKind::restart;
            step.restart = draw_restart(d, milliseconds(0));
        }
        s.steps.push_back(std::move(step));
    }
    return s;
}

std::string describe(const Schedule& s) {
    // finalized_behind is tested for a value, not for zero, so a setting of 0 reads "0 under the
    // head".
    std::string text = "seed " + std::to_string(s.seed) + ": the account holds " + s.balance + " ORV; the node's index lags " +
                       std::to_string(s.reads.index_lag) + " blocks" +
                       (s.reads.header_not_found ? ", reads at a block number answer \"header not found\"" : "") +
                       (s.reads.pool_hidden ? ", its pool is not seen" : "") +
                       ", finalized " +
                       (s.reads.finalized_behind ? std::to_string(*s.reads.finalized_behind) + " under the head"
                                                 : std::string("as the node says")) +
                       "\n";
    for (std::size_t i = 0; i < s.intents.size(); ++i)
        text += "  intent " + std::to_string(i) + ": " + s.intents[i].amount + " ORV to " + s.intents[i].to + "\n";
    for (std::size_t i = 0; i < s.steps.size(); ++i) {
        const Step& step = s.steps[i];
        text += "  step " + std::to_string(i) + ": ";
        switch (step.kind) {
        case StepKind::pay:
            text += road_name(step.road) + " pays intent " + std::to_string(step.intent);
            // A tool payment has none of the rest, so its line ends at the intent.
            if (step.road == Road::tool) break;
            text += "; its broadcast " + fault_text(step.fault) + "; the user looks " +
                    std::to_string(step.pause.count()) + " ms" + (step.pay_when_warned ? " and pays when warned" : "");
            if (step.between) text += "; meanwhile the tool pays intent " + std::to_string(*step.between);
            if (step.restart)
                text += "; " + std::to_string(step.restart->after.count()) + " ms after the approval " +
                        restart_text(*step.restart);
            if (step.retry)
                text += "; told refused, the user pays again " + std::to_string(step.retry->after.count()) +
                        " ms later on the " + road_name(step.retry->road) + ", its broadcast " +
                        fault_text(step.retry->fault);
            break;
        case StepKind::wait: text += "wait " + std::to_string(step.pause.count()) + " ms"; break;
        case StepKind::pause_blocks: text += "no blocks for " + std::to_string(step.pause.count()) + " ms"; break;
        case StepKind::reorg: text += "reorganisation " + std::to_string(step.depth) + " deep"; break;
        case StepKind::restart: text += restart_text(*step.restart); break;
        }
        text += "\n";
    }
    return text;
}

}  // namespace orv::sim
