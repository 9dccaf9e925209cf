/*
 * Tests the typed-data checks and type-graph walks through their public functions:
 * parse_typed_data's refusals and acceptances, its count, length and search bounds, and the speed
 * of its reference check, then type_fields, collect_type_deps and type_refers_to. Most tests
 * compare outcome strings, either "ok" or the exact error text, so a changed message or a changed
 * order of checks fails them. One test rebuilds the reference walk from type_fields and
 * type_refers_to and compares its verdicts with parse_typed_data on seeded random graphs.
 */
#include "core/eip712/eip712.hpp"

#include <gtest/gtest.h>

#include "core/eip712/eip712_test_support.hpp"

#include <random>
#include <string>
#include <vector>

namespace orv {
namespace {

using eip712_test::numbered;
using eip712_test::parse_json;

// Maps success to "ok" so that refusals and acceptances compare as plain strings.
std::string outcome(const Status& s) { return s ? "ok" : s.error().text; }

json::Value field(std::string name, std::string type) { return {{"name", std::move(name)}, {"type", std::move(type)}}; }

// Typed data around the given types, with an empty domain and message.
json::Value with_types(json::Value types, std::string primary) {
    // An empty domain passes the domain check whether or not EIP712Domain is declared, and an
    // empty message suffices since parse_typed_data checks only that it is an object.
    return {{"types", std::move(types)},
            {"primaryType", std::move(primary)},
            {"domain", json::Value::object()},
            {"message", json::Value::object()}};
}

// A simple cycle: T0 has a field of type T1, ..., the last has a field of type T0.
json::Value cycle_of(std::size_t n) {
    // With n = 3 the fields run T0 to T1, T1 to T2 and T2 to T0. T0's edge is checked first, so a
    // cycle that is found is reported as T0 and T1.
    json::Value types = json::Value::object();
    for (std::size_t i = 0; i < n; ++i)
        types[numbered("T", i)] = json::Value::array({field("next", numbered("T", (i + 1) % n))});
    return with_types(std::move(types), "T0");
}

TEST(TypedDataParse, Refusals) {
    struct Case {
        const char* label;
        std::string typed;
        std::string error;
    };
    // Each case carries only the members needed to reach its check, since checking stops at the
    // first failure: "types is an array" has no primaryType yet fails on types. The cycle cases
    // show the holder named first and that suffixes such as [] or [2] do not hide a reference.
    const Case cases[] = {
        {"null", "null", "typed data must be an object"},
        {"array", "[]", "typed data must be an object"},
        {"no types", R"({"primaryType":"A","domain":{},"message":{}})", "typed data has no types"},
        {"types is an array", R"({"types":[]})", "types must be an object of type arrays"},
        {"type not an array", R"({"types":{"A":{}}})", "type A must be an array of fields"},
        {"field not an object", R"({"types":{"A":["x"]}})", "a field of A is not an object"},
        {"field without name", R"({"types":{"A":[{"type":"uint256"}]}})", "a field of A has no name"},
        {"field name not text", R"({"types":{"A":[{"name":1,"type":"uint256"}]}})", "a field of A has no name"},
        {"field without type", R"({"types":{"A":[{"name":"x"}]}})", "field x of A has no type"},
        {"field type not text", R"({"types":{"A":[{"name":"x","type":null}]}})", "field x of A has no type"},
        {"empty field name", R"({"types":{"A":[{"name":"","type":"uint256"}]}})", "field  of A has a bad name or type"},
        {"empty type text", R"({"types":{"A":[{"name":"x","type":""}]}})", "field x of A has a bad name or type"},
        {"129-byte type text", R"({"types":{"A":[{"name":"x","type":")" + std::string(129, 'u') + R"("}]}})",
         "field x of A has a bad name or type"},
        // Byte order: "B" (0x42) sorts before "a" (0x61).
        {"first malformed type in byte order", R"({"types":{"a":7,"B":[1]}})", "a field of B is not an object"},
        {"no primaryType", R"({"types":{"A":[]},"domain":{},"message":{}})", "typed data has no primaryType"},
        {"primaryType not text", R"({"types":{"A":[]},"primaryType":1})", "typed data has no primaryType"},
        {"empty types", R"({"types":{},"primaryType":"A","domain":{},"message":{}})", "primaryType A is not in types"},
        {"no domain", R"({"types":{"A":[]},"primaryType":"A","message":{}})", "domain must be an object"},
        {"domain not object", R"({"types":{"A":[]},"primaryType":"A","domain":[],"message":{}})",
         "domain must be an object"},
        {"no message", R"({"types":{"A":[]},"primaryType":"A","domain":{}})", "message must be an object"},
        {"message not object", R"({"types":{"A":[]},"primaryType":"A","domain":{},"message":"m"})",
         "message must be an object"},
        {"self through an array", R"({"types":{"Node":[{"name":"kids","type":"Node[]"}]},"primaryType":"Node",
            "domain":{},"message":{}})",
         "types Node and Node refer to each other; typed data must not be recursive"},
        {"two types", R"({"types":{"A":[{"name":"b","type":"B"}],"B":[{"name":"a","type":"A[2]"}]},
            "primaryType":"A","domain":{},"message":{}})",
         "types A and B refer to each other; typed data must not be recursive"},
        {"a field named twice", R"({"types":{"A":[{"name":"d","type":"uint8"},{"name":"e","type":"bool"},
            {"name":"d","type":"string"}]},"primaryType":"A","domain":{},"message":{}})",
         "type A has two fields named d"},
        {"a cycle through the domain's type", R"({"types":{"M":[],"EIP712Domain":[{"name":"d","type":"EIP712Domain[]"}]},
            "primaryType":"M","domain":{},"message":{}})",
         "types EIP712Domain and EIP712Domain refer to each other; typed data must not be recursive"},
        {"cycle below the primary type", R"({"types":{"P":[{"name":"x","type":"uint8"},{"name":"c","type":"C"}],
            "C":[{"name":"d","type":"D[][]"}],"D":[{"name":"c","type":"C"}]},"primaryType":"P","domain":{},"message":{}})",
         "types C and D refer to each other; typed data must not be recursive"},
    };
    // parse_json turns a JSON syntax error into a test failure, so a typo in a case is reported.
    for (const Case& c : cases) EXPECT_EQ(outcome(parse_typed_data(parse_json(c.typed))), c.error) << c.label;
}

