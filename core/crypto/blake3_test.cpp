/*
 * Checks the BLAKE3 hasher three ways: against published vectors read from a JSON test file,
 * against itself when the same input is fed in pieces or finished midway, and against the b3sum
 * program run on generated input. Inputs follow the vectors' counting pattern or a fixed
 * pseudo-random sequence, and hashes are compared as lowercase hex.
 */
#include "core/crypto/blake3.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

// Lowercase hex, high nibble first, two digits per byte, the form the vectors and b3sum output are
// compared in.
std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// The input of the published vectors: byte i is i % 251.
std::vector<std::uint8_t> counting_input(std::size_t len) {
    std::vector<std::uint8_t> v(len);
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

// Bytes unlike the vectors' pattern, so that b3sum checks other input than the tables.
std::vector<std::uint8_t> noise(std::size_t len) {
    std::vector<std::uint8_t> v(len);
    // A xorshift sequence from a fixed seed, so each run hashes the same bytes; each byte takes
    // bits 24 to 31 of the state.
    std::uint64_t x = 0x9E3779B97F4A7C15u;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return v;
}

struct Vector {
    std::size_t len;
    std::string hash;
};

std::vector<Vector> published_vectors() {
    auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/blake3.json")));
    EXPECT_TRUE(doc.has_value());
    std::vector<Vector> out;
    for (const auto& c : (*doc)["cases"]) out.push_back({c["input_len"].get<std::size_t>(), c["blake3"]});
    return out;
}

std::string hash_in_pieces(std::span<const std::uint8_t> data, std::size_t piece) {
    Blake3Hasher h;
    // The last piece takes whatever remains, so it may be shorter than piece.
    for (std::size_t at = 0; at < data.size(); at += piece)
        h.update(data.subspan(at, std::min(piece, data.size() - at)));
    return to_hex(h.finish());
}

TEST(Blake3, PublishedVectors) {
    auto vectors = published_vectors();
    // Pins the number of cases, so a truncated or emptied vector file fails instead of passing
    // with nothing checked.
    ASSERT_EQ(vectors.size(), 22u);
    for (const auto& v : vectors) {
        auto input = counting_input(v.len);
        EXPECT_EQ(to_hex(blake3(input)), v.hash) << "length " << v.len;
    }
}

// Every way of cutting the input must give the one-shot hash: pieces that end inside a block,
// on a block or chunk boundary, or just past one.
TEST(Blake3, PiecesOfAnySizeGiveTheSameHash) {
    const std::size_t pieces[] = {1, 7, 63, 64, 65, 1000, 1023, 1024, 1025, 3000};
    for (const auto& v : published_vectors()) {
        // Only lengths up to 8193, a little past eight chunks, are cut into pieces.
        if (v.len > 8193) continue;
        auto input = counting_input(v.len);
        for (std::size_t piece : pieces)
            EXPECT_EQ(hash_in_pieces(input, piece), v.hash) << "length " << v.len << " in pieces of " << piece;
    }
}

TEST(Blake3, FinishLeavesTheHasherGoing) {
    auto input = counting_input(5121);
    Blake3Hasher h;
    // 2048 bytes is exactly two 1024-byte chunks: finishing there, then adding 3073 more (five
    // chunks and one byte in all), checks that finish() left the chunk state usable.
    h.update(std::span(input).first(2048));
    EXPECT_EQ(h.finish(), blake3(std::span(input).first(2048)));
    h.update(std::span(input).subspan(2048));
    EXPECT_EQ(to_hex(h.finish()), to_hex(blake3(input)));
    EXPECT_EQ(h.finish(), h.finish());
}

TEST(Blake3, AgreesWithB3sum) {
    const std::size_t sizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2048, 2049, 3072, 8193, 100000, (1u << 20) + 1};
    for (std::size_t size : sizes) {
        auto data = noise(size);
        platform::ProcessOptions options;
        options.input.assign(data.begin(), data.end());
        auto run = platform::run_process({"b3sum", "--no-names"}, options);
        ASSERT_TRUE(run.has_value()) << "cannot run b3sum (" << format_error(run.error())
                                     << "); scripts/setup installs it from the Debian package b3sum";
        ASSERT_EQ(run->exit_code, 0) << run->err;
        // b3sum with --no-names prints only the hex hash and a newline.
        EXPECT_EQ(run->out, to_hex(blake3(data)) + "\n") << "size " << size;
    }
}

}  // namespace
}  // namespace orv
