/*
 * Checks the typed-data encoder against independently computed expectations. It covers published
 * vectors, single values encoded by type through encode_typed_value, encoded type text, domain
 * separators, final digests, refusals and work limits. hex_of turns each Result into either hex or
 * "error: " plus the error text, so one string comparison checks the value or the exact refusal.
 * Expected words and hashes are rebuilt here with keccak256 over concatenated 32-byte words, so
 * the encoder is never compared with itself.
 */
#include "core/eip712/eip712.hpp"

#include <gtest/gtest.h>

#include "core/eip712/eip712_test_support.hpp"

#include <string>
#include <vector>

#include "core/chain/address.hpp"
#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/message_sig.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

using eip712_test::numbered;
using eip712_test::link_type;
using eip712_test::parse_json;

// Gives the 32-byte result as hex, or "error: " followed by the error text, so a success and a
// specific failure compare the same way in EXPECT_EQ.
std::string hex_of(const Result<Bytes32>& r) { return r ? hex_encode(*r) : "error: " + r.error().text; }

// Hex keccak256 of raw bytes: the word the encoder yields for string and bytes values and for type
// texts.
std::string hash_hex(std::span<const std::uint8_t> bytes) { return hex_encode(keccak256(bytes)); }
std::string hash_hex(std::string_view text) {
    // Views the characters as bytes without copying, so text is hashed exactly as its UTF-8 bytes;
    // "\xC3\xBC-2" hashes four bytes.
    return hash_hex(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// Records a test failure naming the bad text, but still returns empty bytes so the calling test
// can finish and report further mismatches.
Bytes from_hex(std::string_view text) {
    auto b = hex_decode(text);
    EXPECT_TRUE(b.has_value()) << text;
    return b ? *b : Bytes{};
}
// keccak256 of words given as hex texts one after another.
std::string hash_of_words(std::initializer_list<std::string_view> words) {
    // Concatenates the decoded words, e.g. {item_hash, one} gives 64 bytes: the struct-hash input
    // of a type hash followed by one field word.
    Bytes all;
    for (auto w : words) {
        Bytes b = from_hex(w);
        all.insert(all.end(), b.begin(), b.end());
    }
    return hash_hex(all);
}
// Left-pads to 64 hex digits, a big-endian 32-byte word: "12c" becomes 61 zeros then "12c", the
// value 300. The tail must have at most 64 digits.
std::string word_of(std::string_view tail_hex) {
    return "0x" + std::string(64 - tail_hex.size(), '0') + std::string(tail_hex);
}

// All 256 bits set: the largest uint256 and also int256 -1 in two's complement.
const std::string kOnes = "0x" + std::string(64, 'f');
// The all-zero word, from an empty tail padded to 64 zeros.
const std::string kZero = word_of("");

// Published vectors, copied into the project's test data with their source.
TEST(TypedDataEncode, PublishedVectors) {
    // Each case holds typed data plus its expected encoded type, domain separator, struct hash,
    // digest, private key, address and signature.
    auto file = json::parse(testing::read_file(testing::source_path("core/testdata/eip712.json")));
    ASSERT_TRUE(file.has_value());
    // Pins the case count so a truncated or emptied data file cannot pass with fewer checks.
    ASSERT_EQ((*file)["cases"].size(), 3u);
    for (const json::Value& c : (*file)["cases"]) {
        // Tags every failure inside this iteration with the case's label.
        SCOPED_TRACE(c["label"].get<std::string>());
        const json::Value& typed = c["typed_data"];
        const json::Value& types = typed["types"];
        const std::string primary = typed["primaryType"];
        EXPECT_EQ(parse_typed_data(typed).has_value(), true);
        auto text = encode_type(types, primary);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c["encode_type"].get<std::string>());
        // Each stage is compared on its own, so a mismatch shows whether the domain, the struct
        // hash or the final digest went wrong.
        EXPECT_EQ(hex_of(domain_separator(typed)), c["domain_separator"].get<std::string>());
        EXPECT_EQ(hex_of(hash_struct(types, primary, typed["message"])), c["struct_hash"].get<std::string>());
        auto digest = typed_data_digest(typed);
        EXPECT_EQ(hex_of(digest), c["digest"].get<std::string>());

        // The published signature is the key's deterministic signature of that digest.
        auto key = key_from_hex(c["private_key"].get<std::string>());
        ASSERT_TRUE(key.has_value());
        // The key must derive the published address in checksum form before its signature is
        // compared.
        EXPECT_EQ(to_checksum(key->address()), c["address"].get<std::string>());
        ASSERT_TRUE(digest.has_value());
        auto sig = sign_hash(*key, *digest);
        ASSERT_TRUE(sig.has_value());
        EXPECT_EQ(signature65_hex(*sig), c["signature"].get<std::string>());
    }
}

TEST(TypedDataEncode, MailExampleDigestAsPrinted) {
    // EIP-712's Mail example, its domain type left out of "types" so that it is built from the
    // domain's four members; the digest is the one printed with the example.
    json::Value typed = parse_json(R"({
        "types":{"Person":[{"name":"name","type":"string"},{"name":"wallet","type":"address"}],
                 "Mail":[{"name":"from","type":"Person"},{"name":"to","type":"Person"},{"name":"contents","type":"string"}]},
        "primaryType":"Mail",
        "domain":{"name":"Ether Mail","version":"1","chainId":1,"verifyingContract":"0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"},
        "message":{"from":{"name":"Cow","wallet":"0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826"},
                   "to":{"name":"Bob","wallet":"0xbBbBBBBbbBBBbbbBbbBbbbbBBbBbbbbBbBbbBBbB"},"contents":"Hello, Bob!"}})");
    // With no EIP712Domain in "types", the separator must come from the type built out of the four
    // domain members present.
    EXPECT_EQ(hex_of(domain_separator(typed)), "0xf2cee375fa42b42143804025fc449deafd50cc031ca257e0b194a650a912090f");
    EXPECT_EQ(hex_of(typed_data_digest(typed)), "0xbe609aee343fb3c4b28e1df9e632fca64fcfaede20f02e86244efddf30957bd2");
}