TEST(TypedDataParse, Accepted) {
    const std::string type128(128, 'u');
    // Each case must give "ok": unknown members are ignored, 128 bytes of type text is within
    // bounds, and only cycles reachable from the primary type or the domain's type count.
    const std::string cases[] = {
        // a type without fields; extra members everywhere
        R"({"types":{"A":[]},"primaryType":"A","domain":{"x":1},"message":{"y":2},"extra":true})",
        R"({"types":{"A":[{"name":"x","type":")" + type128 + R"(","note":"ignored"}]},"primaryType":"A",
            "domain":{},"message":{}})",
        // a type that is neither defined nor atomic waits for encoding to be refused
        R"({"types":{"A":[{"name":"x","type":"bool8"},{"name":"y","type":"Missing[]"}]},"primaryType":"A",
            "domain":{},"message":{}})",
        // a cycle that the primary type cannot reach
        R"({"types":{"A":[{"name":"n","type":"uint256"}],"X":[{"name":"y","type":"Y"}],"Y":[{"name":"x","type":"X"}]},
            "primaryType":"A","domain":{},"message":{}})",
        // a shared dependency is no cycle
        R"({"types":{"A":[{"name":"b","type":"B"},{"name":"c","type":"C"}],"B":[{"name":"d","type":"D"}],
            "C":[{"name":"d","type":"D[]"}],"D":[]},"primaryType":"A","domain":{},"message":{}})",
        // a defined type under an atomic name is a struct, but no cycle here
        R"({"types":{"A":[{"name":"n","type":"uint256"}],"uint256":[{"name":"s","type":"string"}]},
            "primaryType":"A","domain":{},"message":{}})",
    };
    for (const std::string& c : cases) EXPECT_EQ(outcome(parse_typed_data(parse_json(c))), "ok") << c;
}

TEST(TypedDataParse, CountLimits) {
    // Builds n empty types T0 onward, so only the count limit can fail.
    auto types_of = [](std::size_t n) {
        json::Value types = json::Value::object();
        for (std::size_t i = 0; i < n; ++i) types[numbered("T", i)] = json::Value::array();
        return with_types(types, "T0");
    };
    EXPECT_EQ(outcome(parse_typed_data(types_of(256))), "ok");
    // 257 is refused before any type's shape is looked at.
    EXPECT_EQ(outcome(parse_typed_data(types_of(257))), "too many types");

    auto fields_of = [](std::size_t n) {
        json::Value fields = json::Value::array();
        for (std::size_t i = 0; i < n; ++i) fields.push_back(field(numbered("f", i), "uint256"));
        // One type Wide with n uint256 fields named f0, f1 and so on, so the names stay distinct.
        return with_types({{"Wide", fields}}, "Wide");
    };
    EXPECT_EQ(outcome(parse_typed_data(fields_of(256))), "ok");
    EXPECT_EQ(outcome(parse_typed_data(fields_of(257))), "type Wide has too many fields");
}

