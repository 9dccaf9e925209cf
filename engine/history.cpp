/*
 * Keeps the sent records in order, with indexes kept in step: by hash with case folded, by sender
 * ordered by send time, by open and in-block nonce per sender, and the sets of followed and
 * refused places. An append indexes only its new place. An edit that keeps hash, sender and time
 * moves only its nonce and flag entries. Any other edit, and removing any place but the last,
 * rebuilds every index. layout_ gets a fresh allocation on each rebuild and each removal.
 */
#include "engine/history.hpp"

#include "engine/chain/ascii_text.hpp"

namespace orv::engine {

// These are the FNV-1a constants, seeded with the length and taken over the last 16 characters
// only, lowered. Texts that FoldedEqual calls equal have the same length and the same lowered
// tail, so they always hash alike. A 66-character hash mixes characters 50 to 65.
std::size_t FoldedHash::operator()(std::string_view text) const {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ text.size();
    for (char c : text.substr(text.size() > 16 ? text.size() - 16 : 0))
        h = (h ^ static_cast<unsigned char>(ascii_lower(c))) * 0x100000001b3ULL;
    return static_cast<std::size_t>(h);
}

bool FoldedEqual::operator()(std::string_view a, std::string_view b) const { return same_ascii_folded(a, b); }

History::History(const std::vector<Sent>& records) : records_(records) { index_all(); }

History::History(std::initializer_list<Sent> records) : records_(records) { index_all(); }

// The chain holds every place whose hash folds to the same text; the exact comparison skips the
// other casings, so "0xAB" is not found for "0xab".
std::size_t History::find(std::string_view hash) const {
    for (std::size_t i = first_of(hash); i != npos; i = next_of(i))
        if (records_[i].hash == hash) return i;
    return npos;
}

std::size_t History::first_of(std::string_view hash) const {
    const auto it = by_hash_.find(hash);
    return it == by_hash_.end() ? npos : it->second.first;
}

// The set is ordered by (sent_unix, place), so walking it backwards gives the newest first, and
// the later place first on equal times; most of 0 gives nothing.
std::vector<std::size_t> History::newest_of(const Address& from, std::size_t most) const {
    std::vector<std::size_t> out;
    const auto it = by_sender_.find(from);
    if (it == by_sender_.end()) return out;
    for (auto r = it->second.rbegin(); r != it->second.rend() && out.size() < most; ++r) out.push_back(r->second);
    return out;
}

const History::NonceSet& History::open_of(const Address& from) const {
    static const NonceSet none;
    const auto it = nonces_.find(from);
    return it == nonces_.end() ? none : it->second.open;
}

const History::NonceSet& History::in_block_of(const Address& from) const {
    static const NonceSet none;
    const auto it = nonces_.find(from);
    return it == nonces_.end() ? none : it->second.in_block;
}

void History::push_back(Sent record) {
    records_.push_back(std::move(record));
    index(records_.size() - 1);
}

void History::set(std::size_t i, Sent record) {
    const Sent& before = records_[i];
    // The hash and sender indexes are keyed by these three fields, so changing any of them needs a
    // full rebuild.
    const bool moved = before.hash != record.hash || before.from != record.from || before.sent_unix != record.sent_unix;
    if (moved) {
        records_.set(i, std::move(record));
        index_all();
        return;
    }
    // Unindexed under the old record's state before records_.set replaces what before refers to.
    index_nonce(i, before, false);
    index_nonce(i, record, true);
    if (payment_followed(record)) followed_.insert(i);
    else followed_.erase(i);
    if (refused_first(record)) refused_.insert(i);
    else refused_.erase(i);
    records_.set(i, std::move(record));
}

void History::erase(std::size_t i) {
    // A payment taken back is mostly the newest, whose place nothing follows; before another,
    // the places after it move, and the index is made again.
    if (i + 1 != records_.size()) {
        records_.erase(i);
        index_all();
        return;
    }
    const Sent& s = records_[i];
    const auto same = by_hash_.find(s.hash);
    // Places join a chain in rising order, so if the last place heads its chain it is alone in it;
    // otherwise its predecessor is found and becomes the new tail.
    if (same->second.first == i) {
        by_hash_.erase(same);
    } else {
        std::size_t before = same->second.first;
        while (same_next_[before] != i) before = same_next_[before];
        same_next_[before] = npos;
        same->second.second = before;
    }
    same_next_.pop_back();
    layout_ = std::make_shared<const char>();
    const auto times = by_sender_.find(s.from);
    times->second.erase({s.sent_unix, i});
    if (times->second.empty()) by_sender_.erase(times);
    index_nonce(i, s, false);
    followed_.erase(i);
    refused_.erase(i);
    records_.erase(i);
}

// Requires i to be the newest place, with same_next_ holding exactly i entries, so the push gives
// it slot i.
void History::index(std::size_t i) {
    const Sent& s = records_[i];
    same_next_.push_back(npos);
    auto [it, added] = by_hash_.try_emplace(s.hash, i, i);
    if (!added) {
        same_next_[it->second.second] = i;
        it->second.second = i;
    }
    by_sender_[s.from].emplace(s.sent_unix, i);
    index_nonce(i, s, true);
    if (payment_followed(s)) followed_.insert(i);
    if (refused_first(s)) refused_.insert(i);
}

void History::index_nonce(std::size_t i, const Sent& s, bool add) {
    const bool in_block = payment_in_block(s.state);
    // Only open and in-block states are indexed, so records in other states are neither added nor
    // removed.
    if (!in_block && !payment_open(s.state)) return;
    if (add) {
        SenderNonces& n = nonces_[s.from];
        (in_block ? n.in_block : n.open).emplace(s.nonce, i);
        return;
    }
    const auto it = nonces_.find(s.from);
    (in_block ? it->second.in_block : it->second.open).erase({s.nonce, i});
    // A sender with neither kind left is dropped, so nonces_ never keeps an empty entry.
    if (it->second.open.empty() && it->second.in_block.empty()) nonces_.erase(it);
}

void History::index_all() {
    layout_ = std::make_shared<const char>();
    by_hash_.clear();
    same_next_.clear();
    by_sender_.clear();
    nonces_.clear();
    followed_.clear();
    refused_.clear();
    by_hash_.reserve(records_.size());
    same_next_.reserve(records_.size());
    for (std::size_t i = 0; i < records_.size(); ++i) index(i);
}

}  // namespace orv::engine