// One row of a value table: the type text, the JSON value, and the expected word as hex or as
// "error: " text.
struct ValueCase {
    const char* type;
    json::Value value;
    std::string word;  // hex, or "error: " and the text
};

// Encodes each row against the given type definitions; the failure message prints the type and
// compact JSON so the failing row is identifiable among dozens.
void check_values(const json::Value& types, const std::vector<ValueCase>& cases) {
    for (const ValueCase& c : cases)
        EXPECT_EQ(hex_of(encode_typed_value(types, c.type, c.value)), c.word)
            << c.type << " " << json::write_compact(c.value);
}

// Integers come as JSON numbers, decimal text or hex text with 0x or 0X; surrounding whitespace is
// trimmed and leading zeros are allowed. JSON numbers are accepted only in the reader's integer
// range (down to -9223372036854775808 and up to 18446744073709551615); the same magnitudes as text
// go up to 256 bits. Type mismatches carry a "type: " prefix, while text-parsing errors do not.
TEST(TypedDataEncode, Integers) {
    // 300 is 0x12c and 42 is 0x2a.
    const std::string w300 = word_of("12c");
    const std::string w42 = word_of("2a");
    check_values(json::Value::object(), {
        {"uint16", 300, w300},
        {"uint256", "300", w300},
        {"uint256", "0x12c", w300},
        {"uint256", "0X012C", w300},
        {"uint256", " \t42\n", w42},
        {"uint256", "0042", w42},
        {"int8", 42, w42},
        {"uint256", 0, kZero},
        {"uint256", json::Value(std::uint64_t{18446744073709551615u}), word_of("ffffffffffffffff")},
        {"uint256", parse_json("18446744073709551615"), word_of("ffffffffffffffff")},
        {"uint256", "18446744073709551616", word_of("10000000000000000")},
        {"uint256", "115792089237316195423570985008687907853269984665640564039457584007913129639935", kOnes},
        {"uint256", "0x" + std::string(64, 'F'), kOnes},
        // negative values in two's complement, for the int types only: a uint given -1 would sign
        // the largest number under a line that reads -1
        {"int256", -1, kOnes},
        {"int64", "-1", kOnes},
        {"uint256", -1, "error: uint256: an unsigned integer cannot be negative"},
        {"uint8", " -1 ", "error: uint8: an unsigned integer cannot be negative"},
        {"uint64", parse_json("-9223372036854775808"), "error: uint64: an unsigned integer cannot be negative"},
        // -0 is the whole number zero, as a number (which the reader holds as negative zero) or text
        {"uint256", parse_json("-0"), kZero},
        {"int256", parse_json("-0"), kZero},
        {"uint256", "-0", kZero},
        {"int8", " -2 ", "0x" + std::string(62, 'f') + "fe"},
        {"int256", parse_json("-9223372036854775808"), "0x" + std::string(48, 'f') + "8000000000000000"},
        {"int256", "-9223372036854775809", "0x" + std::string(48, 'f') + "7fffffffffffffff"},
        {"int256", "-57896044618658097711785492504343953926634992332820282019728792003956564819968",
         "0x80" + std::string(62, '0')},
        {"int256", "-0", kZero},
        {"int256", "-000", kZero},
        {"uint256", 1.5, "error: uint256: not an integer"},
        {"uint256", parse_json("1e3"), "error: uint256: not an integer"},
        {"uint256", parse_json("18446744073709551616"), "error: uint256: not an integer"},
        {"uint256", parse_json("-9223372036854775809"), "error: uint256: not an integer"},
        {"uint256", true, "error: uint256: not an integer"},
        {"uint32", nullptr, "error: uint32: not an integer"},
        {"int64", json::Value::array({1}), "error: int64: not an integer"},
        {"uint256", "0x", "error: empty quantity"},
        {"uint256", " 0X ", "error: empty quantity"},
        {"uint256", "0x" + std::string(66, '0'), "error: number of 33 bytes does not fit 256 bits"},
        {"uint256", "0xfg", "error: not a hex digit: g"},
        {"uint256", "", "error: not a decimal number: "},
        {"uint256", "+5", "error: not a decimal number: +5"},
        {"uint256", " 1_000 ", "error: not a decimal number: 1_000"},
        {"int256", "-", "error: not a decimal number: "},
        {"int256", "--1", "error: not a decimal number: -1"},
        {"int256", "-0x1", "error: not a decimal number: 0x1"},
        {"uint256", "115792089237316195423570985008687907853269984665640564039457584007913129639936",
         "error: number does not fit 256 bits"},
    });
}

