/*
 * Checks the call preview from hand-built call-tracer frames and logs, written lower case as the
 * tracer writes them, by way of the helpers word, topic_of, log_of, frame_of and nested, which all
 * share the accounts W, R and T. Table-driven cases compare the preview's lines, failure text,
 * collected effects, depth cut-off, topic parsing and the coins a creation leaves without code. A
 * scripted fake node then drives simulate_call through a refused estimate, a failed plain call, a
 * missing trace method and traced outcomes, checking the JSON verdict and which methods were
 * asked, in order. Last, a development node with a deployed test token runs real simulations, and
 * the command-line tool's printed trace must give the same preview as the engine's.
 */
#include "engine/send/call_preview.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "platform/process.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/fake_node.hpp"
#include "testing/test_token.hpp"

namespace orv::engine {
namespace {

// The wallet, another account and a token contract, as the tracer writes them: lower case.
const std::string W = "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf";  // 0x7E5F45…5Bdf
const std::string R = "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359";  // 0xfB6916…d359
const std::string T = "0x2b5ad5c4795c026514f8317c7a215e218dccd6cf";  // 0x2B5AD5…D6cF
// The wallet the previews are made for. Expected lines show addresses in a shortened mixed-case
// form, so the lower-case inputs come back as 0x7E5F45…5Bdf and the like.
const Address kWallet = parse_address(W).value();

// The closing line of every preview that does not fail; a failing preview has only its failure
// line.
const std::string kMay = "The chain may differ from this when the transaction lands";

// Topic 0 of a log is the keccak-256 of the event's signature text. The encoded text keeps its 0x
// prefix, which is why one case strips it with substr(2) to get a topic that matches nothing.
std::string event(std::string_view signature) {
    return hex_encode(keccak256({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()}));
}
// The five events read_token_log knows. For TransferSingle and TransferBatch, the operator, sender
// and recipient are the three indexed topics after the signature.
const std::string kTransfer = event("Transfer(address,address,uint256)");
const std::string kApproval = event("Approval(address,address,uint256)");
const std::string kApprovalForAll = event("ApprovalForAll(address,address,bool)");
const std::string kSingle = event("TransferSingle(address,address,address,uint256,uint256)");
const std::string kBatch = event("TransferBatch(address,address,address,uint256[],uint256[])");

// A 32-byte word of a number, without "0x".
std::string word(std::uint64_t n) {
    // to_quantity gives the shortest hex with 0x, so substr(2) leaves bare digits, which are
    // left-padded to 64. Example: 250 gives "0xfa", then "fa", then 62 zeros followed by "fa".
    const std::string q = to_quantity(from_u64(n).bytes).substr(2);
    return std::string(64 - q.size(), '0') + q;
}
// The all-ones word, 2^256 - 1, which the preview reports as an UNLIMITED approval and at which a
// batch sum stops.
const std::string kMaxWord(64, 'f');
// An indexed address as a 32-byte topic: 12 zero bytes (24 digits) and then the address's 20
// bytes, 66 characters with the prefix.
std::string topic_of(const std::string& address) { return "0x" + std::string(24, '0') + address.substr(2); }
std::string number_topic(std::uint64_t n) { return "0x" + word(n); }

// data_words are bare 64-digit words joined end to end; the log's data gets the single 0x prefix
// here.
json::Value log_of(const std::string& token, std::vector<std::string> topics, const std::string& data_words = "") {
    return json::Value{{"address", token}, {"topics", topics}, {"data", "0x" + data_words}};
}

// The gas fields are fixed and not read by the preview. "logs" and "calls" are set only when
// given, so most frames lack those keys altogether.
json::Value frame_of(const std::string& type, const std::string& from, const std::string& to, const std::string& value,
                     const std::string& input, std::vector<json::Value> logs = {}, std::vector<json::Value> calls = {}) {
    json::Value f{{"type", type}, {"from", from}, {"to", to}, {"value", value}, {"input", input},
                  {"gas", "0x5208"}, {"gasUsed", "0x5208"}};
    if (!logs.empty()) f["logs"] = logs;
    if (!calls.empty()) f["calls"] = calls;
    return f;
}

// The top call to the token with input, carrying the given logs.
json::Value token_call(std::vector<json::Value> logs) { return frame_of("CALL", W, T, "0x0", "0xa9059cbb", logs); }

// A chain of nested frames, the innermost at `depth`, holding `inner`.
json::Value nested(std::uint64_t depth, json::Value inner) {
    // Built from the inside out: each turn of the loop makes the frame so far the only sub-call of
    // a new R-to-R CALL. With depth 1, the top frame holds `inner` directly, one level below it.
    json::Value f = std::move(inner);
    for (std::uint64_t d = depth; d > 0; --d) f = frame_of("CALL", R, R, "0x0", "0x", {}, {f});
    return f;
}

// Each case is one top frame read for kWallet. None of these frames carries an error, so every
// case also expects no failure.
TEST(CallPreview, Lines) {
    struct Case {
        const char* what;
        json::Value trace;
        // In display order: ORV moves, token moves, approval changes, the touched contracts, then
        // kMay.
        std::vector<std::string> lines;
    };
    // As the cases show, a frame's recipient is listed as touched when it is a nested frame or a
    // top frame with non-empty input. Static calls list nothing, and the wallet itself can appear.
    // DELEGATECALL and STATICCALL move no value, but CALLCODE, CREATE and SELFDESTRUCT do. Type
    // names match only in upper case, so "delegatecall", like a type that is not text, is treated
    // as a plain CALL.
    const std::string touched = "Contracts touched: 0x2B5AD5…D6cF";
    // Values are base units shown at 18 decimals with trailing zeros dropped: 0x1 reads
    // 0.000000000000000001 ORV and 0xde0b6b3a7640000 (10^18) reads 1 ORV. A Transfer with three
    // topics and a data word is units, one with four topics is an item whose id is the fourth
    // topic, and one with two topics is skipped. An Approval takes its amount from a readable
    // fourth topic before the data, and with short data it reads as a withdrawn permission.
    const std::vector<Case> cases = {
        {"a plain payment of 1.5 ORV", frame_of("CALL", W, R, "0x14d1120d7b160000", "0x"),
         {"Expected: 1.5 ORV leaves you for 0xfB6916…d359", kMay}},
        // The coins are back at once: only the fee leaves the wallet.
        {"a payment to oneself", frame_of("CALL", W, W, "0xde0b6b3a7640000", "0x"),
         {"Expected: nothing moves but the fee", kMay}},
        {"a tiny amount shows all its decimals", frame_of("CALL", R, W, "0x1", ""),
         {"Expected: 0.000000000000000001 ORV arrives from 0xfB6916…d359", kMay}},
        {"0.00019 ORV, every digit", frame_of("CALL", W, R, "0xaccdd281e000", "0x"),
         {"Expected: 0.00019 ORV leaves you for 0xfB6916…d359", kMay}},
        {"1.0000009 ORV, every digit", frame_of("CALL", R, W, "0xde0b78533922800", ""),
         {"Expected: 1.0000009 ORV arrives from 0xfB6916…d359", kMay}},
        {"nothing at all", frame_of("CALL", W, R, "0x0", "0x"), {"Expected: nothing moves but the fee", kMay}},
        {"a call that moves nothing", frame_of("CALL", W, T, "0x0", "0x12345678"), {touched, kMay}},
        {"an ERC-20 transfer of 250 units from the wallet",
         token_call({log_of(T, {kTransfer, topic_of(W), topic_of(R)}, word(250))}),
         {"Expected: 250 units of the token at 0x2B5AD5…D6cF leave you for 0xfB6916…d359", touched, kMay}},
        {"an ERC-20 transfer to the wallet with extra topics",
         token_call({log_of(T, {kTransfer, topic_of(R), topic_of(W), number_topic(1), number_topic(2)}, word(3))}),
         {"Expected: 3 units of the token at 0x2B5AD5…D6cF arrive from 0xfB6916…d359", touched, kMay}},
        {"an ERC-20 transfer between others", token_call({log_of(T, {kTransfer, topic_of(R), topic_of(T)}, word(3))}),
         {touched, kMay}},
        {"an ERC-20 transfer without data", token_call({log_of(T, {kTransfer, topic_of(W), topic_of(R)})}), {touched, kMay}},
        {"an ERC-721 transfer to the wallet", token_call({log_of(T, {kTransfer, topic_of(R), topic_of(W), number_topic(7)})}),
         {"Expected: item 7 of the collection at 0x2B5AD5…D6cF arrive from 0xfB6916…d359", touched, kMay}},
        {"an ERC-721 id topic longer than 32 bytes",
         token_call({log_of(T, {kTransfer, topic_of(R), topic_of(W), number_topic(7) + "00"})}), {touched, kMay}},
        {"a Transfer with two topics", token_call({log_of(T, {kTransfer, topic_of(W)}, word(3))}), {touched, kMay}},
        {"an unlimited approval by the wallet",
         token_call({log_of(T, {kApproval, topic_of(W), topic_of(R)}, kMaxWord)}),
         {"Expected: 0xfB6916…d359 may spend an UNLIMITED amount of the token at 0x2B5AD5…D6cF from now on", touched,
          kMay}},
        {"a limited approval by the wallet", token_call({log_of(T, {kApproval, topic_of(W), topic_of(R)}, word(500))}),
         {"Expected: 0xfB6916…d359 may spend up to 500 units of the token at 0x2B5AD5…D6cF (not unlimited)", touched,
          kMay}},
        {"an approval by another owner", token_call({log_of(T, {kApproval, topic_of(R), topic_of(W)}, kMaxWord)}),
         {touched, kMay}},
        {"an approval with its amount as the fourth topic",
         token_call({log_of(T, {kApproval, topic_of(W), topic_of(R), number_topic(42)}, word(9))}),
         {"Expected: 0xfB6916…d359 may spend up to 42 units of the token at 0x2B5AD5…D6cF (not unlimited)", touched,
          kMay}},
        {"an approval with three topics and short data",
         token_call({log_of(T, {kApproval, topic_of(W), topic_of(R)}, "00ff")}),
         {"Expected: 0xfB6916…d359's permission over the collection at 0x2B5AD5…D6cF is withdrawn", touched, kMay}},
        {"an approval whose fourth topic does not read",
         token_call({log_of(T, {kApproval, topic_of(W), topic_of(R), number_topic(42) + "00"})}), {touched, kMay}},
        {"approval for all, granted", token_call({log_of(T, {kApprovalForAll, topic_of(W), topic_of(R)}, word(1))}),
         {"Expected: 0xfB6916…d359 may move EVERY item of the collection at 0x2B5AD5…D6cF from now on", touched, kMay}},
        {"approval for all, withdrawn", token_call({log_of(T, {kApprovalForAll, topic_of(W), topic_of(R)}, word(0))}),
         {"Expected: 0xfB6916…d359's permission over the collection at 0x2B5AD5…D6cF is withdrawn", touched, kMay}},
        {"approval for all without data", token_call({log_of(T, {kApprovalForAll, topic_of(W), topic_of(R)})}),
         {"Expected: 0xfB6916…d359's permission over the collection at 0x2B5AD5…D6cF is withdrawn", touched, kMay}},
        {"an ERC-1155 single transfer to the wallet",
         token_call({log_of(T, {kSingle, topic_of(R), topic_of(R), topic_of(W)}, word(99) + word(5))}),
         {"Expected: 5 items of the collection at 0x2B5AD5…D6cF arrive from 0xfB6916…d359", touched, kMay}},
        {"an ERC-1155 single transfer with one word", token_call({log_of(T, {kSingle, topic_of(R), topic_of(R), topic_of(W)}, word(99))}),
         {touched, kMay}},
        {"an ERC-1155 batch from the wallet",
         token_call({log_of(T, {kBatch, topic_of(W), topic_of(W), topic_of(R)},
                            word(64) + word(128) + word(1) + word(7) + word(3) + word(2) + word(4) + word(5))}),
         {"Expected: 11 items of the collection at 0x2B5AD5…D6cF leave you for 0xfB6916…d359", touched, kMay}},
        {"a batch that declares 2^60 values and holds three",
         token_call({log_of(T, {kBatch, topic_of(R), topic_of(R), topic_of(W)},
                            word(0) + word(64) + word(1ULL << 60) + word(1) + word(2) + word(3))}),
         {"Expected: 6 items of the collection at 0x2B5AD5…D6cF arrive from 0xfB6916…d359", touched, kMay}},
        {"a batch whose values pass 2^256 - 1",
         token_call({log_of(T, {kBatch, topic_of(R), topic_of(R), topic_of(W)},
                            word(0) + word(64) + word(3) + kMaxWord + word(1) + word(1))}),
         {"Expected: 115792089237316195423570985008687907853269984665640564039457584007913129639935 items of the "
          "collection at 0x2B5AD5…D6cF arrive from 0xfB6916…d359",
          touched, kMay}},
        {"a batch of no values", token_call({log_of(T, {kBatch, topic_of(R), topic_of(R), topic_of(W)},
                                                    word(0) + word(64) + word(0))}),
         {"Expected: 0 items of the collection at 0x2B5AD5…D6cF arrive from 0xfB6916…d359", touched, kMay}},
        {"a batch whose length lies past the data",
         token_call({log_of(T, {kBatch, topic_of(R), topic_of(R), topic_of(W)}, word(0) + word(64))}), {touched, kMay}},
        {"a batch whose offset does not fit 64 bits",
         token_call({log_of(T, {kBatch, topic_of(R), topic_of(R), topic_of(W)}, word(0) + kMaxWord + word(1))}),
         {touched, kMay}},
        {"upper-case topics match",
         token_call({log_of(T, {"0x" + std::string(kTransfer.substr(2)) , "0x" + std::string(24, '0') + "7E5F4552091A69125D5DFCB7B8C2659029395BDF", topic_of(R)}, word(1))}),
         {"Expected: 1 units of the token at 0x2B5AD5…D6cF leave you for 0xfB6916…d359", touched, kMay}},
        {"a first topic without 0x matches nothing",
         token_call({log_of(T, {kTransfer.substr(2), topic_of(W), topic_of(R)}, word(1))}), {touched, kMay}},
        {"a log without a readable address", token_call({log_of("0x12", {kTransfer, topic_of(W), topic_of(R)}, word(1))}),
         {touched, kMay}},
        {"an address topic of 20 bytes", token_call({log_of(T, {kTransfer, W, topic_of(R)}, word(1))}), {touched, kMay}},
        {"a delegate call sending value to the wallet",
         frame_of("CALL", W, T, "0x0", "0x01", {}, {frame_of("DELEGATECALL", R, W, "0x5", "0x")}), {touched, kMay}},
        {"a static call sending value to the wallet",
         frame_of("CALL", W, T, "0x0", "0x01", {}, {frame_of("STATICCALL", R, W, "0x5", "0x")}), {touched, kMay}},
        {"a lower-case delegatecall is another type",
         frame_of("CALL", W, T, "0x0", "0x01", {}, {frame_of("delegatecall", R, W, "0xde0b6b3a7640000", "0x")}),
         {"Expected: 1 ORV arrives from 0xfB6916…d359", "Contracts touched: 0x2B5AD5…D6cF, 0x7E5F45…5Bdf", kMay}},
        {"CALLCODE, CREATE and SELFDESTRUCT move value",
         frame_of("CALL", W, T, "0x0", "0x01", {},
                  {frame_of("CALLCODE", R, W, "0x0de0b6b3a7640000", "0x"), frame_of("CREATE", W, R, "0x1bc16d674ec80000", "0x"),
                   frame_of("SELFDESTRUCT", T, W, "0x29a2241af62c0000", "0x")}),
         {"Expected: 1 ORV arrives from 0xfB6916…d359", "Expected: 2 ORV leaves you for 0xfB6916…d359",
          "Expected: 3 ORV arrives from 0x2B5AD5…D6cF", "Contracts touched: 0x2B5AD5…D6cF, 0x7E5F45…5Bdf, 0xfB6916…d359",
          kMay}},
        {"a contract reached three times is listed once; a top recipient without input is not",
         frame_of("CALL", W, R, "0x0", "0x", {},
                  {frame_of("CALL", R, T, "0x0", "0x"), frame_of("CALL", R, T, "0x0", "0x1234", {},
                                                                  {frame_of("CALL", T, T, "0x0", "0x")})}),
         {touched, kMay}},
        {"nested static calls touch nothing", frame_of("CALL", W, R, "0x0", "0x", {}, {frame_of("STATICCALL", R, T, "0x0", "0x1234")}),
         {"Expected: nothing moves but the fee", kMay}},
        {"a type that is not text counts as CALL",
         json::Value{{"type", 5}, {"from", R}, {"to", W}, {"value", "0xde0b6b3a7640000"}},
         {"Expected: 1 ORV arrives from 0xfB6916…d359", kMay}},
        {"moves are never added up",
         frame_of("CALL", W, R, "0x1", "0x", {}, {frame_of("CALL", W, R, "0x1", "0x")}),
         {"Expected: 0.000000000000000001 ORV leaves you for 0xfB6916…d359",
          "Expected: 0.000000000000000001 ORV leaves you for 0xfB6916…d359", "Contracts touched: 0xfB6916…d359", kMay}},
        {"native, then tokens, then approvals, then contracts",
         frame_of("CALL", W, T, "0x0", "0x01",
                  {log_of(T, {kApproval, topic_of(W), topic_of(R)}, word(1)),
                   log_of(T, {kTransfer, topic_of(W), topic_of(R)}, word(2))},
                  {frame_of("CALL", T, W, "0xde0b6b3a7640000", "0x")}),
         {"Expected: 1 ORV arrives from 0x2B5AD5…D6cF",
          "Expected: 2 units of the token at 0x2B5AD5…D6cF leave you for 0xfB6916…d359",
          "Expected: 0xfB6916…d359 may spend up to 1 units of the token at 0x2B5AD5…D6cF (not unlimited)",
          "Contracts touched: 0x2B5AD5…D6cF, 0x7E5F45…5Bdf", kMay}},
        {"unreadable from, to and value", json::Value{{"from", "me"}, {"to", 7}, {"value", "0xzz"}, {"input", "0x01"}},
         {"Expected: nothing moves but the fee", kMay}},
        {"a nested failure does not fail the call",
         frame_of("CALL", W, R, "0x1", "0x", {},
                  {json::Value{{"type", "CALL"}, {"from", R}, {"to", T}, {"error", "execution reverted"}}}),
         {"Expected: 0.000000000000000001 ORV leaves you for 0xfB6916…d359", "Contracts touched: 0x2B5AD5…D6cF", kMay}},
        {"not an object", json::Value::array({frame_of("CALL", W, R, "0x1", "0x")}),
         {"Expected: nothing moves but the fee", kMay}},
        {"logs and calls that are not arrays",
         json::Value{{"from", W}, {"to", R}, {"logs", "none"}, {"calls", json::Value::object()}},
         {"Expected: nothing moves but the fee", kMay}},
    };
    // In the batch cases, the first two data words are byte offsets of the ids and values arrays,
    // each of which starts with its length word. For 64,128,1,7,3,2,4,5 the values at byte 128
    // number three, 2, 4 and 5, giving 11. A declared length of 2^60 sums only the three words
    // present, 1+2+3 = 6. A sum past 2^256 - 1 stays at that maximum.
    for (const Case& c : cases) {
        const Preview p = expected_effects(c.trace, kWallet);
        EXPECT_EQ(p.lines, c.lines) << c.what;
        EXPECT_FALSE(p.failure) << c.what;
    }
}

// The failure text is the top frame's error, followed by ": " and the revert reason only when the
// reason is non-empty text. A reason without error text, or an error that is not text, gives no
// failure.
TEST(CallPreview, FailureLine) {
    struct Case {
        const char* what;
        json::Value extra;
        std::optional<std::string> failure;
    };
    const std::vector<Case> cases = {
        {"error and reason", {{"error", "execution reverted"}, {"revertReason", "not enough"}},
         "execution reverted: not enough"},
        {"an empty reason", {{"error", "execution reverted"}, {"revertReason", ""}}, "execution reverted"},
        {"a reason that is not text", {{"error", "out of gas"}, {"revertReason", 5}}, "out of gas"},
        {"a reason without an error", {{"revertReason", "not enough"}}, std::nullopt},
        {"an error that is not text", {{"error", true}}, std::nullopt},
    };
    for (const Case& c : cases) {
        // The frame would move ORV and tokens; a failure shows none of it.
        json::Value trace = token_call({log_of(T, {kTransfer, topic_of(W), topic_of(R)}, word(250))});
        // Adds a 1-wei payment so that the frame also carries an ORV move to count.
        trace["value"] = "0x1";
        // Copies each extra key into the top frame, so the error and reason sit beside the frame's
        // other fields.
        for (auto it = c.extra.begin(); it != c.extra.end(); ++it) trace[it.key()] = it.value();
        const Preview p = expected_effects(trace, kWallet);
        EXPECT_EQ(p.failure, c.failure) << c.what;
        if (c.failure) {
            // A failure replaces every other line, kMay included.
            EXPECT_EQ(p.lines, std::vector<std::string>{"This would fail: " + *c.failure}) << c.what;
        } else {
            // Without a failure, four lines: the ORV move, the token move, the touched contract
            // and kMay.
            EXPECT_EQ(p.lines.size(), 4U) << c.what;
        }
        // The effects are collected all the same.
        EXPECT_EQ(p.effects.native_moves.size(), 1U) << c.what;
        EXPECT_EQ(p.effects.token_moves.size(), 1U) << c.what;
    }
}

// The walk starts at depth 0 for the top frame, and a frame nested d levels below it is read only
// while d is at most kMaxFrameDepth. At 1 and 64 the payment and its token log count; at 65 and
// 200 neither is read.
TEST(CallPreview, DepthLimit) {
    const json::Value payment = frame_of("CALL", R, W, "0x1", "0x", {log_of(T, {kTransfer, topic_of(R), topic_of(W)}, word(1))});
    for (std::uint64_t depth : {std::uint64_t{1}, kMaxFrameDepth, kMaxFrameDepth + 1, std::uint64_t{200}}) {
        Effects e;
        // The same Effects gathers across the whole walk, so a count of 0 means the deep frame and
        // its log were both skipped.
        walk_call_frame(nested(depth, payment), kWallet, e, 0);
        const std::size_t counted = depth <= kMaxFrameDepth ? 1 : 0;
        EXPECT_EQ(e.native_moves.size(), counted) << depth;
        EXPECT_EQ(e.token_moves.size(), counted) << depth;
    }
}

// The initializers below follow the struct field orders: NativeMove {amount, from, to}, TokenMove
// {kind, token, from, to, amount} and ApprovalChange {token, owner, spender, amount, all,
// unlimited}.
TEST(CallPreview, Effects) {
    const json::Value trace = frame_of(
        "CALL", W, T, "0x0", "0x01",
        {log_of(T, {kApproval, topic_of(W), topic_of(R)}, kMaxWord),
         log_of(T, {kApprovalForAll, topic_of(W), topic_of(R)}, word(1)),
         log_of(T, {kTransfer, topic_of(R), topic_of(W), number_topic(9)})},
        {frame_of("CALL", T, W, "0x2", "0x")});
    const Preview p = expected_effects(trace, kWallet);
    const Address w = kWallet, r = parse_address(R).value(), t = parse_address(T).value();
    U256 max;
    // Every byte 0xff gives 2^256 - 1, the amount of the unlimited Approval.
    max.bytes.fill(0xff);
    EXPECT_EQ(p.effects.native_moves, (std::vector<NativeMove>{{from_u64(2), t, w}}));
    // The four-topic Transfer is an ERC-721 move: its id 9 becomes the amount, and its kind is
    // item.
    EXPECT_EQ(p.effects.token_moves, (std::vector<TokenMove>{{TokenMoveKind::item, t, r, w, from_u64(9)}}));
    // The Approval keeps its amount and is marked unlimited. ApprovalForAll has no amount and sets
    // all.
    EXPECT_EQ(p.effects.approvals, (std::vector<ApprovalChange>{{t, w, r, max, false, true},
                                                                {t, w, r, std::nullopt, true, false}}));
    // T comes first from the top frame, which has input. W is added by the nested frame even
    // though that frame's input is empty.
    EXPECT_EQ(p.effects.contracts, (std::vector<Address>{t, w}));
}

// topic_address needs exactly 64 hex digits, with or without 0x, and takes the last 20 bytes
// without checking the first 12. topic_number reads up to 32 bytes: "0x" alone is zero, while
// "0x2", with an odd digit count, and a 33-byte text read as none.
TEST(CallPreview, Topics) {
    const Address r = parse_address(R).value();
    const std::vector<std::pair<std::string, std::optional<Address>>> addresses = {
        {topic_of(R), r},
        {"0x" + std::string(24, 'f') + R.substr(2), r},  // the first 12 bytes are not checked
        {topic_of(R).substr(2), r},
        {R, std::nullopt},
        {topic_of(R) + "00", std::nullopt},
        {topic_of(R).substr(0, 65), std::nullopt},
        {"0xzz", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : addresses) EXPECT_EQ(topic_address(text), want) << text;

    U256 max;
    max.bytes.fill(0xff);
    const std::vector<std::pair<std::string, std::optional<U256>>> numbers = {
        {number_topic(42), from_u64(42)},
        {"0x2a", from_u64(42)},
        {"0x", U256{}},
        {"0x" + kMaxWord, max},
        {"0x" + kMaxWord + "00", std::nullopt},
        {"0x2", std::nullopt},
        {"0xzz", std::nullopt},
    };
    for (const auto& [text, want] : numbers) EXPECT_EQ(topic_number(text), want) << text;
}

// A creation that runs without leaving code keeps what reached its new address there for good:
// what it was given and what reached it in frames that did not fail, less what it sent on.
TEST(CallPreview, CoinsLeftWithoutCode) {
    const std::string created = R;
    // A creation from the wallet to R. Its input is only a marker: the count is judged on type,
    // error, output and value.
    const auto creation = [&](const std::string& type, const std::string& value, std::vector<json::Value> calls = {}) {
        return frame_of(type, W, created, value, "0x00", {}, std::move(calls));
    };
    // Returns a copy of the frame with one key set, for output and error variants.
    const auto with = [](json::Value f, const char* key, json::Value v) {
        f[key] = std::move(v);
        return f;
    };
    struct Case {
        const char* what;
        json::Value trace;
        std::optional<std::uint64_t> left;
    };
    // The count is the creation's value plus what reaches R, less what R sends, in frames that did
    // not fail. A failed frame drops its whole subtree. Worked: "some sent on" is 0x64 minus 0x28,
    // 100 - 40 = 60. "All sent on" reaches 0, which reads as none. "A call back" gives 0 + 5 = 5.
    const Case cases[] = {
        {"a creation with coins and no output", creation("CREATE", "0x64"), 100},
        {"the same by CREATE2", creation("CREATE2", "0x64"), 100},
        {"its output empty", with(creation("CREATE", "0x64"), "output", "0x"), 100},
        {"its output code", with(creation("CREATE", "0x64"), "output", "0x6000"), std::nullopt},
        {"an output that does not read", with(creation("CREATE", "0x64"), "output", 5), std::nullopt},
        {"no coins", creation("CREATE", "0x0"), std::nullopt},
        {"a creation that fails", with(creation("CREATE", "0x64"), "error", "out of gas"), std::nullopt},
        {"a call, not a creation", frame_of("CALL", W, created, "0x64", "0x00"), std::nullopt},
        {"some sent on", creation("CREATE", "0x64", {frame_of("CALL", created, T, "0x28", "0x")}), 60},
        {"all sent on by its end", creation("CREATE", "0x64", {frame_of("SELFDESTRUCT", created, T, "0x64", "0x")}),
         std::nullopt},
        {"sent on in a frame that failed",
         creation("CREATE", "0x64", {with(frame_of("CALL", created, T, "0x64", "0x"), "error", "reverted")}), 100},
        {"sent on from a call below one that failed",
         creation("CREATE", "0x64",
                  {with(frame_of("CALL", created, T, "0x0", "0x", {}, {frame_of("CALL", created, T, "0x64", "0x")}),
                        "error", "reverted")}),
         100},
        {"a delegated frame's value moves nothing",
         creation("CREATE", "0x64", {frame_of("DELEGATECALL", created, T, "0x64", "0x")}), 100},
        {"more reaching it from a call back",
         creation("CREATE", "0x0",
                  {frame_of("CALL", created, T, "0x0", "0x", {}, {frame_of("CALL", T, created, "0x5", "0x")})}),
         5},
    };
    for (const Case& c : cases) {
        // Names the case in any failure of the checks that follow.
        SCOPED_TRACE(c.what);
        const std::optional<U256> left = left_without_code(c.trace);
        EXPECT_EQ(left, c.left ? std::optional(from_u64(*c.left)) : std::nullopt);
        // The preview carries it beside its lines.
        EXPECT_EQ(expected_effects(c.trace, kWallet).left_without_code, left);
    }
}

// ---- the simulation against a scripted node ----

const std::string kCall = R"({"data":"0x","from":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf",)"
                          R"("to":"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359","value":"0xde0b6b3a7640000"})";

// write_compact prints the keys in sorted order, so the expected text reads data, from, gas, to,
// value. The sender is written in checksum case and the value as a quantity, 10^18 as
// 0xde0b6b3a7640000.
TEST(CallPreview, CallObject) {
    const Address r = parse_address(R).value();
    EXPECT_EQ(json::write_compact(call_object(kWallet, r, from_u64(1'000'000'000'000'000'000ULL), Bytes{})), kCall);
    // A creation sends "to" as null and the zero value as "0x0".
    EXPECT_EQ(json::write_compact(call_object(kWallet, std::nullopt, U256{}, Bytes{0x60, 0x80})),
              R"({"data":"0x6080","from":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf","to":null,"value":"0x0"})");
    // A transaction whose gas limit is set is tried with it.
    EXPECT_EQ(json::write_compact(call_object(kWallet, std::nullopt, U256{}, Bytes{0x60, 0x80}, 53000)),
              R"({"data":"0x6080","from":"0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf","gas":"0xcf08","to":null,)"
              R"("value":"0x0"})");
}

// The method names the fake node received, in the order they arrived, to check which node calls a
// simulation made.
std::vector<std::string> methods(const testing::FakeNode& node) {
    std::vector<std::string> out;
    for (const auto& r : node.requests()) out.push_back(r.method);
    return out;
}

// Each case scripts the fake node's answers and gives the JSON verdict and the methods asked. A
// refused estimate asks nothing. A failed eth_call stops before the trace. With no trace answer
// scripted, the reply reads as a missing method, and the call still counts as ok but untraced. A
// trace with an error gives ok false and only its failure line.
TEST(CallPreview, Simulation) {
    const json::Value call = json::parse(kCall).value();
    // A top frame with an error and a reason, so the trace's preview fails while eth_call
    // succeeds.
    const json::Value reverted{{"type", "CALL"}, {"from", W}, {"to", R}, {"error", "execution reverted"},
                               {"revertReason", "closed"}};
    struct Case {
        const char* what;
        std::function<void(testing::FakeNode&)> script;
        std::optional<std::string> estimate_error;
        std::string json;
        std::vector<std::string> methods;
    };
    const std::vector<Case> cases = {
        {"the estimate was refused", [](testing::FakeNode&) {}, "node: eth_estimateGas: execution reverted",
         R"({"lines":[],"ok":false,"text":"the chain refuses this: node: eth_estimateGas: execution reverted","traced":false})",
         {}},
        {"the plain call fails",
         [](testing::FakeNode& n) { n.answer("eth_call", R"({"error":{"message":"execution reverted: closed"}})"); },
         std::nullopt,
         R"({"lines":[],"ok":false,"text":"this would fail: node: eth_call: execution reverted: closed","traced":false})",
         {"eth_call"}},
        {"no trace on this node", [](testing::FakeNode& n) { n.answer_result("eth_call", "0x"); }, std::nullopt,
         R"x({"lines":["simulated without a trace (node: debug_traceCall: the method debug_traceCall does not )x"
         R"x(exist/is not available)"],"ok":true,"text":"expected to succeed","traced":false})x",
         {"eth_call", "debug_traceCall"}},
        {"a traced payment",
         [](testing::FakeNode& n) {
             // The answers are scripted in the order simulate_call asks: eth_call first, then
             // debug_traceCall.
             n.answer_result("eth_call", "0x");
             n.answer_result("debug_traceCall", frame_of("CALL", W, R, "0xde0b6b3a7640000", "0x"));
         },
         std::nullopt,
         R"({"lines":["Expected: 1 ORV leaves you for 0xfB6916…d359","The chain may differ from this when the )"
         R"(transaction lands"],"ok":true,"text":"expected to succeed","traced":true})",
         {"eth_call", "debug_traceCall"}},
        {"a trace that reverts",
         [&](testing::FakeNode& n) {
             n.answer_result("eth_call", "0x");
             n.answer_result("debug_traceCall", reverted);
         },
         std::nullopt,
         R"({"lines":["This would fail: execution reverted: closed"],"ok":false,"text":"this would fail","traced":true})",
         {"eth_call", "debug_traceCall"}},
    };
    for (const Case& c : cases) {
        // A fresh node for each case, so the request lists never mix between cases.
        testing::FakeNode node;
        c.script(node);
        rpc::RpcClient client = rpc::new_rpc_client(node.url());
        const Simulation s = simulate_call(client, call, kWallet, c.estimate_error);
        EXPECT_EQ(json::write_compact(simulation_json(s)), c.json) << c.what;
        EXPECT_EQ(methods(node), c.methods) << c.what;
    }

    // The trace is asked with the call tracer and its logs, at the latest block.
    testing::FakeNode node;
    // An empty trace object is enough here: only the request that was sent is checked.
    node.answer_result("eth_call", "0x");
    node.answer_result("debug_traceCall", json::Value::object());
    rpc::RpcClient client = rpc::new_rpc_client(node.url());
    simulate_call(client, call, kWallet);
    const auto requests = node.requests();
    ASSERT_EQ(requests.size(), 2U);
    // The second request's params: the same call, the "latest" block, and callTracer with withLog
    // set so that the frames carry their logs.
    EXPECT_EQ(json::write_compact(json::parse(requests[1].body).value()["params"]),
              "[" + kCall + R"(,"latest",{"tracer":"callTracer","tracerConfig":{"withLog":true}}])");
}

}  // namespace
}  // namespace orv::engine

