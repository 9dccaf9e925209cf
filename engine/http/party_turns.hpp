// Whose turn it is among a port's requests. Every request belongs to a party (the handler says
// which; by default one party holds them all). A party's requests are answered at most a few at
// once and wait in its own line meanwhile, so that one party's backlog never holds another's
// requests; the members of a party take its answering places in turn, and the parties take the
// port's places for them all, and its free threads, in turn. A party holds at most so many
// requests at once (waiting or answered): a further one is turned away, or, when another member
// holds more than the newcomer's member then would, the newest waiting request of the member that
// holds the most is turned away to make room for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orv::engine {

struct RequestParty {
    std::string name;    // requests of one name share the party's places
    std::string member;  // who in the party sent the request; members take the party's places in turn
    std::size_t answering = 1;  // the party's requests answered at once
    std::size_t holding = 1;    // the party's requests held at once, from joining until their answer is out
    // How long a request may wait in the party's line for an answering place before it is turned
    // away; zero: as long as it takes.
    std::chrono::milliseconds longest_wait{0};
    // Whether its requests take one of the port's places (`PartyTurns`'s `places`) while answered;
    // a party whose requests wait for nothing the places guard takes none.
    bool port_place = true;
    // The party's requests waiting in its line at once.
    std::size_t waiting = std::numeric_limits<std::size_t>::max();
};

class PartyTurns {
public:
    // A request, named by whoever holds it; a ticket is used once.
    using Ticket = std::uint64_t;

    // `places`: the requests of every party answered at once.
    explicit PartyTurns(std::size_t places = std::numeric_limits<std::size_t>::max()) : places_(places) {}

    // Why a full party refused a newcomer.
    enum class Refusal : std::uint8_t {
        most,          // its member holds the most of the party's requests already
        tied,          // no other member holds more than its member then would
        none_waiting,  // the members that hold more have none of their requests waiting to give way
    };
    struct Joined {
        bool admitted = false;
        // The waiting request turned away to make room: the newest waiting of the member that
        // holds the most of those with a request waiting; among equals, of the member whose last
        // answered request started latest, and then of the one whose newest waiting joined last.
        // The newcomer's member turns its newcomer away only when it holds more, or as many and
        // was answered later.
        std::optional<Ticket> turned_away;
        Refusal refused = Refusal::most;  // when not admitted
    };
    // The request joins its party; not admitted when the party holds as many as it may and no
    // member with a request waiting holds more than the newcomer's member then would.
    Joined join(Ticket ticket, const RequestParty& party);
    // The joined request is complete: true when it takes one of its party's answering places at
    // once (one is free, and one of the port's, none of the party's requests waits before it, and
    // `thread_free`), else it waits in the party's line.
    bool ready(Ticket ticket, bool thread_free);
    // The next waiting request whose party has a free answering place, which it takes: the parties
    // in turn, and within a party its members in turn.
    std::optional<Ticket> next();
    // A request that took an answering place but could not be answered now waits again, first in
    // its member's line.
    void wait_again(Ticket ticket);
    // The request's answering place is free for the next (its answer is made); it stays held.
    void done_answering(Ticket ticket);
    // The request leaves its party (its answer is out, or it was turned away or dropped, or it
    // waits for something else than its own work), giving back whatever it held.
    void leave(Ticket ticket);
    // Whether the request waits in its party's line.
    bool waiting(Ticket ticket) const;
    // Whether the request waits first in its party's line: it takes the party's next answering
    // place, so that waiting longer is no reason to turn it away.
    bool next_in_line(Ticket ticket) const;

private:
    enum class State : std::uint8_t { joined, waiting, answering, answered };
    struct Member {
        std::deque<Ticket> line;  // its waiting requests, oldest first
        std::size_t held = 0;
    };
    using Members = std::map<std::string, Member, std::less<>>;
    struct Party {
        std::size_t answering_places = 1;
        std::size_t holding_places = 1;
        std::size_t waiting_places = std::numeric_limits<std::size_t>::max();
        bool port_place = true;
        std::size_t answering = 0;
        std::size_t held = 0;
        std::size_t waiting = 0;
        Members members;
        std::deque<Members::iterator> turns;  // members with waiting requests, in the order they came to wait
        // When each member's last answered request started (`starts_`), kept after the member
        // holds nothing, for the members answered most lately.
        std::map<std::string, std::uint64_t, std::less<>> started;
    };
    using Parties = std::map<std::string, Party, std::less<>>;
    struct Entry {
        Parties::iterator party;
        Members::iterator member;
        State state = State::joined;
        std::uint64_t since = 0;  // when it joined, in the order of every join
    };

    void enqueue(Parties::iterator party, Members::iterator member, Ticket ticket, bool first);
    void unqueue(Parties::iterator party, Members::iterator member, Ticket ticket);
    std::optional<Members::iterator> giving_way(Party& party, std::string_view member, std::size_t would_hold);
    std::uint64_t last_started(const Party& party, std::string_view member) const;
    std::optional<std::deque<Members::iterator>::const_iterator> first_in_turn(const Party& party) const;
    bool place_free(const Party& party) const;
    void take_place(Party& party, Members::iterator member);
    void give_place(Party& party);

    std::size_t places_;
    std::size_t answering_ = 0;  // of every party that takes the port's places
    std::uint64_t joins_ = 0;
    std::uint64_t starts_ = 0;  // answering places taken, ever
    // A party that holds nothing is kept for its next request while the parties are few.
    Parties parties_;
    std::deque<Parties::iterator> turns_;  // parties with waiting requests, in turn
    std::unordered_map<Ticket, Entry> entries_;
};

}  // namespace orv::engine