// A value beyond its type's width would be signed as the whole word under a line that shows the
// whole number, while the contract reads another one; the width must be one a contract has.
TEST(TypedDataEncode, IntegersFitTheirWidth) {
    // A width must be a multiple of 8 from 8 to 256 written without leading zeros: uint7, uint0,
    // uint08, uint264 and bare uint or int are refused. int8 spans -128 to 127, and -128 encodes
    // as 62 f digits then 80. Hex text is read as non-negative, so int16 "0x8000" is 32768 and is
    // refused rather than read as -32768.
    check_values(json::Value::object(), {
        {"uint8", 255, word_of("ff")},
        {"uint8", 256, "error: uint8: 256 does not fit 8 bits"},
        {"uint8", 1000, "error: uint8: 1000 does not fit 8 bits"},
        {"uint8", "0x100", "error: uint8: 256 does not fit 8 bits"},
        {"uint16", "65535", word_of("ffff")},
        {"uint16", "65536", "error: uint16: 65536 does not fit 16 bits"},
        {"uint64", "18446744073709551615", word_of("ffffffffffffffff")},
        {"uint64", "18446744073709551616", "error: uint64: 18446744073709551616 does not fit 64 bits"},
        {"uint248", "0x" + std::string(62, 'f'), word_of(std::string(62, 'f'))},
        {"uint248", "0x1" + std::string(62, '0'), "error: uint248: 452312848583266388373324160190187140051835877600158453279131187530910662656 does not fit 248 bits"},
        {"uint256", "0x" + std::string(64, 'f'), kOnes},
        {"int8", 127, word_of("7f")},
        {"int8", 128, "error: int8: 128 does not fit 8 bits"},
        {"int8", -128, "0x" + std::string(62, 'f') + "80"},
        {"int8", "-129", "error: int8: -129 does not fit 8 bits"},
        {"int16", "-32768", "0x" + std::string(60, 'f') + "8000"},
        {"int16", "0x8000", "error: int16: 32768 does not fit 16 bits"},
        {"int64", parse_json("-9223372036854775808"), "0x" + std::string(48, 'f') + "8000000000000000"},
        {"int64", "-9223372036854775809", "error: int64: -9223372036854775809 does not fit 64 bits"},
        {"int256", "57896044618658097711785492504343953926634992332820282019728792003956564819967",
         "0x7f" + std::string(62, 'f')},
        {"int256", "57896044618658097711785492504343953926634992332820282019728792003956564819968",
         "error: int256: 57896044618658097711785492504343953926634992332820282019728792003956564819968 does not fit "
         "256 bits"},
        {"int256", "-115792089237316195423570985008687907853269984665640564039457584007913129639935",
         "error: int256: -115792089237316195423570985008687907853269984665640564039457584007913129639935 does not fit "
         "256 bits"},
        // widths no contract has
        {"uint", 42, "error: unsupported type uint"},
        {"int", 42, "error: unsupported type int"},
        {"integer", 42, "error: unsupported type integer"},
        {"uint7", 1, "error: unsupported type uint7"},
        {"uint0", 0, "error: unsupported type uint0"},
        {"uint08", 1, "error: unsupported type uint08"},
        {"uint264", 1, "error: unsupported type uint264"},
        {"int1000", 1, "error: unsupported type int1000"},
    });
}

