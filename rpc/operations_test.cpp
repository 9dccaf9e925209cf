/*
 * Tests the typed node operations, first against a scripted fake node and then against a real
 * development node. The fake-node tests check four things: the exact JSON-RPC body each operation
 * sends; how each answer is read (64-bit quantities, null as none, hex bytes, the fee fallbacks,
 * the pending-then-latest retry of eth_call); how a broadcast is judged by the hash of its own
 * bytes and the lookup after it; and how misbehaving nodes end as errors in time. The helpers read
 * back what the fake node received, so a test can assert both the result and the exact sequence of
 * requests. The dev-node suite signs with the wallet's own code and sends through the operations,
 * partly via a scripted proxy in front of the node, checking that a broadcast's outcome follows
 * what the node actually holds.
 */
#include "rpc/operations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/transaction.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"

namespace orv::rpc {
namespace {

using testing::DevNode;
using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;

// "" for a success, else the error's display text.
template <class T>
std::string failure(const Result<T>& r) {
    // A success collapses to the empty string, so a table can hold one expected text for both
    // outcomes: "" for success, else the display text. For a node-side error that text reads
    // "node: <method>: <message>".
    return r ? std::string() : format_error(r.error());
}

// Reads the params array back out of the raw body the client sent, so parameters are compared as
// JSON values rather than as text.
json::Value params_of(const FakeRequest& req) { return json::parse(req.body)->at("params"); }

// The requests the node received, each as its method and, for block and call requests, the tag.
std::vector<std::string> request_log(const FakeNode& node) {
    // Entries are compared in order, so the log pins both which requests went and in what
    // sequence. For example, a quote that falls back logs "eth_getBlockByNumber pending" and then
    // "eth_getBlockByNumber latest".
    std::vector<std::string> out;
    for (const FakeRequest& req : node.requests()) {
        std::string entry = req.method;
        const json::Value params = params_of(req);
        // Appended piece by piece: GCC 12 mistakes `" " + text` here for an overlapping copy.
        if (req.method == "eth_getBlockByNumber" || req.method == "eth_call") {
            // The tag sits at index 1 for eth_call, after the call object, and at index 0 for
            // eth_getBlockByNumber, before the transactions flag.
            entry += ' ';
            entry += params[req.method == "eth_call" ? 1 : 0].get<std::string>();
        }
        out.push_back(entry);
    }
    return out;
}

// Scripts a method whose answer depends on one text parameter: the body for each value of it.
void answer_by_param(FakeNode& node, const std::string& method, std::size_t index,
                     std::map<std::string, std::string> bodies) {
    // The map is moved into the handler, so each scripted node owns its own copy. A parameter
    // value with no entry gets a 404 with no body, so an unexpected tag shows up as a failed
    // request rather than as a silently accepted answer.
    node.handle(method, [index, bodies = std::move(bodies)](const FakeRequest& req) {
        FakeReply r;
        // Requires the parameter at `index` to be a text; every block and call request the
        // operations send carries its tag as one.
        auto it = bodies.find(params_of(req)[index].get<std::string>());
        if (it == bodies.end()) {
            r.status = 404;
        } else {
            r.body = it->second;
        }
        return r;
    });
}

// Builds a hash of 32 equal bytes, so its expected hex is the byte written 32 times; for example,
// filled(0xab) sends "0x" followed by "ab" 32 times.
Bytes32 filled(std::uint8_t b) {
    Bytes32 out;
    out.fill(b);
    return out;
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string lower(std::string s) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127, which would
    // otherwise be negative chars.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// The expected bodies below write this object's members as data then to, and the envelope as id,
// jsonrpc, method, params. The body comparisons therefore rely on the writer putting object keys
// in alphabetical order, not in the order they were given here.
const json::Value kCall = json::Value::parse(R"({"to":"0x0000000000000000000000000000000000000001","data":"0x"})");

// Pins the wire form of each operation. Block numbers go as minimal hex (0 as "0x0", 255 as
// "0xff"), addresses in checksum case, hashes as 64 lower-case digits, the nonce against
// "pending", code against "latest", and eth_call against "pending". The genesis lookup is block 0
// without its transactions.
TEST(RpcOperations, SendTheirMethodAndParams) {
    // Parsed from lower case; the expected params show its mixed-case checksum form, so the
    // operations write addresses through the checksum encoding.
    const Address dev = *parse_address("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
    const std::string call = R"({"data":"0x","to":"0x0000000000000000000000000000000000000001"})";
    struct Case {
        std::string method;
        json::Value result;  // what the node answers, so that the operation succeeds
        std::function<std::string(RpcClient&)> run;
        std::string params;
    };
    // Each scripted result is one the operation accepts. The broadcast is answered with the Keccak
    // hash of the very bytes it sends, which confirms it without a lookup.
    const std::vector<Case> cases = {
        {"eth_blockNumber", "0x1", [](RpcClient& c) { return failure(get_block_number(c)); }, "[]"},
        {"eth_chainId", "0x539", [](RpcClient& c) { return failure(get_chain_id(c)); }, "[]"},
        {"eth_getBlockByNumber", {{"hash", "0x00"}}, [](RpcClient& c) { return failure(get_genesis_hash(c)); },
         R"(["0x0",false])"},
        {"eth_getBlockByNumber", nullptr, [](RpcClient& c) { return failure(get_block(c, 0)); }, R"(["0x0",false])"},
        {"eth_getBlockByNumber", nullptr, [](RpcClient& c) { return failure(get_block(c, 0x1234)); },
         R"(["0x1234",false])"},
        {"eth_getBlockByNumber", nullptr, [](RpcClient& c) { return failure(get_block_observation(c, 255)); },
         R"(["0xff",false])"},
        {"eth_getBlockByNumber", nullptr,
         [](RpcClient& c) { return failure(get_block(c, 0xffff'ffff'ffff'ffff)); }, R"(["0xffffffffffffffff",false])"},
        {"eth_getTransactionByHash", nullptr, [](RpcClient& c) { return failure(get_transaction(c, filled(0xab))); },
         "[\"0x" + repeat("ab", 32) + "\"]"},
        {"eth_getTransactionReceipt", nullptr, [](RpcClient& c) { return failure(get_receipt(c, filled(0x0c))); },
         "[\"0x" + repeat("0c", 32) + "\"]"},
        {"eth_getTransactionCount", "0x0", [&](RpcClient& c) { return failure(get_transaction_count(c, dev)); },
         R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","pending"])"},
        {"eth_estimateGas", "0x5208", [](RpcClient& c) { return failure(estimate_gas(c, kCall)); }, "[" + call + "]"},
        {"eth_call", "0x", [](RpcClient& c) { return failure(call_contract(c, kCall)); },
         "[" + call + R"(,"pending"])"},
        {"eth_getCode", "0x", [&](RpcClient& c) { return failure(get_code(c, dev)); },
         R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","latest"])"},
        {"debug_traceCall", json::Value::object(), [](RpcClient& c) { return failure(trace_call(c, kCall)); },
         "[" + call + R"(,"latest",{"tracer":"callTracer","tracerConfig":{"withLog":true}}])"},
        {"eth_sendRawTransaction", hex_encode(keccak256(Bytes{0x02, 0xf8, 0x00})),
         [](RpcClient& c) { return failure(send_raw_transaction(c, Bytes{0x02, 0xf8, 0x00})); }, R"(["0x02f800"])"},
        {"orvane_bondOf", nullptr, [](RpcClient& c) { return failure(get_bond(c, filled(0x01), "latest")); },
         "[\"0x" + repeat("01", 32) + "\",\"latest\"]"},
        {"orvane_bondOf", nullptr, [](RpcClient& c) { return failure(get_bond(c, filled(0xff), "0x10")); },
         "[\"0x" + std::string(64, 'f') + "\",\"0x10\"]"},
        {"orvane_authority", nullptr, [](RpcClient& c) { return failure(get_authority(c)); }, "[]"},
        {"orvane_sortition", nullptr, [](RpcClient& c) { return failure(get_sortition(c)); }, "[]"},
    };
    // A fresh node per case, so bodies() holds only this operation's requests.
    for (const auto& c : cases) {
        FakeNode node;
        node.answer_result(c.method, c.result);
        RpcClient client = new_rpc_client(node.url());
        EXPECT_EQ(c.run(client), "") << c.method << " " << c.params;
        const auto got = node.bodies();
        // Exactly one body also proves that a good first answer is never followed by a second
        // request: no latest retry of eth_call, and no lookup after a broadcast answered with its
        // own hash.
        ASSERT_EQ(got.size(), 1u) << c.method;
        // The id is taken from the client rather than assumed, so the check does not depend on how
        // ids are numbered.
        EXPECT_EQ(got[0], R"({"id":)" + std::to_string(client.last_id()) + R"(,"jsonrpc":"2.0","method":")" + c.method +
                              R"(","params":)" + c.params + "}");
    }
}

// Crosses every 64-bit quantity operation with one table of answers, so all four are held to the
// same reading rules and differ only in their own "does not fit" text.
TEST(RpcOperations, QuantitiesFitSixtyFourBits) {
    struct Op {
        std::string method;
        std::string too_big;
        std::function<Result<std::uint64_t>(RpcClient&)> run;
    };
    const std::vector<Op> ops = {
        {"eth_blockNumber", "block number does not fit", [](RpcClient& c) { return get_block_number(c); }},
        {"eth_chainId", "chain id does not fit", [](RpcClient& c) { return get_chain_id(c); }},
        {"eth_getTransactionCount", "nonce does not fit",
         [](RpcClient& c) { return get_transaction_count(c, Address{}); }},
        {"eth_estimateGas", "gas estimate does not fit", [](RpcClient& c) { return estimate_gas(c, kCall); }},
    };
    struct Case {
        json::Value result;
        std::uint64_t value;
        ErrorKind kind;
        std::string error;  // "{}" stands for the operation's own "does not fit" text
    };
    // Worked bounds: "0x10000000000000000" is 2^64, one past the largest 64-bit value
    // 0xFFFFFFFFFFFFFFFF, so the operation's own overflow text. 64 f's fit 256 bits but not 64.
    // "0x1" followed by 64 zeros is 65 digits, which is 33 bytes, so the quantity parser rejects
    // it as an Input error before any 64-bit check. Leading zeros and an upper-case X or digits
    // are accepted.
    const std::vector<Case> cases = {
        {"0x0", 0, {}, ""},
        {"0x2a", 42, {}, ""},
        {"0X2A", 42, {}, ""},
        {"0xFFFFFFFFFFFFFFFF", 0xffff'ffff'ffff'ffff, {}, ""},
        {"0x" + std::string(63, '0') + "1", 1, {}, ""},
        {"0x10000000000000000", 0, ErrorKind::Rpc, "{}"},
        {"0x" + std::string(64, 'f'), 0, ErrorKind::Rpc, "{}"},
        {5, 0, ErrorKind::Rpc, "quantity is not a string"},
        {nullptr, 0, ErrorKind::Rpc, "quantity is not a string"},
        {json::Value::object(), 0, ErrorKind::Rpc, "quantity is not a string"},
        {"0x", 0, ErrorKind::Input, "empty quantity"},
        {"0xzz", 0, ErrorKind::Input, "not a hex digit: z"},
        {"0x1" + std::string(64, '0'), 0, ErrorKind::Input, "number of 33 bytes does not fit 256 bits"},
    };
    // One node and client serve the whole table; answer_result replaces the scripted answer before
    // each call.
    FakeNode node;
    RpcClient client(node.url());
    for (const auto& op : ops) {
        for (const auto& c : cases) {
            node.answer_result(op.method, c.result);
            auto r = op.run(client);
            const std::string where = op.method + " " + c.result.dump();
            if (c.error.empty()) {
                ASSERT_TRUE(r) << where << ": " << format_error(r.error());
                EXPECT_EQ(*r, c.value) << where;
                continue;
            }
            // Parser failures carry kind Input and node-shape failures carry kind Rpc; both the
            // kind and the text are pinned.
            ASSERT_FALSE(r) << where;
            EXPECT_EQ(r.error().kind, c.kind) << where;
            EXPECT_EQ(r.error().text, c.error == "{}" ? op.too_big : c.error) << where;
        }
    }
    // The node's own failure comes first, named by the method.
    node.answer("eth_chainId", R"({"error":{"code":-32000,"message":"not ready"}})");
    // The error object's message follows the method name, and it is reported before any reading of
    // a result is attempted.
    EXPECT_EQ(failure(get_chain_id(client)), "node: eth_chainId: not ready");
}

// Only an object whose "hash" is a text counts as the genesis block. That hash is lower-cased but
// neither length-checked nor parsed, as the "0xabc" case shows. Null, an empty object, a null or
// numeric hash, a bare string and an array all give the same "no genesis block" error.
TEST(RpcOperations, GenesisHashInLowerCase) {
    const std::string upper = "0xD4E56740F876AEF8C010B86A40D5F56745A118D0906A34E69AEC8C0DB1CB8FA3";
    struct Case {
        json::Value block;
        std::string hash;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"hash", upper}, {"number", "0x0"}}, "0xd4e56740f876aef8c010b86a40d5f56745a118d0906a34e69aec8c0db1cb8fa3", ""},
        {{{"hash", "0xabc"}}, "0xabc", ""},  // taken as the node writes it, only lower-cased
        {nullptr, "", "node: the node has no genesis block"},
        {json::Value::object(), "", "node: the node has no genesis block"},
        {{{"hash", nullptr}}, "", "node: the node has no genesis block"},
        {{{"hash", 7}}, "", "node: the node has no genesis block"},
        {upper, "", "node: the node has no genesis block"},
        {json::Value::array({upper}), "", "node: the node has no genesis block"},
    };
    FakeNode node;
    RpcClient client(node.url());
    for (const auto& c : cases) {
        node.answer_result("eth_getBlockByNumber", c.block);
        auto r = get_genesis_hash(client);
        EXPECT_EQ(failure(r), c.error) << c.block;
        if (r) {
            EXPECT_EQ(*r, c.hash);
        }
    }
}

// A null result is a success with none. An object counts only when it names itself as asked: the
// block by its "number", the transaction by "hash", the receipt by "transactionHash". Anything
// else fails with an error that begins "the node answered".
TEST(RpcOperations, NullMeansUnknown) {
    struct Op {
        std::string method;
        std::function<Result<std::optional<json::Value>>(RpcClient&)> run;
    };
    const std::vector<Op> ops = {
        {"eth_getBlockByNumber", [](RpcClient& c) { return get_block(c, 7); }},
        {"eth_getTransactionByHash", [](RpcClient& c) { return get_transaction(c, filled(1)); }},
        {"eth_getTransactionReceipt", [](RpcClient& c) { return get_receipt(c, filled(1)); }},
    };
    // What each names itself by: the block its number, the transaction and the receipt the hash.
    const std::string hash = hex_encode(filled(1));
    // The block's own answer is number 7, matching get_block(c, 7); the transaction and the
    // receipt carry the full hex of filled(1).
    const std::map<std::string, json::Value> own = {
        {"eth_getBlockByNumber", json::Value{{"number", "0x7"}, {"hash", "0x01"}}},
        {"eth_getTransactionByHash", json::Value{{"hash", hash}, {"nonce", "0x1"}}},
        {"eth_getTransactionReceipt", json::Value{{"transactionHash", hash}, {"status", "0x1"}}},
    };
    // Anything else is not what was asked: another's, or no object at all.
    const std::vector<json::Value> others = {json::Value::parse(R"({"hash":"0x01","status":"0x1"})"), "a text", 0,
                                             false, json::Value::array()};
    FakeNode node;
    RpcClient client(node.url());
    for (const auto& op : ops) {
        // Null must come back as an empty optional inside a success, not as an error.
        node.answer_result(op.method, nullptr);
        auto none = op.run(client);
        ASSERT_TRUE(none) << op.method;
        EXPECT_FALSE(none->has_value()) << op.method;
        node.answer_result(op.method, own.at(op.method));
        auto some = op.run(client);
        ASSERT_TRUE(some && some->has_value()) << op.method;
        EXPECT_EQ(**some, own.at(op.method));
        for (const auto& v : others) {
            node.answer_result(op.method, v);
            const std::string other = failure(op.run(client));
            // Only the start of the text is pinned; the words after "the node answered" are left
            // free.
            EXPECT_TRUE(other.starts_with("node: " + op.method + ": the node answered")) << op.method << " " << v << ": " << other;
        }
        node.answer(op.method, R"({"error":{"message":"gone"}})");
        // An error object without a code is still reported by its message, under the method's
        // name.
        EXPECT_EQ(failure(op.run(client)), "node: " + op.method + ": gone");
    }
}

// Reads difficulty and timestamp from block 5. A missing member counts as 0, and an empty object
// gives an all-zero observation. A timestamp of exactly 2^64 reads as 0 rather than failing, while
// a 256-bit difficulty is kept whole. A member that is not a text is an Rpc error. Bad hex, an
// empty text and 33 bytes are parser errors, whose display text carries no "node:" prefix.
TEST(RpcOperations, BlockObservation) {
    const std::string two64 = "0x10000000000000000";
    struct Case {
        json::Value block;
        std::optional<BlockObservation> seen;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"difficulty", "0x20000"}, {"timestamp", "0x65f0a1b2"}, {"number", "0x5"}},
         BlockObservation{from_u64(0x20000), 0x65f0a1b2}, ""},
        {nullptr, std::nullopt, ""},
        {{{"timestamp", "0x10"}}, BlockObservation{from_u64(0), 16}, ""},
        {{{"difficulty", "0x3"}}, BlockObservation{from_u64(3), 0}, ""},
        {{{"difficulty", "0x" + std::string(64, 'f')}, {"timestamp", two64}},
         BlockObservation{*from_quantity("0x" + std::string(64, 'f')), 0}, ""},
        {{{"difficulty", "0x1"}, {"timestamp", "0xffffffffffffffff"}},
         BlockObservation{from_u64(1), 0xffff'ffff'ffff'ffff}, ""},
        // No block of the number asked.
        {"a block that is a string", std::nullopt, "node: eth_getBlockByNumber: the node answered with another block than the one asked"},
        {json::Value::array({"0x1", "0x2"}), std::nullopt,
         "node: eth_getBlockByNumber: the node answered with another block than the one asked"},
        {json::Value::object(), BlockObservation{}, ""},
        {{{"difficulty", 3}, {"timestamp", "0x1"}}, std::nullopt, "node: quantity is not a string"},
        {{{"difficulty", nullptr}}, std::nullopt, "node: quantity is not a string"},
        {{{"difficulty", "0x1"}, {"timestamp", 1700000000}}, std::nullopt, "node: quantity is not a string"},
        {{{"difficulty", "0xg"}}, std::nullopt, "not a hex digit: g"},
        {{{"difficulty", "0x1"}, {"timestamp", ""}}, std::nullopt, "empty quantity"},
        {{{"timestamp", "0x1" + std::string(64, '0')}}, std::nullopt, "number of 33 bytes does not fit 256 bits"},
    };
    FakeNode node;
    RpcClient client(node.url());
    for (const auto& c : cases) {
        json::Value block = c.block;
        // Every object answer is made to name block 5, so only the member reading is tested.
        // Non-object answers are left as they are and fail as another block.
        if (block.is_object()) block["number"] = "0x5";  // the block asked
        node.answer_result("eth_getBlockByNumber", block);
        auto r = get_block_observation(client, 5);
        EXPECT_EQ(failure(r), c.error) << c.block;
        if (r) {
            EXPECT_EQ(*r, c.seen) << c.block;
        }
    }
}

// The base fee comes from the pending block, and from the latest block only when the pending one
// answers but states no base fee (null block, missing or null member, not an object). An error, or
// a base fee that does not read, stops at once without the latest block or the tip. The tip falls
// back to 1 gwei when its request fails or does not parse, and is raised to 1 gwei when below it.
// A tip answered as a non-text or bad hex is an error.
TEST(RpcOperations, FeeQuoteWithItsFallbacks) {
    const std::string two_gwei = R"({"result":"0x77359400"})";
    const std::string base_100 = R"({"result":{"baseFeePerGas":"0x64","number":"0x9"}})";
    const std::string boom = R"({"error":{"code":-32000,"message":"boom"}})";
    const std::string none = "";  // the method is not scripted: the node says it does not exist
    const std::string pending = "eth_getBlockByNumber pending";
    const std::string latest = "eth_getBlockByNumber latest";
    const std::string tip = "eth_maxPriorityFeePerGas";
    // Builds a pending-block answer whose base fee is the given quantity text, with no other
    // members.
    auto with_base = [](const std::string& q) { return R"({"result":{"baseFeePerGas":")" + q + R"("}})"; };
    const std::string fits = "0x7fffffffffffffffffffffffffffffffffffffffffffffffffffffffc4653600";  // 2^255 - 1 gwei
    struct Case {
        std::string name;
        std::string pending_block, latest_block, tip_answer;
        std::string base, tip, max;  // quantities of the quote
        std::string error;
        std::vector<std::string> asked;
    };
    // Worked example of the common case: base 0x64 = 100, tip 0x77359400 = 2,000,000,000, max =
    // 2*100 + 2,000,000,000 = 2,000,000,200 = 0x773594c8. With the 1 gwei floor, max is
    // 1,000,000,000 + 200 = 0x3b9acac8. A base of 2^255 doubles to 2^256, past 256 bits. A base of
    // 2^255-1 doubles to 2^256-2, and adding the tip overflows. The largest base that fits gives
    // max 2^256 - 1 gwei.
    const std::vector<Case> cases = {
        {"the pending block states its base fee", base_100, boom, two_gwei, "0x64", "0x77359400", "0x773594c8", "",
         {pending, tip}},
        {"a null pending block", R"({"result":null})", base_100, two_gwei, "0x64", "0x77359400", "0x773594c8", "",
         {pending, latest, tip}},
        {"a pending block without a base fee", R"({"result":{"number":"0x9"}})", base_100, two_gwei, "0x64",
         "0x77359400", "0x773594c8", "", {pending, latest, tip}},
        {"a null base fee", R"({"result":{"baseFeePerGas":null}})", base_100, two_gwei, "0x64", "0x77359400",
         "0x773594c8", "", {pending, latest, tip}},
        {"a pending block that is no object", R"({"result":"0x64"})", base_100, two_gwei, "0x64", "0x77359400",
         "0x773594c8", "", {pending, latest, tip}},
        {"neither block states a base fee", R"({"result":null})", R"({"result":{"number":"0x9"}})", two_gwei, "", "",
         "", "node: the node reports no base fee: is EIP-1559 live?", {pending, latest}},
        {"a null latest block", R"({"result":null})", R"({"result":null})", two_gwei, "", "", "",
         "node: the node reports no base fee: is EIP-1559 live?", {pending, latest}},
        {"the pending request fails", boom, base_100, two_gwei, "", "", "", "node: eth_getBlockByNumber: boom",
         {pending}},
        {"the latest request fails", R"({"result":null})", boom, two_gwei, "", "", "",
         "node: eth_getBlockByNumber: boom", {pending, latest}},
        {"a base fee that is a number", R"({"result":{"baseFeePerGas":100}})", base_100, two_gwei, "", "", "",
         "node: quantity is not a string", {pending}},
        {"a base fee that is no hex", R"({"result":{"baseFeePerGas":"0xzz"}})", base_100, two_gwei, "", "", "",
         "not a hex digit: z", {pending}},
        {"no tip method", base_100, boom, none, "0x64", "0x3b9aca00", "0x3b9acac8", "", {pending, tip}},
        {"a failing tip", base_100, boom, boom, "0x64", "0x3b9aca00", "0x3b9acac8", "", {pending, tip}},
        {"a tip that is not JSON", base_100, boom, "<html>", "0x64", "0x3b9aca00", "0x3b9acac8", "", {pending, tip}},
        {"a tip of zero", base_100, boom, R"({"result":"0x0"})", "0x64", "0x3b9aca00", "0x3b9acac8", "",
         {pending, tip}},
        {"a tip just below 1 gwei", base_100, boom, R"({"result":"0x3b9ac9ff"})", "0x64", "0x3b9aca00", "0x3b9acac8",
         "", {pending, tip}},
        {"a tip of 1 gwei and 1 wei", base_100, boom, R"({"result":"0x3b9aca01"})", "0x64", "0x3b9aca01",
         "0x3b9acac9", "", {pending, tip}},
        {"a tip that is a number", base_100, boom, R"({"result":2000000000})", "", "", "",
         "node: quantity is not a string", {pending, tip}},
        {"a null tip", base_100, boom, R"({"result":null})", "", "", "", "node: quantity is not a string",
         {pending, tip}},
        {"a tip that is no hex", base_100, boom, R"({"result":"0x"})", "", "", "", "empty quantity", {pending, tip}},
        {"the largest base fee that fits", with_base(fits), boom, R"({"result":"0x0"})", fits, "0x3b9aca00",
         "0xffffffffffffffffffffffffffffffffffffffffffffffffffffffffc4653600", "", {pending, tip}},
        {"a base fee whose double overflows", with_base("0x8" + std::string(63, '0')), boom, two_gwei, "", "", "",
         "node: fee arithmetic overflow", {pending, tip}},
        {"a sum that overflows", with_base("0x7" + std::string(63, 'f')), boom, two_gwei, "", "", "",
         "node: fee arithmetic overflow", {pending, tip}},
    };
    // A fresh node per case, so request_log shows only this quote's requests.
    for (const auto& c : cases) {
        FakeNode node;
        // Blocks are answered by their tag. A tag a case does not expect would still be answered
        // by its scripted body; the expected log catches such a request.
        answer_by_param(node, "eth_getBlockByNumber", 0, {{"pending", c.pending_block}, {"latest", c.latest_block}});
        // Left unscripted, the tip method is one the node reports as not existing, which is one of
        // the failures that fall back to the minimum.
        if (c.tip_answer != none) node.answer(tip, c.tip_answer);
        RpcClient client(node.url());
        auto q = quote_fees(client);
        EXPECT_EQ(failure(q), c.error) << c.name;
        if (q) {
            // Compared as minimal-hex quantities, so a wrong value shows as readable hex.
            EXPECT_EQ(to_quantity(q->base_fee.bytes), c.base) << c.name;
            EXPECT_EQ(to_quantity(q->max_priority_fee.bytes), c.tip) << c.name;
            EXPECT_EQ(to_quantity(q->max_fee.bytes), c.max) << c.name;
        }
        // When the base fee fails, the log stops before the tip, proving the base fee is read
        // first and its failure ends the quote.
        EXPECT_EQ(request_log(node), c.asked) << c.name;
    }
}

// Pins the bodies of a quote: the pending block without its transactions, then the tip request
// with empty params, in that order.
TEST(RpcOperations, FeeQuoteOfBase100AndTwoGwei) {
    FakeNode node;
    node.answer_result("eth_getBlockByNumber", json::Value{{"baseFeePerGas", "0x64"}});
    node.answer_result("eth_maxPriorityFeePerGas", "0x77359400");
    RpcClient client(node.url());
    auto q = quote_fees(client);
    ASSERT_TRUE(q) << format_error(q.error());
    EXPECT_EQ(*q, (FeeQuote{from_u64(100), from_u64(2'000'000'000), from_u64(2'000'000'200)}));
    // The two requests took consecutive ids, the block request the earlier one, so they went one
    // after another rather than as one batch.
    const std::string first = std::to_string(client.last_id() - 1);
    const std::string second = std::to_string(client.last_id());
    EXPECT_EQ(node.bodies()[0],
              R"({"id":)" + first + R"(,"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["pending",false]})");
    EXPECT_EQ(node.bodies()[1], R"({"id":)" + second + R"(,"jsonrpc":"2.0","method":"eth_maxPriorityFeePerGas","params":[]})");
}

// eth_call falls back to the latest block only when the pending attempt fails with words about the
// pending block or a missing header or block. Those words are matched in the case shown ("Not
// Found" and "Pending state unsupported" are not retried). A revert, or an error without a
// message, fails at once. A result that is not a text gives no bytes; a text must be even-length
// hex. The latest answer is read as it comes, including its failure.
TEST(RpcOperations, CallRetriesWithLatestOnlyWhenPendingIsTheTrouble) {
    const std::string pending = "eth_call pending";
    const std::string latest = "eth_call latest";
    // Builds an error answer with code -32000 and the given message.
    auto error = [](const std::string& message) {
        return R"({"error":{"code":-32000,"message":")" + message + R"("}})";
    };
    struct Case {
        std::string pending_answer, latest_answer;
        std::string bytes;  // hex of the bytes on success
        std::string error;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {R"({"result":"0x00000000000000000000000000000000000000000000000000000000000000ff"})", "",
         "0x00000000000000000000000000000000000000000000000000000000000000ff", "", {pending}},
        {R"({"result":"0x"})", "", "0x", "", {pending}},
        {R"({"result":null})", "", "0x", "", {pending}},
        {R"({"result":7})", "", "0x", "", {pending}},
        {R"({"result":{"data":"0x01"}})", "", "0x", "", {pending}},
        {R"({"result":"0xzz"})", "", "", "not a hex digit: z", {pending}},
        {R"({"result":"0x123"})", "", "", "hex of odd length (3)", {pending}},
        {error("pending block is not available"), R"({"result":"0xabcd"})", "0xabcd", "", {pending, latest}},
        {error("header not found"), R"({"result":"0xabcd"})", "0xabcd", "", {pending, latest}},
        {error("block not found"), R"({"result":null})", "0x", "", {pending, latest}},
        {error("header not found"), error("execution reverted: nope"), "", "node: eth_call: execution reverted: nope",
         {pending, latest}},
        {error("unknown block pending"), "<html>", "",
         "node: eth_call: bad JSON: Failed to read JSON: expected value at line 1 column 1",
         {pending, latest}},
        {error("execution reverted"), R"({"result":"0xabcd"})", "", "node: eth_call: execution reverted", {pending}},
        {R"({"error":{"code":-32000}})", R"({"result":"0xabcd"})", "", "node: eth_call: error", {pending}},
        // The words are looked for as written.
        {error("Pending state unsupported"), R"({"result":"0xabcd"})", "", "node: eth_call: Pending state unsupported",
         {pending}},
        {error("Not Found"), R"({"result":"0xabcd"})", "", "node: eth_call: Not Found", {pending}},
    };
    for (const auto& c : cases) {
        FakeNode node;
        // The tag is the call's second parameter. A case whose latest answer is "" never expects
        // the retry to be asked.
        answer_by_param(node, "eth_call", 1, {{"pending", c.pending_answer}, {"latest", c.latest_answer}});
        RpcClient client(node.url());
        auto r = call_contract(client, kCall);
        EXPECT_EQ(failure(r), c.error) << c.pending_answer;
        if (r) {
            EXPECT_EQ(hex_encode(*r), c.bytes) << c.pending_answer;
        }
        // A single entry proves no retry was made; two entries prove the retry came after the
        // pending attempt.
        EXPECT_EQ(request_log(node), c.asked) << c.pending_answer;
        // The second request sends the same call, only with the other tag.
        const auto bodies = node.requests();
        // When a retry happened, its call object must equal the first one, so only the tag
        // changed.
        if (bodies.size() == 2) {
            EXPECT_EQ(params_of(bodies[1])[0], params_of(bodies[0])[0]);
        }
    }
}

// A broadcast is judged by the hash of its own bytes: the node's answer confirms it only when it is
// that hash, a refusal in words of a node that has it confirms it, and anything else asks the node
// (once here) for the transaction, counting only an object with that "hash". Only a refusal with
// nothing found fails; every other outcome is unconfirmed, never a failure.
TEST(RpcOperations, BroadcastIsJudgedByTheHashOfItsBytes) {
    // A one-byte payload: nothing here decodes it, since the broadcast is judged only by the
    // Keccak hash of its bytes.
    const Bytes raw{0x01};
    const std::string own = hex_encode(keccak256(raw));
    // The same hash with an upper-case prefix and digits; the confirmed case shows the comparison
    // ignores case in both.
    std::string own_upper = "0X" + own.substr(2);
    std::transform(own_upper.begin() + 2, own_upper.end(), own_upper.begin() + 2,
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    // A well-formed 32-byte hash that is not the payload's own.
    const std::string foreign = "0x" + std::string(62, '0') + "2a";
    // A null lookup means eth_getTransactionByHash is left unscripted, so every lookup fails as an
    // unknown method and finds nothing.
    const json::Value none;  // the lookup not scripted: the node does not know the method
    // Builds a node error object with code -32000 and the given message.
    auto refusal = [](std::string message) { return json::Value{{"code", -32000}, {"message", std::move(message)}}; };
    struct Case {
        std::string name;
        std::function<FakeReply(const FakeRequest&)> broadcast;
        json::Value lookup;   // the lookup's result; null (not scripted) for none
        std::string outcome;  // "confirmed", "unconfirmed" or the failure's text
        std::size_t requests;
    };
    // Three ways to script the broadcast: a result value, an error object, or a raw body that need
    // not be JSON.
    auto result = [](json::Value v) { return [v](const FakeRequest& r) { return FakeReply::with_result(r, v); }; };
    auto error = [](json::Value v) { return [v](const FakeRequest& r) { return FakeReply::with_error(r, v); }; };
    auto body = [](std::string b) { return [b](const FakeRequest&) { FakeReply r; r.body = b; return r; }; };
    // `requests` counts every request: 1 is the broadcast alone, 2 is the broadcast and one
    // lookup. Only the payload's own hash or already-known words confirm without a lookup. A
    // lookup confirms only with an object whose "hash" is the payload's own. "nonce too low",
    // gateway errors and a full pool stay unconfirmed. Only a refusal in the node's verdict words,
    // with nothing found, fails.
    const std::vector<Case> cases = {
        {"its own hash", result(own), none, "confirmed", 1},
        {"its own hash in capitals", result(own_upper), none, "confirmed", 1},
        {"a foreign hash", result(foreign), none, "unconfirmed", 2},
        {"a foreign hash, the lookup finds it", result(foreign), {{"hash", own}}, "confirmed", 2},
        {"31 bytes of its hash", result(own.substr(0, 64)), none, "unconfirmed", 2},
        {"a null result", result(nullptr), none, "unconfirmed", 2},
        {"a number", result(7), none, "unconfirmed", 2},
        {"odd hex", result("0x" + std::string(63, '1')), none, "unconfirmed", 2},
        {"garbage", body("\x01\x02garbage{"), none, "unconfirmed", 2},
        {"an error status", [](const FakeRequest&) { FakeReply r; r.status = 502; return r; }, none, "unconfirmed", 2},
        {"the connection dropped", [](const FakeRequest&) { return FakeReply::dropped(); }, none, "unconfirmed", 2},
        {"an error of null", error(nullptr), none, "unconfirmed", 2},
        {"already known", error(refusal("already known")), none, "confirmed", 1},
        {"already imported", error(refusal("transaction already imported")), none, "confirmed", 1},
        {"known transaction", error(refusal("Known transaction: " + own)), none, "confirmed", 1},
        {"geth", error(refusal("already known")), none, "confirmed", 1},
        {"erigon", error(refusal("ALREADY_EXISTS: already known")), none, "confirmed", 1},
        {"anvil", error(refusal("transaction already imported")), none, "confirmed", 1},
        {"openethereum", error(refusal("Transaction with the same hash was already imported.")), none, "confirmed", 1},
        {"besu", error(refusal("Known transaction")), none, "confirmed", 1},
        // Words the wallet does not know for the node's verdict leave the payment to be followed.
        {"unknown transaction type", error(refusal("unknown transaction type")), none, "unconfirmed", 2},
        {"Unknown transaction", error(refusal("Unknown transaction")), none, "unconfirmed", 2},
        {"known transaction inside", error(refusal("not a known transaction")), none, "unconfirmed", 2},
        {"nonce too low", error(refusal("nonce too low")), none, "unconfirmed", 2},
        {"a gateway's timeout", error(json::Value{{"code", -32603}, {"message", "upstream request timeout"}}), none,
         "unconfirmed", 2},
        {"rate limited", error(json::Value{{"code", -32005}, {"message", "rate limit exceeded"}}), none, "unconfirmed", 2},
        {"a full pool", error(refusal("txpool is full")), none, "unconfirmed", 2},
        {"an error without words", error(json::Value{{"code", -32000}}), none, "unconfirmed", 2},
        // The node's verdict on the transaction: it did not go.
        {"a refusal", error(refusal("insufficient funds for gas * price + value")), none,
         "node: eth_sendRawTransaction: insufficient funds for gas * price + value", 2},
        {"a refusal, the lookup finds it", error(refusal("intrinsic gas too low")), {{"hash", own_upper}}, "confirmed", 2},
        {"a refusal, the lookup finds another", error(refusal("intrinsic gas too low")), {{"hash", foreign}},
         "node: eth_sendRawTransaction: intrinsic gas too low", 2},
        {"a refusal, the lookup finds no hash", error(refusal("intrinsic gas too low")), {{"nonce", "0x0"}},
         "node: eth_sendRawTransaction: intrinsic gas too low", 2},
        {"lost, the lookup finds another", [](const FakeRequest&) { return FakeReply::dropped(); }, {{"hash", foreign}},
         "unconfirmed", 2},
    };
    for (const Case& c : cases) {
        FakeNode node;
        node.handle("eth_sendRawTransaction", c.broadcast);
        // Scripted only when a lookup result is given; otherwise lookups go to an unknown method.
        if (!c.lookup.is_null()) node.answer_result("eth_getTransactionByHash", c.lookup);
        RpcClient client(node.url());
        // With both waits zero the lookup is still asked exactly once, as the counts below
        // require. A zero wait therefore means one lookup, not none.
        auto sent = send_raw_transaction(client, raw, LookupWait{std::chrono::milliseconds(0), std::chrono::milliseconds(0)});
        if (sent) {
            // The hash returned is always the payload's own, whatever hash the node answered.
            EXPECT_EQ(hex_encode(sent->hash), own) << c.name;
            EXPECT_EQ(sent->confirmed ? "confirmed" : "unconfirmed", c.outcome) << c.name;
        } else {
            EXPECT_EQ(failure(sent), c.outcome) << c.name;
            // The refusal is handed on as the node gave it.
            EXPECT_TRUE(client.last_node_error().is_object()) << c.name;
        }
        // One copy of the bytes, whatever became of its answer: the HTTP library sends nothing again.
        std::size_t lookups = 0, broadcasts = 0;
        for (const FakeRequest& req : node.requests()) {
            lookups += req.method == "eth_getTransactionByHash";
            broadcasts += req.method == "eth_sendRawTransaction";
        }
        // Exactly one lookup whenever the answer did not confirm, even with a zero wait.
        EXPECT_EQ(lookups, c.requests - 1) << c.name;
        EXPECT_EQ(broadcasts, 1u) << c.name;
    }
}

// The lookup is asked again until the wait is over, and no longer.
TEST(RpcOperations, BroadcastLookupIsAskedForTheWait) {
    FakeNode node;
    // A dropped connection is a lost answer, the case that earns the full wait.
    node.reply("eth_sendRawTransaction", FakeReply::dropped());
    node.answer_result("eth_getTransactionByHash", nullptr);
    RpcClient client(node.url());
    const auto started = std::chrono::steady_clock::now();
    auto sent = send_raw_transaction(client, Bytes{0x01}, LookupWait{std::chrono::milliseconds(100), std::chrono::milliseconds(1000)});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(sent) << format_error(sent.error());
    EXPECT_FALSE(sent->confirmed);
    std::size_t lookups = 0;
    for (const FakeRequest& req : node.requests()) lookups += req.method == "eth_getTransactionByHash";
    EXPECT_GE(lookups, 2u);
    EXPECT_LE(lookups, 11u);
    // Nothing was found, so the wait must have run to its end.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
}

// A refusal is the node's own word: it is looked up once, straight after, however long the wait
// for an outcome that is not known.
TEST(RpcOperations, ARefusalIsLookedUpOnceWhateverTheWait) {
    // "invalid sender" begins with verdict words, so this is a refusal. With the lookup finding
    // null, it ends as a failure after one lookup, even though the wait allows ten seconds.
    FakeNode node;
    node.handle("eth_sendRawTransaction", [](const FakeRequest& r) {
        return FakeReply::with_error(r, json::Value{{"code", -32000}, {"message", "invalid sender"}});
    });
    node.answer_result("eth_getTransactionByHash", nullptr);
    RpcClient client(node.url());
    const auto started = std::chrono::steady_clock::now();
    auto sent = send_raw_transaction(client, Bytes{0x01}, LookupWait{std::chrono::milliseconds(100), std::chrono::milliseconds(10000)});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(sent);
    EXPECT_EQ(failure(sent), "node: eth_sendRawTransaction: invalid sender");
    std::size_t lookups = 0;
    for (const FakeRequest& req : node.requests()) lookups += req.method == "eth_getTransactionByHash";
    EXPECT_EQ(lookups, 1u);
    // Far under the ten-second total, which shows the refusal did not enter the timed lookup loop.
    EXPECT_LT(took, std::chrono::milliseconds(5000));
}

// The node's verdict on the transaction itself, its message beginning with the words of one of the
// common node programs (in any case), is a refusal; the same words anywhere else in a message (a
// gateway's text around them), a gateway's own words, a full pool, a pool's own minimum, a rate
// limit, "nonce too low" and words not known are not (a node behind the same address may have
// taken it).
TEST(RpcOperations, OnlyTheNodesVerdictOnTheTransactionIsARefusal) {
    // Verdict words count only at the start of the message, in any case. A gateway's prefix
    // ("gateway: ", "Error: ", "upstream: ") defeats them, while the status prefixes on the erigon
    // lines ("INVALID: ", "FEE_TOO_LOW: ", "INTERNAL_ERROR: ") still count. Pool-level answers
    // (full pool, underpriced without "replacement", below the configured minimum, nonce too low,
    // already known) are not refusals.
    const struct {
        const char* node;
        const char* words;
        bool refused;
    } cases[] = {
        {"geth", "invalid sender", true},
        {"geth", "invalid chain id for signer: have 1 want 31337", true},
        {"geth", "intrinsic gas too low: gas 20000, minimum needed 21000", true},
        {"geth", "exceeds block gas limit", true},
        {"geth", "max fee per gas less than block base fee: address 0xf39F, maxFeePerGas: 1, baseFee: 7", true},
        {"geth", "max priority fee per gas higher than max fee per gas", true},
        {"geth", "insufficient funds for gas * price + value: balance 0, tx cost 21000", true},
        {"geth", "replacement transaction underpriced", true},
        {"geth", "oversized data: transaction size 200000, limit 131072", true},
        {"erigon", "fee cap less than block base fee", true},
        {"erigon", "tip above fee cap", true},
        {"besu", "Invalid signature", true},
        {"besu", "Wrong chainId", true},
        {"besu", "Intrinsic gas exceeds gas limit", true},
        {"besu", "Transaction gas limit exceeds block gas limit", true},
        {"besu", "Gas price below current base fee", true},
        {"besu", "Max priority fee per gas exceeds max fee per gas", true},
        {"besu", "Upfront cost exceeds account balance", true},
        {"besu", "Replacement transaction underpriced", true},
        {"nethermind", "InsufficientFunds, Account balance: 0, cumulative cost: 21000", true},
        {"nethermind", "Invalid, ChainIdMismatch: expected 1", true},
        {"nethermind", "GasLimitExceeded, Gas limit: 30000000", true},
        {"nethermind", "MaxTxSizeExceeded, Max tx size: 131072", true},
        {"anvil", "Invalid signature", true},
        {"anvil", "intrinsic gas too low", true},
        {"reth", "transaction's gas limit exceeds block gas limit", true},
        {"reth", "max fee per gas less than block base fee", true},
        {"anvil", "Failed to decode transaction", true},
        {"geth", "rlp: expected input list for types.LegacyTx", true},
        {"geth", "transaction type not supported", true},
        {"geth", "typed transaction too short", true},
        {"geth", "invalid transaction v, r, s values", true},
        {"anvil", "Insufficient funds for gas * price + value", true},
        {"anvil", "Failed to decode signed transaction", true},
        {"anvil", "Incompatible EIP-155 transaction, signed for another chain", true},
        {"anvil", "Transaction gas limit is greater than the block gas limit, gas_limit: 40000000, cap: 30000000", true},
        {"reth", "insufficient funds for gas * price + value: have 0 want 21000", true},
        {"reth", "invalid chain ID", true},
        {"reth", "sender is not an EOA", true},
        {"reth", "failed to decode signed transaction", true},
        {"reth", "invalid transaction signature", true},
        {"erigon", "invalid chain id, expected: 1 got: 31337", true},
        {"erigon", "INTERNAL_ERROR: insufficient funds", true},
        {"erigon", "INVALID: invalid sender", true},
        {"erigon", "FEE_TOO_LOW: replacement transaction underpriced", true},
        {"nethermind", "InvalidTxSignature: Signature is invalid.", true},
        {"nethermind", "InvalidTxChainId: Expected 1, got 31337.", true},
        {"nethermind", "failed to recover sender", true},
        {"nethermind", "insufficient funds for gas * price + value", true},
        {"a gateway", "upstream: failed to decode response from node", false},
        {"a gateway", "failed to decode", false},
        {"a gateway", "failed to decode response", false},
        {"a gateway", "gateway: insufficient funds for gas * price + value", false},
        {"a gateway", "Error: intrinsic gas too low", false},
        {"anvil", "Tx: [0x01] insufficient gas price to replace existing transaction", false},
        {"anvil", "Unknown transaction type not supported", false},
        {"besu", "Gas price below configured minimum gas price", false},
        {"a gateway", "upstream request timeout", false},
        {"a gateway", "rate limit exceeded", false},
        {"a gateway", "Too Many Requests", false},
        {"a gateway", "request timed out", false},
        {"geth", "txpool is full", false},
        {"geth", "nonce too low: next nonce 6, tx nonce 5", false},
        {"geth", "already known", false},
        {"geth", "transaction underpriced", false},
        {"nethermind", "FeeTooLow, MaxFeePerGas too low", false},
        {"unknown", "something went wrong", false},
        {"unknown", "", false},
    };
    // Each message is wrapped in an error object with code -32000, the shape a node returns,
    // before the check.
    for (const auto& c : cases) {
        EXPECT_EQ(says_refused(json::Value{{"code", -32000}, {"message", c.words}}), c.refused) << c.node << ": " << c.words;
    }
    // A null value and an object without a message are never refusals.
    EXPECT_FALSE(says_refused(json::Value()));
    EXPECT_FALSE(says_refused(json::Value{{"code", -32000}}));
}

// A node that cannot be reached at all took nothing: the broadcast fails, without a lookup.
TEST(RpcOperations, BroadcastToANodeNobodyServesFails) {
    // The fake node is destroyed at the end of this block, so the URL names a node no longer
    // serving.
    std::string url;
    {
        FakeNode gone;
        url = gone.url();
    }
    RpcClient client(url);
    // The failure comes from the broadcast itself; the five-second wait is not spent, since
    // nothing went out to look up.
    auto sent = send_raw_transaction(client, Bytes{0x01}, LookupWait{std::chrono::milliseconds(100), std::chrono::milliseconds(5000)});
    ASSERT_FALSE(sent);
    EXPECT_TRUE(failure(sent).starts_with("node: eth_sendRawTransaction: ")) << failure(sent);
    // The client records that the node was never reached, which is how this failure differs from
    // one the node gave.
    EXPECT_TRUE(client.last_unreached());
}

// Code must be a hex text: "0x" is an account without code and gives no bytes. Null and numbers
// are errors here, unlike eth_call, where a non-text result gives no bytes. Odd-length hex is a
// parser error without the "node:" prefix.
TEST(RpcOperations, CodeIsHexTextOrNothing) {
    struct Case {
        json::Value result;
        std::string code;  // hex, or the error's text
    };
    const std::vector<Case> cases = {
        {"0x", "0x"},
        {"0x6080", "0x6080"},
        {nullptr, "node: the node returned code that is not hex text"},
        {7, "node: the node returned code that is not hex text"},
        {"0x608", "hex of odd length (3)"},
    };
    FakeNode node;
    RpcClient client(node.url());
    for (const auto& c : cases) {
        node.answer_result("eth_getCode", c.result);
        auto r = get_code(client, Address{});
        EXPECT_EQ(r ? hex_encode(*r) : format_error(r.error()), c.code) << c.result;
    }
}

// Each value, including null, a bare text, a number and an empty array, must come back equal to
// what the node answered. A node error is reported as "node: <method>: <message>".
TEST(RpcOperations, PassThroughsGiveTheResultUnchanged) {
    const std::vector<json::Value> results = {
        json::Value::parse(R"({"bonded":"0x10","keys":[{"pk":"0x01"}],"empty":{}})"), nullptr, "0x1", 3.5,
        json::Value::array()};
    struct Op {
        std::string method;
        std::function<Result<json::Value>(RpcClient&)> run;
    };
    const std::vector<Op> ops = {
        {"debug_traceCall", [](RpcClient& c) { return trace_call(c, kCall); }},
        {"orvane_bondOf", [](RpcClient& c) { return get_bond(c, filled(2), "latest"); }},
        {"orvane_authority", [](RpcClient& c) { return get_authority(c); }},
        {"orvane_sortition", [](RpcClient& c) { return get_sortition(c); }},
    };
    FakeNode node;
    RpcClient client(node.url());
    for (const auto& op : ops) {
        for (const auto& v : results) {
            // Re-scripting the same method replaces the previous answer, so each value is read on
            // its own.
            node.answer_result(op.method, v);
            auto r = op.run(client);
            ASSERT_TRUE(r) << op.method << ": " << format_error(r.error());
            EXPECT_EQ(*r, v) << op.method;
        }
        node.answer(op.method, R"({"error":{"message":"unknown identity"}})");
        EXPECT_EQ(failure(op.run(client)), "node: " + op.method + ": unknown identity");
    }
}

// Misbehaving nodes: every operation ends with an Rpc error named by its first method, in time,
// and those that make several requests stop at the first that fails. (A broadcast is not failed
// by them: see the broadcast's own table.) The slow misbehaviours (silence, a huge body) are tried on a few
// operations only: the transport treats all alike. Time bounds leave room for a loaded machine:
// silence must end by the limit, and the huge body by its size, long before its generous limit.
TEST(RpcOperations, MisbehavingNodesGiveRpcErrorsInTime) {
    // Each operation is named by the first method it sends. The fee quote is therefore
    // eth_getBlockByNumber, and its failure must stop before the tip request.
    struct Op {
        std::string method;
        std::function<std::string(RpcClient&)> run;
        bool for_slow_cases = false;
        std::size_t requests = 1;
    };
    // Operations marked true also run the slow behaviours. Everything else makes exactly one
    // request here.
    const std::vector<Op> ops = {
        {"eth_blockNumber", [](RpcClient& c) { return failure(get_block_number(c)); }},
        {"eth_chainId", [](RpcClient& c) { return failure(get_chain_id(c)); }, true},
        {"eth_getBlockByNumber", [](RpcClient& c) { return failure(get_genesis_hash(c)); }},
        {"eth_getBlockByNumber", [](RpcClient& c) { return failure(get_block_observation(c, 1)); }},
        {"eth_getTransactionReceipt", [](RpcClient& c) { return failure(get_receipt(c, filled(1))); }},
        {"eth_getTransactionCount", [](RpcClient& c) { return failure(get_transaction_count(c, Address{})); }},
        {"eth_estimateGas", [](RpcClient& c) { return failure(estimate_gas(c, kCall)); }},
        {"eth_call", [](RpcClient& c) { return failure(call_contract(c, kCall)); }, true},
        {"eth_getBlockByNumber", [](RpcClient& c) { return failure(quote_fees(c)); }, true},
        {"orvane_sortition", [](RpcClient& c) { return failure(get_sortition(c)); }},
    };
    struct Behaviour {
        std::string name;
        std::function<void(FakeNode&, const std::string&)> script;
        std::string says;  // what the error text holds after the method name
        bool slow = false;
        std::chrono::milliseconds limit{2000};  // the client's limit on the whole request
        std::size_t asked_again = 0;  // the failing call goes once more on a new connection
    };
    // Each behaviour is scripted on the operation's first method only, so the failure must come
    // from that first request.
    const std::vector<Behaviour> behaviours = {
        {"garbage", [](FakeNode& n, const std::string& m) { n.answer(m, "\x01\x02garbage{"); }, ": bad JSON: "},
        // A batch's answer, so another call's: asked once more, then the call's failure.
        {"a JSON array", [](FakeNode& n, const std::string& m) { n.answer(m, R"([{"result":"0x1"}])"); },
         ": no result", false, std::chrono::milliseconds(2000), 1},
        {"an error status",
         [](FakeNode& n, const std::string& m) {
             FakeReply r;
             r.status = 502;
             n.reply(m, r);
         },
         ": status code 502"},
        {"silence", [](FakeNode& n, const std::string& m) { n.never_answer(m); }, "timed out", true,
         std::chrono::milliseconds(300)},
        {"a huge body",
         [](FakeNode& n, const std::string& m) {
             FakeReply r;
             r.body = R"({"result":"0x1"})";
             // Twice the answer limit with no length header, so the client must stop by counting
             // the bytes it has read, not by trusting a stated size.
             r.padding = 2 * max_answer_bytes;
             r.with_length = false;
             n.reply(m, r);
         },
         ": the answer is larger than 64 MiB", true, std::chrono::milliseconds(180000)},
    };
    for (const auto& b : behaviours) {
        for (const auto& op : ops) {
            // The slow behaviours run only on the operations marked for them.
            if (b.slow && !op.for_slow_cases) continue;
            FakeNode node;
            b.script(node, op.method);
            // The second timeout is the whole-request limit of the behaviour; the first stays at
            // 2000 ms for every case.
            RpcClient client(node.url(), Timeouts{std::chrono::milliseconds(2000), b.limit});
            const auto started = std::chrono::steady_clock::now();
            const std::string text = op.run(client);
            const auto took = std::chrono::steady_clock::now() - started;
            // Every failure, whatever broke, is an Rpc error named "node: <method>: ".
            EXPECT_TRUE(text.starts_with("node: " + op.method + ": ")) << b.name << " " << op.method << ": " << text;
            EXPECT_NE(text.find(b.says), std::string::npos) << b.name << " " << op.method << ": " << text;
            // Bounded by the limit, capped at 60 s, plus ten seconds of slack. For example,
            // silence with a 300 ms limit must end within 10.3 s, and the huge body (limit 180 s)
            // within 70 s.
            EXPECT_LT(took, std::min<std::chrono::milliseconds>(b.limit, std::chrono::seconds(60)) + std::chrono::seconds(10))
                << b.name << " " << op.method;
            // Only the JSON-array answer costs a second request; every other failure stops after
            // the one request that failed.
            EXPECT_EQ(node.requests().size(), op.requests + b.asked_again) << b.name << " " << op.method;
        }
    }
}

// A node that fails only at the tip still gives a quote, after the time limit.
TEST(RpcOperations, SilentTipStillGivesAQuote) {
    // A tip that never answers is cut off by the 300 ms request limit and treated like a failing
    // tip. The quote gets the 1 gwei floor, so max = 1,000,000,000 + 2*100 = 1,000,000,200.
    FakeNode node;
    node.answer_result("eth_getBlockByNumber", json::Value{{"baseFeePerGas", "0x64"}});
    node.never_answer("eth_maxPriorityFeePerGas");
    RpcClient client(node.url(), Timeouts{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)});
    auto q = quote_fees(client);
    ASSERT_TRUE(q) << format_error(q.error());
    EXPECT_EQ(*q, (FeeQuote{from_u64(100), from_u64(1'000'000'000), from_u64(1'000'000'200)}));
}

// ---- against a real development node ----

class OperationsOnDevNode : public orv::testing::DevNodeSuite {
protected:

