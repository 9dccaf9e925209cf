/*
 * Tests for the signing review: `typed_data_review`, `typed_value_lines` and `typed_value_text`.
 * Each test builds typed data from JSON text with small local helpers, runs the review and
 * compares whole lines exactly. Exact comparison matters because the signer rebuilds these lines
 * byte for byte. `review_of` folds a refusal into a single "error: ..." line, so one comparison
 * checks both a review and a refusal. `body_of` trims the header lines so tests can look only at
 * the message's fields.
 */
#include "core/eip712/eip712.hpp"

#include <gtest/gtest.h>

#include "core/eip712/eip712_test_support.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace orv {
namespace {

using eip712_test::numbered;
using eip712_test::link_type;
using eip712_test::parse_json;

using Lines = std::vector<std::string>;

// Turns a failure into one line, so `EXPECT_EQ` on `Lines` also pins the exact refusal text.
Lines review_of(const json::Value& typed) {
    auto r = typed_data_review(typed);
    if (!r) return {"error: " + r.error().text};
    return *r;
}

// The message's lines, without the lines up to and including the type line.
Lines body_of(const json::Value& typed) {
    // When no line starts with "Type: " (an error line, say), every line is returned as is, so a
    // refusal still shows up in the comparison.
    Lines all = review_of(typed);
    auto type_line = std::find_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("Type: "); });
    if (type_line == all.end()) return all;
    return Lines(type_line + 1, all.end());
}

// Duplicates the review's own constant; since tests compare whole lines, any change to its wording
// must be made here too.
const std::string kEveryChain = "Chain: none named; this signature is valid on every chain";

// The domain is an empty object, so every review built from this carries the every-chain line
// unless a test adds a chainId.
json::Value typed_of(std::string_view types, std::string_view primary, std::string_view message) {
    return {{"types", parse_json(types)},
            {"primaryType", std::string(primary)},
            {"domain", json::Value::object()},
            {"message", parse_json(message)}};
}

// The decimal text that `is_max_uint256` matches; `UnlimitedAmounts` checks that one less and one
// more are shown as plain digits.
const std::string kMaxDecimal = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

// Traces the layout: the domain names a chain, so there is no every-chain line. The message sits
// at depth 1 (two spaces) and `Item`'s fields at depth 2 (four). Array elements take their field's
// indent plus two spaces. "amount" as a uint holding the maximum reads as UNLIMITED.
TEST(TypedDataReview, WorkedExample) {
    json::Value typed = parse_json(R"({
        "types":{"Order":[{"name":"item","type":"Item"},{"name":"amount","type":"uint256"},{"name":"tags","type":"string[]"}],
                 "Item":[{"name":"id","type":"uint256"},{"name":"note","type":"string"}]},
        "primaryType":"Order",
        "domain":{"name":"Shop","chainId":5},
        "message":{"item":{"id":7,"note":"blue"},"amount":")" + kMaxDecimal + R"(","tags":["a","b"]}})");
    EXPECT_EQ(review_of(typed), (Lines{
                                    "Domain: name Shop, chainId 5",
                                    "Type: Order",
                                    "  item (Item):",
                                    "    id (uint256): 7",
                                    "    note (string): blue",
                                    "  amount (uint256): UNLIMITED (the maximum)",
                                    "  tags (string[]): 2 items",
                                    "    [0] a",
                                    "    [1] b",
                                }));
}

TEST(TypedDataReview, DomainLine) {
    struct Case {
        const char* domain;
        const char* line;
        bool names_chain;
    };
    // Standard keys follow `kDomainKeys` order, not JSON order (the fourth case gives
    // verifyingContract first, yet it is shown last). Non-string values are written compactly,
    // with keys a before b. `names_chain` is true just when chainId is present.
    const Case cases[] = {
        {R"({})", "Domain: none", false},
        // the salt is signed whenever the domain has one; a member outside the standard five is not
        {R"({"salt":"0xab","other":1})", "Domain: salt 0xab", false},
        {R"({"name":null})", "Domain: name (none)", false},
        {R"({"verifyingContract":"0xcccccccccccccccccccccccccccccccccccccccc","chainId":"0x1","version":"2","name":"N"})",
         "Domain: name N, version 2, chainId 0x1, verifyingContract 0xcccccccccccccccccccccccccccccccccccccccc", true},
        {R"({"chainId":31337,"verifyingContract":"0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC"})",
         "Domain: chainId 31337, verifyingContract 0xCcCCccccCCCCcCCCCCCcCcCccCcCCCcCcccccccC", true},
        {R"({"name":{"b":[1,true],"a":"x"},"version":1.5})", R"(Domain: name {"a":"x","b":[1,true]}, version 1.5)", false},
    };
    for (const Case& c : cases) {
        // Type A has no fields, so the whole review is the domain line, the optional chain line
        // and the type line.
        json::Value typed = typed_of(R"({"A":[]})", "A", "{}");
        typed["domain"] = parse_json(c.domain);
        const Lines want = c.names_chain ? Lines{c.line, "Type: A"} : Lines{c.line, kEveryChain, "Type: A"};
        EXPECT_EQ(review_of(typed), want) << c.domain;
    }
}

