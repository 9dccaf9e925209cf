/*
 * Checks the SHA-2, HMAC-SHA512 and PBKDF2 wrappers against published vectors. Small helpers turn
 * digests into lowercase hex and text into bytes, so expected values can be written as literals.
 * Further tests split SHA-256 input across two update calls and check PBKDF2 output that is
 * shorter than one block or spans two blocks.
 */
#include "core/crypto/sha2.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orv {
namespace {

// The output is lowercase hex without a "0x" prefix, which is how the expected digests below are
// written.
std::string sha2_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : bytes) {
        // The high nibble comes first, so 0xba becomes "ba".
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// The bytes of the text, without any terminating zero.
std::vector<std::uint8_t> sha2_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// FIPS 180-4's examples.
TEST(Sha2, PublishedDigests) {
    const auto abc = sha2_bytes("abc");
    EXPECT_EQ(sha2_hex(sha256(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha2_hex(sha512(abc)),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
              "454d4423643ce80e2a9ac94fa54ca49f");
    // An empty span checks the digest of zero-length input.
    EXPECT_EQ(sha2_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha2, IncrementalMatchesWhole) {
    // The 56-byte message needs a second block once SHA-256 adds its padding and length.
    const auto two_blocks = sha2_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    // The cuts cover an empty first piece (0), a single byte (1), a split just before the 56th
    // byte (55), and an empty second piece (the full size).
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{55}, two_blocks.size()}) {
        Sha256 h;
        h.update(std::span(two_blocks).first(cut));
        h.update(std::span(two_blocks).subspan(cut));
        // Streaming the cut value shows which split failed.
        EXPECT_EQ(sha2_hex(h.finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1") << cut;
    }
}

// RFC 4231: a short key, a key shorter than the block, and a key longer than the block.
TEST(Sha2, HmacSha512Vectors) {
    struct Case {
        std::vector<std::uint8_t> key, data;
        std::string_view mac;
    };
    // The keys are 20, 4 and 131 bytes long. The last one exceeds SHA-512's 128-byte block, so
    // HMAC must hash it first.
    const std::vector<Case> cases = {
        {std::vector<std::uint8_t>(20, 0x0b), sha2_bytes("Hi There"),
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f17"
         "02e696c203a126854"},
        {sha2_bytes("Jefe"), sha2_bytes("what do ya want for nothing?"),
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
         "b636e070a38bce737"},
        {std::vector<std::uint8_t>(131, 0xaa), sha2_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0ae"
         "c8b915a985d786598"},
    };
    for (const Case& c : cases) {
        Bytes64 mac{};
        // A Bytes64 converts to the fixed 64-byte span that hmac_sha512 requires.
        hmac_sha512(c.key, c.data, mac);
        EXPECT_EQ(sha2_hex(mac), c.mac);
    }
}

// The commonly published PBKDF2-HMAC-SHA512 vectors, and an output that is not a whole block.
TEST(Sha2, Pbkdf2Vectors) {
    struct Case {
        std::string_view password, salt;
        std::uint32_t rounds;
        std::size_t size;
        std::string_view key;
    };
    // The rounds are 1, 2 and 4096. The 20-byte case must equal the first 20 bytes of the 2-round
    // 64-byte case, which checks that truncation keeps the prefix.
    const std::vector<Case> cases = {
        {"password", "salt", 1, 64,
         "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1"
         "da55e63f73b60a57fce"},
        {"password", "salt", 2, 64,
         "e101cd1a1599afe5124d5a9442e8bf5cf82622209f0040713f18aefdb866d53cf76cab2868a39b9f7840edce4fef5a82be67335c77a60"
         "68e04112754f27ccf4e"},
        {"password", "salt", 4096, 64,
         "d197b1b33db0143e018b12f3d1d1479e6cdebdcc97c5c0f87f6902e072f457b5143f30602641b3d55cd335988cb36b84376060ecd532"
         "e039b742a239434af2d5"},
        {"password", "salt", 2, 20, "e101cd1a1599afe5124d5a9442e8bf5cf8262220"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 64,
         "8c0511f4c6e597c6ac6315d8f0362e225f3c501495ba23b868c005174dc4ee71115b59f9e60cd9532fa33e0f75aefe30225c583a186cd"
         "82bd4daea9724a3d3b8"},
    };
    for (const Case& c : cases) {
        // pbkdf2_hmac_sha512 fills the whole vector, so its size sets the output length.
        std::vector<std::uint8_t> out(c.size);
        pbkdf2_hmac_sha512(sha2_bytes(c.password), sha2_bytes(c.salt), c.rounds, out);
        EXPECT_EQ(sha2_hex(out), c.key) << c.password << " " << c.rounds;
    }
}

// A second block of output (blocks are numbered from 1), as Python's hashlib gives it for these.
TEST(Sha2, Pbkdf2SecondBlock) {
    // 80 bytes means one whole 64-byte block plus 16 bytes of block 2.
    std::vector<std::uint8_t> out(80);
    pbkdf2_hmac_sha512(sha2_bytes("password"), sha2_bytes("salt"), 1, out);
    // Block 1 must match the single-block vector for the same inputs, which shows that asking for
    // more output leaves the first block unchanged.
    EXPECT_EQ(sha2_hex(std::span(out).first(64)),
              "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252c02d470a285a0501bad999bfe943c08f050235d7d68b1"
              "da55e63f73b60a57fce");
    // The last 16 bytes come from block 2, whose index bytes are 00 00 00 02.
    EXPECT_EQ(sha2_hex(std::span(out).subspan(64)), "7b532e206c2967d4c7d2ffa460539fc4");
}

}  // namespace
}  // namespace orv
