#include "engine/http/party_turns.hpp"

#include <algorithm>

namespace orv::engine {

namespace {

// Parties that hold nothing are kept up to this many, so that a port's few parties are not made
// again for every request.
constexpr std::size_t kKeptParties = 16;
// The members whose last answer's start a party keeps once they hold nothing: a site that asks
// again as soon as it is answered keeps its place in the order, and made-up members cost at most
// this much memory.
constexpr std::size_t kRememberedMembers = 1024;

}  // namespace

PartyTurns::Joined PartyTurns::join(Ticket ticket, const RequestParty& party) {
    Joined out;
    auto at = parties_.try_emplace(party.name).first;
    at->second.answering_places = std::max<std::size_t>(party.answering, 1);
    at->second.holding_places = std::max<std::size_t>(party.holding, 1);
    at->second.waiting_places = std::max<std::size_t>(party.waiting, 1);
    at->second.port_place = party.port_place;
    if (at->second.held >= at->second.holding_places || at->second.waiting >= at->second.waiting_places) {
        Party& p = at->second;
        const auto own = p.members.find(party.member);
        const std::size_t own_held = own == p.members.end() ? 0 : own->second.held;
        const std::optional<Members::iterator> giver = giving_way(p, party.member, own_held + 1);
        if (!giver) {
            std::size_t most = 0;
            for (const auto& [name, m] : p.members) most = std::max(most, m.held);
            // Words never call a member that holds nothing the one holding the most.
            out.refused = own_held > 0 && own_held >= most ? Refusal::most
                          : own_held + 1 >= most         ? Refusal::tied
                                                         : Refusal::none_waiting;
            return out;
        }
        const Ticket evicted = (*giver)->second.line.back();
        leave(evicted);
        out.turned_away = evicted;
        at = parties_.try_emplace(party.name).first;  // `leave` may have let it go
    }
    Party& p = at->second;
    const auto m = p.members.try_emplace(party.member).first;
    ++p.held;
    ++m->second.held;
    entries_[ticket] = Entry{at, m, State::joined, ++joins_};
    out.admitted = true;
    return out;
}

bool PartyTurns::ready(Ticket ticket, bool thread_free) {
    const auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.state != State::joined) return false;
    Entry& e = it->second;
    Party& p = e.party->second;
    if (thread_free && place_free(p) && p.waiting == 0) {
        take_place(p, e.member);
        e.state = State::answering;
        return true;
    }
    e.state = State::waiting;
    enqueue(e.party, e.member, ticket, false);
    return false;
}

std::optional<PartyTurns::Ticket> PartyTurns::next() {
    for (std::size_t looked = 0, parties = turns_.size(); looked < parties; ++looked) {
        const Parties::iterator at = turns_.front();
        turns_.pop_front();
        Party& p = at->second;
        if (!place_free(p)) {
            turns_.push_back(at);  // waits for one of its own answers, or the port's, to be made
            continue;
        }
        const auto first = *first_in_turn(p);
        const Members::iterator m = *first;
        p.turns.erase(first);
        const Ticket ticket = m->second.line.front();
        m->second.line.pop_front();
        if (!m->second.line.empty()) p.turns.push_back(m);
        --p.waiting;
        take_place(p, m);
        entries_[ticket].state = State::answering;
        if (p.waiting > 0) turns_.push_back(at);
        return ticket;
    }
    return std::nullopt;
}

void PartyTurns::wait_again(Ticket ticket) {
    const auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.state != State::answering) return;
    Entry& e = it->second;
    give_place(e.party->second);
    e.state = State::waiting;
    enqueue(e.party, e.member, ticket, true);
}

void PartyTurns::done_answering(Ticket ticket) {
    const auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.state != State::answering) return;
    give_place(it->second.party->second);
    it->second.state = State::answered;
}

void PartyTurns::leave(Ticket ticket) {
    const auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    const Entry e = it->second;
    entries_.erase(it);
    Party& p = e.party->second;
    if (e.state == State::waiting) unqueue(e.party, e.member, ticket);
    if (e.state == State::answering) give_place(p);
    --p.held;
    // Members may be made up without end (sites): one that holds nothing goes.
    if (--e.member->second.held == 0) p.members.erase(e.member);
    if (p.held == 0 && parties_.size() > kKeptParties) parties_.erase(e.party);
}

