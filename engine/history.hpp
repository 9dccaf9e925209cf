// The engine's payment history: its records in the order they were sent, with the index that
// finds them.
//
// The index is kept here and changed only with the records, so that a lookup by hash, and the
// newest records of one sender, cost about what they find rather than a pass over every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/chain/address.hpp"
#include "engine/data/data_files.hpp"
#include "engine/sent_list.hpp"

namespace orv::engine {

// A hash text's hash with ASCII letters folded to one case (FNV-1a), so that a record finds the
// scanned entry of the same transaction whichever case either was written in. Its length and
// last 16 characters are enough to spread transaction hashes.
struct FoldedHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const;
};

struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

class History {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Records by nonce, then place.
    using NonceSet = std::set<std::pair<std::uint64_t, std::size_t>>;

    History() : layout_(std::make_shared<const char>()) {}
    History(const std::vector<Sent>& records);
    History(std::initializer_list<Sent> records);

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const Sent& operator[](std::size_t i) const { return records_[i]; }
    const Sent& back() const { return records_.back(); }
    SentList::const_iterator begin() const { return records_.begin(); }
    SentList::const_iterator end() const { return records_.end(); }
    // The records, shared: a copy for writing costs a pointer per chunk of them.
    const SentList& records() const { return records_; }

    // The first record of exactly this hash; npos when none.
    std::size_t find(std::string_view hash) const;
    // The first record of this hash in either case, and the next one after `i` (npos when none).
    std::size_t first_of(std::string_view hash) const;
    std::size_t next_of(std::size_t i) const { return same_next_[i]; }
    // The sender's records, newest first (the later sent first among those of one second), at
    // most `most` of them.
    std::vector<std::size_t> newest_of(const Address& from, std::size_t most) const;
    // The sender's open records (sending or open), and those in a block (included or reverted),
    // on any chain: what a nonce check needs without a pass over every record.
    const NonceSet& open_of(const Address& from) const;
    const NonceSet& in_block_of(const Address& from) const;
    // The places of the records still followed (`payment_followed`), ascending: what keeps the
    // signed-bytes files, without a pass over every record.
    const std::set<std::size_t>& followed() const { return followed_; }
    // The places of the records the node refused at first or answered "nonce too low"
    // (`refused_first`), ascending: what a review names, without a pass over every record.
    const std::set<std::size_t>& refused() const { return refused_; }

    // Changes whenever a record's place, hash or sender may have changed other than by a record
    // added at the end, so that what was worked out from the records up to some size can be
    // brought up to date from the records added since. Empty in a history moved from.
    const std::shared_ptr<const void>& layout() const { return layout_; }

    void push_back(Sent record);
    // Replaces record `i`; the index follows when its hash, sender or time changed.
    void set(std::size_t i, Sent record);
    void erase(std::size_t i);

private:
    void index(std::size_t i);
    void index_all();
    void index_nonce(std::size_t i, const Sent& s, bool add);

    SentList records_;
    // By hash, folded: the first and last record of it, the others linked in `same_next_`.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>, FoldedHash, FoldedEqual> by_hash_;
    std::vector<std::size_t> same_next_;
    // By sender: each record's time and place, in that order.
    struct AddressLess {
        bool operator()(const Address& a, const Address& b) const { return a.bytes < b.bytes; }
    };
    std::map<Address, std::set<std::pair<std::uint64_t, std::size_t>>, AddressLess> by_sender_;
    struct SenderNonces {
        NonceSet open;
        NonceSet in_block;
    };
    std::map<Address, SenderNonces, AddressLess> nonces_;
    std::set<std::size_t> followed_;
    std::set<std::size_t> refused_;
    // Compared by identity only: a new one is made for every change of layout.
    std::shared_ptr<const void> layout_;
};

}  // namespace orv::engine
