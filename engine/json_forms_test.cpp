/*
 * Tests the engine's JSON forms by exact text and by reading values back. The unsigned envelope is
 * checked to come out with its members sorted and to read back equal. The signed envelope is
 * checked against spellings it accepts and against broken ones, each with its exact Json-kind
 * message. Scan rows are checked to round-trip, to accept objects, arrays and stray keys, and to
 * refuse bad rows with a line and column. The newest-first sort is checked on ties and on empty
 * input.
 */
#include "engine/json_forms.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"

namespace orv::engine {
namespace {

// Both addresses are in checksummed mixed case. kFrom is the spelling the encoder writes back in
// `head`, and the lower- and upper-case variants in the signed-envelope cases decode to this same
// address.
const Address kFrom = parse_address("0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf").value();
const Address kTo = parse_address("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();

// Holds every envelope member fixed except the transaction, so each case's expected text is `head`
// plus its transaction plus the version.
UnsignedEnvelope envelope_of(Transaction tx) {
    UnsignedEnvelope e;
    e.network = "Orvane devnet";
    e.chain_id = 7310;
    e.from = kFrom;
    e.transaction = std::move(tx);
    // The sentences hold a non-ASCII ellipsis, which `head` expects written as it is, not escaped.
    e.sentences = {"You send 0.000000000000001 ORV to 0xfB6916…d359", "Fee up to 0.000042 ORV (21000 gas)"};
    e.created_unix = 1700000000;
    return e;
}

TEST(JsonForms, UnsignedEnvelopeMembersInAscendingOrder) {
    struct Case {
        const char* what;
        Transaction tx;
        std::string text;
    };
    // The members before "transaction", in ascending name order. "version" sorts after
    // "transaction", so the loop appends it last. envelope_of never sets it, so 1 is the value a
    // default envelope carries.
    const std::string head = R"({"chain_id":7310,"created_unix":1700000000,"from":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf",)"
                             R"("network":"Orvane devnet","sentences":["You send 0.000000000000001 ORV to 0xfB6916…d359",)"
                             R"x("Fee up to 0.000042 ORV (21000 gas)"],"transaction":)x";
    // Quantities are minimal hex: 1,000,000,000 is "0x3b9aca00", 2,000,000,000 is "0x77359400", 7
    // is "0x7", 1000 is "0x3e8" and zero is "0x0". Byte data keeps two digits per byte, so {0xab,
    // 0x01} is "0xab01" and empty data is "0x". A missing recipient is written as null.
    const std::vector<Case> cases = {
        {"a contract creation with nothing in it",
         Eip1559Tx{7310, 3, from_u64(1'000'000'000), from_u64(2'000'000'000), 53000, std::nullopt, {}, {}},
         R"({"chain_id":7310,"data":"0x","gas_limit":53000,"max_fee_per_gas":"0x77359400",)"
         R"("max_priority_fee_per_gas":"0x3b9aca00","nonce":3,"to":null,"type":"eip1559","value":"0x0"})"},
        {"a legacy payment of 1000 wei with data",
         LegacyTx{7310, 0, from_u64(7), 21000, kTo, from_u64(1000), {0xab, 0x01}},
         R"({"chain_id":7310,"data":"0xab01","gas_limit":21000,"gas_price":"0x7","nonce":0,)"
         R"("to":"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359","type":"legacy","value":"0x3e8"})"},
    };
    // Checks the exact text first, then that reading the same value back gives an equal envelope.
    for (const Case& c : cases) {
        const UnsignedEnvelope e = envelope_of(c.tx);
        const json::Value v = encode_unsigned_envelope_json(e);
        EXPECT_EQ(json::write_compact(v), head + c.text + R"(,"version":1})") << c.what;
        // What the signer and the page get back reads as the same envelope.
        EXPECT_EQ(read_unsigned_envelope_value(json::to_node(v)).value(), e) << c.what;
    }
}

// The list is not sorted ("b" stays before "a"), an empty text is kept, and inner quotes are
// escaped.
TEST(JsonForms, StringList) {
    EXPECT_EQ(json::write_compact(encode_string_list_json({})), "[]");
    EXPECT_EQ(json::write_compact(encode_string_list_json({"b", "a", "", "Domain: \"x\""})),
              R"(["b","a","","Domain: \"x\""])");
}

// Fills each fixed-size field with one repeated byte, so any misplaced or truncated field shows up
// in the comparison.
SignedEnvelope fixture_signed() {
    SignedEnvelope s;
    s.chain_id = 7310;
    s.from = kFrom;
    s.signature.r.fill(0x11);
    s.signature.s.fill(0x22);
    s.signature.recovery_id = 1;
    s.raw = {0x02, 0xf8, 0x70};
    s.hash.fill(0x33);
    s.sentences = {"You send 1 ORV to 0xfB6916…d359"};
    return s;
}

// Every case starts from a fresh copy of the written object, so one case's change never reaches
// another.
json::Value signed_value() { return json::Value(signed_envelope_json(fixture_signed())); }

// Builds the seven-element array form, taking the members in the order the reader reads them by
// position.
json::Value as_array(const json::Value& v) {
    json::Value a = json::Value::array();
    for (const char* k : {"version", "chain_id", "from", "signature", "raw", "hash", "sentences"}) a.push_back(v.at(k));
    return a;
}

// Each case edits the written value, adjusts the expected envelope where the edit must survive,
// and requires an equal result.
TEST(JsonForms, SignedEnvelopeAccepted) {
    using Change = std::function<void(json::Value&)>;
    struct Case {
        const char* what;
        Change change;
        // By default the edit must not change the decoded envelope.
        std::function<void(SignedEnvelope&)> expect = [](SignedEnvelope&) {};
    };
    const std::vector<Case> cases = {
        {"as written", [](json::Value&) {}},
        {"an extra member", [](json::Value& v) { v["note"] = json::Value::array({1, nullptr}); }},
        {"a seven-element array", [](json::Value& v) { v = as_array(v); }},
        {"the signature as an array", [](json::Value& v) {
             // The signature array is read as r, s, recovery id.
             v["signature"] = json::Value::array({v["signature"]["r"], v["signature"]["s"], 1});
         }},
        {"from in lower case", [](json::Value& v) { v["from"] = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf"; }},
        {"from in upper case", [](json::Value& v) { v["from"] = "0X7E5F4552091A69125D5DFCB7B8C2659029395BDF"; }},
        {"hex digits in upper case without a prefix", [](json::Value& v) { v["raw"] = "02F870"; }},
        {"recovery id 27", [](json::Value& v) { v["signature"]["recovery_id"] = 27; },
         [](SignedEnvelope& s) { s.signature.recovery_id = 27; }},
    };
    for (const Case& c : cases) {
        json::Value v = signed_value();
        c.change(v);
        SignedEnvelope want = fixture_signed();
        c.expect(want);
        auto got = decode_signed_envelope_json(v);
        ASSERT_TRUE(got) << c.what << ": " << format_error(got.error());
        EXPECT_EQ(*got, want) << c.what;
    }
}

// Every refused value must give a Json-kind error with exactly the reader's message.
TEST(JsonForms, SignedEnvelopeRefused) {
    using Change = std::function<void(json::Value&)>;
    struct Case {
        const char* what;
        Change change;
        std::string text;
    };
    // 62 hex digits make 31 bytes and 66 make 33, and both miss the required 32. The wrong
    // checksum changes only one letter's case, while the all-lower and all-upper spellings above
    // are accepted. 256 is one past the u8 range, and 4294967296 is one past the u32 range.
    const std::vector<Case> cases = {
        {"a 31-byte hash", [](json::Value& v) { v["hash"] = "0x" + std::string(62, '3'); }, "expected 32 bytes"},
        {"a 33-byte r", [](json::Value& v) { v["signature"]["r"] = "0x" + std::string(66, '1'); }, "expected 32 bytes"},
        {"no raw", [](json::Value& v) { v.erase("raw"); }, "missing field `raw`"},
        {"no signature", [](json::Value& v) { v.erase("signature"); }, "missing field `signature`"},
        {"a signature without recovery id", [](json::Value& v) { v["signature"].erase("recovery_id"); },
         "missing field `recovery_id`"},
        {"from with a wrong checksum", [](json::Value& v) { v["from"] = "0x7e5F4552091A69125d5DfCb7b8C2659029395Bdf"; },
         "the address fails its checksum: one character is wrong"},
        {"from too short", [](json::Value& v) { v["from"] = "0x7e5f"; }, "an address has 40 hex digits, not 4"},
        {"recovery id 256", [](json::Value& v) { v["signature"]["recovery_id"] = 256; },
         "invalid value: integer `256`, expected u8"},
        {"recovery id -1", [](json::Value& v) { v["signature"]["recovery_id"] = -1; },
         "invalid value: integer `-1`, expected u8"},
        {"version as text", [](json::Value& v) { v["version"] = "1"; }, "invalid type: string \"1\", expected u32"},
        {"version beyond 32 bits", [](json::Value& v) { v["version"] = 4294967296ULL; },
         "invalid value: integer `4294967296`, expected u32"},
        {"chain id negative", [](json::Value& v) { v["chain_id"] = -5; }, "invalid value: integer `-5`, expected u64"},
        {"chain id fractional", [](json::Value& v) { v["chain_id"] = 1.5; },
         "invalid type: floating point `1.5`, expected u64"},
        {"raw as a number", [](json::Value& v) { v["raw"] = 5; }, "invalid type: integer `5`, expected a string"},
        {"raw of odd length", [](json::Value& v) { v["raw"] = "0xabc"; }, "hex of odd length (3)"},
        {"raw not hex", [](json::Value& v) { v["raw"] = "0xzz"; }, "not a hex digit: z"},
        {"sentences as text", [](json::Value& v) { v["sentences"] = "You send"; },
         "invalid type: string \"You send\", expected a sequence"},
        {"a sentence that is a number", [](json::Value& v) { v["sentences"] = json::Value::array({1}); },
         "invalid type: integer `1`, expected a string"},
        {"six elements", [](json::Value& v) { v = as_array(v); v.erase(6); },
         "invalid length 6, expected struct SignedEnvelope with 7 elements"},
        {"eight elements", [](json::Value& v) { v = as_array(v); v.push_back(0); },
         "invalid length 8, expected fewer elements in array"},
        {"null", [](json::Value& v) { v = nullptr; }, "invalid type: null, expected struct SignedEnvelope"},
        {"a boolean", [](json::Value& v) { v = true; }, "invalid type: boolean `true`, expected struct SignedEnvelope"},
        {"a number", [](json::Value& v) { v = 7; }, "invalid type: integer `7`, expected struct SignedEnvelope"},
        {"a string", [](json::Value& v) { v = "signed"; },
         "invalid type: string \"signed\", expected struct SignedEnvelope"},
        {"a short signature array", [](json::Value& v) { v["signature"] = json::Value::array({v["signature"]["r"], v["signature"]["s"]}); },
         "invalid length 2, expected struct Signature with 3 elements"},
        {"a signature as text", [](json::Value& v) { v["signature"] = "0x11"; },
         "invalid type: string \"0x11\", expected struct Signature"},
        // The first error found ends the reading, in the order the members are read.
        {"two faults", [](json::Value& v) { v = as_array(v); v[0] = "1"; v[4] = 5; },
         "invalid type: string \"1\", expected u32"},
    };
    // The change applies to a fresh value each time, as in the accepted cases.
    for (const Case& c : cases) {
        json::Value v = signed_value();
        c.change(v);
        auto got = decode_signed_envelope_json(v);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().kind, ErrorKind::Json) << c.what;
        EXPECT_EQ(format_error(got.error()), c.text) << c.what;
    }
}

// The members follow kEntryFields' order, which is also the order of the ten-element array cases
// below.
const Entry kEntry{"0xabc", "received", 12, "0xdef", "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf",
                   "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359", "1000", "21000000000000", true, 1700000000};
// The exact compact text of kEntry, with members in declared order, not sorted.
const std::string kEntryText =
    R"({"hash":"0xabc","kind":"received","block":12,"block_hash":"0xdef",)"
    R"("from":"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf","to":"0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359",)"
    R"("value":"1000","fee":"21000000000000","ok":true,"time":1700000000})";

// Goes through read_text, so a failure carries the position in `text`.
json::JResult<Entry> read_entry(std::string_view text) { return json::read_text<Entry>(text, decode_scan_entry_json); }

TEST(JsonForms, ScanEntryWrittenInDeclaredOrder) {
    EXPECT_EQ(json::write_compact(encode_scan_entry_json(kEntry)), kEntryText);
    EXPECT_EQ(read_entry(kEntryText).value(), kEntry);
    // A sealed block: empty texts are kept as they are.
    const Entry sealed{"sealed-9", "sealed", 9, "", "", "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359", "", "", true, 0};
    EXPECT_EQ(read_entry(json::write_compact(encode_scan_entry_json(sealed))).value(), sealed);
}

TEST(JsonForms, ScanEntryAccepted) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"keys in another order, one unknown",
         R"({"time":1700000000,"ok":true,"fee":"21000000000000","value":"1000","extra":[1,{"a":2}],)"
         R"("to":"0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359","from":"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf",)"
         R"("block_hash":"0xdef","block":12,"kind":"received","hash":"0xabc"})"},
        {"an array of ten values",
         R"(["0xabc","received",12,"0xdef","0x7e5f4552091a69125d5dfcb7b8c2659029395bdf",)"
         R"("0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359","1000","21000000000000",true,1700000000])"},
        {"white space around", " \n" + kEntryText + "\n "},
    };
    for (const auto& [what, text] : cases) {
        auto got = read_entry(text);
        ASSERT_TRUE(got) << what << ": " << format_error(CoreError::from_json(got.error()));
        EXPECT_EQ(*got, kEntry) << what;
    }
    // Texts are not checked: any text is a hash, a kind, an address or an amount here.
    const Entry odd{"x", "gift", 0, "", "NOT AN ADDRESS", "", "-1", "lots", false, 0};
    EXPECT_EQ(read_entry(R"(["x","gift",0,"","NOT AN ADDRESS","","-1","lots",false,0])").value(), odd);
}