namespace orv::engine {
namespace {

// The development node traces calls with the call tracer and its logs, so a quote there shows
// what the node itself says the call would do: for a payment, and for the tests' token.
class CallPreviewOnDevNode : public orv::testing::DevNodeSuite {};

TEST_F(CallPreviewOnDevNode, PreviewsTheNodesOwnTrace) {
    // The dev node's own eth_call and debug_traceCall answer these, so the expected lines are what
    // the node traces and not a script.
    rpc::RpcClient client = rpc::new_rpc_client(node_->url());
    const Address dev = parse_address(testing::dev_address).value();
    const Address r = parse_address(R).value();
    // The test token is deployed holding 1,000,000 units, so a transfer of 1,000,001 goes beyond
    // the balance.
    const Address token = testing::deploy_test_token(*node_, from_u64(1'000'000));
    // The token's short form, as the preview lines print it.
    const std::string t = short_address(token);
    U256 unlimited;
    unlimited.bytes.fill(0xff);

    struct Case {
        const char* what;
        json::Value call;
        Simulation want;
    };
    // Each case's Simulation is {lines, ok, text, traced}. The overdrawn transfer fails at
    // eth_call with the contract's own reason, so it has no lines and is not traced.
    const std::vector<Case> cases = {
        {"a plain payment shows the coins it moves",
         call_object(dev, r, from_u64(1'500'000'000'000'000'000ULL), {}),
         {{"Expected: 1.5 ORV leaves you for 0xfB6916…d359", kMay}, true, "expected to succeed", true}},
        {"a token transfer shows its amount and parties",
         call_object(dev, token, {}, testing::token_transfer(r, from_u64(2500))),
         {{"Expected: 2500 units of the token at " + t + " leave you for 0xfB6916…d359", "Contracts touched: " + t,
           kMay},
          true,
          "expected to succeed",
          true}},
        {"an unlimited approval says so",
         call_object(dev, token, {}, testing::token_approve(r, unlimited)),
         {{"Expected: 0xfB6916…d359 may spend an UNLIMITED amount of the token at " + t + " from now on",
           "Contracts touched: " + t, kMay},
          true,
          "expected to succeed",
          true}},
        {"a transfer beyond the balance fails with the contract's reason",
         call_object(dev, token, {}, testing::token_transfer(r, from_u64(1'000'001))),
         {{}, false, "this would fail: node: eth_call: execution reverted: balance too low", false}},
    };
    for (const Case& c : cases) EXPECT_EQ(simulate_call(client, c.call, dev), c.want) << c.what;

    // A refused estimate is the verdict: nothing more is asked of the node.
    const json::Value creation = call_object(dev, std::nullopt, {}, Bytes{0x60, 0x00, 0x60, 0x00, 0xfd});  // revert(0, 0)
    // The node refuses to estimate a creation whose code reverts, and that error's display text
    // becomes estimate_error.
    auto estimate = rpc::estimate_gas(client, creation);
    ASSERT_FALSE(estimate);
    const std::string refused = format_error(estimate.error());
    // The client's last request id before the simulation. Since it is unchanged afterwards,
    // simulate_call sent nothing once given a refused estimate.
    const std::uint64_t last = client.last_id();
    EXPECT_EQ(simulate_call(client, creation, dev, refused),
              (Simulation{{}, false, "the chain refuses this: " + refused, false}));
    EXPECT_EQ(client.last_id(), last);
}

// The tool's simulate and the engine's preview, asked about the same token transfer, agree: the
// preview made of the trace the tool prints is the one the engine shows.
TEST_F(CallPreviewOnDevNode, TheToolsSimulateAgreesWithTheEnginesPreview) {
    const Address dev = parse_address(testing::dev_address).value();
    const Address token = testing::deploy_test_token(*node_, from_u64(1'000'000));
    const Bytes data = testing::token_transfer(parse_address(R).value(), from_u64(777));
    // Runs the command-line tool's simulate on the same transfer, through the same node, from the
    // dev account.
    auto run = platform::run_process({testing::binary_path("cli/orvane-wallet").string(), "--rpc", node_->url(),
                                      "simulate", "--from", std::string(testing::dev_address), "--to",
                                      to_checksum(token), "--amount", "0", "--data", hex_encode(data)});
    ASSERT_TRUE(run) << format_error(run.error());
    ASSERT_EQ(run->exit_code, 0) << run->err;
    // The tool prints the trace as compact JSON on its own line after this marker.
    const std::string marker = "\n  trace: ";
    const auto at = run->out.find(marker);
    ASSERT_NE(at, std::string::npos) << run->out;
    const auto begin = at + marker.size();
    // Takes the text from the marker to the next newline; with no newline, substr runs to the end
    // of the output.
    auto trace = json::parse(run->out.substr(begin, run->out.find('\n', begin) - begin));
    ASSERT_TRUE(trace) << run->out;

    rpc::RpcClient client = rpc::new_rpc_client(node_->url());
    // The engine's own simulation of the same call, which must come from a trace for the two to be
    // compared.
    const Simulation engine = simulate_call(client, call_object(dev, token, {}, data), dev);
    EXPECT_TRUE(engine.traced);
    // The preview built from the tool's printed trace must match the engine's lines one for one.
    EXPECT_EQ(expected_effects(*trace, dev).lines, engine.lines);
    ASSERT_FALSE(engine.lines.empty());
    EXPECT_EQ(engine.lines[0],
              "Expected: 777 units of the token at " + short_address(token) + " leave you for 0xfB6916…d359");
}

}  // namespace
}  // namespace orv::engine
