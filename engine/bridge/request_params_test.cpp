/*
 * Checks how a website's requests are read and judged: eth_sendTransaction params into a
 * SendRequest or a refusal, the account, chain and difference checks against the wallet,
 * personal_sign and eth_signTypedData_v4 params, the addresses a request involves, and the gas
 * margin. Most tests are tables of cases, each with a `what` text that is streamed into every
 * failed expectation, so a failure names its case. The later tests run `prepare_dapp_envelope`
 * twice over: against a FakeNode whose scripted answers are fixed and whose received requests are
 * recorded afterwards, and against a live dev node that must mine what was filled in. The gas
 * floor and the coins-lost refusal are checked the same way.
 */
#include "engine/bridge/request_params.hpp"
#include "engine/send/send_quote.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/eip712/eip712.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/keys.hpp"
#include "engine/send/call_preview.hpp"
#include "engine/send/gas_floor.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"

namespace orv::engine {
namespace {

// The wallet every call is made for; the reading tests compare any sender named in the params
// against it.
const Address kWalletAddress = parse_address("0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf").value();
const Address kOther = parse_address("0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359").value();
// The same two addresses as text, in the mixed case that passes the checksum, for building JSON
// params by concatenation.
const std::string kWalletText = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
const std::string kOtherText = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";

// `.value()` makes any JSON that fails to parse abort the test; so a case's params text must
// always be valid JSON, and every refusal the tests check comes from the reader, never from the
// parser.
json::Value parse_json(std::string_view text) { return json::parse(text).value(); }

// "" for a success, else the display text.
template <class T>
std::string failure(const Result<T>& r) {
    return r ? std::string() : format_error(r.error());
}

// Every case must parse, and the whole SendRequest must equal `want`, so any field the reader sets
// that a case leaves out makes the case fail.
TEST(RequestParams, SendRequestRead) {
    struct Case {
        const char* what;
        std::string params;
        SendRequest want;
    };
    // Cases written as `{to, value, data, gas}` rely on aggregate initialization of the first four
    // fields, every later optional left none; the lambda-built cases are for fields after `gas`.
    // Leading zeros are accepted in quantities: "0x005208" is 21000, and a quantity of 70 digits
    // still reads as 1 because only significant digits count toward 256 bits.
    const std::vector<Case> cases = {
        {"an empty object", "[{}]", {}},
        {"a payment from the wallet in lower case",
         R"([{"from":"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf","to":")" + kOtherText + R"(","value":"0x3e8"}])",
         {kOther, from_u64(1000), {}, std::nullopt}},
        {"from in upper case, to in lower case",
         R"([{"from":"0X7E5F4552091A69125D5DFCB7B8C2659029395BDF","to":"0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359"}])",
         {kOther, {}, {}, std::nullopt}},
        {"from not a string: not compared", R"([{"from":5,"to":")" + kOtherText + R"("}])", {kOther, {}, {}, std::nullopt}},
        {"to null: a contract creation", R"([{"to":null,"data":"0x6000"}])", {std::nullopt, {}, {0x60, 0x00}, std::nullopt}},
        {"quantities with leading zeros", R"([{"value":"0x00000de0b6b3a7640000","gas":"0x005208"}])",
         {std::nullopt, from_u64(1'000'000'000'000'000'000ull), {}, 21000}},
        {"a quantity of 70 digits, most of them leading zeros",
         R"([{"value":"0x)" + std::string(69, '0') + R"(1"}])", {std::nullopt, from_u64(1), {}, std::nullopt}},
        {"a capital prefix", R"([{"value":"0X10"}])", {std::nullopt, from_u64(16), {}, std::nullopt}},
        {"null quantities are not named", R"([{"value":null,"gas":null,"nonce":null,"chainId":null}])", {}},
        {"data null, input present: the input", R"([{"data":null,"input":"0xab"}])", {std::nullopt, {}, {0xab}, std::nullopt}},
        {"input null, data present: the data", R"([{"data":"0xab","input":null}])", {std::nullopt, {}, {0xab}, std::nullopt}},
        {"input when there is no data", R"([{"input":"0xAB"}])", {std::nullopt, {}, {0xab}, std::nullopt}},
        {"data and input the same bytes", R"([{"data":"0xAB","input":"0xab"}])", {std::nullopt, {}, {0xab}, std::nullopt}},
        {"data and input both empty", R"([{"data":"0x","input":"0x"}])", {}},
        {"both null: no data", R"([{"data":null,"input":null}])", {}},
        {"gas of 21000", R"([{"gas":"0x5208"}])", {std::nullopt, {}, {}, 21000}},
        {"gas beyond 64 bits: as if none, kept to be named", R"([{"gas":"0x10000000000000000"}])", [] {
             // A gas limit past 64 bits is not refused; `gas` stays none and the value goes to
             // `gas_beyond` so that the review can report it.
             SendRequest r;
             r.gas_beyond = *from_quantity("0x10000000000000000");
             return r;
         }()},
        {"lists the transaction leaves out, counted; empty or null ones are not named",
         R"([{"accessList":[{"address":")" + kOtherText + R"(","storageKeys":[]},{}],"authorizationList":{},)"
         R"("blobVersionedHashes":[]},{"accessList":[1]}])",
         [] {
             // The access list holds two entries, one of them an empty object, and counts as 2;
             // the authorization list given as an object counts as 1; the empty blob hash list is
             // not named. The second element of params is never read, though it carries another
             // access list.
             SendRequest r;
             r.left_out = {{"accessList", 2}, {"authorizationList", 1}};
             return r;
         }()},
        {"an empty access list is what the transaction carries", R"([{"accessList":[],"authorizationList":null}])", {}},
        {"only the first element is read", R"([{"value":"0x1"},{"value":"zz"}])", {std::nullopt, from_u64(1), {}, std::nullopt}},
        {"nonce, fees, type and chain are kept as the site named them",
         R"([{"nonce":"0x5","gasPrice":"0x64","maxPriorityFeePerGas":"0x2","type":"0x0","chainId":7310}])",
         [] {
             // None of these decide the transaction; they are kept so the review can compare. The
             // chain id may be a JSON number here, as 7310, or hex text, as in the next case.
             SendRequest r;
             r.nonce = from_u64(5);
             r.gas_price = from_u64(100);
             r.max_priority_fee = from_u64(2);
             r.type = from_u64(0);
             r.chain_id = from_u64(7310);
             return r;
         }()},
        {"a chain id as a quantity", R"([{"chainId":"0x1c8e","type":2}])", [] {
             SendRequest r;
             r.chain_id = from_u64(7310);
             r.type = from_u64(2);
             return r;
         }()},
    };
    // ASSERT rather than EXPECT: dereferencing a failed result on the next line would be invalid.
    for (const Case& c : cases) {
        auto got = parse_send_request(parse_json(c.params), kWalletAddress);
        ASSERT_TRUE(got) << c.what << ": " << failure(got);
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

// Each case checks the exact sentence and the ErrorKind: only a sender other than the wallet is
// Refused, every malformed value is Input.
TEST(RequestParams, SendRequestRefused) {
    struct Case {
        const char* what;
        std::string params;
        std::string text;
        ErrorKind kind;
    };
    // Message builders shared by many cases; `quantity` and `call_data` put the JSON key of the
    // failing field into the sentence.
    const std::string needs = "eth_sendTransaction needs a transaction object";
    const auto quantity = [](std::string key) { return key + R"( must be a quantity: "0x" and hex digits)"; };
    const std::string recipient = "to must be an address, or null for a contract creation";
    const std::string chain = "chainId must be a non-negative integer";
    const auto call_data = [](std::string key) { return key + R"( must be hex text: "0x" and two hex digits per byte)"; };
    const std::string differ = "data and input differ; a transaction has one call data";
    // Non-objects are refused rather than read as an empty transaction, which would make a
    // contract creation of no code. The "read before" cases put two bad fields in one object to
    // pin the order of reading: `from` is checked before `to`, `value` before `data`, and the
    // first failure is what the site is told.
    const std::vector<Case> cases = {
        {"params absent", "null", needs, ErrorKind::Input},
        {"params an object", R"({"to":")" + kOtherText + R"("})", needs, ErrorKind::Input},
        {"params empty", "[]", needs, ErrorKind::Input},
        // The transaction is an object; anything else would become a contract creation of nothing.
        {"a number in place of the object", "[5]", needs, ErrorKind::Input},
        {"a text in place of the object", R"(["0x6000"])", needs, ErrorKind::Input},
        {"null in place of the object", "[null]", needs, ErrorKind::Input},
        {"a list in place of the object", R"([[{"to":")" + kOtherText + R"("}]])", needs, ErrorKind::Input},
        // Call data in any other shape than hex text is refused, never dropped or hidden.
        {"data as a number", R"([{"to":")" + kOtherText + R"(","data":5}])", call_data("data"), ErrorKind::Input},
        {"data as an object", R"([{"data":{}}])", call_data("data"), ErrorKind::Input},
        {"data as a list of bytes", R"([{"data":[96,0]}])", call_data("data"), ErrorKind::Input},
        {"data as a boolean", R"([{"data":false,"input":"0x6000"}])", call_data("data"), ErrorKind::Input},
        {"input as a number", R"([{"to":")" + kOtherText + R"(","input":96}])", call_data("input"), ErrorKind::Input},
        {"data null, input not text", R"([{"data":null,"input":1}])", call_data("input"), ErrorKind::Input},
        {"data and input differ", R"([{"data":"0xab","input":"0xcd"}])", differ, ErrorKind::Input},
        {"data and input differ in length", R"([{"data":"0xab","input":"0xab00"}])", differ, ErrorKind::Input},
        {"data empty, input not", R"([{"data":"0x","input":"0xa9059cbb"}])", differ, ErrorKind::Input},
        {"input not hex although data is", R"([{"data":"0xab","input":"0xzz"}])", "not a hex digit: z", ErrorKind::Input},
        {"another sender", R"([{"from":")" + kOtherText + R"("}])",
         "refused: the site named 0xfB6916…d359 as the sender but this wallet is 0x7E5F45…5Bdf", ErrorKind::Refused},
        {"a sender with a wrong checksum", R"([{"from":"0x7e5F4552091A69125d5DfCb7b8C2659029395Bdf"}])",
         "the address fails its checksum: one character is wrong", ErrorKind::Input},
        {"a short recipient", R"([{"to":"0x123"}])", "an address has 40 hex digits, not 3", ErrorKind::Input},
        {"value 0x alone", R"([{"value":"0x"}])", "empty quantity", ErrorKind::Input},
        {"value not hex", R"([{"value":"0xq"}])", "not a hex digit: q", ErrorKind::Input},
        {"data of odd length", R"([{"data":"0xabc"}])", "hex of odd length (3)", ErrorKind::Input},
        {"input not hex", R"([{"input":"0xzz"}])", "not a hex digit: z", ErrorKind::Input},
        {"gas not hex", R"([{"gas":"0xlots"}])", "not a hex digit: l", ErrorKind::Input},
        {"from is read before to", R"([{"to":"0x1","from":"0x2"}])", "an address has 40 hex digits, not 1",
         ErrorKind::Input},
        {"value is read before data", R"([{"data":"0xabc","value":"0x"}])", "empty quantity", ErrorKind::Input},
        {"a gas price not hex", R"([{"gasPrice":"0xzz"}])", "not a hex digit: z", ErrorKind::Input},
        {"a chain id of 0x alone", R"([{"chainId":"0x"}])", "empty quantity", ErrorKind::Input},
        // Quantities in any other form than "0x" and hex digits are refused, never read as another amount.
        {"value in decimal", R"([{"value":"100000000000000000"}])", quantity("value"), ErrorKind::Input},
        {"value as a number", R"([{"value":10}])", quantity("value"), ErrorKind::Input},
        {"value as a boolean", R"([{"value":true}])", quantity("value"), ErrorKind::Input},
        {"value with a space first", R"([{"value":" 0x10"}])", quantity("value"), ErrorKind::Input},
        {"gas as a number", R"([{"gas":21000}])", quantity("gas"), ErrorKind::Input},
        {"gas without its prefix", R"([{"gas":"5208"}])", quantity("gas"), ErrorKind::Input},
        {"a nonce in decimal", R"([{"nonce":"12"}])", quantity("nonce"), ErrorKind::Input},
        {"a gas price as a number", R"([{"gasPrice":100}])", quantity("gasPrice"), ErrorKind::Input},
        {"a fee cap as a list", R"([{"maxFeePerGas":[]}])", quantity("maxFeePerGas"), ErrorKind::Input},
        {"a tip in decimal", R"([{"maxPriorityFeePerGas":"1"}])", quantity("maxPriorityFeePerGas"), ErrorKind::Input},
        {"to as a number", R"([{"to":7,"value":"0x1"}])", recipient, ErrorKind::Input},
        {"to as an object", R"([{"to":{}}])", recipient, ErrorKind::Input},
        {"to empty", R"([{"to":"","data":"0x6000"}])", recipient, ErrorKind::Input},
        {"a negative chain id", R"([{"chainId":-1}])", chain, ErrorKind::Input},
        {"a fractional chain id", R"([{"chainId":1.5}])", chain, ErrorKind::Input},
        {"a chain id in decimal text", R"([{"chainId":"7310"}])", chain, ErrorKind::Input},
        {"a chain id as a boolean", R"([{"chainId":true}])", chain, ErrorKind::Input},
        {"value beyond 256 bits", R"([{"value":"0x1)" + std::string(64, '0') + R"("}])",
         "number of 33 bytes does not fit 256 bits", ErrorKind::Input},
    };
    for (const Case& c : cases) {
        auto got = parse_send_request(parse_json(c.params), kWalletAddress);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(format_error(got.error()), c.text) << c.what;
        EXPECT_EQ(got.error().kind, c.kind) << c.what;
    }
}

// What the wallet checks of a website's transaction against its own state: the account it
// names, the chain, and where its own nonce, fees and type differ from what the site named.
TEST(RequestParams, SendRequestAgainstTheWallet) {
    // Wraps one transaction object in the params array eth_sendTransaction takes.
    const auto params = [](std::string tx) { return parse_json("[" + tx + "]"); };
    EXPECT_FALSE(other_account("eth_sendTransaction", params(R"({"from":")" + kWalletText + R"("})"), kWalletAddress));
    // A `from` that is not an address is not refused as another account: `other_account` leaves it
    // to `parse_send_request`, which reports the length error.
    EXPECT_FALSE(other_account("eth_sendTransaction", params(R"({"from":"0x12"})"), kWalletAddress));  // a param error
    EXPECT_FALSE(other_account("eth_sendTransaction", params("{}"), kWalletAddress));
    // personal_sign's address is never compared; only eth_sendTransaction and eth_signTypedData_v4
    // get the account check.
    EXPECT_FALSE(other_account("personal_sign", parse_json(R"([")" + kOtherText + R"(","hi"])"), kWalletAddress));
    auto other = other_account("eth_sendTransaction", params(R"({"from":")" + kOtherText + R"("})"), kWalletAddress);
    ASSERT_TRUE(other);
    EXPECT_EQ(format_error(*other), "refused: the site named 0xfB6916…d359 as the sender but this wallet is 0x7E5F45…5Bdf");
    // For typed data the refusal names no addresses, unlike the sender refusal above, which
    // shortens both to six and four digits.
    other = other_account("eth_signTypedData_v4", parse_json(R"([")" + kOtherText + R"(",{}])"), kWalletAddress);
    ASSERT_TRUE(other);
    EXPECT_EQ(format_error(*other), "refused: the site named another address");

    // A request naming no chain passes; only a named chain that differs is refused.
    SendRequest request;
    EXPECT_TRUE(check_request_chain(request, 31337));
    request.chain_id = from_u64(31337);
    EXPECT_TRUE(check_request_chain(request, 31337));
    request.chain_id = from_u64(1);
    EXPECT_EQ(format_error(check_request_chain(request, 31337).error()),
              "the site asked for chain 1 but this wallet is on chain 31337");

    // The wallet's own transaction the site's request is compared with: nonce 4, fee cap 30, tip
    // 2, gas 21000, and type 2 by being an EIP-1559 transaction.
    Eip1559Tx tx;
    tx.nonce = 4;
    tx.max_fee_per_gas = from_u64(30);
    tx.max_priority_fee_per_gas = from_u64(2);
    tx.gas_limit = 21000;
    struct Case {
        const char* what;
        SendRequest named;
        std::optional<std::string> line;
    };
    // Builds a request naming one field, given by pointer to member, so each case varies just that
    // field.
    const auto named = [](auto field, U256 v) {
        SendRequest r;
        r.*field = v;
        return r;
    };
    // A request naming exactly what the wallet sends gives no line, type 2 included. A gas price
    // or a different tip both report the whole fee pair the wallet uses; counts of 1 take "entry",
    // others "entries".
    const std::vector<Case> cases = {
        {"nothing named", {}, std::nullopt},
        {"the same nonce, fees and type",
         [] {
             SendRequest r;
             r.nonce = from_u64(4);
             r.max_fee = from_u64(30);
             r.max_priority_fee = from_u64(2);
             r.type = from_u64(2);
             return r;
         }(),
         std::nullopt},
        {"another nonce", named(&SendRequest::nonce, from_u64(7)), "Differs from what the site asked: nonce 4 (the site asked 7)"},
        {"a gas price", named(&SendRequest::gas_price, from_u64(9)),
         "Differs from what the site asked: fees up to 30 wei per gas with a tip of 2 wei (the site asked a gas price of 9 wei)"},
        {"another tip", named(&SendRequest::max_priority_fee, from_u64(1)),
         "Differs from what the site asked: fees up to 30 wei per gas with a tip of 2 wei (the site asked a tip of 1 wei)"},
        {"a legacy type", named(&SendRequest::type, from_u64(0)), "Differs from what the site asked: type 2 (the site asked 0)"},
        {"a gas beyond 64 bits", named(&SendRequest::gas_beyond, *from_quantity("0x10000000000000000")),
         "Differs from what the site asked: gas limit 21000 (the site asked 18446744073709551616, more than a "
         "transaction carries)"},
        {"an access list of one entry",
         [] {
             SendRequest r;
             r.left_out = {{"accessList", 1}};
             return r;
         }(),
         "Differs from what the site asked: the access list left out (the site asked 1 entry)"},
        {"everything at once, in the order of the transaction's fields",
         [] {
             SendRequest r;
             r.nonce = from_u64(7);
             r.gas_price = from_u64(9);
             r.gas_beyond = *from_quantity("0x10000000000000000");
             r.type = from_u64(1);
             r.left_out = {{"accessList", 3}, {"authorizationList", 1}, {"blobVersionedHashes", 2}};
             return r;
         }(),
         "Differs from what the site asked: nonce 4 (the site asked 7); fees up to 30 wei per gas with a tip of 2 wei "
         "(the site asked a gas price of 9 wei); gas limit 21000 (the site asked 18446744073709551616, more than a "
         "transaction carries); type 2 (the site asked 1); the access list left out (the site asked 3 entries); the "
         "authorization list left out (the site asked 1 entry); the blobs left out (the site asked 2 entries)"},
    };
    for (const Case& c : cases) EXPECT_EQ(differs_from_request(c.named, tx), c.line) << c.what;
}

// Hex of a text's bytes with the "0x" prefix, which personal_sign must decode back to the same
// text.
std::string hex_of(std::string_view text) {
    return hex_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(RequestParams, MessageRead) {
    struct Case {
        const char* what;
        json::Value params;
        MessageRequest want;
    };
    // `text_message` expects the bytes, the text and its length; `opaque` expects no text, for
    // bytes the reader does not show as text.
    const auto text_message = [](std::string_view t) { return MessageRequest{bytes_of(t), std::string(t), t.size()}; };
    const auto opaque = [](Bytes b) { return MessageRequest{b, std::nullopt, b.size()}; };
    // 66 bytes starting 0x19 0x02: the length of a typed-data digest preimage but the wrong second
    // byte, so it must pass as an opaque message and not be refused.
    Bytes typed_like(66, 0x19);
    typed_like[1] = 0x02;  // not 0x19 0x01
    // The message is the first element unless it is an address and the second is not; with two
    // addresses the first is the message, decoded as hex into 20 bytes. Hex is decoded only when
    // all of it is valid, so "0xWorld" stays literal text. Text means valid UTF-8 with no control
    // characters beyond tab, CR and LF: byte 0, DEL and U+0085 make a message opaque but still
    // signable.
    const std::vector<Case> cases = {
        {"message then address", {"hello", kWalletText}, text_message("hello")},
        {"address then message", {kWalletText, "hello"}, text_message("hello")},
        {"another address is not compared", {"hello", kOtherText}, text_message("hello")},
        {"two addresses: the first is the message, read as hex", {kWalletText, kOtherText},
         opaque(Bytes(kWalletAddress.bytes.begin(), kWalletAddress.bytes.end()))},
        {"hex of a word", {hex_of("Hello"), kWalletText}, text_message("Hello")},
        {"0x then letters that are not hex", {"0xWorld"}, text_message("0xWorld")},
        {"hex in upper case", {"0X48494A"}, text_message("HIJ")},
        {"tab and line breaks are text", {"a\tb\r\nc"}, text_message("a\tb\r\nc")},
        {"two-byte accented letter is text", {"é"}, text_message("é")},
        {"byte 0 is not text", {"0x610062"}, opaque({0x61, 0x00, 0x62})},
        {"U+0085 is not text", {"a\u0085"}, opaque(bytes_of("a\u0085"))},
        {"DEL is not text", {"a\x7f"}, opaque({0x61, 0x7f})},
        {"invalid UTF-8 is not text", {"0xc0ff"}, opaque({0xc0, 0xff})},
        {"66 bytes not starting 0x19 0x01", {hex_encode(typed_like)}, opaque(typed_like)},
    };
    // Every case must read; a failure prints the reason through `failure`.
    for (const Case& c : cases) {
        auto got = parse_message_request(c.params);
        ASSERT_TRUE(got) << c.what << ": " << failure(got);
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(RequestParams, MessageRefused) {
    // All refusals here are Refused, never Input: the site is turned away for what it asks, not
    // for a malformed param.
    const std::string empty = "refused: an empty message";
    const std::string tx_shaped = "refused: this message is shaped like a transaction; a site must use eth_sendTransaction";
    const std::string typed_shaped =
        "refused: this message is shaped like typed data; a site must use eth_signTypedData_v4";
    // 0x19 0x01 followed by 64 more bytes, the shape of what EIP-712 hashes, so signing it raw
    // would sign typed data unseen.
    Bytes digest_like(66, 0xaa);
    digest_like[0] = 0x19;
    digest_like[1] = 0x01;
    // Missing, null, empty text and "0x" all count as an empty message. Transaction-shaped starts
    // include 0x01, 0x02 and three bytes from 0xc0; length counts, since the two bytes 0xc0 0xff
    // read as an opaque message above and "é" alone is text, while "éab" begins with the same byte
    // 0xC3 and has three bytes, so it is refused.
    const std::vector<std::pair<json::Value, std::string>> cases = {
        {json::Value::array({kWalletText}), empty},
        {json::Value::array({"0x"}), empty},
        {json::Value::array({""}), empty},
        {json::Value::array(), empty},
        {json::Value(nullptr), empty},
        {json::Value::object(), empty},
        {json::Value::array({"0x01"}), tx_shaped},
        {json::Value::array({"0x02f870"}), tx_shaped},
        {json::Value::array({"0xc0c0c0"}), tx_shaped},
        {json::Value::array({"\x01" "abc"}), tx_shaped},
        {json::Value::array({"éab"}), tx_shaped},  // 0xC3 first, three bytes or more
        {json::Value::array({hex_encode(digest_like)}), typed_shaped},
        {json::Value::array({5, "hello"}), empty},  // the first element is the message when it is no address
        {json::Value::array({kOtherText, kWalletText}), tx_shaped},  // the first address, 0xfb…, is the message
    };
    // `dump()` labels each failure with its params, since these cases carry no description.
    for (const auto& [params, text] : cases) {
        auto got = parse_message_request(params);
        ASSERT_FALSE(got) << params.dump();
        EXPECT_EQ(got.error().kind, ErrorKind::Refused) << params.dump();
        EXPECT_EQ(format_error(got.error()), text) << params.dump();
    }
}

// The typed data of the mail example; CHAIN is replaced by raw JSON text, so a case can put a
// number or a quoted string there.
const std::string kMail = R"({
  "types": {
    "EIP712Domain": [{"name":"name","type":"string"},{"name":"chainId","type":"uint256"}],
    "Mail": [{"name":"to","type":"address"},{"name":"contents","type":"string"}]
  },
  "primaryType": "Mail",
  "domain": {"name": "Ether Mail", "chainId": CHAIN},
  "message": {"to": "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359", "contents": "Hello, Bob!"}
})";

json::Value mail(std::string_view chain) {
    std::string t = kMail;
    // `find` must locate the placeholder, which occurs once in `kMail`, and 5 is its length.
    t.replace(t.find("CHAIN"), 5, chain);
    return parse_json(t);
}

TEST(RequestParams, TypedDataRead) {
    // The expected lines come from `typed_data_review` itself, so these cases check how the
    // request is read, not the wording of the review.
    const json::Value typed = mail("7310");
    const std::vector<std::string> lines = typed_data_review(typed).value();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0].starts_with("Domain: ")) << lines[0];

    struct Case {
        const char* what;
        json::Value params;
        TypedDataRequest want;
    };
    // Removes the chain both from the domain and from its declaration; `erase(1)` drops the second
    // EIP712Domain member, which in `kMail` is chainId. Removing only one of the two would be
    // refused, as `undeclared_chain` below shows.
    json::Value no_chain = typed;
    no_chain["domain"].erase("chainId");
    no_chain["types"]["EIP712Domain"].erase(1);
    // The chain as the JSON string "0x1c8e", read as 7310, so it matches the engine's chain.
    json::Value chain_text = mail("\"0x1c8e\"");
    // Typed data may come as an object or as its JSON text; the address may be in lower case;
    // elements after the second are ignored. Without a named chain the request reads with no chain
    // id and no comparison.
    const std::vector<Case> cases = {
        {"as an object", {kWalletText, typed}, {lines, 7310}},
        {"as its JSON text", {kWalletText, json::write_compact(typed)}, {lines, 7310}},
        {"the address in lower case, more elements after", {"0x7e5f4552091a69125d5dfcb7b8c2659029395bdf", typed, 5},
         {lines, 7310}},
        {"the chain as hex text", {kWalletText, chain_text}, {typed_data_review(chain_text).value(), 7310}},
        {"no chain named: no comparison", {kWalletText, no_chain}, {typed_data_review(no_chain).value(), std::nullopt}},
    };
    for (const Case& c : cases) {
        auto got = parse_typed_data_request(c.params, kWalletAddress, 7310);
        ASSERT_TRUE(got) << c.what << ": " << failure(got);
        EXPECT_EQ(*got, c.want) << c.what;
    }
}

TEST(RequestParams, TypedDataRefused) {
    // Without primaryType the checker refuses the data; the expected text is taken from
    // `parse_typed_data`, so the request must pass the checker's sentence through unchanged.
    json::Value no_primary = mail("7310");
    no_primary.erase("primaryType");
    // A message value that is not an address: it passes the checker but fails encoding, so the
    // request must also run the encoder before asking the user.
    json::Value bad_value = mail("7310");
    bad_value["message"]["to"] = "not an address";
    const std::string checker_text = format_error(parse_typed_data(no_primary).error());
    // The chain named beside a domain type that does not declare it is not signed: no chain
    // check may pass on it (here it even names this wallet's chain).
    json::Value undeclared_chain = mail("7310");
    undeclared_chain["types"]["EIP712Domain"].erase(1);
    const std::string encoder_text = format_error(typed_data_digest(bad_value).error());
    ASSERT_TRUE(parse_typed_data(bad_value));  // fails only when encoded

    struct Case {
        const char* what;
        json::Value params;
        std::string text;
        ErrorKind kind;
    };
    const std::string needs_address = "eth_signTypedData_v4 needs the address";
    // Each case checks text and kind. Only the other address and the other chain are Refused; the
    // domain that names chain 7310 without declaring it is Input, since that chain would not be
    // signed.
    const std::vector<Case> cases = {
        {"no params", json::Value::array(), needs_address, ErrorKind::Input},
        {"params an object", json::Value::object(), needs_address, ErrorKind::Input},
        {"the address as a number", {5, mail("7310")}, needs_address, ErrorKind::Input},
        {"a short address", {"0x12", mail("7310")}, "an address has 40 hex digits, not 2", ErrorKind::Input},
        {"another address", {kOtherText, mail("7310")}, "refused: the site named another address", ErrorKind::Refused},
        {"no typed data", {kWalletText}, "eth_signTypedData_v4 needs the typed data", ErrorKind::Input},
        {"text that is not JSON", {kWalletText, "{\"types\":"},
         "the typed data is not JSON: EOF while parsing a value at line 1 column 9", ErrorKind::Input},
        {"another chain", {kWalletText, mail("1")}, "refused: the typed data is for chain 1; this wallet is on chain 7310",
         ErrorKind::Refused},
        {"the checker's refusal", {kWalletText, no_primary}, checker_text, ErrorKind::Input},
        {"a chainId the domain type does not declare", {kWalletText, undeclared_chain},
         "the domain's member chainId is not declared in EIP712Domain, so it would not be signed", ErrorKind::Input},
        {"a value that does not encode", {kWalletText, bad_value}, encoder_text, ErrorKind::Input},
    };
    // Case order matches reading order: the address first, then the typed data, then its chain and
    // checks.
    for (const Case& c : cases) {
        auto got = parse_typed_data_request(c.params, kWalletAddress, 7310);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(format_error(got.error()), c.text) << c.what;
        EXPECT_EQ(got.error().kind, c.kind) << c.what;
    }
}

TEST(RequestParams, DomainChainId) {
    // Builds `{"domain": {"chainId": id}}` with no types, so a chain id is read when no
    // EIP712Domain declaration is present at all.
    const auto with_chain = [](json::Value id) { return json::Value{{"domain", {{"chainId", std::move(id)}}}}; };
    const std::optional<std::uint64_t> none;
    // Accepts a JSON integer, or text in decimal or with a 0x or 0X prefix, trimmed of whitespace;
    // anything past 2^64 - 1 gives none, in decimal as in hex. Negative, fractional, boolean,
    // null, empty and non-numeric values give none, as does a domain that is not an object. When
    // EIP712Domain is declared, a chainId it does not list gives none.
    const std::vector<std::pair<json::Value, std::optional<std::uint64_t>>> cases = {
        {with_chain(1), 1},
        {with_chain("0x1"), 1},
        {with_chain("0X1"), 1},
        {with_chain("1"), 1},
        {with_chain(" 1 "), 1},
        {with_chain(" 0x10\n"), 16},
        {with_chain("10"), 10},
        {with_chain(0), 0},
        {with_chain(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::uint64_t>::max()},
        {with_chain("18446744073709551615"), std::numeric_limits<std::uint64_t>::max()},
        {with_chain("18446744073709551616"), none},
        {with_chain("0x10000000000000000"), none},
        {with_chain(-1), none},
        {with_chain(1.5), none},
        {with_chain(json::Value::object()), none},
        {with_chain(true), none},
        {with_chain(nullptr), none},
        {with_chain("one"), none},
        {with_chain(""), none},
        {json::Value{{"domain", "chainId"}}, none},
        {json::Value{{"domain", json::Value::object()}}, none},
        // Only a declared chainId is signed.
        {json::Value{{"types", {{"EIP712Domain", json::Value::array({{{"name", "name"}, {"type", "string"}}})}}},
                     {"domain", {{"chainId", 1}}}},
         none},
        {json::Value{{"types", {{"EIP712Domain", json::Value::array({{{"name", "chainId"}, {"type", "uint256"}}})}}},
                     {"domain", {{"chainId", 1}}}},
         1},
        {json::Value::object(), none},
        {json::Value::array({1}), none},
    };
    for (const auto& [typed, want] : cases) EXPECT_EQ(domain_chain_id(typed), want) << typed.dump();
}

// The addresses the page shows in full beside a request's lines: the contract or recipient, what
// a token call names, and typed data's verifying contract and declared spender.
TEST(RequestParams, AddressesARequestInvolves) {
    // One 32-byte call argument holding `kOther`: 24 zeros then its 40 hex digits, `substr(2)`
    // dropping the "0x" that `hex_encode` puts first.
    const std::string word_other = "000000000000000000000000" + hex_encode(kOther.bytes).substr(2);
    // A second argument word of 64 hex digits for the amount, 5.
    const std::string amount = std::string(63, '0') + "5";
    auto data = [](const std::string& hex) { return hex_decode(hex).value(); };
    struct SendCase {
        const char* what;
        std::optional<Address> to;
        Bytes data;
        std::vector<NamedAddress> want;
    };
    // Without `has_code`, call data means a contract and no data a recipient; a creation involves
    // no address. The selector decides the second role: the cases give a token recipient, a
    // spender and an operator, each read from the first argument word.
    const std::vector<SendCase> sends = {
        {"a payment", kWalletAddress, {}, {{"Recipient", kWalletAddress}}},
        {"a contract creation", std::nullopt, data("0x6000"), {}},
        {"an unknown call", kWalletAddress, data("0x12345678"), {{"Contract", kWalletAddress}}},
        {"a token transfer", kWalletAddress, data("0xa9059cbb" + word_other + amount),
         {{"Contract", kWalletAddress}, {"Token recipient", kOther}}},
        {"an approval", kWalletAddress, data("0x095ea7b3" + word_other + amount), {{"Contract", kWalletAddress}, {"Spender", kOther}}},
        {"a whole collection", kWalletAddress, data("0xa22cb465" + word_other + std::string(63, '0') + "1"),
         {{"Contract", kWalletAddress}, {"Operator", kOther}}},
    };
    for (const SendCase& c : sends) {
        // Aggregate initialization sets to, value, data and gas; everything after `gas` stays
        // none.
        SendRequest r{c.to, U256{}, c.data, std::nullopt};
        EXPECT_EQ(send_addresses(r), c.want) << c.what;
    }

    // A permit whose verifying contract is the wallet's address in lower case and whose spender is
    // `kOther`, both declared as addresses.
    const json::Value permit = parse_json(R"({
      "types": {"EIP712Domain": [{"name":"name","type":"string"},{"name":"verifyingContract","type":"address"}],
                "Permit": [{"name":"owner","type":"address"},{"name":"spender","type":"address"},
                           {"name":"value","type":"uint256"}]},
      "primaryType": "Permit",
      "domain": {"name": "Token", "verifyingContract": "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
      "message": {"owner": "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf",
                  "spender": "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359", "value": "5"}})");
    // The same spender declared as a string: only a field of type address called "spender" counts,
    // so it is dropped.
    json::Value spender_text = permit;
    spender_text["types"]["Permit"][1]["type"] = "string";
    // An unreadable verifying contract is left out, the spender still listed.
    json::Value bad_contract = permit;
    bad_contract["domain"]["verifyingContract"] = "0x12";
    // The mail example declares neither a verifying contract nor a spender, so it gives no
    // addresses even though its message holds an address.
    const std::vector<std::pair<json::Value, std::vector<NamedAddress>>> typed = {
        {permit, {{"Verifying contract", kWalletAddress}, {"Spender", kOther}}},
        {spender_text, {{"Verifying contract", kWalletAddress}}},
        {bad_contract, {{"Spender", kOther}}},
        {mail("7310"), {}},
    };
    for (const auto& [t, want] : typed) EXPECT_EQ(typed_data_addresses(t), want) << t.dump();
    // A full request must carry the same addresses as `typed_data_addresses` gives for the permit.
    auto read = parse_typed_data_request(json::Value::array({kWalletText, permit}), kWalletAddress, 7310);
    ASSERT_TRUE(read) << failure(read);
    EXPECT_EQ(read->addresses, typed[0].second);
}

TEST(RequestParams, AddressOrNone) {
    EXPECT_EQ(address_or_none(kWalletText), kWalletAddress);
    // Surrounding whitespace is trimmed and all-lower case is accepted.
    EXPECT_EQ(address_or_none(" 0x7e5f4552091a69125d5dfcb7b8c2659029395bdf "), kWalletAddress);
    // Empty, short, a mixed case with one wrong checksum character, and a word: each gives none
    // rather than an error.
    for (const char* bad : {"", "0x12", "0x7e5F4552091A69125d5DfCb7b8C2659029395Bdf", "token"})
        EXPECT_EQ(address_or_none(bad), std::nullopt) << bad;
}

TEST(RequestParams, GasMargin) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The expected limit is the estimate times 1.2, rounded down: 21001 gives 25201.2, hence
    // 25201, and 7 gives 8. Near the top the result stops at the largest 64-bit value:
    // 15372286728091293013 times 1.2 is 18446744073709551615.6, which rounds down to that maximum,
    // and every larger estimate gives the maximum too.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {50000, 60000}, {21001, 25201}, {100000, 120000}, {7, 8}, {0, 0}, {1, 1},
        // At the top: the last estimate whose limit fits, then the largest limit.
        {15372286728091293013ULL, max}, {15372286728091293012ULL, max - 1}, {15372286728091293014ULL, max}, {max, max},
    };
    for (const auto& [estimate, limit] : cases) EXPECT_EQ(gas_with_margin(estimate), limit) << estimate;
}

// ---- filling a website's transaction from a scripted node ----

ChainPreset test_chain() {
    // The devnet preset moved to chain 7310, so the envelope's chain id is the test's, with the
    // preset's name.
    ChainPreset c = devnet_preset();
    c.chain_id = 7310;
    return c;
}

// The answers every prepare needs: nonce 7, a base fee of 100 wei and a tip of 2,000,000,000 wei.
// The expected fee cap is twice the base fee plus the tip, 2,000,000,200.
void script_fees(testing::FakeNode& node) {
    node.answer_result("eth_getTransactionCount", "0x7");
    node.answer_result("eth_getBlockByNumber", json::Value{{"baseFeePerGas", "0x64"}});
    node.answer_result("eth_maxPriorityFeePerGas", "0x77359400");
}

// The methods the fake node received, in the order of the requests.
std::vector<std::string> methods(const testing::FakeNode& node) {
    std::vector<std::string> out;
    for (const auto& r : node.requests()) out.push_back(r.method);
    return out;
}

TEST(RequestParams, PrepareEnvelopeGasLimits) {
    struct Case {
        const char* what;
        SendRequest request;
        std::uint64_t gas_limit;
        std::string estimate_call;  // the one eth_estimateGas parameter, or "" when none is asked
    };
    // A payment without data and without gas gets 21000 and no estimate; a named gas is kept as
    // given, even 5, which is below any floor. Data or a creation is estimated at 50000 and given
    // 60000; a creation without data is estimated with "data":"0x" and "to":null.
    const std::vector<Case> cases = {
        {"a plain payment", {kOther, from_u64(1000), {}, std::nullopt}, 21000, ""},
        {"a payment the site gave gas for", {kOther, from_u64(1000), {}, 30000}, 30000, ""},
        {"a call with gas named, kept as it is", {kOther, {}, {0xab}, 5}, 5, ""},
        {"a call with data", {kOther, {}, {0xab, 0xcd}, std::nullopt}, 60000,
         R"({"data":"0xabcd","from":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf",)"
         R"("to":"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359","value":"0x0"})"},
        {"a contract creation without data", {std::nullopt, from_u64(1000), {}, std::nullopt}, 60000,
         R"({"data":"0x","from":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf","to":null,"value":"0x3e8"})"},
    };
    for (const Case& c : cases) {
        testing::FakeNode node;
        script_fees(node);
        // Answered in every case, even the ones that must not estimate, so those cases fail on the
        // method list below and not on a missing answer.
        node.answer_result("eth_estimateGas", "0xc350");  // 50000
        auto got = prepare_dapp_envelope(node.url(), test_chain(), kWalletAddress, c.request);
        ASSERT_TRUE(got) << c.what << ": " << failure(got);

        // Nonce, tip and fee cap come from `script_fees`; gas from the case; to, value and data
        // from the request as given.
        const Transaction tx = Eip1559Tx{7310,          7,          from_u64(2'000'000'000), from_u64(2'000'000'200),
                                         c.gas_limit,   c.request.to, c.request.value,     c.request.data};
        UnsignedEnvelope want = build_unsigned_envelope("Orvane devnet", kWalletAddress, tx);
        // The creation time is read from the envelope that came back, since it comes from the
        // clock.
        want.created_unix = got->created_unix;
        EXPECT_EQ(*got, want) << c.what;

        // Whether eth_estimateGas was called at all must match whether the case names a parameter
        // for it.
        std::vector<std::string> calls = methods(node);
        const bool estimated = std::find(calls.begin(), calls.end(), "eth_estimateGas") != calls.end();
        EXPECT_EQ(estimated, !c.estimate_call.empty()) << c.what;
        for (const auto& r : node.requests()) {
            if (r.method == "eth_estimateGas") {
                // The estimate call's parameter is compared as compact JSON, so key order and the
                // checksum-case addresses must match exactly.
                EXPECT_EQ(json::write_compact(parse_json(r.body)["params"]), "[" + c.estimate_call + "]") << c.what;
            }
        }
    }
}