TEST(JsonForms, ScanEntryRefused) {
    // Drops one key and rewrites the text. A missing member is only found at the closing brace, so
    // its column equals the text's length.
    const auto without = [](const char* key) {
        json::Value v = json::parse(kEntryText).value();
        v.erase(key);
        return json::write_compact(json::Value(v));
    };
    struct Case {
        const char* what;
        std::string text;
        std::string message;  // with the reader's position
    };
    const std::string no_fee = without("fee");
    // Each column is that of the last character read when the fault is found: 18 ends the second
    // "hash" key, 36 is the nine-value array's closing bracket, and 27 ends the 1000 in the value
    // position. "block" fails before the absent members are reported. Eleven values fail as
    // trailing characters, not as a length.
    const std::vector<Case> cases = {
        {"no fee", no_fee, "missing field `fee` at line 1 column " + std::to_string(no_fee.size())},
        {"hash twice", R"({"hash":"a","hash":"b"})", "duplicate field `hash` at line 1 column 18"},
        {"nine values", R"(["a","sent",1,"","","","0","0",true])",
         "invalid length 9, expected struct Entry with 10 elements at line 1 column 36"},
        {"eleven values", R"(["a","sent",1,"","","","0","0",true,5,6])", "trailing characters at line 1 column 39"},
        {"block as text", R"({"hash":"a","kind":"sent","block":"12"})",
         "invalid type: string \"12\", expected u64 at line 1 column 38"},
        {"time negative", R"(["a","sent",1,"","","","0","0",true,-1])",
         "invalid value: integer `-1`, expected u64 at line 1 column 38"},
        {"ok as text", R"(["a","sent",1,"","","","0","0","yes",5])",
         "invalid type: string \"yes\", expected a boolean at line 1 column 36"},
        {"value as a number", R"(["a","sent",1,"","","",1000,"0",true,5])",
         "invalid type: integer `1000`, expected a string at line 1 column 27"},
        {"to as null", R"(["a","sent",1,"","",null,"0","0",true,5])",
         "invalid type: null, expected a string at line 1 column 24"},
        {"a string", R"("entry")", "invalid type: string \"entry\", expected struct Entry at line 1 column 7"},
        {"not JSON", R"({"hash":)", "EOF while parsing a value at line 1 column 8"},
    };
    for (const Case& c : cases) {
        auto got = read_entry(c.text);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(format_error(CoreError::from_json(got.error())), c.message) << c.what;
    }
}

