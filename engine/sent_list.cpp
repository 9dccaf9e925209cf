/*
 * Carries out SentList's changes copy-on-write. `push_back`, `set` and `erase` each build a new
 * chunk or chunks and put fresh shared pointers in place, never writing into a chunk that a copy
 * of the list may still share. Both constructors just append their records one at a time.
 */
#include "engine/sent_list.hpp"

#include <algorithm>
#include <utility>

#include "engine/data/data_files.hpp"

namespace orv::engine {

SentList::SentList(const std::vector<Sent>& records) {
    for (const Sent& s : records) push_back(s);
}

SentList::SentList(std::initializer_list<Sent> records) {
    for (const Sent& s : records) push_back(s);
}

void SentList::push_back(Sent record) {
    auto shared = std::make_shared<const Sent>(std::move(record));
    // The last chunk is full, or there is none yet, exactly when `size_` is a multiple of
    // `kChunk`. For example, at size 64 the 65th record starts a second chunk.
    if (size_ % kChunk == 0) {
        chunks_.push_back(std::make_shared<const Chunk>(Chunk{std::move(shared)}));
    } else {
        // The last chunk may be shared with copies, so it is copied, extended and replaced rather
        // than written in place.
        Chunk last = *chunks_.back();
        last.push_back(std::move(shared));
        chunks_.back() = std::make_shared<const Chunk>(std::move(last));
    }
    ++size_;
}

void SentList::set(std::size_t i, Sent record) {
    // `i` must be below `size()`, because nothing here checks it.
    Chunk chunk = *chunks_[i / kChunk];
    chunk[i % kChunk] = std::make_shared<const Sent>(std::move(record));
    chunks_[i / kChunk] = std::make_shared<const Chunk>(std::move(chunk));
}

void SentList::erase(std::size_t i) {
    // The chunks from the record's on are made again, one record shorter.
    const std::size_t from = i / kChunk;
    Chunk rest;
    // For example, with `i` = 70: `from` = 1, `rest` gathers every record from chunk 1 on, and the
    // one at offset 6 is dropped. Chunks before `from` stay shared as they were.
    for (std::size_t c = from; c < chunks_.size(); ++c) rest.insert(rest.end(), chunks_[c]->begin(), chunks_[c]->end());
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(i - from * kChunk));
    chunks_.resize(from);
    // The records are cut into full chunks of `kChunk` again. If `rest` is left empty, no chunk is
    // added, so a later `push_back` at a multiple of `kChunk` still opens a new one.
    for (std::size_t at = 0; at < rest.size(); at += kChunk) {
        const auto first = rest.begin() + static_cast<std::ptrdiff_t>(at);
        const auto last = rest.begin() + static_cast<std::ptrdiff_t>(std::min(at + kChunk, rest.size()));
        chunks_.push_back(std::make_shared<const Chunk>(Chunk(first, last)));
    }
    --size_;
}

}  // namespace orv::engine