TEST(RequestParams, PrepareEnvelopeNodeFailures) {
    struct Case {
        const char* what;
        std::function<void(testing::FakeNode&)> script;
        std::string text;
    };
    // Each failure keeps the node's own message after "node: " and the method's name. A nonce or
    // an estimate past 64 bits is refused as not fitting, not cut short.
    const std::vector<Case> cases = {
        {"the nonce", [](testing::FakeNode& n) {
             n.answer("eth_getTransactionCount", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"down"}})");
         },
         "node: eth_getTransactionCount: down"},
        {"a nonce beyond 64 bits", [](testing::FakeNode& n) {
             n.answer_result("eth_getTransactionCount", "0x10000000000000000");
         },
         "node: nonce does not fit"},
        {"the fees", [](testing::FakeNode& n) { n.answer_result("eth_getBlockByNumber", json::Value::object()); },
         "node: the node reports no base fee: is EIP-1559 live?"},
        {"the estimate", [](testing::FakeNode& n) {
             n.answer("eth_estimateGas", R"({"jsonrpc":"2.0","id":4,"error":{"code":3,"message":"execution reverted"}})");
         },
         "node: eth_estimateGas: execution reverted"},
        {"an estimate beyond 64 bits", [](testing::FakeNode& n) {
             n.answer_result("eth_estimateGas", "0x10000000000000000");
         },
         "node: gas estimate does not fit"},
    };
    for (const Case& c : cases) {
        testing::FakeNode node;
        script_fees(node);
        c.script(node);
        // The request has data and no gas, so the estimate is reached; each failure case is
        // scripted after `script_fees`, so its answer is the one set last for that method.
        auto got = prepare_dapp_envelope(node.url(), test_chain(), kWalletAddress, SendRequest{kOther, {}, {0x01}, std::nullopt});
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(format_error(got.error()), c.text) << c.what;
    }
}

}  // namespace
}  // namespace orv::engine

