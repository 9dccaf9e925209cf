/*
 * Tests the JSON layer through its public functions: exact reader messages with positions, the
 * nesting limit, which kind each number becomes, found-value descriptions, the record reader, both
 * writing layouts, and the text-handing functions. `parse_error` reduces any reader result to one
 * string ("ok" or the formatted message), and that string is the yardstick most tests compare
 * against. The `syntax_cases` table is shared: one test checks it directly, and another wraps each
 * case in array and object contexts to show that `item_texts`, `member_texts` and
 * `item_member_texts` fail exactly as `parse_node` does.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace orv::json {
namespace {

// Success and failure fold into one string, so each case needs a single equality check that covers
// the message and its position together.
std::string parse_error(std::string_view text) {
    auto r = parse_node(text);
    if (r) return "ok";
    return format_json_error(r.error());
}

struct SyntaxCase {
    std::string text;
    std::string error;
};

const std::vector<SyntaxCase>& syntax_cases() {
    static const std::vector<SyntaxCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n  ", "EOF while parsing a value at line 2 column 2"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"nul1", "expected ident at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[,1]", "expected value at line 1 column 2"},
        {"]", "expected value at line 1 column 1"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"1\n\n  x", "trailing characters at line 3 column 3"},
        {"[\n1,\n2,\n]", "trailing comma at line 4 column 1"},
        {" {\"a\": [true, false, null]} \r\n\t", "ok"},
    };
    return cases;
}

TEST(JsonReader, SyntaxErrorsAndPositions) {
    for (const auto& c : syntax_cases()) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// Up to 127 nested openers pass, and the 128th opener is refused at its own column. For objects
// each `{"a":` is 5 bytes, so the 128th `{` starts at column 127 * 5 + 1 = 636.
TEST(JsonReader, NestingLimit) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(parse_error(ok), "ok");
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"a\":";
    EXPECT_EQ(parse_error(objects + "1" + std::string(128, '}')), "recursion limit exceeded at line 1 column 636");
    // Far deeper input is refused at the limit without exhausting the stack.
    EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
}

// A whole number that fits u64 is UInt, and a negative one that fits i64 is Int. Anything beyond
// either range, "-0", or a number with a fraction or exponent becomes Float. 300 nines is about
// 1e300 and still fits a double. 400 nines overflows and is reported at its last digit.
TEST(JsonReader, Numbers) {
    // `value()` throws if parsing fails, which fails the test rather than reading an empty node.
    auto one = [](std::string_view t) { return parse_node(t).value(); };
    EXPECT_EQ(one("18446744073709551615").type, Node::Type::UInt);
    EXPECT_EQ(one("18446744073709551615").uint, UINT64_MAX);
    EXPECT_EQ(one("18446744073709551616").type, Node::Type::Float);
    EXPECT_EQ(one("-9223372036854775808").type, Node::Type::Int);
    EXPECT_EQ(one("-9223372036854775808").sint, INT64_MIN);
    EXPECT_EQ(one("-9223372036854775809").type, Node::Type::Float);
    EXPECT_EQ(one("-0").type, Node::Type::Float);
    EXPECT_EQ(one("5.0").type, Node::Type::Float);
    EXPECT_EQ(one("1e2").real, 100.0);
    EXPECT_EQ(one(std::string(300, '9')).type, Node::Type::Float);
    EXPECT_EQ(parse_error(std::string(400, '9')), "number out of range at line 1 column 400");
}

// Checks that a duplicate name keeps its last value. It also checks that escapes, including a
// surrogate pair, decode to UTF-8, and that compact output puts "a" before "b" whatever the text
// order.
TEST(JsonReader, StringsAndDynamicValues) {
    auto v = parse(R"({"b":"\u00e9\ud83d\ude00\/\n","a":[1,-2,3.5,null,true],"b":"last"})").value();
    EXPECT_EQ(v["b"], "last");  // a name given twice keeps its last value
    EXPECT_EQ(write_compact(v), R"({"a":[1,-2,3.5,null,true],"b":"last"})");
    auto s = parse(R"("\u00e9\ud83d\ude00\/\n")").value();
    EXPECT_EQ(s.get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/\n");
}

// Floats are always shown with a fractional part, so "1e2" is described as `100.0`. Strings are
// shown quoted with their escapes restored.
TEST(JsonReader, FoundDescriptions) {
    struct Case {
        std::string text;
        std::string found;
    };
    const Case cases[] = {
        {"null", "null"},          {"true", "boolean `true`"},     {"5", "integer `5`"},
        {"-5", "integer `-5`"},    {"1.5", "floating point `1.5`"}, {"1e2", "floating point `100.0`"},
        {"\"x\"", "string \"x\""}, {"\"a\\\"b\"", "string \"a\\\"b\""}, {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parse_node(c.text).value()), c.found) << c.text;
}

// A small record with one field of each presence.
struct Sample {
    // These defaults are what `read_record` leaves in place for fields that are absent.
    std::uint64_t id = 0;
    std::optional<std::string> note;
    bool flag = false;
    // Read with `read_u8`, so 256 is refused as an invalid value rather than truncated.
    std::uint8_t small = 0;
};

// Declaration order fixes the array form: [id, small, note, flag]. `id` and `small` are required.
// `note` may be left out of an object but must stand in an array, as null for none. `flag` may
// also drop off an array's end. So [1,2,"n"] is accepted, while [1,2] fails because `note` is
// missing.
const Field<Sample> kSampleFields[] = {
    {"id", Presence::Required,
     [](const Node& n, Sample& s) -> JResult<void> {
         auto v = read_u64(n);
         if (!v) return jfail(v.error());
         s.id = *v;
         return {};
     }},
    {"small", Presence::Required,
     [](const Node& n, Sample& s) -> JResult<void> {
         auto v = read_u8(n);
         if (!v) return jfail(v.error());
         s.small = *v;
         return {};
     }},
    {"note", Presence::Optional,
     [](const Node& n, Sample& s) -> JResult<void> {
         // `read_optional` turns null into an empty optional, so `"note":null` is accepted and any
         // other non-string is refused by `read_string`.
         auto v = read_optional<std::string>(n, read_string);
         if (!v) return jfail(v.error());
         s.note = *v;
         return {};
     }},
    {"flag", Presence::Default,
     [](const Node& n, Sample& s) -> JResult<void> {
         auto v = read_bool(n);
         if (!v) return jfail(v.error());
         s.flag = *v;
         return {};
     }},
};

// Starts from a fresh `Sample` each time, so fields left out keep the struct's defaults rather
// than values from an earlier read.
JResult<Sample> read_sample(const Node& n) {
    Sample s;
    if (auto r = read_record<Sample>(n, "Sample", kSampleFields, s); !r) return jfail(r.error());
    return s;
}

// `read_text` runs the reader and then the record reader, so syntax errors and record errors come
// back in the same form.
std::string sample_error(std::string_view text) {
    auto r = read_text<Sample>(text, read_sample);
    return r ? "ok" : format_json_error(r.error());
}

// A duplicate is reported at the second key's closing quote: in `{"id":1,"id":1`, that quote is
// byte 12. A missing field is reported at the object's closing brace, byte 11 of `{"small":2}`.
// Unknown names such as "junk" are skipped before the duplicate check, so repeating them is
// accepted. An array with one item too many is reported as trailing characters at the extra item,
// byte 16.
TEST(RecordReader, MessagesFromText) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"id":1,"small":2})", "ok"},
        {R"({"small":2,"junk":{"x":[1,{}]},"id":1,"flag":true,"note":null})", "ok"},
        {R"([1,2,"n"])", "ok"},
        {R"([1,2,null,true])", "ok"},
        {R"({"id":1,"id":1,"small":2})", "duplicate field `id` at line 1 column 12"},
        {R"({"junk":1,"junk":2,"id":1,"small":2})", "ok"},
        {R"({"small":2})", "missing field `id` at line 1 column 11"},
        {R"({})", "missing field `id` at line 1 column 2"},
        {R"({"id":"1","small":2})", "invalid type: string \"1\", expected u64 at line 1 column 9"},
        {R"({"id":1.5,"small":2})", "invalid type: floating point `1.5`, expected u64 at line 1 column 9"},
        {R"({"id":18446744073709551616,"small":2})",
         "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 26"},
        {R"({"id":-1,"small":2})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
        {R"({"id":1,"small":256})", "invalid value: integer `256`, expected u8 at line 1 column 19"},
        {R"({"id":1,"small":2,"note":5})", "invalid type: integer `5`, expected a string at line 1 column 26"},
        {R"({"id":1,"small":2,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 30"},
        {R"([1])", "invalid length 1, expected struct Sample with 4 elements at line 1 column 3"},
        {R"([1,2])", "invalid length 2, expected struct Sample with 4 elements at line 1 column 5"},
        {R"([1,2,null,true,7])", "trailing characters at line 1 column 16"},
        {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"{\n  \"id\": true,\n  \"small\": 2\n}", "invalid type: boolean `true`, expected u64 at line 2 column 12"},
        {R"({"id":1,"small":2} x)", "trailing characters at line 1 column 20"},
    };
    for (const auto& c : cases) EXPECT_EQ(sample_error(c.text), c.error) << c.text;
}

TEST(RecordReader, MessagesFromParsedValuesCarryNoPosition) {
    auto read_value = [](std::string_view text) {
        auto r = read_sample(to_node(parse(text).value()));
        return r ? "ok" : format_json_error(r.error());
    };
    EXPECT_EQ(read_value(R"({"small":2})"), "missing field `id`");
    EXPECT_EQ(read_value(R"([1,2,null,true,7])"), "invalid length 5, expected fewer elements in array");
    EXPECT_EQ(read_value(R"({"id":"x","small":2})"), "invalid type: string \"x\", expected u64");
}

TEST(JsonWriter, CompactLayoutSortsKeys) {
    Value v = Value::object();
    v["ok"] = true;
    v["id"] = 7;
    v["error"] = "x";
    v["result"] = {{"zeta", nullptr}, {"alpha", Value::array()}, {"Beta", "\x01\x1f\"\\/\xc3\xa9"}};
    EXPECT_EQ(write_compact(v),
              R"({"error":"x","id":7,"ok":true,"result":{"Beta":"\u0001\u001f\"\\/)" "\xc3\xa9" R"(","alpha":[],"zeta":null}})");
}

// `Ordered` keeps insertion order and empty containers stay as "[]" and "{}". Tab, backspace, form
// feed, line feed and carriage return use their short escapes, while 0x7f passes through
// unescaped.
TEST(JsonWriter, PrettyLayoutKeepsDeclaredOrder) {
    Ordered doc = Ordered::object();
    doc["version"] = 1;
    doc["transaction"] = Ordered::object();
    doc["transaction"]["type"] = "eip1559";
    doc["transaction"]["to"] = nullptr;
    doc["sentences"] = Ordered::array();
    doc["list"] = Ordered::array({"a\tb\x08\x0c\n\r\x7f", 2});
    doc["empty"] = Ordered::object();
    const std::string expected =
        "{\n"
        "  \"version\": 1,\n"
        "  \"transaction\": {\n"
        "    \"type\": \"eip1559\",\n"
        "    \"to\": null\n"
        "  },\n"
        "  \"sentences\": [],\n"
        "  \"list\": [\n"
        "    \"a\\tb\\b\\f\\n\\r\x7f\",\n"
        "    2\n"
        "  ],\n"
        "  \"empty\": {}\n"
        "}";
    EXPECT_EQ(write_pretty(doc), expected);
}

// The texts of an array's items or an object's members, for values handed on unread: the whole
// text is held to the reader's rules, with its messages and positions, and each text reads as the
// value the reader gives in its place.
TEST(JsonReader, TextsHandedOnAreCheckedAsTheyAreRead) {
    // All three text functions must agree on success and on the exact message. The agreed message
    // is returned so the caller can compare it with `parse_error`.
    const auto texts_error = [](std::string_view text) {
        auto items = item_texts(text);
        auto members = member_texts(text);
        auto both = item_member_texts(text);
        EXPECT_EQ(items.has_value(), members.has_value()) << text;
        EXPECT_EQ(items.has_value(), both.has_value()) << text;
        if (!items) {
            EXPECT_EQ(format_json_error(items.error()), format_json_error(members.error())) << text;
            if (!both) {
                EXPECT_EQ(format_json_error(items.error()), format_json_error(both.error())) << text;
            }
            return format_json_error(items.error());
        }
        return std::string("ok");
    };
    for (const auto& c : syntax_cases()) {
        for (const std::string& text : {c.text, "[" + c.text + "]", "{\"k\":" + c.text + "}", "[1,\n" + c.text + "]"})
            EXPECT_EQ(texts_error(text), parse_error(text)) << text;
    }
    EXPECT_EQ(texts_error(std::string(127, '[') + std::string(127, ']')), "ok");
    EXPECT_EQ(texts_error(std::string(128, '[') + std::string(128, ']')), "recursion limit exceeded at line 1 column 128");

    // Each item's text excludes surrounding white space but keeps the white space inside it, as in
    // "[ ]" and `{"a" : [2]}`.
    const auto items = item_texts(" [ 1 , {\"a\" : [2]},\"x\\\"y\" ,[ ] ,null]\n").value();
    ASSERT_TRUE(items);
    EXPECT_EQ(*items, (std::vector<std::string_view>{"1", R"({"a" : [2]})", R"("x\"y")", "[ ]", "null"}));
    const auto members = member_texts(R"({"a":1, "a" : "b" ,"\u0063":{ }})").value();
    ASSERT_TRUE(members);
    ASSERT_EQ(members->size(), 3u);
    EXPECT_EQ((*members)[1].key, "a");  // a name given twice is there twice, in text order
    EXPECT_EQ((*members)[1].value, R"("b")");
    EXPECT_EQ((*members)[2].key, "c");
    EXPECT_EQ((*members)[2].value, "{ }");
    // An object item gets a member span, even an empty one for "{ }". A non-object item such as 3
    // gets none.
    const auto both = item_member_texts(R"([ {"id":1, "m" : [2]} ,3,{ },{"k":{"a":1}}])").value();
    ASSERT_TRUE(both);
    ASSERT_EQ(both->items.size(), 4u);
    const auto& items_read = both->items;
    EXPECT_EQ(items_read[0].text, R"({"id":1, "m" : [2]})");
    ASSERT_TRUE(items_read[0].members);
    ASSERT_EQ(items_read[0].members->size(), 2u);
    EXPECT_EQ((*items_read[0].members)[1].key, "m");
    EXPECT_EQ((*items_read[0].members)[1].value, "[2]");
    EXPECT_EQ(items_read[1].text, "3");
    EXPECT_FALSE(items_read[1].members);
    EXPECT_EQ(items_read[2].text, "{ }");
    EXPECT_TRUE(items_read[2].members && items_read[2].members->empty());
    ASSERT_TRUE(items_read[3].members && items_read[3].members->size() == 1u);
    EXPECT_EQ((*items_read[3].members)[0].value, R"({"a":1})");
    // Any other value is checked, and gives none.
    for (const char* other : {"{}", "5", R"("[1]")", "null"}) EXPECT_FALSE(item_texts(other).value()) << other;
    for (const char* other : {"{}", "5", R"("[1]")", "null"}) EXPECT_FALSE(item_member_texts(other).value()) << other;
    for (const char* other : {"[]", "5", R"("{}")"}) EXPECT_FALSE(member_texts(other).value()) << other;

    // The fixed seed makes every failing round reproducible.
    std::mt19937_64 rng(11);
    const std::string alphabet = "{}[],:\"\\0123456789.-+eEtruefalsn \n\tu\x01\xff\xc3";
    for (int round = 0; round < 20000; ++round) {
        // Odd rounds start an array and even rounds start an object member, so both `item_texts`
        // and `member_texts` get real work.
        std::string text = round % 2 ? "[" : "{\"k\":";
        const std::size_t len = rng() % 48;
        for (std::size_t i = 0; i < len; ++i)
            text += (rng() % 4 == 0) ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
        // The closing bracket is added only half the time, so truncated input is covered as well.
        if (rng() % 2) text += round % 2 ? "]" : "}";
        auto value = parse(text);
        ASSERT_EQ(texts_error(text), value ? "ok" : parse_error(text)) << text;
        if (!value) continue;
        if (const auto each = item_texts(text).value()) {
            ASSERT_EQ(each->size(), value->size());
            // Each item's text, reparsed on its own, must give the same value the whole-text parse
            // gives in its place.
            for (std::size_t i = 0; i < each->size(); ++i) EXPECT_EQ(parse((*each)[i]).value(), (*value)[i]) << text;
            // Read at once, each item's text is the same, and so are an object's members.
            const auto at_once = item_member_texts(text).value();
            ASSERT_TRUE(at_once);
            ASSERT_EQ(at_once->items.size(), each->size());
            for (std::size_t i = 0; i < each->size(); ++i) {
                const json::ItemText& item = at_once->items[i];
                EXPECT_EQ(item.text, (*each)[i]) << text;
                const auto alone = member_texts((*each)[i]).value();
                ASSERT_EQ(item.members.has_value(), alone.has_value()) << text;
                if (!alone) continue;
                ASSERT_EQ(item.members->size(), alone->size()) << text;
                for (std::size_t m = 0; m < alone->size(); ++m) {
                    EXPECT_EQ((*item.members)[m].key, (*alone)[m].key) << text;
                    EXPECT_EQ((*item.members)[m].value, (*alone)[m].value) << text;
                }
            }
        } else {
            EXPECT_FALSE(item_member_texts(text).value()) << text;
        }
        if (const auto each = member_texts(text).value()) {
            json::Value same = json::Value::object();
            // Assigning in text order lets a later duplicate overwrite an earlier one, matching
            // what `parse` does.
            for (const MemberText& m : *each) same[m.key] = parse(m.value).value();
            EXPECT_EQ(same, *value) << text;
        }
    }
}

// 20,000 random texts of up to 63 bytes. Accepted text must give the same value through `parse`
// and through `to_value` of the node tree. Refused text must carry a non-empty message.
TEST(JsonReader, HostileInputNeverCrashes) {
    std::mt19937_64 rng(7);
    const std::string alphabet = "{}[],:\"\\0123456789.-+eEtruefalsn \n\tu\x01\xff\xc3";
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        std::size_t len = rng() % 64;
        for (std::size_t i = 0; i < len; ++i) {
            text += (rng() % 4 == 0) ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
        }
        auto r = parse_node(text);
        if (r) {
            EXPECT_EQ(parse(text).value(), to_value(*r));  // what the reader gives is the tree's value
        } else {
            EXPECT_FALSE(r.error().message.empty());
        }
    }
    // 100,001 digits overflow a double and are reported at the last digit, column 100001.
    EXPECT_EQ(parse_error("1" + std::string(100000, '0')), "number out of range at line 1 column 100001");
    // A value that underflows toward zero is accepted, unlike overflow, and very long digit runs
    // do not fail.
    EXPECT_EQ(parse_error("0." + std::string(100000, '0') + "1e-5"), "ok");
}

}  // namespace
}  // namespace orv::json

namespace orv::json {
namespace {

// The secret writer must produce exactly the compact layout. The value covers every escape, a
// large float, empty containers and non-ASCII text.
TEST(JsonWriter, SecretCompactLayoutIsTheCompactLayout) {
    const Value v = parse(R"({"z":[1,-2,3.5,1e300,true,null,{}],"a":"q\"\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9 ✓","m":{"k":[]}})").value();
    SecretString out;
    write_compact_secret(v, out);
    EXPECT_EQ(out.view(), write_compact(v));
}

}  // namespace
}  // namespace orv::json