// In a ring of 66, the search from T1 enters T1 to T65, which is 65 types, and T65's field names
// T0, so the first check finds the cycle. In a ring of 67, T65 names T66, where the bound stops;
// each search reaches 66 types but never the one 66 steps back that holds the field.
TEST(TypedDataParse, CycleFoundWithinSixtyFiveSearchedTypes) {
    EXPECT_EQ(outcome(parse_typed_data(cycle_of(66))),
              "types T0 and T1 refer to each other; typed data must not be recursive");
    EXPECT_EQ(outcome(parse_typed_data(cycle_of(67))), "ok");
}

TEST(TypedDataParse, OverlongNamesAndTexts) {
    // Names of 1 << 20 bytes pass: only the type text has a length bound.
    const std::string long_name(1 << 20, 'N');
    json::Value typed = with_types({{long_name, json::Value::array({field(std::string(1 << 20, 'f'), "string")})}},
                                   long_name);
    EXPECT_EQ(outcome(parse_typed_data(typed)), "ok");
    // A type text of 1 << 20 bytes exceeds the 128-byte bound; the message still quotes the full
    // field and type names.
    typed["types"][long_name][0]["type"] = std::string(1 << 20, 't');
    EXPECT_EQ(outcome(parse_typed_data(typed)), "field " + std::string(1 << 20, 'f') + " of " + long_name +
                                                   " has a bad name or type");
}

// 256 types of 256 fields, each referring to many later types: the reference check must stay
// fast although a naive search would repeat itself billions of times.
TEST(TypedDataParse, DenseTypeGraphIsCheckedQuickly) {
    json::Value types = json::Value::object();
    for (int i = 0; i < 256; ++i) {
        json::Value fields = json::Value::array();
        for (int j = 0; j < 256; ++j) {
            // For i below 255 the targets run through i+1 to 255 and wrap, so T1000's f0 to f254
            // name T1001 to T1255 and f255 names T1001 again. For i = 255 the modulus is 1 and to
            // = 256, so every field of T1255 is bytes and the graph has no cycle.
            int to = i + 1 + (j % (256 - i > 1 ? 255 - i : 1));
            // The [] suffix makes every reference go through an array type, which base_type
            // strips.
            fields.push_back(field(numbered("f", j), to < 256 ? numbered("T", 1000 + to) + "[]" : "bytes"));
        }
        types[numbered("T", 1000 + i)] = fields;
    }
    json::Value typed = with_types(std::move(types), "T1000");
    // Every type refers to all later ones, yet the check stays fast because each start's reachable
    // set is searched once and cached.
    EXPECT_EQ(outcome(parse_typed_data(typed)), "ok");
    // One edge back to the primary type from the far end makes it recursive. Searches from the
    // first 190 fields (T1001 ... T1190) enter 65 types along the chain without reaching T1255;
    // the one from T1191 enters T1191 ... T1255 and finds the edge.
    typed["types"]["T1255"][0] = field("back", "T1000");
    EXPECT_EQ(outcome(parse_typed_data(typed)),
              "types T1000 and T1191 refer to each other; typed data must not be recursive");
}

// The reference walk written out step by step with the public search, to check that the
// validator's shortcut gives the same verdicts.
std::string walk_reference(const json::Value& types, const std::string& primary) {
    // Only the primary type starts the walk; these graphs define no EIP712Domain, so the validator
    // pushes nothing more.
    std::vector<std::string> stack{primary}, walked;
    while (!stack.empty()) {
        std::string name = stack.back();
        stack.pop_back();
        if (std::find(walked.begin(), walked.end(), name) != walked.end()) continue;
        walked.push_back(name);
        auto fields = type_fields(types, name);
        // Reports a field read error as its text; the generated graphs always give each field a
        // string name and type, so this never triggers here.
        if (!fields) return fields.error().text;
        for (const TypedField& f : *fields) {
            std::string base = f.type.substr(0, f.type.find('['));
            if (!types.contains(base)) continue;
            // A fresh visited list for each pair, which is the verdict the validator's cached
            // searches must reproduce.
            std::vector<std::string> visited;
            if (type_refers_to(types, base, name, visited))
                return "types " + name + " and " + base + " refer to each other; typed data must not be recursive";
            stack.push_back(base);
        }
    }
    return "ok";
}

