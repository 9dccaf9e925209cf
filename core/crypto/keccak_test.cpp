#include "core/crypto/keccak.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/json.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

struct KeccakVector {
    Bytes input;
    std::string digest;
};

// Inputs around the 136-byte rate; see the file's "source" for where the digests came from.
std::vector<KeccakVector> vectors() {
    auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/keccak256.json")));
    std::vector<KeccakVector> out;
    for (const auto& c : doc.value()["cases"])
        out.push_back(
            {hex_decode(c["input_hex"].get<std::string>()).value(), "0x" + c["keccak256"].get<std::string>()});
    return out;
}

TEST(Keccak, EmptyInput) {
    EXPECT_EQ(hex_encode(keccak256(Bytes{})), "0xc5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
}

TEST(Keccak, PublishedVectors) {
    const auto cases = vectors();
    ASSERT_GE(cases.size(), 12u);
    for (const KeccakVector& v : cases) EXPECT_EQ(hex_encode(keccak256(v.input)), v.digest) << v.input.size() << " bytes";
}

// Fed in pieces of every awkward size, the hasher gives the one-shot digest, and starts afresh
// after finishing.
TEST(Keccak, IncrementalMatchesOneShot) {
    for (const KeccakVector& v : vectors()) {
        for (std::size_t piece : {1u, 7u, 135u, 136u, 137u, 300u}) {
            Keccak256 h;
            for (std::size_t at = 0; at < v.input.size(); at += piece)
                h.update(std::span<const std::uint8_t>(v.input).subspan(at, std::min(piece, v.input.size() - at)));
            h.update({});
            EXPECT_EQ(hex_encode(h.finish()), v.digest) << v.input.size() << " bytes in pieces of " << piece;
            h.update(v.input);
            EXPECT_EQ(hex_encode(h.finish()), v.digest) << "reused hasher";
        }
    }
}

}  // namespace
}  // namespace orv