// bool takes only JSON true or false. A string is hashed as its bytes. bytes needs a 0x or 0X
// prefix, after trimming, and is hashed. An address needs 40 hex digits; mixed case must pass its
// checksum, while all-lowercase digits are accepted even without 0x. Type names match exactly, so
// "Bool", "bool8" and "in" are refused, and "Person" is unknown because no types are given.
TEST(TypedDataEncode, BoolStringBytesAndAddress) {
    // Hash of no bytes, expected for the empty string and for "0x".
    const std::string no_bytes = hash_hex(std::string_view());
    // Hash of the four bytes de ad be ef, reached with either case of prefix and digits.
    const std::string beef = hash_hex(from_hex("deadbeef"));
    check_values(json::Value::object(), {
        {"bool", true, word_of("1")},
        {"bool", false, kZero},
        {"bool", 1, "error: bool is not true or false"},
        {"bool", "true", "error: bool is not true or false"},
        {"bool", nullptr, "error: bool is not true or false"},
        {"string", "Hello, Bob!", hash_hex("Hello, Bob!")},
        {"string", "", no_bytes},
        {"string", "\xC3\xBC-2", hash_hex("\xC3\xBC-2")},
        {"string", 5, "error: string field is not text"},
        {"string", nullptr, "error: string field is not text"},
        {"bytes", "0xdeadbeef", beef},
        {"bytes", " 0XDEADBEEF ", beef},
        {"bytes", "0x", no_bytes},
        // only "0x" and hex digits: anything else would be shown as itself and signed as other bytes
        {"bytes", "deadbeef", R"(error: bytes: not "0x" and hex digits)"},
        {"bytes", "", R"(error: bytes: not "0x" and hex digits)"},
        {"bytes", 7, R"(error: bytes: not "0x" and hex digits)"},
        {"bytes", nullptr, R"(error: bytes: not "0x" and hex digits)"},
        {"bytes", json::Value::array({1, 2}), R"(error: bytes: not "0x" and hex digits)"},
        {"bytes", json::Value{{"0", 1}}, R"(error: bytes: not "0x" and hex digits)"},
        {"bytes4", json::Value{{"0", 1}}, R"(error: bytes4: not "0x" and hex digits)"},
        {"bytes4", "deadbeef", R"(error: bytes4: not "0x" and hex digits)"},
        {"bytes4", "0xdeadbeef", "0xdeadbeef" + std::string(56, '0')},
        {"bytes", "0xabc", "error: hex of odd length (3)"},
        {"bytes", "0xzz", "error: not a hex digit: z"},
        {"address", "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826", word_of("cd2a3d9f938e13cd947ec05abc7fe734df8dd826")},
        {"address", " cd2a3d9f938e13cd947ec05abc7fe734df8dd826 ", word_of("cd2a3d9f938e13cd947ec05abc7fe734df8dd826")},
        {"address", "0x0000000000000000000000000000000000000000", kZero},
        {"address", "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD82", "error: an address has 40 hex digits, not 39"},
        {"address", "0xcD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826",
         "error: the address fails its checksum: one character is wrong"},
        {"address", 5, "error: address is not text"},
        {"bool8", true, "error: unsupported type bool8"},
        {"address20", "0xCD2a3d9F938E13CD947Ec05AbC7FE734Df8DD826", "error: unsupported type address20"},
        {"Bool", true, "error: unsupported type Bool"},
        {"in", 1, "error: unsupported type in"},
        {"Person", json::Value::object(), "error: unsupported type Person"},
    });
}

