#include "core/crypto/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace orv {

namespace {

using Words = std::array<std::uint32_t, 8>;
using Message = std::array<std::uint32_t, 16>;

constexpr std::size_t block_len = 64;
constexpr std::size_t chunk_len = 1024;

constexpr std::uint32_t chunk_start = 1u << 0;
constexpr std::uint32_t chunk_end = 1u << 1;
constexpr std::uint32_t parent = 1u << 2;
constexpr std::uint32_t root = 1u << 3;

constexpr Words iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message words each of the seven rounds reads: the words are permuted between rounds, so
// round r reads word schedule[r][i] where round 0 reads word i.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
    constexpr std::array<std::uint8_t, 16> permutation = {2, 6, 3, 10, 7, 0, 4, 13,
                                                          1, 11, 12, 5, 9, 14, 15, 8};
    std::array<std::array<std::uint8_t, 16>, 7> s{};
    for (std::uint8_t i = 0; i < 16; ++i) s[0][i] = i;
    for (std::size_t r = 1; r < 7; ++r)
        for (std::size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][permutation[i]];
    return s;
}
constexpr auto schedule = make_schedule();

inline void g(Message& v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
    v[a] = v[a] + v[b] + x;
    v[d] = std::rotr(v[d] ^ v[a], 16);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 12);
    v[a] = v[a] + v[b] + y;
    v[d] = std::rotr(v[d] ^ v[a], 8);
    v[c] = v[c] + v[d];
    v[b] = std::rotr(v[b] ^ v[c], 7);
}

// One round with its message indexes known at compile time, so that the state stays in
// registers and no permutation is ever carried out.
template <std::size_t R>
inline void round(Message& v, const Message& m) {
    constexpr const auto& s = schedule[R];
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
}

// The compression function, cut to the eight words that chaining values and a 32-byte output
// need.
Words compress(const Words& cv, const Message& m, std::uint64_t counter, std::uint32_t len,
               std::uint32_t flags) {
    Message v = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                 iv[0], iv[1], iv[2], iv[3],
                 static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                 len, flags};
    round<0>(v, m);
    round<1>(v, m);
    round<2>(v, m);
    round<3>(v, m);
    round<4>(v, m);
    round<5>(v, m);
    round<6>(v, m);
    Words out;
    for (std::size_t i = 0; i < 8; ++i) out[i] = v[i] ^ v[i + 8];
    return out;
}

Message load_block(const std::uint8_t* p) {
    Message m;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(m.data(), p, block_len);
    } else {
        for (std::size_t i = 0; i < 16; ++i)
            m[i] = std::uint32_t{p[4 * i]} | std::uint32_t{p[4 * i + 1]} << 8 |
                   std::uint32_t{p[4 * i + 2]} << 16 | std::uint32_t{p[4 * i + 3]} << 24;
    }
    return m;
}

Message join(const Words& left, const Words& right) {
    Message m;
    std::copy(left.begin(), left.end(), m.begin());
    std::copy(right.begin(), right.end(), m.begin() + 8);
    return m;
}

Words parent_cv(const Words& left, const Words& right) {
    return compress(iv, join(left, right), 0, block_len, parent);
}

// The chaining value of a whole chunk that is known not to be the last, straight from the input.
Words whole_chunk_cv(const std::uint8_t* p, std::uint64_t counter) {
    Words cv = iv;
    for (std::size_t i = 0; i < chunk_len / block_len; ++i) {
        std::uint32_t flags = (i == 0 ? chunk_start : 0) | (i == chunk_len / block_len - 1 ? chunk_end : 0);
        cv = compress(cv, load_block(p + i * block_len), counter, block_len, flags);
    }
    return cv;
}

}  // namespace

Blake3Hasher::Blake3Hasher() : chunk_cv_(iv) {}

void Blake3Hasher::update(std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t n = data.size();
    while (n > 0) {
        // A full chunk followed by more input is not the root: close it and start the next.
        if (blocks_done_ * block_len + block_len_ == chunk_len) {
            Message last = load_block(block_.data());
            push_chunk_cv(compress(chunk_cv_, last, chunk_counter_, block_len, chunk_end));
            chunk_cv_ = iv;
            block_len_ = 0;
            blocks_done_ = 0;
            ++chunk_counter_;
        }
        if (blocks_done_ == 0 && block_len_ == 0) {
            while (n > chunk_len) {
                push_chunk_cv(whole_chunk_cv(p, chunk_counter_));
                ++chunk_counter_;
                p += chunk_len;
                n -= chunk_len;
            }
        }
        std::size_t take = std::min(chunk_len - (blocks_done_ * block_len + block_len_), n);
        update_chunk(p, take);
        p += take;
        n -= take;
    }
}

// Feeds bytes that all belong to the current chunk. A block is compressed only once input
// beyond it is seen, since the chunk's last block is compressed with other flags.
void Blake3Hasher::update_chunk(const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        if (block_len_ == block_len) {
            std::uint32_t flags = blocks_done_ == 0 ? chunk_start : 0;
            chunk_cv_ = compress(chunk_cv_, load_block(block_.data()), chunk_counter_, block_len, flags);
            ++blocks_done_;
            block_len_ = 0;
        }
        if (block_len_ == 0) {
            while (n > block_len) {
                std::uint32_t flags = blocks_done_ == 0 ? chunk_start : 0;
                chunk_cv_ = compress(chunk_cv_, load_block(p), chunk_counter_, block_len, flags);
                ++blocks_done_;
                p += block_len;
                n -= block_len;
            }
        }
        std::size_t take = std::min(block_len - block_len_, n);
        std::memcpy(block_.data() + block_len_, p, take);
        block_len_ += take;
        p += take;
        n -= take;
    }
}

// Adds the chaining value of a finished chunk and merges every subtree it completes: after
// chunk number k (counting from 1), one merge for each trailing zero bit of k.
void Blake3Hasher::push_chunk_cv(Words cv) {
    for (std::uint64_t total = chunk_counter_ + 1; (total & 1) == 0; total >>= 1)
        cv = parent_cv(stack_[--stack_len_], cv);
    stack_[stack_len_++] = cv;
}

std::array<std::uint8_t, blake3_out_len> Blake3Hasher::finish() const {
    // The last node: the current chunk's last block, then a parent for each waiting subtree
    // from the right. Only that node is compressed with the root flag.
    std::array<std::uint8_t, block_len> last{};
    std::memcpy(last.data(), block_.data(), block_len_);
    Words cv = chunk_cv_;
    Message m = load_block(last.data());
    std::uint64_t counter = chunk_counter_;
    auto len = static_cast<std::uint32_t>(block_len_);
    std::uint32_t flags = chunk_end | (blocks_done_ == 0 ? chunk_start : 0);
    for (std::size_t i = stack_len_; i-- > 0;) {
        m = join(stack_[i], compress(cv, m, counter, len, flags));
        cv = iv;
        counter = 0;
        len = block_len;
        flags = parent;
    }
    Words h = compress(cv, m, counter, len, flags | root);
    std::array<std::uint8_t, blake3_out_len> out;
    for (std::size_t i = 0; i < 8; ++i)
        for (std::size_t j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (8 * j));
    return out;
}

std::array<std::uint8_t, blake3_out_len> blake3(std::span<const std::uint8_t> data) {
    Blake3Hasher h;
    h.update(data);
    return h.finish();
}

}  // namespace orv
