#include "engine/wallet/scan_match.hpp"

namespace orv::engine {

bool ScanMatch::same_basis(const std::vector<Entry>& entries, const History& history, const Address& wallet) const {
    if (!layout_ || history.layout() != layout_ || history.size() < matched_ || wallet != wallet_ ||
        entries.size() != seen_.size())
        return false;
    for (std::size_t e = 0; e < entries.size(); ++e)
        if (entries[e].hash != seen_[e].hash || entries[e].kind != seen_[e].kind) return false;
    return true;
}

void ScanMatch::start(const std::vector<Entry>& entries, const History& history, const Address& wallet) {
    by_hash_.clear();
    seen_.clear();
    seen_.reserve(entries.size());
    for (const Entry& e : entries) seen_.push_back({e.hash, e.kind});
    for (std::size_t e = 0; e < seen_.size(); ++e) by_hash_[seen_[e].hash].push_back(e);
    layout_ = history.layout();
    wallet_ = wallet;
    sent_already_.assign(entries.size(), false);
    found_.clear();
    // A lookup per hash in the whole history, once.
    for (const auto& [hash, same_hash] : by_hash_)
        for (std::size_t r = history.first_of(hash); r != History::npos; r = history.next_of(r))
            match(r, history, same_hash);
    matched_ = history.size();
}

void ScanMatch::update(const std::vector<Entry>& entries, const History& history, const Address& wallet) {
    if (!same_basis(entries, history, wallet)) {
        start(entries, history, wallet);
        return;
    }
    for (; matched_ < history.size(); ++matched_) {
        const auto it = by_hash_.find(history[matched_].hash);
        if (it != by_hash_.end()) match(matched_, history, it->second);
    }
}

const std::vector<std::size_t>* ScanMatch::entries_of(std::string_view hash) const {
    const auto it = by_hash_.find(hash);
    return it == by_hash_.end() ? nullptr : &it->second;
}

// A record of the wallet stands for every entry of its hash. A record written before senders
// were kept does when the first entry of its hash was sent from here, and is then shown itself.
void ScanMatch::match(std::size_t record, const History& history, const std::vector<std::size_t>& same_hash) {
    const Address& from = history[record].from;
    const bool legacy = from == Address{};
    const std::string& first_kind = seen_[same_hash.front()].kind;
    const bool sent_from_here = first_kind == entry_kind::sent || first_kind == entry_kind::self;
    if (legacy ? !sent_from_here : from != wallet_) return;
    for (std::size_t e : same_hash) sent_already_[e] = true;
    if (legacy) found_.push_back(record);
}

}  // namespace orv::engine