// bytesN is left-aligned and zero-padded on the right, unlike integers. The given length must
// equal N. N is read as a decimal count that tolerates "+" and leading zeros but not signs,
// spaces, letters or values past 2^64-1. The length check comes before the 32-byte limit: bytes33
// with 2 bytes reports the length, and with 33 bytes reports the limit.
TEST(TypedDataEncode, FixedSizeBytes) {
    // 32 bytes of 0xaa fill the word exactly, so the encoding equals the input.
    const std::string b32 = "0x" + std::string(64, 'a');
    check_values(json::Value::object(), {
        {"bytes32", b32, b32},
        {"bytes32", "0x" + std::string(62, 'a'), "error: bytes32: 31 bytes given"},
        {"bytes4", "0x01020304", "0x01020304" + std::string(56, '0')},
        {"bytes8", "0x0102030405060708", "0x0102030405060708" + std::string(48, '0')},
        {"bytes+8", "0x0102030405060708", "0x0102030405060708" + std::string(48, '0')},
        {"bytes08", "0x0102030405060708", "0x0102030405060708" + std::string(48, '0')},
        {"bytes0", "0x", kZero},
        {"bytes0", "", R"(error: bytes0: not "0x" and hex digits)"},
        {"bytes0", 12, R"(error: bytes0: not "0x" and hex digits)"},
        {"bytes1", 12, R"(error: bytes1: not "0x" and hex digits)"},
        {"bytes4", "0x0102", "error: bytes4: 2 bytes given"},
        {"bytes4", "0x123", "error: hex of odd length (3)"},
        {"bytes-1", "0x", "error: bad type bytes-1"},
        {"bytesX", "0x", "error: bad type bytesX"},
        {"bytes+", "0x", "error: bad type bytes+"},
        {"bytes++1", "0x00", "error: bad type bytes++1"},
        {"bytes 1", "0x00", "error: bad type bytes 1"},
        {"bytes18446744073709551616", "0x", "error: bad type bytes18446744073709551616"},
        {"bytes18446744073709551615", "0x", "error: bytes18446744073709551615: 0 bytes given"},
        {"bytes33", "0x" + std::string(66, 'a'), "error: bytes33: at most 32 bytes fit a word"},
        {"bytes33", "0x0102", "error: bytes33: 2 bytes given"},
    });
}

// An array encodes as keccak of its elements' encodings concatenated, with inner arrays hashed
// first. A struct encodes as keccak of its type hash followed by its field words. Fields beyond
// the definition are ignored. A struct with no fields accepts any value, even 5, and hashes only
// its type hash. Errors inside nested arrays name the inner type, as "uint8[]" for the bad element
// 2.
TEST(TypedDataEncode, ArraysAndStructs) {
    json::Value types = parse_json(R"({"Item":[{"name":"id","type":"uint256"}],"Empty":[]})");
    const std::string one = word_of("1"), two = word_of("2"), three = word_of("3");
    // Type hash of Item; item1 and item2 are its struct hashes for ids 1 and 2.
    const std::string item_hash = hash_hex("Item(uint256 id)");
    const std::string item1 = hash_of_words({item_hash, one});
    const std::string item2 = hash_of_words({item_hash, two});
    const std::string no_bytes = hash_hex(std::string_view());
    check_values(types, {
        // the fixed size is never compared with the length
        {"uint8[3]", parse_json("[1,2]"), hash_of_words({one, two})},
        {"uint8[]", parse_json("[]"), no_bytes},
        {"uint8[][]", parse_json("[[1,2],[3]]"),
         hash_of_words({hash_of_words({one, two}), hash_of_words({three})})},
        {"uint8[2][]", parse_json("[[1,2],[3]]"),
         hash_of_words({hash_of_words({one, two}), hash_of_words({three})})},
        {"uint8[", parse_json("[1]"), hash_of_words({one})},
        {"Item[]", parse_json(R"([{"id":1},{"id":2,"extra":true}])"), hash_of_words({item1, item2})},
        {"Item[][3]", parse_json(R"([[{"id":1}],[]])"), hash_of_words({hash_of_words({item1}), no_bytes})},
        {"Item", parse_json(R"({"id":"0x1"})"), item1},
        {"Empty", 5, hash_of_words({hash_hex("Empty()")})},
        {"uint8[]", parse_json(R"({"0":1})"), "error: uint8[]: not an array"},
        {"Item[2][]", "x", "error: Item[2][]: not an array"},
        {"uint8[][]", parse_json("[[1],2]"), "error: uint8[]: not an array"},
        {"Item[]", parse_json(R"([{"id":1},{"di":2}])"), "error: missing field id"},
        {"Item", parse_json(R"({"id":null})"), "error: uint256: not an integer"},
        {"Item", 7, "error: missing field id"},
        {"Nope", 7, "error: unsupported type Nope"},
    });

    // A type defined under an atomic name is a struct wherever it is used.
    json::Value shadowing = parse_json(R"({"uint256":[{"name":"s","type":"string"}],"P":[{"name":"n","type":"uint256"}]})");
    // A type defined under the name uint256 takes a struct value: keccak of its type hash and the
    // hashed string "x". It also joins P's encoded type as a dependency, while uint8 stays atomic.
    const std::string shadow = hash_of_words({hash_hex("uint256(string s)"), hash_hex("x")});
    check_values(shadowing, {
        {"uint256", parse_json(R"({"s":"x"})"), shadow},
        {"uint256[]", parse_json(R"([{"s":"x"}])"), hash_of_words({shadow})},
        {"P", parse_json(R"({"n":{"s":"x"}})"), hash_of_words({hash_hex("P(uint256 n)uint256(string s)"), shadow})},
        {"P", parse_json(R"({"n":5})"), "error: missing field s"},
        {"uint8", 5, word_of("5")},
    });
}