namespace orv::engine {
namespace {

// A suite that starts a dev node and exposes it as `node_`.
class PrepareOnDevNode : public orv::testing::DevNodeSuite {};

// What the node fills in is a transaction the node then takes: signed as the envelope stands and
// sent, it is mined with success.
TEST_F(PrepareOnDevNode, FilledTransactionIsMined) {
    // The chain for the dev node's id and no preset name; the envelope must carry the resulting
    // preset's name.
    ChainPreset chain = unknown_chain_preset(testing::dev_chain_id, std::nullopt);
    const WalletKey key = key_from_hex(testing::dev_key_hex).value();
    const Address dev = key.address();
    const Bytes creation = {0x60, 0x00, 0x60, 0x00, 0xf3};  // creation code: return(0, 0)
    const std::vector<std::pair<const char*, SendRequest>> cases = {
        {"a payment", {kOther, from_u64(1000), {}, std::nullopt}},
        {"a contract creation", {std::nullopt, {}, creation, std::nullopt}},
    };
    for (const auto& [what, request] : cases) {
        rpc::RpcClient client = rpc::new_rpc_client(node_->url());
        // The nonce is read before preparing; the envelope must carry the same one, since nothing
        // is sent between the two reads.
        const std::uint64_t nonce = rpc::get_transaction_count(client, dev).value();
        auto envelope = prepare_dapp_envelope(node_->url(), chain, dev, request);
        ASSERT_TRUE(envelope) << what << ": " << failure(envelope);
        const auto& tx = std::get<Eip1559Tx>(envelope->transaction);
        EXPECT_EQ(tx.chain_id, testing::dev_chain_id) << what;
        EXPECT_EQ(tx.nonce, nonce) << what;
        EXPECT_EQ(envelope->network, chain.name) << what;
        // A payment without data keeps 21000 without estimating; a creation gets the margin over
        // the node's own estimate for the same call, made through `call_object` with the test's
        // client.
        if (request.to) {
            EXPECT_EQ(tx.gas_limit, 21000U) << what;
        } else {
            const std::uint64_t estimate =
                rpc::estimate_gas(client, call_object(dev, std::nullopt, {}, creation)).value();
            EXPECT_EQ(tx.gas_limit, gas_with_margin(estimate)) << what;
        }
        // Signed exactly as prepared and sent: if any filled field were wrong, the node would
        // refuse it or the receipt would not report success.
        const SignedEnvelope signed_envelope = sign_unsigned_envelope(*envelope, key).value();
        const Bytes32 hash = rpc::send_raw_transaction(client, signed_envelope.raw).value().hash;
        const json::Value receipt = node_->receipt_once_mined(hex_encode(hash));
        ASSERT_TRUE(receipt.is_object()) << what;
        EXPECT_EQ(receipt["status"], "0x1") << what;
    }
}

}  // namespace
}  // namespace orv::engine