// The domain line may show only what the domain separator hashes: a declared EIP712Domain is
// all that is signed, so a member beside it is refused rather than shown, and a domain without a
// chainId says that the signature holds on every chain.
TEST(TypedDataReview, ShowsOnlyTheDomainMembersThatAreSigned) {
    // Only name and version are declared, so the chainId and verifyingContract in the domain below
    // are undeclared and the data is refused.
    const std::string declared_types = R"({"EIP712Domain":[{"name":"name","type":"string"},{"name":"version","type":"string"}],
                                           "A":[{"name":"x","type":"uint256"}]})";
    json::Value typed = typed_of(declared_types, "A", R"({"x":1})");
    typed["domain"] = parse_json(R"({"name":"Shop","version":"1","chainId":31337,
                                     "verifyingContract":"0x000000000000000000000000000000000000dEaD"})");
    // The review, the digest and `parse_typed_data` each report this same text, so the user sees
    // the same reason whichever entry point meets the data first.
    const std::string refused = "the domain's member chainId is not declared in EIP712Domain, so it would not be signed";
    EXPECT_EQ(review_of(typed), Lines{"error: " + refused});
    ASSERT_FALSE(typed_data_digest(typed));
    EXPECT_EQ(typed_data_digest(typed).error().text, refused);
    EXPECT_EQ(parse_typed_data(typed).error().text, refused);

    typed["domain"] = parse_json(R"({"name":"Shop","version":"1"})");
    EXPECT_EQ(review_of(typed), (Lines{"Domain: name Shop, version 1", kEveryChain, "Type: A", "  x (uint256): 1"}));

    // Declared, the chain is signed and shown, without the line.
    typed["types"]["EIP712Domain"].push_back(parse_json(R"({"name":"chainId","type":"uint256"})"));
    typed["domain"]["chainId"] = 31337;
    EXPECT_EQ(review_of(typed), (Lines{"Domain: name Shop, version 1, chainId 31337", "Type: A", "  x (uint256): 1"}));

    // Every member it declares is signed, so every one is shown: the salt and members of its own
    // after the standard ones, in the order declared.
    const std::string salt = "0x" + std::string(62, '0') + "2a";
    // Declared order is zone, salt, name, epoch. The line shows the standard keys first in
    // `kDomainKeys` order (name, then salt), then zone and epoch in declared order.
    typed["types"]["EIP712Domain"] = parse_json(R"([{"name":"zone","type":"string"},{"name":"salt","type":"bytes32"},
                                                    {"name":"name","type":"string"},{"name":"epoch","type":"uint64"}])");
    typed["domain"] = parse_json(R"({"name":"Shop","zone":"eu","epoch":7,"salt":")" + salt + R"("})");
    EXPECT_EQ(review_of(typed), (Lines{"Domain: name Shop, salt " + salt + ", zone eu, epoch 7", kEveryChain, "Type: A",
                                       "  x (uint256): 1"}));
    ASSERT_TRUE(typed_data_digest(typed));
}