// encode_type writes the primary type first, then every referenced type once, sorted by bytes.
// Dependencies are found through array suffixes (Item from Item[] and Order from Order[2][]). A
// self-reference such as Loop's is not repeated and is not refused here. A nameless field anywhere
// in the dependencies fails the whole text.
TEST(TypedDataEncode, EncodedTypes) {
    json::Value types = parse_json(R"({
        "Order":[{"name":"item","type":"Item"},{"name":"count","type":"uint256"}],
        "Item":[{"name":"id","type":"bytes32"}],
        "Cart":[{"name":"orders","type":"Order[2][]"},{"name":"z","type":"zeta"},{"name":"b","type":"Bravo"}],
        "zeta":[],
        "Bravo":[{"name":"again","type":"Item[]"}],
        "Loop":[{"name":"self","type":"Loop[]"}],
        "Bad":[{"name":"x","type":"Broken"}],
        "Broken":[{"type":"uint8"}]})");
    // Expected encoded text, or "error: " text, for one primary type.
    struct Case {
        const char* primary;
        std::string text;
    };
    const Case cases[] = {
        {"Order", "Order(Item item,uint256 count)Item(bytes32 id)"},
        {"Item", "Item(bytes32 id)"},
        {"zeta", "zeta()"},
        // the primary type first, the others in byte order (upper case before lower case)
        {"Cart", "Cart(Order[2][] orders,zeta z,Bravo b)Bravo(Item[] again)Item(bytes32 id)Order(Item item,uint256 count)zeta()"},
        {"Loop", "Loop(Loop[] self)"},
        {"Bad", "error: field without a name"},
        {"Nope", "error: unknown type Nope"},
    };
    for (const Case& c : cases) {
        auto r = encode_type(types, c.primary);
        // Same "error: " convention as hex_of, so texts and failures compare alike.
        EXPECT_EQ(r ? *r : "error: " + r.error().text, c.text) << c.primary;
    }
    // The definition is checked before the message: the empty message would otherwise fail with a
    // missing field x.
    EXPECT_EQ(hex_of(hash_struct(types, "Bad", parse_json("{}"))), "error: field without a name");
}

