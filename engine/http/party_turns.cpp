#include "engine/http/party_turns.hpp"

#include <algorithm>

namespace orv::engine {

PartyTurns::Joined PartyTurns::join(Ticket ticket, const RequestParty& party) {
    Party& p = parties_[party.name];
    p.answering_places = std::max<std::size_t>(party.answering, 1);
    p.holding_places = std::max<std::size_t>(party.holding, 1);
    Joined out;
    if (p.held >= p.holding_places) {
        // The newcomer's member would hold one more: when it then holds the most, or as many as any
        // member with a request waiting, the newcomer is the one refused.
        const auto own = p.members.find(party.member);
        const std::size_t would_hold = (own == p.members.end() ? 0 : own->second.held) + 1;
        const std::optional<std::string> most = most_held(p);
        if (!most || p.members[*most].held <= would_hold) return out;
        const Ticket evicted = p.members[*most].line.back();
        leave(evicted);
        out.turned_away = evicted;
    }
    Party& q = parties_[party.name];  // `leave` may have ended it
    q.answering_places = std::max<std::size_t>(party.answering, 1);
    q.holding_places = std::max<std::size_t>(party.holding, 1);
    ++q.held;
    ++q.members[party.member].held;
    entries_[ticket] = Entry{party.name, party.member, State::joined};
    out.admitted = true;
    return out;
}

bool PartyTurns::ready(Ticket ticket, bool thread_free) {
    const auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.state != State::joined) return false;
    Entry& e = it->second;
    Party& p = parties_[e.party];
    if (thread_free && answering_ < places_ && p.waiting == 0 && p.answering < p.answering_places) {
        ++answering_;
        ++p.answering;
        e.state = State::answering;
        return true;
    }
    e.state = State::waiting;
    enqueue(p, e.party, e.member, ticket, false);
    return false;
}

std::optional<PartyTurns::Ticket> PartyTurns::next() {
    if (answering_ >= places_) return std::nullopt;
    for (std::size_t looked = 0, parties = turns_.size(); looked < parties; ++looked) {
        std::string name = std::move(turns_.front());
        turns_.pop_front();
        Party& p = parties_[name];
        if (p.answering >= p.answering_places) {
            turns_.push_back(std::move(name));  // waits for one of its own answers to be made
            continue;
        }
        std::string member = std::move(p.turns.front());
        p.turns.pop_front();
        Member& m = p.members[member];
        const Ticket ticket = m.line.front();
        m.line.pop_front();
        if (!m.line.empty()) p.turns.push_back(std::move(member));  // its next waits for every other member's
        --p.waiting;
        ++p.answering;
        ++answering_;
        entries_[ticket].state = State::answering;
        if (p.waiting > 0) turns_.push_back(std::move(name));
        return ticket;
    }
    return std::nullopt;
}

void PartyTurns::wait_again(Ticket ticket) {
    const auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.state != State::answering) return;
    Entry& e = it->second;
    Party& p = parties_[e.party];
    --p.answering;
    --answering_;
    e.state = State::waiting;
    enqueue(p, e.party, e.member, ticket, true);
}

void PartyTurns::done_answering(Ticket ticket) {
    const auto it = entries_.find(ticket);
    if (it == entries_.end() || it->second.state != State::answering) return;
    --parties_[it->second.party].answering;
    --answering_;
    it->second.state = State::answered;
}

void PartyTurns::leave(Ticket ticket) {
    const auto it = entries_.find(ticket);
    if (it == entries_.end()) return;
    const Entry e = std::move(it->second);
    entries_.erase(it);
    const auto at = parties_.find(e.party);
    if (at == parties_.end()) return;
    Party& p = at->second;
    if (e.state == State::waiting) unqueue(p, e.party, e.member, ticket);
    if (e.state == State::answering) {
        --p.answering;
        --answering_;
    }
    --p.held;
    if (auto m = p.members.find(e.member); m != p.members.end() && --m->second.held == 0) p.members.erase(m);
    if (p.held == 0) parties_.erase(at);
}

bool PartyTurns::waiting(Ticket ticket) const {
    const auto it = entries_.find(ticket);
    return it != entries_.end() && it->second.state == State::waiting;
}

void PartyTurns::enqueue(Party& p, const std::string& name, const std::string& member, Ticket ticket, bool first) {
    Member& m = p.members[member];
    const bool had = !m.line.empty();
    if (first) m.line.push_front(ticket);
    else m.line.push_back(ticket);
    if (!had) {
        if (first) p.turns.push_front(member);
        else p.turns.push_back(member);
    }
    if (p.waiting++ == 0) {
        if (first) turns_.push_front(name);
        else turns_.push_back(name);
    }
}

void PartyTurns::unqueue(Party& p, const std::string& name, const std::string& member, Ticket ticket) {
    Member& m = p.members[member];
    std::erase(m.line, ticket);
    if (m.line.empty()) std::erase(p.turns, member);
    if (--p.waiting == 0) std::erase(turns_, name);
}

std::optional<std::string> PartyTurns::most_held(const Party& p) const {
    std::optional<std::string> most;
    std::size_t held = 0;
    for (const auto& [name, m] : p.members) {
        if (!m.line.empty() && m.held > held) {
            held = m.held;
            most = name;
        }
    }
    return most;
}

}  // namespace orv::engine
