#include "window_host/host_text.hpp"

#include <gtest/gtest.h>

namespace orv::host {
namespace {

TEST(Text, ConversionsReplaceWhatIsInvalid) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"Orvane Wallet", u"Orvane Wallet"},
        {"\xc3\xa9\xe2\x82\xac", u"\u00e9\u20ac"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"a\xff" "b", u"a\uFFFDb"},              // a byte that starts nothing
        {"\xc3", u"\uFFFD"},                      // a cut sequence
        {"\xe0\x80\x80", u"\uFFFD\uFFFD\uFFFD"},  // an overlong form
        {"\xed\xa0\xbd", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate half
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16_to_utf8(u"\u00e9\U0001F600"), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, u'\xd83d') + u"x"), "\xef\xbf\xbdx");  // a lone half
    EXPECT_EQ(utf16_to_utf8(u""), "");
}

TEST(Text, CutsCountUtf16Units) {
    EXPECT_EQ(cut_utf16_units("abc", 127), "abc");
    EXPECT_EQ(cut_utf16_units(std::string(200, 'x'), 127), std::string(127, 'x'));
    EXPECT_EQ(cut_utf16_units("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    EXPECT_EQ(cut_utf16_units("a\xf0\x9f\x98\x80", 2), "a\xef\xbf\xbd");  // half a pair is not kept whole
}

}  // namespace
}  // namespace orv::host