// With no EIP712Domain type, the type is built from the members present in the fixed order name,
// version, chainId, verifyingContract, salt, whatever their order in the JSON. Members outside
// that set, like "other", are not hashed.
TEST(TypedDataEncode, DomainSeparator) {
    // Minimal typed data around a given domain: an empty struct M and an empty message.
    auto typed_with_domain = [](std::string_view domain) {
        return json::Value{{"types", parse_json(R"({"M":[]})")},
                           {"primaryType", "M"},
                           {"domain", parse_json(domain)},
                           {"message", json::Value::object()}};
    };
    auto separator = [&](std::string_view domain) { return hex_of(domain_separator(typed_with_domain(domain))); };
    // Independent struct hash: keccak of the type text's hash followed by the member words.
    auto expected = [](std::string_view type_text, std::initializer_list<std::string_view> words) {
        Bytes all = from_hex(hash_hex(type_text));
        for (auto w : words) {
            Bytes b = from_hex(w);
            all.insert(all.end(), b.begin(), b.end());
        }
        return hash_hex(all);
    };
    EXPECT_EQ(separator(R"({"chainId":5,"name":"Shop","other":"not hashed"})"),
              expected("EIP712Domain(string name,uint256 chainId)", {hash_hex("Shop"), word_of("5")}));
    EXPECT_EQ(separator("{}"), expected("EIP712Domain()", {}));
    const std::string salt = "0x" + std::string(64, 'a');
    EXPECT_EQ(separator(R"({"salt":")" + salt + R"(","verifyingContract":"0xcccccccccccccccccccccccccccccccccccccccc",
                           "version":"1"})"),
              expected("EIP712Domain(string version,address verifyingContract,bytes32 salt)",
                       {hash_hex("1"), word_of(std::string(40, 'c')), salt}));
    // A member present but null is an error, not treated as absent.
    EXPECT_EQ(separator(R"({"chainId":null})"), "error: uint256: not an integer");
    EXPECT_EQ(separator(R"({"name":null})"), "error: string field is not text");
    EXPECT_EQ(separator(R"({"salt":"0x01"})"), "error: bytes32: 1 bytes given");

    // A domain type in "types" is used as it stands; a domain member it does not declare would
    // not be hashed, so it is refused rather than shown as if signed.
    json::Value typed = typed_with_domain(R"({"name":"N","chainId":1})");
    // An explicit domain type replaces the built one.
    typed["types"]["EIP712Domain"] = parse_json(R"([{"name":"name","type":"string"}])");
    EXPECT_EQ(hex_of(domain_separator(typed)),
              "error: the domain's member chainId is not declared in EIP712Domain, so it would not be signed");
    typed["domain"].erase("chainId");
    // With the undeclared member removed, only name is hashed.
    EXPECT_EQ(hex_of(domain_separator(typed)), expected("EIP712Domain(string name)", {hash_hex("N")}));
    typed["types"]["EIP712Domain"].push_back({{"name", "version"}, {"type", "string"}});
    // A declared member missing from the domain is refused, the same as a missing message field.
    EXPECT_EQ(hex_of(domain_separator(typed)), "error: missing field version");
    // Non-object typed data is refused before anything is read.
    EXPECT_EQ(hex_of(domain_separator(nullptr)), "error: typed data must be an object");
}

// Each step changes the typed data so the next refusal shows, which also fixes the order of
// checks. At the chainId step the message still lacks f, so domain errors come before message
// errors. At the last step the domain is still bad, so the recursion check comes before both.
TEST(TypedDataEncode, DigestRefusals) {
    json::Value typed = parse_json(R"({"types":{"M":[{"name":"f","type":"bool8"}]},"primaryType":"M","domain":{},
                                      "message":{"f":true}})");
    EXPECT_EQ(hex_of(typed_data_digest(typed)), "error: unsupported type bool8");
    typed["message"] = json::Value::object();
    EXPECT_EQ(hex_of(typed_data_digest(typed)), "error: missing field f");
    typed["domain"]["chainId"] = "x";
    EXPECT_EQ(hex_of(typed_data_digest(typed)), "error: not a decimal number: x");
    EXPECT_EQ(hex_of(typed_data_digest(parse_json("[]"))), "error: typed data must be an object");
    typed["types"]["M"][0]["type"] = "M";
    EXPECT_EQ(hex_of(typed_data_digest(typed)),
              "error: types M and M refer to each other; typed data must not be recursive");
}

// A domain type that names one field twice, each an array of itself, with a domain nested 20
// deep: each level would encode the same member twice over, 2^20 struct hashes for a request of
// a few hundred bytes. The duplicate name and the cycle through the domain's type are refused.
TEST(TypedDataEncode, DomainTypeThatDoublesItsWorkIsRefused) {
    // Starts from {"d":[]} and wraps it 20 more times, a domain nested 21 levels deep.
    std::string domain = R"({"d":[]})";
    for (int i = 0; i < 20; ++i) domain = R"({"d":[)" + domain + "]}";
    json::Value typed = parse_json(R"({"types":{"EIP712Domain":[{"name":"d","type":"EIP712Domain[]"},
        {"name":"d","type":"EIP712Domain[]"}],"M":[]},"primaryType":"M","domain":)" + domain + R"(,"message":{}})");
    // Both entry points refuse the duplicate name before any value work starts.
    EXPECT_EQ(hex_of(typed_data_digest(typed)), "error: type EIP712Domain has two fields named d");
    EXPECT_EQ(hex_of(domain_separator(typed)), "error: type EIP712Domain has two fields named d");
    // With the duplicate removed, the single self-referencing array field is refused as recursion.
    typed["types"]["EIP712Domain"].erase(1);
    EXPECT_EQ(hex_of(typed_data_digest(typed)),
              "error: types EIP712Domain and EIP712Domain refer to each other; typed data must not be recursive");
}