TEST(TypedDataParse, ReferenceCheckMatchesTheStepByStepWalk) {
    // The fixed seed makes every run build the same 120 graphs.
    std::mt19937 rng(712);
    int recursive = 0;
    for (int round = 0; round < 120; ++round) {
        // Long chains with a few extra edges, so that many searches run into the 65-type bound.
        std::size_t n = 2 + rng() % 120;
        json::Value types = json::Value::object();
        for (std::size_t i = 0; i < n; ++i) {
            json::Value fields = json::Value::array();
            // The chain edge from Si to Si+1 sometimes carries [] to show that a suffix does not
            // change the verdict.
            if (i + 1 < n) fields.push_back(field("next", numbered("S", i + 1) + (rng() % 2 ? "[]" : "")));
            for (auto k = rng() % 3; k > 0; --k) {
                // About one extra edge in 40 goes to any type, possibly backwards. The rest point
                // 1 to 4 ahead, clamped to the last type, so extra edges on the last type mostly
                // point at itself and make the graph recursive.
                std::size_t to = rng() % 40 == 0 ? rng() % n : std::min(n - 1, i + 1 + rng() % 4);
                // Gives the names x2 and x1, or x1 alone, since k counts down; they differ from
                // next and from each other, so the shape check passes.
                fields.push_back(field(numbered("x", k), numbered("S", to)));
            }
            types[numbered("S", i)] = fields;
        }
        json::Value typed = with_types(types, "S0");
        std::string expected = walk_reference(types, "S0");
        if (expected != "ok") ++recursive;
        EXPECT_EQ(outcome(parse_typed_data(typed)), expected) << json::write_compact(types);
    }
    // Both verdicts must occur often enough for the comparison to cover recursive and accepted
    // graphs; with the fixed seed this count is the same on every run.
    EXPECT_GT(recursive, 12);
    EXPECT_LT(recursive, 108);
}

TEST(TypeFields, ReadsInDeclarationOrderOrNamesTheFault) {
    struct Case {
        const char* types;
        const char* name;
        std::string result;
    };
    // Declaration order is kept and extra members of a field are ignored. A non-object types, a
    // missing name or a non-array type all give unknown type, and a field that is not an object
    // has no readable name.
    const Case cases[] = {
        {R"({"A":[{"name":"z","type":"uint8"},{"name":"a","type":"B[]","x":1}]})", "A", "z:uint8,a:B[],"},
        {R"({"A":[]})", "A", ""},
        {R"([])", "A", "unknown type A"},
        {R"({"A":[]})", "B", "unknown type B"},
        {R"({"A":{}})", "A", "unknown type A"},
        {R"({"A":[1]})", "A", "field without a name"},
        {R"({"A":[{"type":"uint8"}]})", "A", "field without a name"},
        {R"({"A":[{"name":"x"},{"type":"uint8"}]})", "A", "field without a type"},
        {R"({"A":[{"name":"x","type":5}]})", "A", "field without a type"},
    };
    for (const Case& c : cases) {
        auto r = type_fields(parse_json(c.types), c.name);
        std::string got;
        if (!r) {
            got = r.error().text;
            EXPECT_EQ(r.error().kind, ErrorKind::Input);
        } else {
            for (const TypedField& f : *r) got += f.name + ":" + f.type + ",";
        }
        EXPECT_EQ(got, c.result) << c.types;
    }
}

