#include "engine/http/party_turns.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orv::engine {
namespace {

using Ticket = PartyTurns::Ticket;

// One step of a script and what it must give.
struct Step {
    enum Op { join, ready, busy_ready, next, done, again, leave } op;
    Ticket ticket = 0;
    std::string party = {};   // join: "NAME/MEMBER", "NAME/MEMBER/free" for a party that takes no port place
    bool expect = true;       // join: admitted; ready: answered at once
    std::optional<Ticket> other = std::nullopt;  // join: the request turned away; next: the request given the place
    PartyTurns::Refusal refusal = PartyTurns::Refusal::most;  // join, not admitted: why
};

struct TurnCase {
    const char* name;
    std::size_t answering;
    std::size_t holding;
    std::vector<Step> steps;
    std::size_t waiting = SIZE_MAX;
};

Step join(Ticket t, std::string who, bool admitted = true, std::optional<Ticket> away = std::nullopt) {
    return {Step::join, t, std::move(who), admitted, away};
}
Step refused(Ticket t, std::string who, PartyTurns::Refusal why) { return {Step::join, t, std::move(who), false, {}, why}; }
Step ready(Ticket t, bool at_once) { return {Step::ready, t, {}, at_once}; }
// Ready while no thread of the port is free.
Step ready_busy(Ticket t) { return {Step::busy_ready, t, {}, false}; }
Step next(std::optional<Ticket> t) { return {Step::next, 0, {}, true, t}; }
Step done(Ticket t) { return {Step::done, t}; }
Step again(Ticket t) { return {Step::again, t}; }
Step leave(Ticket t) { return {Step::leave, t}; }

TEST(PartyTurns, Scripts) {
    const std::vector<TurnCase> cases = {
        {"a party answers at most its places at once, the rest waits in its line, oldest first", 2, 10,
         {join(1, "p/a"), ready(1, true), join(2, "p/a"), ready(2, true), join(3, "p/a"), ready(3, false),
          join(4, "p/a"), ready(4, false), next(std::nullopt), done(1), next(3), next(std::nullopt), leave(2), next(4)}},
        {"one party's line never holds another party's request", 1, 10,
         {join(1, "p/a"), ready(1, true), join(2, "p/a"), ready(2, false), join(3, "q/b"), ready(3, true),
          join(4, "q/b"), ready(4, false), done(3), next(4), next(std::nullopt)}},
        {"the member answered longest ago takes the party's next place, one never answered first", 1, 10,
         {join(1, "u/a"), ready(1, true), join(2, "u/a"), ready(2, false), join(3, "u/a"), ready(3, false),
          join(4, "u/a"), ready(4, false), join(5, "u/b"), ready(5, false), join(6, "u/c"), ready(6, false),
          done(1), next(5), done(5), next(6), done(6), next(2), done(2), next(3), done(3), next(4)}},
        {"a member that held nothing for a while keeps its place in that order", 1, 10,
         {join(1, "u/a"), ready(1, true), join(2, "u/b"), ready(2, false), done(1), leave(1), join(3, "u/a"),
          ready(3, false), join(4, "u/c"), ready(4, false), next(2), done(2), leave(2), join(5, "u/b"), ready(5, false),
          next(4), done(4), next(3), done(3), next(5)}},
        {"the parties take the port's free threads in turn", 5, 10,
         {join(1, "p/a"), ready_busy(1), join(2, "p/a"), ready_busy(2), join(3, "q/b"), ready_busy(3),
          join(4, "r/c"), ready_busy(4), next(1), next(3), next(4), done(1), next(2), next(std::nullopt)}},
        {"a full party turns away the newest waiting request of the member that holds the most, or the newcomer", 1, 4,
         {join(1, "u/a"), ready(1, true), join(2, "u/a"), ready(2, false), join(3, "u/a"), ready(3, false),
          join(4, "u/a"), ready(4, false),
          // a holds four, b's newcomer would make b hold one: a's newest waiting goes.
          join(5, "u/b", true, 4), ready(5, false),
          // a's newcomer would make a hold four, more than any: the newcomer goes.
          join(6, "u/a", false),
          // c's newcomer would make one, a holds three: a's newest waiting goes.
          join(7, "u/c", true, 3), ready(7, false),
          // a holds two (one answered), d's newcomer would make one: a's last waiting goes.
          join(8, "u/d", true, 2), ready(8, false),
          // Every member holds one, as e's newcomer would, none answered: the newest waiting goes.
          join(9, "u/e", true, 8), ready(9, false), done(1), next(5), next(std::nullopt), done(5), next(7), done(7),
          next(9)}},
        {"among members holding as many, the one answered most lately gives way", 1, 5,
         {join(1, "u/a"), ready(1, true), join(2, "u/b"), ready(2, false), join(3, "u/b"), ready(3, false),
          join(4, "u/a"), ready(4, false), join(5, "u/c"), ready(5, false),
          // a and b hold two each; a was answered, b never: a's newest waiting goes.
          join(6, "u/d", true, 4), ready(6, false),
          // b alone holds two now.
          join(7, "u/e", true, 3)}},
        {"a full party says why it refuses a newcomer", 1, 4,
         {join(1, "u/a"), ready(1, true), join(2, "u/a"), ready(2, false), join(3, "u/b"), ready(3, false),
          join(4, "u/c"), ready(4, false), done(1), next(3),
          // a holds the most already.
          refused(5, "u/a", PartyTurns::Refusal::most),
          // b would hold two, as many as a, and was answered after a: the newcomer goes.
          refused(6, "u/b", PartyTurns::Refusal::tied),
          // c would hold two, as many as a, and was never answered: a's newest waiting goes.
          join(7, "u/c", true, 2)}},
        {"a party holds at most so many waiting", 1, 10,
         {join(1, "u/a"), ready(1, true), join(2, "u/a"), ready(2, false), join(3, "u/a"), ready(3, false),
          join(4, "u/a"), ready(4, false), refused(5, "u/a", PartyTurns::Refusal::most), join(6, "u/b", true, 4)},
         3},
        {"the members that hold more, with nothing waiting, cannot make room", 3, 4,
         {join(1, "u/a"), ready(1, true), join(2, "u/a"), ready(2, true), join(3, "u/a"), ready(3, true), done(3),
          join(4, "u/b"), ready(4, true), refused(5, "u/c", PartyTurns::Refusal::none_waiting)}},
        {"a party that takes no port place is answered while the port's places are all taken", 3, 10,
         {join(1, "p/a"), ready(1, true), join(2, "q/b"), ready(2, true), join(3, "r/c"), ready(3, true),
          join(4, "p/a"), ready(4, false), join(5, "c/x/free"), ready(5, true), join(6, "c/y/free"), ready(6, true),
          next(std::nullopt), done(1), next(4)}},
        {"the port's places for every party are taken in turn", 2, 10,
         {join(1, "p/a"), ready(1, true), join(2, "q/b"), ready(2, true), join(3, "r/c"), ready(3, true),
          join(4, "p/a"), ready(4, false), join(5, "q/b"), ready(5, false), next(std::nullopt), done(3), next(4),
          next(std::nullopt), done(2), next(5)}},
        {"a party full of requests being answered refuses the newcomer", 2, 2,
         {join(1, "p/a"), ready(1, true), join(2, "p/b"), ready(2, true), refused(3, "p/c", PartyTurns::Refusal::tied), leave(1),
          join(3, "p/c"), ready(3, true)}},
        {"a request that leaves while answered, or waiting, gives its places back", 1, 3,
         {join(1, "p/a"), ready(1, true), join(2, "p/a"), ready(2, false), join(3, "p/a"), ready(3, false),
          leave(2), join(4, "p/a"), ready(4, false), leave(1), next(3), leave(3), next(4)}},
        {"a request that could not be answered after all goes first again", 1, 3,
         {join(1, "p/a"), ready(1, true), join(2, "p/a"), ready(2, false), again(1), next(1), done(1), next(2)}},
    };
    for (const TurnCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Three places for every party, so that only the scripts of more answering places meet that
        // bound.
        PartyTurns turns(3);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            switch (s.op) {
                case Step::join: {
                    const auto slash = s.party.find('/');
                    const bool free = s.party.ends_with("/free");
                    const std::string member = s.party.substr(slash + 1, free ? s.party.size() - slash - 6 : std::string::npos);
                    RequestParty party{s.party.substr(0, slash), member, c.answering, c.holding, {}, !free, c.waiting};
                    const PartyTurns::Joined got = turns.join(s.ticket, party);
                    EXPECT_EQ(got.admitted, s.expect);
                    EXPECT_EQ(got.turned_away, s.other);
                    if (!got.admitted) { EXPECT_EQ(got.refused, s.refusal); }
                    break;
                }
                case Step::ready:
                    EXPECT_EQ(turns.ready(s.ticket, true), s.expect);
                    EXPECT_EQ(turns.waiting(s.ticket), !s.expect);
                    break;
                case Step::busy_ready: EXPECT_FALSE(turns.ready(s.ticket, false)); break;
                case Step::next:
                    if (s.other) { EXPECT_TRUE(turns.next_in_line(*s.other)); }
                    EXPECT_EQ(turns.next(), s.other);
                    break;
                case Step::done: turns.done_answering(s.ticket); break;
                case Step::again: turns.wait_again(s.ticket); break;
                case Step::leave: turns.leave(s.ticket); break;
            }
        }
    }
}

}  // namespace
}  // namespace orv::engine
