// A list of payment records that is cheap to copy.
//
// The records sit in chunks that are never changed once made: a copy shares them all, so the
// whole history taken under the state lock for writing costs a pointer per chunk, and a change
// replaces only the record and the one chunk that hold it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

namespace orv::engine {

struct Sent;

class SentList {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Sent;
        using difference_type = std::ptrdiff_t;
        using pointer = const Sent*;
        using reference = const Sent&;
        const_iterator() = default;
        const_iterator(const SentList* list, std::size_t at) : list_(list), at_(at) {}
        reference operator*() const { return (*list_)[at_]; }
        pointer operator->() const { return &(*list_)[at_]; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator& other) const { return at_ == other.at_; }

    private:
        const SentList* list_ = nullptr;
        std::size_t at_ = 0;
    };

    SentList() = default;
    SentList(const std::vector<Sent>& records);
    SentList(std::initializer_list<Sent> records);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Sent& operator[](std::size_t i) const { return *(*chunks_[i / kChunk])[i % kChunk]; }
    const Sent& back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    void push_back(Sent record);
    void set(std::size_t i, Sent record);
    void erase(std::size_t i);

private:
    static constexpr std::size_t kChunk = 64;
    using Chunk = std::vector<std::shared_ptr<const Sent>>;
    // Every chunk holds kChunk records but the last.
    std::vector<std::shared_ptr<const Chunk>> chunks_;
    std::size_t size_ = 0;
};

}  // namespace orv::engine
