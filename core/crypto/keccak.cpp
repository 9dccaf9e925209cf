/*
 * Computes Keccak-256 by XOR-ing 136-byte blocks into a 25-lane state and running the 24-round
 * permutation after each one. Keccak256 keeps a partial block in block_, with filled_ counting its
 * bytes. update fills that buffer first, then absorbs whole blocks straight from the input, and
 * keeps any tail for later. finish pads and absorbs the last block, reads 32 bytes out of the
 * state, and resets the hasher. keccak256 runs both steps on a single buffer.
 */
#include "core/crypto/keccak.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orv {

namespace {

constexpr std::uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};

// Rotation of lane x + 5y.
constexpr int kRotation[25] = {
    0, 1, 62, 28, 27, 36, 44, 6, 55, 20, 3, 10, 43, 25, 39, 41, 45, 15, 21, 8, 18, 2, 61, 56, 14,
};

// The permutation writes lane (X, Y) from lane (x, y) with X = y, Y = 2x + 3y; read backwards,
// lane X + 5Y comes from lane ((X + 3Y) mod 5) + 5X.
constexpr int source_lane(int i) {
    // Example: i = 1 gives X = 1, Y = 0, so lane 1 is read from lane (1 + 0) % 5 + 5 = 6.
    const int X = i % 5, Y = i / 5;
    return (X + 3 * Y) % 5 + 5 * X;
}

// Keccak-f[1600]. Every index is a constant once the loops are unrolled, so the lanes stay in
// registers; each output row is finished before the next is started to keep few values live.
void permute(std::array<std::uint64_t, 25>& state) {
    // a holds the round's input and e its output, so no lane is overwritten while later lanes of
    // the same round still need to read it.
    std::uint64_t a[25], e[25];
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) a[i] = state[i];
    for (int round = 0; round < 24; ++round) {
        std::uint64_t c[5], d[5];
#pragma GCC unroll 5
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
        // (x + 4) % 5 is the column to the left and (x + 1) % 5 the column to the right, wrapping
        // around the five columns.
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
        for (int row = 0; row < 25; row += 5) {
            std::uint64_t b[5];
#pragma GCC unroll 5
            for (int x = 0; x < 5; ++x) {
                const int src = source_lane(row + x);
                // The source lane is mixed with its own column's d (src % 5) and rotated by its
                // own amount before being placed at position x of this row.
                b[x] = std::rotl(a[src] ^ d[src % 5], kRotation[src]);
            }
#pragma GCC unroll 5
            // The (x + 1) and (x + 2) indices wrap within the row. That is why all five b values
            // of a row must exist before any e lane of that row is written.
            for (int x = 0; x < 5; ++x) e[row + x] = b[x] ^ (~b[(x + 1) % 5] & b[(x + 2) % 5]);
        }
        // Only lane 0 takes the round constant.
        e[0] ^= kRoundConstants[round];
#pragma GCC unroll 25
        for (int i = 0; i < 25; ++i) a[i] = e[i];
    }
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) state[i] = a[i];
}

// memcpy reads the 8 bytes without any alignment requirement. Lanes are little-endian, so
// big-endian hosts swap the bytes.
std::uint64_t load_le(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

void absorb(std::array<std::uint64_t, 25>& state, const std::uint8_t* block) {
    // Only the first 17 lanes (136 / 8) take input. The other 8 lanes are never XOR-ed with data.
    for (std::size_t i = 0; i < Keccak256::kRate / 8; ++i) state[i] ^= load_le(block + 8 * i);
    permute(state);
}

}  // namespace

// Example: filled_ = 100 and 50 bytes arrive. take = 36 completes the block, which is absorbed.
// The 14 remaining bytes are copied and filled_ becomes 14.
void Keccak256::update(std::span<const std::uint8_t> data) {
    if (filled_ > 0) {
        const std::size_t take = std::min(kRate - filled_, data.size());
        // filled_ is always below kRate here, so take is 0 only for empty data.
        if (take == 0) return;
        std::memcpy(block_.data() + filled_, data.data(), take);
        filled_ += take;
        data = data.subspan(take);
        // The buffer is still short, which means all the data went into it.
        if (filled_ < kRate) return;
        absorb(state_, block_.data());
        filled_ = 0;
    }
    // Whole blocks are absorbed directly from the caller's memory, without copying them into
    // block_.
    while (data.size() >= kRate) {
        absorb(state_, data.data());
        data = data.subspan(kRate);
    }
    if (!data.empty()) std::memcpy(block_.data(), data.data(), data.size());
    // filled_ stays below kRate when update returns.
    filled_ = data.size();
}

Bytes32 Keccak256::finish() {
    // block_ still holds bytes from earlier blocks past filled_, so the tail must be zeroed before
    // padding.
    std::memset(block_.data() + filled_, 0, kRate - filled_);
    block_[filled_] ^= 0x01;
    // XOR at 98 and OR here let both padding bits share one byte. With filled_ = 135, that byte
    // becomes 0x81.
    block_[kRate - 1] |= 0x80;
    absorb(state_, block_.data());
    Bytes32 digest;
    // Byte i of the digest is byte i % 8 of lane i / 8. The 32 digest bytes come from lanes 0 to
    // 3.
    for (std::size_t i = 0; i < digest.size(); ++i)
        digest[i] = static_cast<std::uint8_t>(state_[i / 8] >> (8 * (i % 8)));
    *this = Keccak256{};
    return digest;
}

Bytes32 keccak256(std::span<const std::uint8_t> data) {
    Keccak256 h;
    h.update(data);
    return h.finish();
}

}  // namespace orv