    // The development node's funded key; the dereference assumes the fixed hex always parses.
    static WalletKey dev_key() { return *key_from_hex(testing::dev_key_hex); }

    // Goes through the raw rpc_call, since there is no typed balance operation. A failed read is
    // recorded as a test failure and returns zero, so the caller's comparison fails too.
    static U256 balance_of(RpcClient& client, const Address& a) {
        auto r = rpc_call(client, "eth_getBalance", json::Value::array({to_checksum(a), "latest"}));
        EXPECT_TRUE(r) << format_error(r.error());
        return r ? *from_quantity(r->get<std::string>()) : U256{};
    }

    // Signs with our own code, sends, and checks that the node reports the same hash and mined it.
    static json::Value sign_and_send(RpcClient& client, const Transaction& tx) {
        // Signs the Keccak hash of the signing payload and sends the signed encoding. The
        // broadcast must be confirmed under tx_hash, proving the node hashes the very bytes this
        // code produced. Returns the receipt, or null on any failure, so callers check is_null.
        const WalletKey key = dev_key();
        auto sig = sign_hash(key, keccak256(encode_signing_payload(tx)));
        EXPECT_TRUE(sig);
        if (!sig) return nullptr;
        auto broadcast = send_raw_transaction(client, encode_signed_tx(tx, *sig));
        EXPECT_TRUE(broadcast) << format_error(broadcast.error());
        if (!broadcast) return nullptr;
        EXPECT_EQ(*broadcast, (Broadcast{tx_hash(tx, *sig), true}));
        // Points into `broadcast`, which lives until the function returns, so the hash stays valid
        // for the lookups below.
        const Bytes32* sent = &broadcast->hash;
        // The node answers before it mines: the receipt comes a moment later.
        auto receipt = get_receipt(client, *sent);
        // Polls until the receipt appears or a request fails; a failure ends the wait and is
        // caught by the check after it.
        testing::eventually([&] { return !(receipt = get_receipt(client, *sent)) || receipt->has_value(); });
        EXPECT_TRUE(receipt && receipt->has_value());
        if (!receipt || !receipt->has_value()) return nullptr;
        EXPECT_EQ((**receipt)["transactionHash"], hex_encode(*sent));
        EXPECT_EQ((**receipt)["status"], "0x1");
        auto found = get_transaction(client, *sent);
        EXPECT_TRUE(found && found->has_value());
        if (found && found->has_value()) {
            // Compared in lower case, so the node's address case does not matter.
            EXPECT_EQ(lower((**found)["from"].get<std::string>()), lower(to_checksum(key.address())));
        }
        return **receipt;
    }
};

// Checks the identity and head readings against a real node. The genesis hash is 66 characters
// ("0x" and 64 digits) and already lower case, and equals block 0's hash. The head's timestamp
// lies between an hour before and a minute after the wall clock. A block 1000 past the head and an
// unknown receipt both read as none.
TEST_F(OperationsOnDevNode, ChainIdentityAndHead) {
    RpcClient client(node_->url());
    auto chain = get_chain_id(client);
    ASSERT_TRUE(chain) << format_error(chain.error());
    EXPECT_EQ(*chain, testing::dev_chain_id);
    auto head = get_block_number(client);
    ASSERT_TRUE(head) << format_error(head.error());

    auto genesis = get_genesis_hash(client);
    ASSERT_TRUE(genesis) << format_error(genesis.error());
    EXPECT_EQ(genesis->size(), 66u);
    EXPECT_EQ(*genesis, lower(*genesis));
    auto block0 = get_block(client, 0);
    ASSERT_TRUE(block0 && block0->has_value());
    EXPECT_EQ(lower((**block0)["hash"].get<std::string>()), *genesis);

    auto seen = get_block_observation(client, *head);
    ASSERT_TRUE(seen && seen->has_value());
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_LE((*seen)->timestamp, now + 60);
    EXPECT_GE((*seen)->timestamp, now - 3600);

    // A height the node has not reached must be none, not an error.
    auto beyond = get_block(client, *head + 1000);
    ASSERT_TRUE(beyond) << format_error(beyond.error());
    EXPECT_FALSE(beyond->has_value());
    auto unknown = get_receipt(client, filled(0x5a));
    ASSERT_TRUE(unknown) << format_error(unknown.error());
    EXPECT_FALSE(unknown->has_value());
}

TEST_F(OperationsOnDevNode, SendsTransactionsSignedHere) {
    RpcClient client(node_->url());
    const WalletKey key = dev_key();
    const Address receiver = *parse_address("0x00000000000000000000000000000000000000b0");
    // One coin of 10^18 wei, sent twice below, so the receiver's balance must rise by 2*10^18.
    const U256 one_coin = from_u64(1'000'000'000'000'000'000);

    auto chain = get_chain_id(client);
    auto nonce = get_transaction_count(client, key.address());
    auto fees = quote_fees(client);
    ASSERT_TRUE(chain && nonce && fees);
    EXPECT_GT(to_u64(fees->base_fee).value_or(0), 0u);
    EXPECT_GE(fees->max_priority_fee, from_u64(min_priority_fee_wei));
    // The quote's max fee is recomputed here as base + base + tip with checked sums.
    EXPECT_EQ(fees->max_fee, *checked_add(*checked_add(fees->base_fee, fees->base_fee), fees->max_priority_fee));

    json::Value transfer = {{"from", to_checksum(key.address())},
                            {"to", to_checksum(receiver)},
                            {"value", to_quantity(one_coin.bytes)}};
    auto gas = estimate_gas(client, transfer);
    ASSERT_TRUE(gas) << format_error(gas.error());
    // A plain value transfer to an account without code is estimated at exactly 21000 gas.
    EXPECT_EQ(*gas, 21000u);

    const U256 before = balance_of(client, receiver);
    Eip1559Tx tx{*chain, *nonce, fees->max_priority_fee, fees->max_fee, *gas, receiver, one_coin, {}};
    ASSERT_FALSE(sign_and_send(client, tx).is_null());
    auto after_first = get_transaction_count(client, key.address());
    ASSERT_TRUE(after_first);
    // The nonce is read with pending transactions included, so it rises by one per mined send.
    EXPECT_EQ(*after_first, *nonce + 1);

    // A legacy transaction at the next nonce, using the quote's max fee as its gas price.
    LegacyTx legacy{*chain, *after_first, fees->max_fee, 21000, receiver, one_coin, {}};
    ASSERT_FALSE(sign_and_send(client, legacy).is_null());
    EXPECT_EQ(balance_of(client, receiver), *checked_add(before, *checked_add(one_coin, one_coin)));
    auto after_second = get_transaction_count(client, key.address());
    ASSERT_TRUE(after_second);
    EXPECT_EQ(*after_second, *nonce + 2);

    // The same transaction again: the node refuses it, but it has it, so it was sent. Another one
    // of the same nonce the node answers "nonce too low": a node behind the same address may have
    // taken it, so it is neither confirmed nor a failure.
    const auto sig = *sign_hash(key, keccak256(encode_signing_payload(legacy)));
    // The same signed bytes again: the node refuses them in words saying it already holds them,
    // which confirms the broadcast.
    auto again = send_raw_transaction(client, encode_signed_tx(legacy, sig));
    ASSERT_TRUE(again) << format_error(again.error());
    EXPECT_EQ(*again, (Broadcast{tx_hash(legacy, sig), true}));
    // Same nonce, different value, so a different hash. The node rejects it as a nonce too low.
    LegacyTx other = legacy;
    other.value = *checked_add(one_coin, one_coin);
    const auto other_sig = *sign_hash(key, keccak256(encode_signing_payload(other)));
    auto refused = send_raw_transaction(client, encode_signed_tx(other, other_sig),
                                        LookupWait{std::chrono::milliseconds(100), std::chrono::milliseconds(500)});
    ASSERT_TRUE(refused) << format_error(refused.error());
    EXPECT_FALSE(refused->confirmed);
    // Even when the broadcast returns success, the node's error object stays on the client, so the
    // caller can tell a nonce too low from other unconfirmed outcomes.
    EXPECT_TRUE(says_nonce_too_low(client.last_node_error())) << json::write_compact(client.last_node_error());
}

// A broadcast through a proxy in front of the node that scripts its answer and the lookup after
// it. The outcome follows the node: what it has was sent (and is mined), what it lacks was not;
// only a refusal with nothing found is a failure, and a lost answer with nothing found is
// unconfirmed.
TEST_F(OperationsOnDevNode, ABroadcastIsJudgedByWhatTheNodeHas) {
    // Each answer decides whether the proxy passes the broadcast on to the node and what it
    // returns to the client.
    enum class Answer {
        Foreign,      // passed on, then answered with another hash
        KnownWords,   // passed on, then refused in these words
        Lost,         // passed on, every answer dropped
        LostOnce,     // passed on, the first answer dropped; a call sent again reaches the node
        Refused,      // refused in these words without reaching the node
        LostUnseen,   // dropped before the node saw it
    };
    // Node passes the lookup on. NullAtFirst answers null for two seconds after the first lookup,
    // then passes on. Another always answers a foreign transaction object.
    enum class Lookup { Node, NullAtFirst, Another };
    struct Case {
        std::string name;
        Answer answer;
        std::string words;
        Lookup lookup;
        std::string outcome;  // "confirmed", "unconfirmed" or the failure's text
        bool held;            // the node has it
    };
    const std::string insufficient = "insufficient funds for gas * price + value";
    // `held` is checked directly against the node. Refused and LostUnseen never reach it, so
    // nothing is held. Every other case passes the bytes on, and the node holds and mines them.
    const std::vector<Case> cases = {
        {"a foreign hash", Answer::Foreign, "", Lookup::Node, "confirmed", true},
        {"already known", Answer::KnownWords, "already known", Lookup::Node, "confirmed", true},
        {"already imported", Answer::KnownWords, "transaction already imported", Lookup::Node, "confirmed", true},
        {"known transaction", Answer::KnownWords, "known transaction", Lookup::Node, "confirmed", true},
        {"every answer dropped", Answer::Lost, "", Lookup::Node, "confirmed", true},
        {"one answer dropped", Answer::LostOnce, "", Lookup::Node, "confirmed", true},
        {"lost, the node indexes it after two seconds", Answer::Lost, "", Lookup::NullAtFirst, "confirmed", true},
        {"insufficient funds", Answer::Refused, insufficient, Lookup::Node,
         "node: eth_sendRawTransaction: " + insufficient, false},
        {"insufficient funds, the lookup finds another", Answer::Refused, insufficient, Lookup::Another,
         "node: eth_sendRawTransaction: " + insufficient, false},
        {"lost before the node saw it", Answer::LostUnseen, "", Lookup::Node, "unconfirmed", false},
    };
    const WalletKey key = dev_key();
    const Address receiver = *parse_address("0x00000000000000000000000000000000000000b1");
    RpcClient direct(node_->url());
    for (const Case& c : cases) {
        FakeNode proxy;
        // Requests not scripted below, such as the readings, go straight through to the
        // development node.
        proxy.pass_on(node_->port());
        // Atomic because the proxy may run its handlers on separate threads; each call takes its
        // own index.
        std::atomic<int> broadcasts{0};
        proxy.handle("eth_sendRawTransaction", [&](const FakeRequest& req) {
            const int n = broadcasts++;
            switch (c.answer) {
                case Answer::Refused:
                    return FakeReply::with_error(req, json::Value{{"code", -32003}, {"message", c.words}});
                case Answer::LostUnseen: return FakeReply::dropped();
                case Answer::LostOnce:
                    // For LostOnce, only the first call (index 0) falls through to be passed on
                    // and dropped; any later call is passed on and answered with the node's own
                    // reply.
                    if (n > 0) return proxy.passed_on(req);
                    break;
                default: break;
            }
            (void)proxy.passed_on(req);
            if (c.answer == Answer::Foreign)
                return FakeReply::with_result(req, "0x" + std::string(62, '0') + "2a");
            if (c.answer == Answer::KnownWords)
                return FakeReply::with_error(req, json::Value{{"code", -32000}, {"message", c.words}});
            return FakeReply::dropped();
        });
        std::mutex first_mutex;
        std::optional<std::chrono::steady_clock::time_point> first_lookup;
        proxy.handle("eth_getTransactionByHash", [&](const FakeRequest& req) {
            if (c.lookup == Lookup::Another)
                return FakeReply::with_result(req, json::Value{{"hash", "0x" + std::string(64, 'e')}, {"nonce", "0x0"}});
            if (c.lookup == Lookup::NullAtFirst) {
                // first_lookup is shared across lookup calls that may run on different threads, so
                // it is read and set under the mutex.
                std::lock_guard lock(first_mutex);
                const auto now = std::chrono::steady_clock::now();
                if (!first_lookup) first_lookup = now;
                // Null for two seconds from the first lookup. The default wait (300 ms every, 3000
                // ms total) outlasts that, so a later lookup passed on to the node finds the
                // transaction.
                if (now - *first_lookup < std::chrono::seconds(2)) return FakeReply::with_result(req, nullptr);
            }
            return proxy.passed_on(req);
        });
        // Readings first, so that the broadcast goes on a kept connection, as it does in use.
        RpcClient client(proxy.url());
        auto chain = get_chain_id(client);
        auto nonce = get_transaction_count(client, key.address());
        auto fees = quote_fees(client);
        ASSERT_TRUE(chain && nonce && fees) << c.name;
        // 21000 gas and 1000 wei, for a plain transfer that the node accepts.
        Eip1559Tx tx{*chain, *nonce, fees->max_priority_fee, fees->max_fee, 21000, receiver, from_u64(1000), {}};
        const auto sig = *sign_hash(key, keccak256(encode_signing_payload(tx)));
        // The wait is the default where it is what is tried, else short.
        const LookupWait wait = c.lookup == Lookup::NullAtFirst
                                    ? LookupWait{}
                                    : LookupWait{std::chrono::milliseconds(100), std::chrono::milliseconds(500)};
        auto sent = send_raw_transaction(client, encode_signed_tx(tx, sig), wait);
        if (sent) {
            EXPECT_EQ(sent->hash, tx_hash(tx, sig)) << c.name;
            EXPECT_EQ(sent->confirmed ? "confirmed" : "unconfirmed", c.outcome) << c.name;
        } else {
            EXPECT_EQ(failure(sent), c.outcome) << c.name;
        }
        // Read through the direct client, bypassing the proxy, to see what the node truly holds.
        auto held = get_transaction(direct, tx_hash(tx, sig));
        ASSERT_TRUE(held) << c.name;
        EXPECT_EQ(held->has_value(), c.held) << c.name;
        if (c.held) {
            auto receipt = get_receipt(direct, tx_hash(tx, sig));
            // A held transaction must also be mined, so its receipt is awaited.
            testing::eventually([&] { return !(receipt = get_receipt(direct, tx_hash(tx, sig))) || receipt->has_value(); });
            EXPECT_TRUE(receipt && receipt->has_value()) << c.name;
        }
    }
}

// Deploys a contract through the operations, then calls it. The call must return the 32-byte word
// 42, and the estimate must exceed a plain transfer's 21000, since running code costs gas. A call
// to an address without code returns no bytes.
TEST_F(OperationsOnDevNode, CallsAContractDeployedHere) {
    RpcClient client(node_->url());
    const WalletKey key = dev_key();
    // Runtime code that returns the word 42: PUSH1 2a PUSH1 0 MSTORE PUSH1 20 PUSH1 0 RETURN,
    // behind init code that copies those 10 bytes out and returns them.
    const Bytes init = *hex_decode("0x600a600c600039600a6000f3" "602a60005260206000f3");
    auto chain = get_chain_id(client);
    auto nonce = get_transaction_count(client, key.address());
    auto fees = quote_fees(client);
    ASSERT_TRUE(chain && nonce && fees);
    // No receiver makes this a contract creation; the init code goes as the data, with a 200000
    // gas limit.
    Eip1559Tx deploy{*chain, *nonce, fees->max_priority_fee, fees->max_fee, 200000, std::nullopt, U256{}, init};
    const json::Value receipt = sign_and_send(client, deploy);
    // The created address is read from the mined receipt, which sign_and_send returned.
    ASSERT_TRUE(receipt.contains("contractAddress") && receipt["contractAddress"].is_string()) << receipt;

    // The address is passed on as the text the node wrote, since estimate_gas and call_contract
    // send the call object unchanged.
    const json::Value call = {{"to", receipt["contractAddress"]}, {"data", "0x"}};
    auto word = call_contract(client, call);
    ASSERT_TRUE(word) << format_error(word.error());
    // The word 42 comes back left-padded to 32 bytes: 62 zeros, then "2a".
    EXPECT_EQ(hex_encode(*word), "0x" + std::string(62, '0') + "2a");

    auto gas = estimate_gas(client, call);
    ASSERT_TRUE(gas) << format_error(gas.error());
    EXPECT_GT(*gas, 21000u);

    // No code at the address: no bytes.
    auto empty = call_contract(client, kCall);
    ASSERT_TRUE(empty) << format_error(empty.error());
    EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace orv::rpc