// However the typed data is shaped, one encoding run encodes at most 2^18 values.
TEST(TypedDataEncode, EncodingWorkIsBounded) {
    // The array counts as one value alongside its elements, so 2^18-1 elements meet the limit
    // exactly and one more exceeds it.
    json::Value typed = parse_json(R"({"types":{"M":[{"name":"xs","type":"uint8[]"}]},"primaryType":"M",
                                      "domain":{},"message":{}})");
    typed["message"]["xs"] = json::Value::array();
    for (int i = 0; i < (1 << 18) - 1; ++i) typed["message"]["xs"].push_back(0);  // with the array: 2^18 values
    EXPECT_TRUE(typed_data_digest(typed).has_value());
    typed["message"]["xs"].push_back(0);
    EXPECT_EQ(hex_of(typed_data_digest(typed)), "error: typed data is too large to encode");
}

// The digest is keccak over 66 bytes: 0x19, 0x01, the domain separator, then the struct hash. The
// two inputs are filled with different bytes so swapping them would fail.
TEST(TypedDataEncode, DigestIsTheFinalHash) {
    Bytes32 a{}, b{};
    a.fill(0x11);
    b.fill(0x22);
    Bytes input{0x19, 0x01};
    input.insert(input.end(), a.begin(), a.end());
    input.insert(input.end(), b.begin(), b.end());
    EXPECT_EQ(hex_encode(eip712_digest(a, b)), hash_hex(input));
}

// Large inputs stay linear: 100000 structs share one type hash, and a message nested as deep
// as the JSON reader allows is encoded without trouble.
TEST(TypedDataEncode, LargeAndDeepInputs) {
    // 100000 P structs under one array, all with the same type hash.
    json::Value typed = parse_json(R"({"types":{"M":[{"name":"xs","type":"P[]"}],"P":[{"name":"v","type":"uint256"}]},
                                      "primaryType":"M","domain":{},"message":{}})");
    json::Value xs = json::Value::array();
    for (int i = 0; i < 100000; ++i) xs.push_back({{"v", i}});
    typed["message"]["xs"] = std::move(xs);
    EXPECT_TRUE(typed_data_digest(typed).has_value());
    // Only the last element is broken, so the refusal shows that every element is checked.
    typed["message"]["xs"][99999] = json::Value::object();
    EXPECT_EQ(hex_of(typed_data_digest(typed)), "error: missing field v");

    // Each step appends link_type(i) to the type map and opens one {"in": level of the message,
    // for 119 levels.
    std::string types = "{";
    std::string message;
    for (int i = 1; i < 120; ++i) {
        types += link_type(i);
        message += R"({"in":)";
    }
    types += R"("L120":[{"name":"v","type":"uint8[][][][][][]"}]})";
    // The innermost value is a six-deep array matching L120's field, then 119 braces close the
    // "in" levels.
    message += R"({"v":[[[[[[1]]]]]]})" + std::string(119, '}');
    auto deep = json::parse(R"({"types":)" + types + R"(,"primaryType":"L1","domain":{},"message":)" + message + "}");
    // A parse failure prints the reader's formatted error.
    ASSERT_TRUE(deep.has_value()) << format_json_error(deep.error());
    EXPECT_TRUE(typed_data_digest(*deep).has_value());
}

// Every one of 256 types used in the message, each reaching all later types: each encoded type
// is built once, not once per value.
TEST(TypedDataEncode, ManyTypesInstantiated) {
    // Builds T1001 to T1255, each with one array field for every later type, with all values empty
    // arrays. The message stays small, but the dependency graph is dense: T1001's encoded type
    // names all 254 later types. Together with Top, that makes 256 types.
    json::Value types = json::Value::object();
    json::Value top = json::Value::array();
    json::Value message = json::Value::object();
    for (int i = 1; i < 256; ++i) {
        json::Value fields = json::Value::array();
        json::Value value = json::Value::object();
        for (int j = i + 1; j < 256; ++j) {
            std::string name = numbered("f", j);
            fields.push_back({{"name", name}, {"type", numbered("T", 1000 + j) + "[]"}});
            value[name] = json::Value::array();
        }
        types[numbered("T", 1000 + i)] = std::move(fields);
        // Top holds one field per type, so every type is instantiated directly in the message.
        top.push_back({{"name", numbered("t", i)}, {"type", numbered("T", 1000 + i)}});
        message[numbered("t", i)] = std::move(value);
    }
    types["Top"] = std::move(top);
    json::Value typed = {{"types", std::move(types)}, {"primaryType", "Top"}, {"domain", json::Value::object()},
                         {"message", std::move(message)}};
    // Succeeding here relies on each encoded type being built once rather than once per value.
    EXPECT_TRUE(typed_data_digest(typed).has_value());
}

}  // namespace
}  // namespace orv