// Nothing here is refused. A missing member reads as null and shows "(none)". The string "s" is no
// object, so each of S's fields is missing. "list" is no array, so its count is 0. bool8 is not in
// "types", so it is shown as a plain value.
TEST(TypedDataReview, MissingAndMistypedValuesAreShownNotRefused) {
    json::Value typed = typed_of(R"({
        "M":[{"name":"gone","type":"string"},{"name":"s","type":"S"},{"name":"list","type":"uint8[]"},
             {"name":"odd","type":"bool8"},{"name":"obj","type":"address"},{"name":"n","type":"int"}],
        "S":[{"name":"a","type":"uint256"},{"name":"b","type":"bytes"}]})",
                                 "M", R"({"s":"not an object","list":"nope","obj":{"z":null,"a":[]},"n":-3})");
    EXPECT_EQ(body_of(typed), (Lines{
                                  "  gone (string): (none)",
                                  "  s (S):",
                                  "    a (uint256): (none)",
                                  "    b (bytes): (none)",
                                  "  list (uint8[]): 0 items",
                                  "  odd (bool8): (none)",
                                  R"(  obj (address): {"a":[],"z":null})",
                                  "  n (int): -3",
                              }));
}

// "nine" exceeds `kMaxListed` (8), so eight are listed and one summarised, while "eight" has no
// summary line. The count is never pluralised ("1 items"). int is not a struct, so grid's inner
// arrays print compactly. P is a struct, so each element of "deep" is read as a P.
TEST(TypedDataReview, Arrays) {
    json::Value typed = typed_of(R"({
        "M":[{"name":"nine","type":"uint8[]"},{"name":"eight","type":"string[8]"},{"name":"one","type":"P[]"},
             {"name":"grid","type":"int[][]"},{"name":"none","type":"P[]"},{"name":"deep","type":"P[][]"}],
        "P":[{"name":"x","type":"uint256"}]})",
                                 "M", R"({"nine":[0,1,2,3,4,5,6,7,8],"eight":["a","b","c","d","e","f","g","h"],
                                          "one":[{"x":"5"}],"grid":[[1,-2],[],["x\"y"]],"none":[],"deep":[[{"x":1}]]})");
    EXPECT_EQ(body_of(typed), (Lines{
                                  "  nine (uint8[]): 9 items",
                                  "    [0] 0", "    [1] 1", "    [2] 2", "    [3] 3",
                                  "    [4] 4", "    [5] 5", "    [6] 6", "    [7] 7",
                                  "    and 1 more",
                                  "  eight (string[8]): 8 items",
                                  "    [0] a", "    [1] b", "    [2] c", "    [3] d",
                                  "    [4] e", "    [5] f", "    [6] g", "    [7] h",
                                  "  one (P[]): 1 items",
                                  "    [0]:",
                                  "      x (uint256): 5",
                                  "  grid (int[][]): 3 items",
                                  "    [0] [1,-2]",
                                  "    [1] []",
                                  R"(    [2] ["x\"y"])",
                                  "  none (P[]): 0 items",
                                  // an inner array of structs is no object: its fields show as missing
                                  "  deep (P[][]): 1 items",
                                  "    [0]:",
                                  "      x (uint256): (none)",
                              }));
}

// Builds types L1 ... Ln, each with one field "in" of the next type; the last holds "leaf".
std::string nested_types(int n, const std::string& last_fields) {
    // Produces the object text for `types`, with keys L1 to Ln; the caller passes the last type's
    // field list as JSON text.
    std::string types = "{";
    for (int i = 1; i < n; ++i)
        types += link_type(i);
    types += '"';
    types += numbered("L", n);
    types += "\":";
    return types + last_fields + "}";
}