TEST(CollectTypeDeps, NameFirstThenDepthFirstByFirstReference) {
    json::Value types = parse_json(R"({
        "Order":[{"name":"item","type":"Item"},{"name":"pay","type":"Pay[2][]"},{"name":"n","type":"uint256"},
                 {"name":"again","type":"Item[]"}],
        "Item":[{"name":"tag","type":"Tag"}],
        "Pay":[{"name":"tag","type":"Tag"},{"name":"to","type":"Party"}],
        "Party":[],
        "Tag":[],
        "Unused":[]})");
    std::vector<std::string> deps;
    ASSERT_TRUE(collect_type_deps(types, "Order", deps));
    // Item comes first and brings Tag. Pay, from Pay[2][], brings only Party since Tag is already
    // listed. uint256 is not a key of types and Unused is not reachable, so neither appears, and
    // again's Item[] is skipped as seen.
    EXPECT_EQ(deps, (std::vector<std::string>{"Order", "Item", "Tag", "Pay", "Party"}));

    // Names already listed are not added again, nor followed.
    std::vector<std::string> seeded{"Item"};
    ASSERT_TRUE(collect_type_deps(types, "Order", seeded));
    // Item is preset as seen, so it is not followed, and Tag is reached only later through Pay.
    EXPECT_EQ(seeded, (std::vector<std::string>{"Item", "Order", "Pay", "Tag", "Party"}));

    std::vector<std::string> none;
    // Nope is appended to none as well as refused.
    EXPECT_EQ(outcome(collect_type_deps(types, "Nope", none)), "unknown type Nope");
    // The first unreadable type on the way decides.
    json::Value broken = parse_json(R"({"A":[{"name":"b","type":"B"},{"name":"c","type":"C"}],"B":[{"name":"x"}],"C":7})");
    std::vector<std::string> partial;
    // A enters B first, whose field lacks a type, so that error returns before C is read; partial
    // then holds A and B.
    EXPECT_EQ(outcome(collect_type_deps(broken, "A", partial)), "field without a type");
    broken["B"] = json::Value::array();
    partial.clear();
    // With B empty the walk reaches C, whose value 7 is not an array.
    EXPECT_EQ(outcome(collect_type_deps(broken, "A", partial)), "unknown type C");
    // Cycles end because each name is added once.
    json::Value cyclic = parse_json(R"({"A":[{"name":"b","type":"B"}],"B":[{"name":"a","type":"A[]"}]})");
    std::vector<std::string> both;
    ASSERT_TRUE(collect_type_deps(cyclic, "A", both));
    // B's field refers back to A, which is already seen, so the walk ends after two names.
    EXPECT_EQ(both, (std::vector<std::string>{"A", "B"}));
}

// Without validation nothing bounds the number of types; a very long chain must not exhaust
// the stack.
TEST(CollectTypeDeps, LongChainOfUnvalidatedTypes) {
    constexpr int kCount = 50000;
    json::Value types = json::Value::object();
    for (int i = 0; i < kCount; ++i)
        types[numbered("C", i)] = json::Value::array({field("n", numbered("C", i + 1) + "[]")});
    std::vector<std::string> deps;
    ASSERT_TRUE(collect_type_deps(types, "C0", deps));
    ASSERT_EQ(deps.size(), std::size_t{kCount});
    // Preorder along a single chain puts the last type last.
    EXPECT_EQ(deps.back(), numbered("C", kCount - 1));
}

TEST(TypeRefersTo, SearchesThroughBaseTypesWithinItsBound) {
    // A's second field has no string type and is skipped; D is not an array, so a search starting
    // from it finds nothing.
    json::Value types = parse_json(R"({"A":[{"name":"b","type":"B[3]"},{"name":7}],"B":[{"name":"c","type":"C"}],
                                       "C":[],"D":5})");
    struct Case {
        const char* from;
        const char* target;
        bool result;
    };
    const Case cases[] = {
        {"A", "A", true}, {"A", "C", true}, {"A", "B", true}, {"C", "A", false},
        {"D", "A", false}, {"Nope", "A", false}, {"Nope", "Nope", true},
    };
    // A reaches C through B[3]. A start equal to its target gives true even for Nope, which is not
    // in types, because that test comes first.
    for (const Case& c : cases) {
        std::vector<std::string> visited;
        EXPECT_EQ(type_refers_to(types, c.from, c.target, visited), c.result) << c.from << "->" << c.target;
    }

    // At most 65 names enter the visited list.
    json::Value chain = cycle_of(100)["types"];
    std::vector<std::string> visited;
    // T1 to T65 enter the list; at T66 the list already holds 65 names, more than 64, so the
    // search stops.
    EXPECT_FALSE(type_refers_to(chain, "T1", "T99", visited));
    EXPECT_EQ(visited.size(), 65u);
    visited.clear();
    // T65's field names T66, and the from == target test comes before the bound, so a target one
    // step past the bound is still found.
    EXPECT_TRUE(type_refers_to(chain, "T1", "T66", visited));
}

}  // namespace
}  // namespace orv
