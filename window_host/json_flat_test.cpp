#include "window_host/json_flat.hpp"

#include <gtest/gtest.h>

namespace orv::host {
namespace {

using namespace std::string_literals;

TEST(JsonEscape, EveryByteClass) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"\t\"", "\\t\\\""},
        {"\x1f", "\\u001f"},
        {"\x01", "\\u0001"},
        {"\0"s, "\\u0000"},
        {"a\nb\rc", "a\\nb\\rc"},
        {"back\\slash", "back\\\\slash"},
        {"a/b", "a/b"},                      // the slash stays
        {"\x7f", "\x7f"},                    // DEL stays
        {"\xc3\xa9\xf0\x9f\x98\x80", "\xc3\xa9\xf0\x9f\x98\x80"},  // UTF-8 passes through
        {"\x08\x0c", "\\u0008\\u000c"},      // no short forms for backspace and form feed
    };
    for (const auto& c : cases) EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(JsonFlatValue, Quirks) {
    struct Case {
        std::string json, key, out;
    } cases[] = {
        {R"({"phase":"home"})", "phase", "home"},
        {R"({"phase" :"home"})", "phase", ""},                  // no blank before the colon
        {R"({"phase":   "home"})", "phase", "home"},            // spaces after it are skipped
        {"{\"phase\":\t\"home\"}", "phase", "\t\"home\""},      // tabs are not
        {R"({"block":1234})", "block", "1234"},
        {R"({"block":null,"x":1})", "block", "null"},
        {R"({"block":12 ,"x":1})", "block", "12 "},             // nothing trimmed
        {R"({"a":[1,2]})", "a", "[1"},                           // an array keeps its bracket
        {R"({"a":"say \"hi\""})", "a", "say \\"},               // an escaped quote ends early
        {R"({"a":"open)", "a", ""},                              // no closing quote
        {R"({"a":")", "a", ""},                                  // the opening quote is the last byte
        {R"({"a":)", "a", ""},                                   // nothing after the colon
        {R"({"a":7)", "a", "7"},                                 // a bare value runs to the end
        {R"({"x":{"phase":"inner"},"phase":"outer"})", "phase", "inner"},  // first occurrence anywhere
        {"", "phase", ""},
        {R"({"other":1})", "phase", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_flat_value(c.json, c.key), c.out) << c.json;
}

TEST(JsonStringField, Quirks) {
    struct Case {
        std::string json, key, out;
    } cases[] = {
        {R"({"ok": false})", "ok", "false"},
        {R"({"error":"x"})", "ok", ""},
        {R"({"ok":true})", "ok", "true"},
        {R"({"n": 12 , "x":1})", "n", "12"},                    // trailing blanks dropped
        {"{\"n\":12\t}", "n", "12\t"},                          // tabs kept at the end
        {"{\"n\":12\r\n}", "n", "12"},
        {"{\"n\":\t \"v\"}", "n", "v"},                         // spaces and tabs skipped
        {R"({"n" : "v"})", "n", "v"},                           // blanks before the colon too
        {R"({"a":"token","token":"real"})", "token", "real"},   // the value "token" is found first...
        {R"({"a":"token","b":"next"})", "token", "next"},          // ...and the next colon's value read
        {R"({"a":"\u00e9"})", "a", "\xc3\xa9"},
        {R"({"a":"\ud83d"})", "a", "\xed\xa0\xbd"},             // halves are not combined
        {R"({"a":"\u0041\u07ff\u0800"})", "a", "A\xdf\xbf\xe0\xa0\x80"},
        {R"({"a":"\u0000x"})", "a", "\0x"s},                    // a zero byte is written
        {R"({"a":"\u12)", "a", "u12"},                          // fewer than four bytes after u
        {R"({"a":"\u12"}x)", "a", "\x12x"},                     // the four bytes include the closing quote
        {R"({"a":"\n\r\t\/\\\"\b\f"})", "a", "\n\r\t/\\\"bf"},
        {R"({"a":"unterminated)", "a", "unterminated"},
        {R"({"a":"end\)", "a", "end\\"},                        // a final backslash stays
        {R"({"a":"x"})", "b", ""},
        {R"({"a")", "a", ""},                                    // no colon
        {R"({"a":  )", "a", ""},                                 // nothing after the blanks
        {"", "a", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(json_string_field(c.json, c.key), c.out) << c.json;
}

TEST(JsonStringField, ZeroDigitsGiveZero) {
    // "\u00zz" reads the digits 0 and 0, stops, and writes the number 0 as one zero byte.
    EXPECT_EQ(json_string_field(R"({"a":"\u00zz!"})", "a"), "\0!"s);
}

}  // namespace
}  // namespace orv::host
