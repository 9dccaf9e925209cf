#include "core/text.hpp"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(VisibleText, HiddenCharactersBecomeEscapes) {
    struct Case {
        std::string in;
        bool keep_line_breaks;
        std::string out;
        bool escaped;
    };
    const Case cases[] = {
        {"plain text, caf\xC3\xA9 \xE2\x82\xAC", false, "plain text, caf\xC3\xA9 \xE2\x82\xAC", false},
        {"0001\xE2\x80\xAE", false, "0001<U+202E>", true},
        {"\xE2\x80\x8F\xD8\x9C", false, "<U+200F><U+061C>", true},
        {"a\xE2\x81\xA0" "b\xEF\xB8\x8F", false, "a<U+2060>b<U+FE0F>", true},
        {"tag\xF3\xA0\x80\x81\xF3\xA0\x81\xBF", false, "tag<U+E0001><U+E007F>", true},
        {std::string("nul\0", 4) + "\x7F\xC2\x85", false, "nul<U+0000><U+007F><U+0085>", true},
        {"bad \xFF byte", false, "bad <0xFF> byte", true},
        // With line breaks kept: line feed, tab and CR LF stay; a lone CR does not.
        {"one\r\ntwo\n\tthree", true, "one\r\ntwo\n\tthree", false},
        {"one\rtwo", true, "one<U+000D>two", true},
        {"one\ntwo", false, "one<U+000A>two", true},
    };
    for (const Case& c : cases) {
        bool escaped = false;
        EXPECT_EQ(visible_text(c.in, c.keep_line_breaks, escaped), c.out) << c.out;
        EXPECT_EQ(escaped, c.escaped) << c.out;
    }
}

}  // namespace
}  // namespace orv