// `struct_lines` at depth k indents 2k spaces, so L8's "in" line sits at 16. L9 would be read at
// depth 9, which exceeds `kMaxDepth`, so it becomes one kDeeper line at 18. That gives eight "in"
// lines plus that line: nine.
TEST(TypedDataReview, DepthLimit) {
    // L1 is the message at depth 1; L8 lists its fields at 16 spaces; L9 is cut at 18 spaces.
    json::Value typed = typed_of(nested_types(9, R"([{"name":"v","type":"uint8"}])"), "L1", "{}");
    Lines body = body_of(typed);
    ASSERT_EQ(body.size(), 9u);
    EXPECT_EQ(body[0], "  in (L2):");
    EXPECT_EQ(body[7], std::string(16, ' ') + "in (L9):");
    EXPECT_EQ(body[8], std::string(18, ' ') + "(deeper fields not shown)");
    // The new field follows "in" in L8, so it comes after the cut line; the empty message leaves
    // it "(none)".
    typed["types"]["L8"].push_back({{"name", "w"}, {"type", "uint8"}});
    body = body_of(typed);
    ASSERT_EQ(body.size(), 10u);
    EXPECT_EQ(body[8], std::string(18, ' ') + "(deeper fields not shown)");
    EXPECT_EQ(body[9], std::string(16, ' ') + "w (uint8): (none)");

    // Arrays of structs at depth 7 and 8 list their elements' fields at depth 9 and 10.
    for (int depth : {7, 8}) {
        json::Value t = typed_of(nested_types(depth, R"([{"name":"list","type":"P[]"}])"), "L1", "{}");
        t["types"]["P"] = parse_json(R"([{"name":"x","type":"uint8"}])");
        json::Value msg = parse_json(R"({"list":[{"x":1}]})");
        // Wraps the list in depth − 1 "in" members so that it lands in the innermost type; without
        // this, `list` would be missing and show 0 items, with no elements.
        for (int i = depth - 1; i >= 1; --i) msg = {{"in", msg}};
        t["message"] = msg;
        body = body_of(t);
        ASSERT_GE(body.size(), 2u);
        EXPECT_EQ(body.back(), std::string(2 * (depth + 2), ' ') + "(deeper fields not shown)") << depth;
        EXPECT_EQ(body[body.size() - 2], std::string(2 * depth + 2, ' ') + "[0]:") << depth;
    }
}

