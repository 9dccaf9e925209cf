// Which scanned entries the wallet's own sent records stand for, kept from one state document to
// the next. Found afresh it costs a lookup in the whole history per scanned entry, while between
// two documents the history mostly changes by records added at its end, which are matched alone.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/chain/address.hpp"
#include "engine/chain/scan_entry.hpp"
#include "engine/history.hpp"

namespace orv::engine {

class ScanMatch {
public:
    // Brings the match up to these entries, this history and this wallet.
    void update(const std::vector<Entry>& entries, const History& history, const Address& wallet);
    // Per entry: a record of the wallet stands for it, so it is not shown again.
    const std::vector<bool>& sent_already() const { return sent_already_; }
    // The records written before senders were kept whose transaction the scan found sent from
    // here: the wallet's own too.
    const std::vector<std::size_t>& found_records() const { return found_; }
    // The entries of this hash, in their list's order; none when the scan found none.
    const std::vector<std::size_t>* entries_of(std::string_view hash) const;

private:
    bool same_basis(const std::vector<Entry>& entries, const History& history, const Address& wallet) const;
    void start(const std::vector<Entry>& entries, const History& history, const Address& wallet);
    // The entries of one hash, in their list's order.
    void match(std::size_t record, const History& history, const std::vector<std::size_t>& same_hash);

    struct Seen {
        std::string hash;
        std::string kind;
    };
    std::vector<Seen> seen_;  // the entries matched against
    std::unordered_map<std::string_view, std::vector<std::size_t>, FoldedHash, FoldedEqual> by_hash_;  // into `seen_`
    std::shared_ptr<const void> layout_;  // the history's when matched
    std::size_t matched_ = 0;             // its records matched so far
    Address wallet_;
    std::vector<bool> sent_already_;
    std::vector<std::size_t> found_;
};

}  // namespace orv::engine
