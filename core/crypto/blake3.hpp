// BLAKE3 in its plain hashing mode (no key, no context string) with a 32-byte output: the hash
// of the draw lots, identity keys, claim messages and pool receipts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orv {

inline constexpr std::size_t blake3_out_len = 32;

// An incremental hasher: feed the input in pieces of any size, then read the hash. finish() leaves
// the state untouched, so more input may follow and finish() be asked again.
class Blake3Hasher {
public:
    Blake3Hasher();
    void update(std::span<const std::uint8_t> data);
    std::array<std::uint8_t, blake3_out_len> finish() const;

private:
    using Words = std::array<std::uint32_t, 8>;

    void push_chunk_cv(Words cv);
    void update_chunk(const std::uint8_t* p, std::size_t n);

    // The chunk being filled: its chaining value, the block not yet compressed (kept back
    // until more input shows it is not the chunk's last), and how far the chunk has come.
    Words chunk_cv_;
    std::array<std::uint8_t, 64> block_{};
    std::size_t block_len_ = 0;
    std::size_t blocks_done_ = 0;
    std::uint64_t chunk_counter_ = 0;

    // Chaining values of complete subtrees still waiting for their right sibling, one per set
    // bit of the number of complete chunks; 54 levels cover every input length below 2^64.
    std::array<Words, 54> stack_{};
    std::size_t stack_len_ = 0;
};

std::array<std::uint8_t, blake3_out_len> blake3(std::span<const std::uint8_t> data);

}  // namespace orv
