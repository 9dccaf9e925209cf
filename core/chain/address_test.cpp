/*
 * Checks address parsing and formatting against the published EIP-55 vectors read from a JSON
 * file. It then checks one flipped letter, the spellings parse_address accepts, its error texts
 * and the short form.
 */
#include "core/chain/address.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "testing/support.hpp"

namespace orv {
namespace {

// Checksummed addresses published with the checksum's definition (see the file's "source").
std::vector<std::string> checksummed() {
    auto doc = json::parse(testing::read_file(testing::source_path("core/testdata/eip55.json")));
    return doc.value()["checksummed"].get<std::vector<std::string>>();
}

// Changes the case from index 2 on, so the "0x" keeps its lowercase x; the cast to unsigned char
// keeps bytes above 127 a valid argument for the ctype function.
std::string with_case(std::string text, int (*change)(int)) {
    for (std::size_t i = 2; i < text.size(); ++i)
        text[i] = static_cast<char>(change(static_cast<unsigned char>(text[i])));
    return text;
}

TEST(Address, ChecksumVectors) {
    const auto texts = checksummed();
    // Pins the number of vectors, so a data file with fewer entries fails here rather than quietly
    // testing less.
    ASSERT_EQ(texts.size(), 8u);
    for (const std::string& text : texts) {
        auto a = parse_address(text);
        ASSERT_TRUE(a) << text << ": " << a.error().text;
        EXPECT_EQ(to_checksum(*a), text);
        // All-lower and all-upper digits carry no checksum and are accepted.
        EXPECT_EQ(parse_address(with_case(text, ::tolower)), *a) << text;
        EXPECT_EQ(parse_address(with_case(text, ::toupper)), *a) << text;
        std::string shown = "to ";
        display_address(*a, shown);
        EXPECT_EQ(shown, "to " + text);
    }
}

TEST(Address, OneFlippedLetterFailsTheChecksum) {
    for (const std::string& text : checksummed()) {
        std::string flipped = text;
        // Flips the case of the first hex letter after the prefix. The rest of the text stays
        // mixed, so parse_address runs the checksum and must reject the text.
        std::size_t i = flipped.find_first_of("abcdefABCDEF", 2);
        flipped[i] = static_cast<char>(std::islower(static_cast<unsigned char>(flipped[i])) ? std::toupper(flipped[i])
                                                                                            : std::tolower(flipped[i]));
        auto a = parse_address(flipped);
        ASSERT_FALSE(a) << flipped;
        EXPECT_EQ(a.error().kind, ErrorKind::Input);
        EXPECT_EQ(a.error().text, "the address fails its checksum: one character is wrong");
    }
}

TEST(Address, AcceptedForms) {
    const Address expected = parse_address("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();
    // The last text has an em space and a no-break space around it and all-lowercase digits. It
    // parses because trim removes Unicode white space and the checksum is skipped.
    for (const std::string text :
         {"5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0X5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
          " \t0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\n",
          "\u20030x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed\u00a0"}) {
        auto a = parse_address(text);
        ASSERT_TRUE(a) << text << ": " << a.error().text;
        EXPECT_EQ(*a, expected);
    }
}

TEST(Address, Errors) {
    const std::string d38(38, '1');
    struct Case {
        std::string text;
        std::string error;
    };
    // Each text fails at a different step. The first ones fail on length, then on byte count when
    // a second prefix hides inside the digits, then on a bad digit, where the two bytes of é count
    // as two characters. An inner space leaves 39 digits of odd length, and the last row has a
    // mixed-case ending that does not match the checksum.
    const std::vector<Case> cases = {
        {"0x" + d38 + "1", "an address has 40 hex digits, not 39"},
        {"0x" + d38 + "111", "an address has 40 hex digits, not 41"},
        {"", "an address has 40 hex digits, not 0"},
        {"0x", "an address has 40 hex digits, not 0"},
        {"0x0x" + d38, "an address has 20 bytes, not 19"},
        {"0x" + d38 + "1g", "not a hex digit: g"},
        {"0x" + d38 + "\xc3\xa9", "not a hex digit: \xc3\x83"},
        {"0x 1" + d38, "hex of odd length (39)"},
        {"0x" + d38 + "aA", "the address fails its checksum: one character is wrong"},
    };
    for (const Case& c : cases) {
        auto a = parse_address(c.text);
        ASSERT_FALSE(a) << c.text;
        EXPECT_EQ(a.error().kind, ErrorKind::Input);
        EXPECT_EQ(a.error().text, c.error) << c.text;
    }
}

TEST(Address, ShortForm) {
    const Address a = parse_address("0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed").value();
    EXPECT_EQ(short_address(a), "0x5aAeb6\u2026eAed");
    // The ellipsis is three bytes but one character, so the short form counts 13 characters: 8, 1
    // and 4.
    EXPECT_EQ(count_chars(short_address(a)), 13u);
}

}  // namespace
}  // namespace orv