// `typed_value_text` alone neither quotes nor escapes strings; the tab survives here and is only
// escaped later by the review's `add`. Strings of 80 and 81 bytes come back whole. Non-strings go
// through `write_compact`, with object keys in sorted order, é as raw UTF-8 and the newline as \n.
TEST(TypedValueText, Forms) {
    const std::string s80(80, 'a');
    const std::string s81(81, 'b');
    struct Case {
        json::Value value;
        std::string text;
    };
    const Case cases[] = {
        {nullptr, "(none)"},
        {"", ""},
        {"tab\tand \"quotes\"", "tab\tand \"quotes\""},
        {s80, s80},
        {s81, s81},
        {true, "true"},
        {json::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {json::Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
        {1.5, "1.5"},
        {parse_json(R"({"b":{"d":1,"c":"\u00e9\n"},"a":[null,false]})"),
         "{\"a\":[null,false],\"b\":{\"c\":\"\xC3\xA9\\n\",\"d\":1}}"},
        {parse_json("[]"), "[]"},
        {parse_json("{}"), "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(typed_value_text(c.value), c.text) << json::write_compact(c.value);
}

// Every signed character is shown: a long text whole, a hidden one as an escape, with a warning
// line after the domain line.
TEST(TypedDataReview, ShowsEverySignedCharacter) {
    // Every seventh character is a euro sign: visible non-ASCII text is shown as is, with no
    // escape and no warning.
    const std::string euro = "\xE2\x82\xAC";
    std::string long_text;
    for (int i = 0; i < 300; ++i) long_text += i % 7 == 0 ? euro : std::string(1, static_cast<char>('a' + i % 26));
    json::Value typed = typed_of(R"({"M":[{"name":"note","type":"string"}]})", "M", "{}");
    typed["domain"]["chainId"] = 1;
    typed["message"]["note"] = long_text;
    EXPECT_EQ(review_of(typed), (Lines{"Domain: chainId 1", "Type: M", "  note (string): " + long_text}));

    const std::string warning =
        "Warning: this request holds invisible, control or direction-changing characters, shown here as <U+...>; "
        "a site has no honest use for them";
    struct Case {
        std::string text;
        std::string shown;
    };
    // Any escape sets `escaped_`, so the warning is inserted at index 1, right after the domain
    // line. Escaping \n, \t and \r keeps each value on a single line.
    const Case cases[] = {
        {"pay 0001\xE2\x80\xAE", "pay 0001<U+202E>"},                         // right-to-left override
        {"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c", "a<U+200B>b<U+FEFF>c"},         // zero-width space, BOM
        {"x\xF3\xA0\x81\x81y", "x<U+E0041>y"},                               // tag letter A
        {"line\nbreak\tand\r", "line<U+000A>break<U+0009>and<U+000D>"},      // a line stays one line
        {"\xE2\x81\xA6iso\xE2\x81\xA9 \xC2\xAD", "<U+2066>iso<U+2069> <U+00AD>"},
    };
    for (const Case& c : cases) {
        typed["message"]["note"] = c.text;
        EXPECT_EQ(review_of(typed), (Lines{"Domain: chainId 1", warning, "Type: M", "  note (string): " + c.shown}))
            << c.shown;
    }
    // Names are the site's text too.
    json::Value named = typed_of(R"({"M\u202e":[{"name":"n\u200b","type":"string"}]})", "M\u202e", R"({"n\u200b":"v"})");
    EXPECT_EQ(review_of(named), (Lines{"Domain: none", warning, kEveryChain, "Type: M<U+202E>", "  n<U+200B> (string): v"}));
}

TEST(TypedDataReview, UnlimitedAmounts) {
    const std::string f64(64, 'f');
    const std::string F64(64, 'F');
    struct Case {
        const char* name;
        const char* type;
        json::Value value;
        std::string shown;
    };
    const std::string unlimited = "UNLIMITED (the maximum)";
    // Matching trims surrounding whitespace (here a no-break space and a newline). Any type
    // starting with "uint" and at least four characters long qualifies, even "uintX". The name
    // must be exactly value or amount. A JSON number is no string, so it prints as a double.
    const Case cases[] = {
        {"value", "uint256", "0x" + f64, unlimited},
        {"value", "uint256", "0x" + F64, unlimited},
        {"amount", "uint8", " \u00a00x" + f64 + "\n", unlimited},
        {"amount", "uint", kMaxDecimal, unlimited},
        {"amount", "uintX", "000" + kMaxDecimal, unlimited},
        // 65 digits are 33 bytes, which no quantity may have
        {"value", "uint256", "0x0" + f64, "0x0" + f64},
        {"value", "uint256", "0X" + f64, unlimited},  // the encoder reads both prefixes
        {"value", "uint256", "0x00" + f64, "0x00" + f64},
        {"value", "uint256", "0x" + f64.substr(1), "0x" + f64.substr(1)},
        {"amount2", "uint256", "0x" + f64, "0x" + f64},
        {"Value", "uint256", kMaxDecimal, kMaxDecimal},
        {"value", "int256", kMaxDecimal, kMaxDecimal},
        {"value", "uin", kMaxDecimal, kMaxDecimal},
        {"value", "uint256", "115792089237316195423570985008687907853269984665640564039457584007913129639934",
         "115792089237316195423570985008687907853269984665640564039457584007913129639934"},
        {"value", "uint256", "115792089237316195423570985008687907853269984665640564039457584007913129639936",
         "115792089237316195423570985008687907853269984665640564039457584007913129639936"},
        {"value", "uint256", parse_json(kMaxDecimal), "1.157920892373162e+77"},
        {"value", "uint256[]", json::Value::array({kMaxDecimal}), "1 items"},
    };
    for (const Case& c : cases) {
        json::Value typed = typed_of("{}", "M", "{}");
        // The type is rebuilt per case because each case varies the field's name and type.
        typed["types"]["M"] = json::Value::array({{{"name", c.name}, {"type", c.type}}});
        typed["message"][c.name] = c.value;
        Lines body = body_of(typed);
        ASSERT_FALSE(body.empty());
        EXPECT_EQ(body[0], std::string("  ") + c.name + " (" + c.type + "): " + c.shown) << c.name << " " << c.type;
    }
}

// Validation errors pass through untouched, while `typed_value_lines` skips validation, so an
// unknown type comes from the field lookup itself.
TEST(TypedDataReview, RefusalsPassOn) {
    EXPECT_EQ(review_of(nullptr), Lines{"error: typed data must be an object"});
    EXPECT_EQ(review_of(typed_of(R"({"A":[{"name":"a","type":"A"}]})", "A", "{}")),
              Lines{"error: types A and A refer to each other; typed data must not be recursive"});
    Lines lines;
    auto r = typed_value_lines(parse_json("{}"), "X", parse_json("{}"), 1, lines);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "unknown type X");
}

// One count line, eight elements and one summary make ten; 100000 − 8 = 99992 remain.
TEST(TypedDataReview, HugeArrayIsSummarised) {
    json::Value typed = typed_of(R"({"M":[{"name":"xs","type":"uint256[]"}]})", "M", "{}");
    json::Value xs = json::Value::array();
    for (int i = 0; i < 100000; ++i) xs.push_back(i);
    typed["message"]["xs"] = std::move(xs);
    Lines body = body_of(typed);
    ASSERT_EQ(body.size(), 10u);
    EXPECT_EQ(body[0], "  xs (uint256[]): 100000 items");
    EXPECT_EQ(body[9], "    and 99992 more");
}

// Eight levels of 256 struct fields each would expand to 256^8 lines of "(none)" from a few
// kilobytes of typed data; the review is refused instead of exhausting memory.
TEST(TypedDataReview, ExplodingReviewIsRefused) {
    // Nine levels of 256 fields each; `add` refuses as soon as the line count reaches `kMaxLines`,
    // and the refusal replaces the whole review.
    json::Value types = json::Value::object();
    for (int level = 1; level <= 9; ++level) {
        json::Value fields = json::Value::array();
        for (int j = 0; j < 256; ++j)
            fields.push_back({{"name", numbered("f", j)}, {"type", level < 9 ? numbered("K", level + 1) : "uint8"}});
        types[numbered("K", level)] = fields;
    }
    json::Value typed = typed_of("{}", "K1", "{}");
    typed["types"] = types;
    EXPECT_EQ(review_of(typed), Lines{"error: typed data is too large to review"});

    // Huge field names reach the byte bound long before the line bound.
    json::Value wide = typed_of("{}", "W", "{}");
    wide["types"]["W"] = json::Value::array();
    for (int j = 0; j < 10; ++j)
        wide["types"]["W"].push_back({{"name", std::string(1 << 20, static_cast<char>('a' + j))}, {"type", "string"}});
    EXPECT_EQ(review_of(wide), Lines{"error: typed data is too large to review"});

    // Exactly 10000 lines pass; one more is refused. M holds 98 numbers and 99 structs of 99
    // numbers each: 2 header lines + 98 + 99 * (1 + 99) = 10000 (the domain names a chain, so
    // no line says that it holds on every chain).
    json::Value exact = typed_of("{}", "M", "{}");
    // With a chainId, the header is just the domain and type lines, which makes the count exact.
    exact["domain"]["chainId"] = 1;
    json::Value m = json::Value::array(), s = json::Value::array();
    for (int j = 0; j < 98; ++j) m.push_back({{"name", numbered("n", j)}, {"type", "uint8"}});
    for (int j = 0; j < 99; ++j) m.push_back({{"name", numbered("s", j)}, {"type", "S"}});
    for (int j = 0; j < 99; ++j) s.push_back({{"name", numbered("x", j)}, {"type", "uint8"}});
    exact["types"]["M"] = m;
    exact["types"]["S"] = s;
    // `add` refuses only once 10000 lines exist, so the 10000th line is still accepted.
    EXPECT_EQ(review_of(exact).size(), 10000u);
    exact["types"]["M"].push_back({{"name", "one_more"}, {"type", "bool"}});
    EXPECT_EQ(review_of(exact), Lines{"error: typed data is too large to review"});

    // An absurd starting depth is refused rather than indented.
    Lines lines;
    // A width of 2 × 4000000000 spaces exceeds `kMaxBytes`, so `struct_lines` refuses before
    // adding anything.
    EXPECT_FALSE(typed_value_lines(types, "K1", nullptr, 4000000000u, lines));
    EXPECT_TRUE(lines.empty());
}

// However deep the message goes, the review stops at depth 9, giving the same nine body lines as
// `DepthLimit`.
TEST(TypedDataReview, DeepMessageWithinTheReaderLimit) {
    // 120 nested struct types and a message nested as deep as the JSON reader allows.
    std::string types = nested_types(120, R"([{"name":"v","type":"string"}])");
    std::string message;
    // 119 openers plus the leaf object, closed by 119 braces, put "v" inside L120's position.
    for (int i = 1; i < 120; ++i) message += R"({"in":)";
    message += R"({"v":"leaf"})";
    message += std::string(119, '}');
    json::Value typed = typed_of(types, "L1", message);
    Lines body = body_of(typed);
    ASSERT_EQ(body.size(), 9u);
    EXPECT_EQ(body.back(), std::string(18, ' ') + "(deeper fields not shown)");
}

}  // namespace
}  // namespace orv