// Only hash, block and time are set, since the sort reads nothing else and the hashes show the
// order.
TEST(JsonForms, ScanEntriesSortNewestFirst) {
    const auto entry = [](const char* hash, std::uint64_t block, std::uint64_t time) {
        Entry e;
        e.hash = hash;
        e.block = block;
        e.time = time;
        return e;
    };
    struct Case {
        const char* what;
        std::vector<Entry> input;
        std::vector<std::string> order;
    };
    // In the second case the block-6 row goes first, and the three equal rows keep their input
    // order a, b, d.
    const std::vector<Case> cases = {
        {"block first, then time", {entry("a", 5, 10), entry("b", 7, 1), entry("c", 5, 12)}, {"b", "c", "a"}},
        {"equal rows keep their order", {entry("a", 5, 10), entry("b", 5, 10), entry("c", 6, 0), entry("d", 5, 10)},
         {"c", "a", "b", "d"}},
        {"a later time never beats a greater block", {entry("a", 1, 999), entry("b", 2, 0)}, {"b", "a"}},
        {"empty", {}, {}},
    };
    // Each case is taken by value, so sorting changes a copy and not the constant table.
    for (Case c : cases) {
        sort_scan_entries(c.input);
        std::vector<std::string> order;
        for (const Entry& e : c.input) order.push_back(e.hash);
        EXPECT_EQ(order, c.order) << c.what;
    }
}

}  // namespace
}  // namespace orv::engine