bool PartyTurns::waiting(Ticket ticket) const {
    const auto it = entries_.find(ticket);
    return it != entries_.end() && it->second.state == State::waiting;
}

bool PartyTurns::next_in_line(Ticket ticket) const {
    const auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.state != State::waiting) return false;
    const auto first = first_in_turn(it->second.party->second);
    return first && (**first)->second.line.front() == ticket;
}

void PartyTurns::enqueue(Parties::iterator at, Members::iterator m, Ticket ticket, bool first) {
    Party& p = at->second;
    std::deque<Ticket>& line = m->second.line;
    const bool had = !line.empty();
    if (first) line.push_front(ticket);
    else line.push_back(ticket);
    if (!had) {
        if (first) p.turns.push_front(m);
        else p.turns.push_back(m);
    }
    if (p.waiting++ == 0) {
        if (first) turns_.push_front(at);
        else turns_.push_back(at);
    }
}

void PartyTurns::unqueue(Parties::iterator at, Members::iterator m, Ticket ticket) {
    Party& p = at->second;
    std::erase(m->second.line, ticket);
    if (m->second.line.empty()) std::erase(p.turns, m);
    if (--p.waiting == 0) std::erase(turns_, at);
}

// The member with a request waiting whose last answered request started longest ago, one never
// answered before all; among equals, the one that came to wait first.
std::optional<std::deque<PartyTurns::Members::iterator>::const_iterator> PartyTurns::first_in_turn(const Party& p) const {
    std::optional<std::deque<Members::iterator>::const_iterator> first;
    std::uint64_t first_started = 0;
    for (auto m = p.turns.begin(); m != p.turns.end(); ++m) {
        const std::uint64_t started = last_started(p, (*m)->first);
        if (!first || started < first_started) {
            first = m;
            first_started = started;
        }
        if (started == 0) break;
    }
    return first;
}

// Of the members with a request waiting that hold at least as many as the newcomer's member would,
// the one that holds the most; among equals, the one whose last answered request started latest,
// and then the one whose newest waiting request joined last. None when the newcomer's member holds
// more than any of them would, or as many and was answered later: its newcomer is turned away.
std::optional<PartyTurns::Members::iterator> PartyTurns::giving_way(Party& p, std::string_view member,
                                                                     std::size_t would_hold) {
    std::optional<Members::iterator> last;
    std::size_t last_held = would_hold;
    std::uint64_t last_start = last_started(p, member);
    for (auto m = p.members.begin(); m != p.members.end(); ++m) {
        if (m->second.line.empty() || m->first == member) continue;
        const std::uint64_t started = last_started(p, m->first);
        const bool later = m->second.held > last_held || (m->second.held == last_held && started > last_start) ||
                           (m->second.held == last_held && started == last_start &&
                            (!last || entries_.at(m->second.line.back()).since >
                                          entries_.at((*last)->second.line.back()).since));
        if (later) {
            last = m;
            last_held = m->second.held;
            last_start = started;
        }
    }
    return last;
}

// When the member's last answered request started, in the order of every start; 0 for one never
// answered (or answered too long ago to be remembered).
std::uint64_t PartyTurns::last_started(const Party& p, std::string_view member) const {
    const auto it = p.started.find(member);
    return it == p.started.end() ? 0 : it->second;
}

bool PartyTurns::place_free(const Party& p) const {
    return p.answering < p.answering_places && (!p.port_place || answering_ < places_);
}

void PartyTurns::take_place(Party& p, Members::iterator member) {
    ++p.answering;
    if (p.port_place) ++answering_;
    p.started.insert_or_assign(member->first, ++starts_);
    if (p.started.size() > kRememberedMembers)
        p.started.erase(std::ranges::min_element(p.started, {}, [](const auto& kv) { return kv.second; }));
}

void PartyTurns::give_place(Party& p) {
    --p.answering;
    if (p.port_place) --answering_;
}

}  // namespace orv::engine