namespace orv::engine {
namespace {

// The same dev node suite, for the gas floor.
class GasFloorOnDevNode : public orv::testing::DevNodeSuite {};

// The least gas a transaction needs, from its data and whether it creates: the node mines a limit
// of exactly that and never one below it (its pool takes some such, which then never go), so a card
// never offers what the node must refuse.
TEST_F(GasFloorOnDevNode, TheNodeTakesTheFloorAndRefusesBelowIt) {
    // Zero and non-zero bytes are priced differently, so each kind has its own row.
    const Bytes zeros(40, 0x00);
    const Bytes ones(40, 0x01);
    // One non-zero byte and 32 zeros: 16 gas for the first, 4 each for the zeros, 32000 for
    // creating, and 2 per 32-byte word of the 33 bytes, which take 2 words.
    Bytes mixed(33, 0x00);
    mixed[1] = 0x01;  // its code stops at once: a creation of no code
    // For 40 zero bytes the token floor is 10 gas per byte, 400, above the 160 of 4 each; for 40
    // non-zero bytes it is 10 times 4 per byte, 1600, above the 640 of 16 each. An empty creation
    // is 21000 plus 32000.
    const struct {
        const char* what;
        bool creation;
        Bytes data;
        std::uint64_t floor;
    } rows[] = {
        {"a plain payment", false, {}, 21000},
        {"40 zero bytes", false, zeros, 21000 + 10 * 40},                   // the token floor above 160
        {"40 non-zero bytes", false, ones, 21000 + 10 * 4 * 40},            // 22600 over 21640
        {"a creation of 33 bytes", true, mixed, 21000 + 16 + 4 * 32 + 32000 + 2 * 2},
        {"an empty creation", true, {}, 53000},
    };
    const WalletKey key = key_from_hex(testing::dev_key_hex).value();
    rpc::RpcClient client = rpc::new_rpc_client(node_->url());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(gas_floor(row.creation, row.data), row.floor);
        // Tries one gas below the floor and then the floor itself, so the warning and the node's
        // behaviour are checked on both sides of the limit.
        for (const std::uint64_t gas : {row.floor - 1, row.floor}) {
            // Read for each attempt, since a mined attempt moves the nonce and a dropped one does
            // not.
            const std::uint64_t nonce = rpc::get_transaction_count(client, key.address()).value();
            const Eip1559Tx tx{testing::dev_chain_id, nonce, from_u64(1'000'000'000), from_u64(10'000'000'000),
                               gas, row.creation ? std::nullopt : std::optional(kOther), {}, row.data};
            // The warning appears only below the floor, and it names both the limit and the floor.
            const std::optional<std::string> words = gas_below_floor(tx);
            EXPECT_EQ(words.has_value(), gas < row.floor);
            if (words) {
                EXPECT_EQ(*words, "The node will refuse this: its gas limit " + std::to_string(gas) +
                                      " is below the " + std::to_string(row.floor) + " it needs.");
            }
            // The network name is only the envelope's label; the node checks the signature and
            // chain id, not this text.
            const UnsignedEnvelope envelope =
                build_unsigned_envelope("anvil (local)", key.address(), tx);
            const SignedEnvelope signed_envelope = sign_unsigned_envelope(envelope, key).value();
            auto sent = rpc::send_raw_transaction(client, signed_envelope.raw);
            // At the floor the node must accept the transaction and mine it with success.
            if (gas >= row.floor) {
                ASSERT_TRUE(sent) << format_error(sent.error());
                EXPECT_EQ(node_->receipt_once_mined(hex_encode(sent->hash))["status"], "0x1");
                continue;
            }
            // Below it the node refuses it, at once or by never putting it in a block.
            if (!sent) continue;
            const json::Value hash = hex_encode(sent->hash);
            // Mines one block and expects no receipt, showing the accepted transaction is never
            // included.
            node_->call("evm_mine");
            EXPECT_TRUE(node_->call("eth_getTransactionReceipt", json::Value::array({hash})).is_null()) << gas;
            // Drops the stuck transaction from the pool so that the next attempt can take the same
            // nonce.
            node_->call("anvil_dropTransaction", json::Value::array({hash}));
        }
    }
}

// A creation with no code that carries coins is refused before anything else is asked: its coins
// would go where nobody could ever move them. Any other shape goes on.
TEST(RequestParams, CoinsNobodyCouldMoveAreRefused) {
    // A refusal is due only with no recipient, no code and a non-zero value; empty data as "0x"
    // counts as no code. The sum is in whole coins of 18 decimals: a value of 1 wei reads
    // 0.000000000000000001.
    const struct {
        const char* what;
        std::string params;
        std::optional<std::string> refusal;
    } rows[] = {
        {"no to, no data, a value", R"([{"value":"0xb1a2bc2ec50000"}])",
         "This would send 0.05 ORV to a new account with no code, where nobody could ever move them."},
        {"to null, data 0x, a value", R"([{"to":null,"data":"0x","value":"0x1"}])",
         "This would send 0.000000000000000001 ORV to a new account with no code, where nobody could ever move them."},
        {"no to, no data, no value", R"([{}])", std::nullopt},
        {"no to, code, a value", R"([{"data":"0x600060006000f3","value":"0x1"}])", std::nullopt},
        {"a recipient and a value", R"([{"to":")" + kOtherText + R"(","value":"0x1"}])", std::nullopt},
    };
    // Requests go through `parse_send_request` first, so the refusal is checked on what a site's
    // params actually become.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto request = parse_send_request(json::parse(row.params).value(), kWalletAddress);
        ASSERT_TRUE(request) << failure(request);
        const std::optional<CoreError> lost = coins_lost(*request);
        // Only the refusal's text is compared, none when no refusal is due.
        EXPECT_EQ(lost ? std::optional(lost->text) : std::nullopt, row.refusal);
    }
}

}  // namespace
}  // namespace orv::engine
