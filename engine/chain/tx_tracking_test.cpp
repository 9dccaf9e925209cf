/*
 * Tests for transaction tracking. The tests cover how a node's receipt and transaction answers
 * become a state (included, reverted, submitted or dropped), how a payment record is judged
 * against the node's chain, and how the deepest reorganisation in a time window is found. They
 * also cover what `track_transaction` returns and which reads it makes. The `Tracking` fixture
 * points a fresh engine state at a `FakeNode`. Each test adds answers or handlers, calls
 * `track_transaction`, and checks the returned JSON and the order of RPC methods the node saw. The
 * last test starts a real engine process and checks the errors of the api/tx route.
 */
#include "engine/chain/tx_tracking.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/chain/address.hpp"
#include "core/clock.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/shared_road.hpp"
#include "engine/state.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

// Sixty-six characters: "0x" then 64 hex digits (32 bytes), all lower case, so a test can
// upper-case it and check that the history lookup ignores case.
const std::string kHash = "0x" + std::string(62, 'a') + "bc";

// The JSON-RPC method names in the order the fake node received them, so a test can check which
// reads one track made and in what order.
std::vector<std::string> methods(const testing::FakeNode& node) {
    std::vector<std::string> out;
    for (const auto& r : node.requests()) out.push_back(r.method);
    return out;
}

// Each case gives the receipt (nullopt means none), the transaction (nullopt means the node does
// not know it), a sent time of 77 and whether the nonce has passed. "0x01" and "0X1" both read as
// 1 and give included. "yes" cannot be read and gives reverted, while a missing status gives
// included. Block 0x1 followed by 16 zeros is 2^64, too big for 64 bits, so it gives block 0. With
// no receipt, a known transaction stays submitted. An unknown one is dropped only once its nonce
// has passed. A receipt wins even when the nonce has not passed.
TEST(TxStatusFromNode, TheReceiptStatusIsReadAsANumber) {
    const json::Value tx{{"value", "0x1"}};
    const struct {
        const char* name;
        std::optional<json::Value> receipt;
        std::optional<json::Value> tx;
        const char* json;
        bool nonce_passed = true;
    } cases[] = {
        {"success", json::Value{{"status", "0x1"}, {"blockNumber", "0xa"}}, tx, R"({"block":10,"state":"included"})"},
        {"success with a leading zero", json::Value{{"status", "0x01"}, {"blockNumber", "0xa"}}, tx,
         R"({"block":10,"state":"included"})"},
        {"success in capitals", json::Value{{"status", "0X1"}, {"blockNumber", "0xa"}}, tx,
         R"({"block":10,"state":"included"})"},
        {"failure", json::Value{{"status", "0x0"}, {"blockNumber", "0xa"}}, tx, R"({"block":10,"state":"reverted"})"},
        {"unreadable status", json::Value{{"status", "yes"}, {"blockNumber", "0xa"}}, tx,
         R"({"block":10,"state":"reverted"})"},
        {"no status", json::Value{{"blockNumber", "0xa"}}, tx, R"({"block":10,"state":"included"})"},
        {"a block beyond 64 bits", json::Value{{"status", "0x1"}, {"blockNumber", "0x1" + std::string(16, '0')}}, tx,
         R"({"block":0,"state":"included"})"},
        {"not an object", json::Value::array(), tx, R"({"block":0,"state":"included"})"},
        {"waiting", std::nullopt, tx, R"({"sent_unix":77,"state":"submitted"})"},
        {"gone", std::nullopt, std::nullopt, R"({"sent_unix":77,"state":"dropped"})"},
        {"not shown, its nonce not passed", std::nullopt, std::nullopt, R"({"sent_unix":77,"state":"submitted"})", false},
        {"in a block, its nonce not passed", json::Value{{"status", "0x1"}, {"blockNumber", "0xa"}}, std::nullopt,
         R"({"block":10,"state":"included"})", false},
    };
    // The dumped text is compared, so both the keys present and their order are part of each
    // check.
    for (const auto& c : cases)
        EXPECT_EQ(json::Value(tx_status_json(tx_status_from(c.receipt, c.tx, 77, c.nonce_passed))).dump(), c.json)
            << c.name;
}

// A payment is judged where it was sent: the chain id decides, and a genesis when both sides
// know one (in any letter case); a record that does not say is judged anywhere.
TEST(SentChain, APaymentIsJudgedOnlyOnItsOwnChain) {
    const std::string g = "0x" + std::string(64, 'a');
    const std::string g_upper = "0x" + std::string(64, 'A');
    const std::string other = "0x" + std::string(64, 'b');
    // A zero node chain id means the node has not been read yet, which gives Unknown. A zero sent
    // chain id with an empty genesis is a record that does not say, judged Same against any node.
    // An empty genesis on either side leaves the chain id alone to decide.
    const struct {
        const char* name;
        std::uint64_t sent_chain;
        std::string sent_genesis;
        std::uint64_t node_chain;
        std::string node_genesis;
        SentChain where;
    } rows[] = {
        {"the same chain and genesis", 7, g, 7, g, SentChain::Same},
        {"the genesis in other letter case", 7, g, 7, g_upper, SentChain::Same},
        {"the same chain id, another genesis", 7, g, 7, other, SentChain::Other},
        {"another chain id", 7, g, 8, g, SentChain::Other},
        {"the node gave no genesis", 7, g, 7, "", SentChain::Same},
        {"sent where the node gave no genesis", 7, "", 7, other, SentChain::Same},
        {"a record that does not say", 0, "", 8, other, SentChain::Same},
        {"the node not read yet", 7, g, 0, "", SentChain::Unknown},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Sent sent;
        sent.chain_id = row.sent_chain;
        sent.genesis = row.sent_genesis;
        EXPECT_EQ(sent_chain(sent, row.node_chain, row.node_genesis), row.where);
    }
}

// A record exactly 86400 s old (depth 3) falls inside the one-day window, but one 86401 s old
// (depth 9) does not. The 604800 s week takes depth 9 but not depth 50 at 604801 s. At now = 100
// the window would start before zero, and the expected 50 shows that every record counts then.
TEST(TxStatusFromNode, ReorganisationsCountInTheirWindowInclusive) {
    const std::uint64_t now = 1'000'000;
    const std::vector<ReorgRecord> reorgs = {{now - 86400, 3}, {now - 86401, 9}, {now - 604801, 50}};
    EXPECT_EQ(deepest_reorg_since(reorgs, now, 86400), 3u);
    EXPECT_EQ(deepest_reorg_since(reorgs, now, 604800), 9u);
    EXPECT_EQ(deepest_reorg_since({}, now, 86400), 0u);
    EXPECT_EQ(deepest_reorg_since(reorgs, 100, 86400), 50u);  // a clock within the first day counts all
}

// A fresh engine state in a temporary directory with default settings. Its endpoint is the fake
// node, which answers eth_blockNumber with 0x5 in every test.
struct Tracking : ::testing::Test {
    testing::TempDir dir;
    testing::FakeNode node;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    void SetUp() override {
        state.endpoint_url = node.url();
        node.answer_result("eth_blockNumber", "0x5");
    }
    // Gives "ok" on success and otherwise the formatted error text, so refusals compare as plain
    // strings.
    std::string error_of(std::string_view text) {
        auto r = track_transaction(state, text);
        return r ? std::string("ok") : format_error(r.error());
    }
};

// An empty text and a 20-byte address both fail on length, while 63 digits fail on odd length. The
// node gets no request at all, so the text is checked before any read.
TEST_F(Tracking, AHashIs32BytesOfHex) {
    EXPECT_EQ(error_of(""), "a hash has 32 bytes");
    EXPECT_EQ(error_of("0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf"), "a hash has 32 bytes");
    EXPECT_EQ(error_of(std::string(63, 'a')), "hex of odd length (63)");
    EXPECT_TRUE(node.requests().empty());
}

TEST_F(Tracking, AHistoryHashIsFoundInAnyCaseAndKeepsItsSentences) {
    // A history record for kHash, sent at 1234, with one sentence. The node then knows neither a
    // receipt nor the transaction, so the payment reads as dropped.
    state.history.push_back(Sent{kHash, Address{}, from_u64(5), 1234, {"Send 5 wei"}, 0, "", {}, 0, PaymentState::open, 0, {}, {}, 0});
    node.answer_result("eth_getTransactionReceipt", nullptr);
    node.answer_result("eth_getTransactionByHash", nullptr);
    std::string upper = kHash;
    // Every hex digit after "0x" is upper-cased. Finding the lower-case history record then needs
    // a case-blind match, while the answer's "hash" echoes the text exactly as given.
    for (std::size_t i = 2; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    auto t = track_transaction(state, upper);
    ASSERT_TRUE(t) << format_error(t.error());
    EXPECT_EQ((*t)["hash"], upper);
    EXPECT_EQ((*t)["sentences"], json::Value::array({"Send 5 wei"}));
    EXPECT_EQ((*t)["state"].dump(), R"({"sent_unix":1234,"state":"dropped"})");
    EXPECT_EQ((*t)["view"]["word"], "dropped");
    // One read, in one batch: the head, the receipt and the transaction.
    EXPECT_EQ(methods(node), (std::vector<std::string>{"eth_blockNumber", "eth_getTransactionReceipt", "eth_getTransactionByHash"}));

    // Without its "0x" the text is another length: not the history's.
    auto bare = track_transaction(state, kHash.substr(2));
    ASSERT_TRUE(bare);
    EXPECT_TRUE((*bare)["sentences"].is_null());
    // The 64-digit text cannot match the 66-character history hash, so there are no sentences, and
    // the sent time comes from elsewhere, later than the record's 1234.
    EXPECT_GE((*bare)["state"]["sent_unix"].get<std::uint64_t>(), 1234u + 1);
}

TEST_F(Tracking, WorkOnTopIsReadFromTheBlocksAboveAndTheRateWindow) {
    // The head is block 12 and the receipt puts the payment in block 10. The handler logs each
    // block number asked for and answers with difficulty 0x3c (60) and timestamp 12·n.
    state.head_block = 12;
    state.head_unix = 500;
    node.answer_result("eth_getTransactionReceipt",
                       json::Value{{"status", "0x1"}, {"blockNumber", "0xa"}, {"transactionHash", kHash}});
    node.answer_result("eth_getTransactionByHash", json::Value{{"value", "0x0"}, {"hash", kHash}});
    std::vector<std::uint64_t> asked;
    node.handle("eth_getBlockByNumber", [&](const testing::FakeRequest& r) {
        const json::Value body = json::parse(r.body).value();
        // The block number is the first parameter, read as hex.
        const std::uint64_t n = std::stoull(body["params"][0].get<std::string>(), nullptr, 16);
        asked.push_back(n);
        char stamp[32];
        // Block n is stamped at 12·n seconds, so any window has exactly 12 s between blocks.
        std::snprintf(stamp, sizeof stamp, "0x%llx", static_cast<unsigned long long>(n * 12));
        json::Value block{{"difficulty", "0x3c"}, {"timestamp", stamp}, {"number", body["params"][0]}};
        json::Value answer{{"jsonrpc", "2.0"}, {"id", body["id"]}, {"result", block}};
        testing::FakeReply reply;
        reply.body = answer.dump();
        return reply;
    });
    auto t = track_transaction(state, kHash);
    ASSERT_TRUE(t) << format_error(t.error());
    // Blocks 11 and 12 on top; the rate window is blocks 0 to 12: 60 difficulty every 12 s.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{11, 12, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    // Blocks 11 and 12 add up to 120 difficulty on top. The window's rate is 60 per 12 s, or 5 per
    // second, so 120 / 5 = 24 s, which is 0.4 minutes.
    EXPECT_DOUBLE_EQ((*t)["observations"]["work_minutes_on_top"].get<double>(), 120.0 / 5.0 / 60.0);
    EXPECT_EQ((*t)["observations"]["head"], 12);
    EXPECT_EQ((*t)["state"].dump(), R"({"block":10,"state":"included"})");
    EXPECT_EQ((*t)["view"]["word"], "included");  // 3 of 6 blocks

    // The rate is read once per head: a second poll reads only the blocks on top, with the same
    // figures; the next head reads its window once more.
    asked.clear();
    auto again = track_transaction(state, kHash);
    ASSERT_TRUE(again) << format_error(again.error());
    // With the head unchanged, the rate from the first poll is reused, so only the blocks on top
    // are read again.
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{11, 12}));
    EXPECT_EQ((*again)["observations"]["work_minutes_on_top"], (*t)["observations"]["work_minutes_on_top"]);
    asked.clear();
    // A new head of 13 puts blocks 11 to 13 on top and widens the window to blocks 0 to 13, read
    // afresh.
    state.head_block = 13;
    ASSERT_TRUE(track_transaction(state, kHash));
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{11, 12, 13, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
}

TEST_F(Tracking, ABlockAboveTheHeadReadsNoBlocks) {
    // The head (5) is below the receipt's block 10, so no block lies on top. The work is then 0
    // and eth_getBlockByNumber is never asked.
    state.head_block = 5;
    node.answer_result("eth_getTransactionReceipt",
                       json::Value{{"status", "0x1"}, {"blockNumber", "0xa"}, {"transactionHash", kHash}});
    node.answer_result("eth_getTransactionByHash", json::Value{{"value", "0x0"}, {"hash", kHash}});
    auto t = track_transaction(state, kHash);
    ASSERT_TRUE(t) << format_error(t.error());
    EXPECT_EQ((*t)["observations"]["work_minutes_on_top"], 0.0);
    // One read, in one batch: the head, the receipt and the transaction.
    EXPECT_EQ(methods(node), (std::vector<std::string>{"eth_blockNumber", "eth_getTransactionReceipt", "eth_getTransactionByHash"}));
}

// What api/tx says of a payment of the wallet's that the node shows in no block, in words the user
// can act on: one dropped for good names the payment of the wallet's that took its nonce (waiting
// or in a block), or says a payment from elsewhere took its turn and to review it again; one whose
// turn passed before that is final is still waiting, says so and how far the chain is from settling
// it (blocks since its turn passed, of the blocks its amount asks), or names the wallet's payment
// that took its turn; one whose nonce was lent says the node does not take it, in the node's words,
// or that the wallet cannot send it again; an open one behind a nonce nobody holds says which nonce
// and what fills it.
TEST_F(Tracking, AStuckOrReplacedPaymentSaysWhatItWaitsForOrWhatReplacedIt) {
    const Address from = parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266").value();
    const std::string other_hash = "0x" + std::string(60, 'b') + "1234";
    // Builds a record from the fixed sender with one sentence. Its signed bytes default to "0x02",
    // so a record holds a copy to send again unless a case passes "".
    auto payment = [&](const std::string& hash, std::uint64_t nonce, PaymentState st, std::uint64_t block = 0,
                       std::string raw = "0x02") {
        Sent s;
        s.hash = hash;
        s.from = from;
        s.nonce = nonce;
        s.state = st;
        s.block = block;
        s.sentences = {"Send"};
        s.raw = std::move(raw);
        return s;
    };
    // Its nonce lent, as its record says, with what the node last said to it when it said anything.
    const auto lending = [](Sent s) {
        s.lent = true;
        return s;
    };
    // `lent` carries no words from the node, while `lent_words` carries the node's last answer.
    PaymentFollow lent;
    PaymentFollow lent_words;
    lent_words.node_words = "unknown transaction type";
    // The transaction answer for cases in which the node still shows the payment.
    const json::Value in_pool{{"hash", kHash}};
    const std::string turn_taken =
        "Another payment from this account took this payment's turn, so this one will not go. Review it again to "
        "send it after that one.";
    const std::string replaced_open =
        "Replaced by the payment 0xbbbb\u20261234, which took its turn and is waiting for a block. Only one of the two "
        "can go; the wallet follows both.";
    const std::string replaced_in_block =
        "Replaced by the payment 0xbbbb\u20261234, which took its turn and is in a block, so this one will not go.";
    const std::string lends = "Its turn goes to the next payment you send from this account; the wallet keeps looking "
                              "for this one.";
    // Each case gives the tracked record, its follow marks, the wallet's other records, the node's
    // pending nonce count, and whether the node shows the transaction. It then gives the expected
    // state and the five expected members, where null means the member is absent.
    struct Case {
        const char* name;
        Sent tracked;
        PaymentFollow marks;
        std::vector<Sent> others;
        std::uint64_t pending;
        bool in_pool;
        const char* state;
        json::Value replaced_by, waits_for, turn_taken, turn_passed, not_taken;
    };
    // Worked numbers: the passed payment was recorded in block 3 with the head at 12, which gives
    // "9 of 64 blocks". "Waiting behind a free nonce" has nonce 7 and a pending count of 5, and
    // another payment holds 5, so turn 6 is free. "Next in turn" has nonce 6 right after 5, so it
    // waits for nothing.
    const std::vector<Case> cases = {
        {"dropped, its nonce lent to a payment still waiting", payment(kHash, 5, PaymentState::dropped), {},
         {payment(other_hash, 5, PaymentState::open)}, 5, false, "dropped", replaced_open, nullptr, nullptr, nullptr,
         nullptr},
        {"dropped, its nonce taken by a payment in a block", payment(kHash, 5, PaymentState::dropped), {},
         {payment(other_hash, 5, PaymentState::included)}, 6, false, "dropped", replaced_in_block, nullptr, nullptr,
         nullptr, nullptr},
        {"dropped, its turn taken from elsewhere", payment(kHash, 5, PaymentState::dropped), {},
         {payment(other_hash, 5, PaymentState::dropped)}, 6, false, "dropped", nullptr, nullptr, turn_taken, nullptr,
         nullptr},
        {"dropped, its nonce still free", payment(kHash, 5, PaymentState::dropped), {}, {}, 5, false, "dropped", nullptr,
         nullptr, nullptr, nullptr, nullptr},
        {"its turn passed, not final: still waiting", payment(kHash, 5, PaymentState::passed, 3), {}, {}, 6, false,
         "submitted", nullptr, nullptr, nullptr,
         "Its turn has passed: the node counts a later payment from this account and does not show this one in a block "
         "yet. The wallet keeps looking for it, and calls it not sent only once the chain has settled that (9 of 64 "
         "blocks).",
         nullptr},
        {"its turn passed, taken by a payment in a block", payment(kHash, 5, PaymentState::passed, 3), {},
         {payment(other_hash, 5, PaymentState::included)}, 6, false, "submitted", replaced_in_block, nullptr, nullptr,
         nullptr, nullptr},
        {"its turn passed once, taken by a payment in a block", payment(kHash, 5, PaymentState::open), {},
         {payment(other_hash, 5, PaymentState::included)}, 6, false, "submitted", replaced_in_block, nullptr, nullptr,
         nullptr, nullptr},
        {"its nonce lent: the node's words", lending(payment(kHash, 5, PaymentState::open)), lent_words, {}, 5, false, "submitted",
         nullptr, nullptr, nullptr, nullptr,
         "The node does not take this payment; it answers \"unknown transaction type\". " + lends},
        {"its nonce lent, no bytes to send again", lending(payment(kHash, 5, PaymentState::open, 0, "")), lent, {}, 5, false,
         "submitted", nullptr, nullptr, nullptr, nullptr,
         "The node does not show this payment, and the wallet holds no signed copy to send it again. " + lends},
        {"its nonce lent to a payment still waiting", lending(payment(kHash, 5, PaymentState::open)), lent_words,
         {payment(other_hash, 5, PaymentState::open)}, 5, false, "submitted", replaced_open, nullptr, nullptr, nullptr,
         nullptr},
        {"waiting behind a free nonce", payment(kHash, 7, PaymentState::open), {},
         {payment(other_hash, 5, PaymentState::open)}, 5, true, "submitted", nullptr,
         "Waiting for turn 6 to be filled: no payment of this account holds it now, so the node keeps this one back. "
         "The next payment you send from this account takes that turn.",
         nullptr, nullptr, nullptr},
        {"next in turn", payment(kHash, 6, PaymentState::open), {}, {payment(other_hash, 5, PaymentState::open)}, 5, true,
         "submitted", nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    state.head_block = 12;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The history is rebuilt for each case with the tracked record last, and the follow marks
        // are reset, so nothing carries over from one case to the next.
        state.history = c.others;
        state.history.push_back(c.tracked);
        state.payment_follow.clear();
        state.payment_follow[c.tracked.hash] = c.marks;
        node.answer_result("eth_getTransactionReceipt", nullptr);
        // An empty JSON value here means the node does not show the transaction.
        node.answer_result("eth_getTransactionByHash", c.in_pool ? in_pool : json::Value());
        node.answer_result("eth_getTransactionCount", "0x" + std::to_string(c.pending));
        auto t = track_transaction(state, kHash);
        ASSERT_TRUE(t) << format_error(t.error());
        // An absent key reads as null, so it compares equal to a null expectation.
        auto member = [&](const char* key) { return t->contains(key) ? (*t)[key] : json::Value(); };
        EXPECT_EQ((*t)["state"]["state"], c.state);
        EXPECT_EQ(member("replaced_by"), c.replaced_by);
        // "replaced_by_hash" appears exactly when "replaced_by" does, and it holds the other
        // payment's full hash.
        EXPECT_EQ(member("replaced_by_hash"), c.replaced_by.is_null() ? json::Value() : json::Value(other_hash));
        EXPECT_EQ(member("waits_for"), c.waits_for);
        EXPECT_EQ(member("turn_taken"), c.turn_taken);
        EXPECT_EQ(member("turn_passed"), c.turn_passed);
        EXPECT_EQ(member("not_taken"), c.not_taken);
        EXPECT_FALSE(t->contains("unseen"));
    }
}

TEST_F(Tracking, ANodeFailureIsTheAnswer) {
    // An error on the receipt read fails the whole track, and the error text is formed as "node:
    // method: message".
    node.answer("eth_getTransactionReceipt", R"({"error":{"message":"busy"}})");
    EXPECT_EQ(error_of(kHash), "node: eth_getTransactionReceipt: busy");
}

TEST(TrackingRoute, TheEngineAnswersTxPaths) {
    testing::TempDir dir;
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    // A real engine process on a temporary data directory, asked over HTTP.
    auto engine = testing::EngineProcess::started(launch);
    const auto empty = engine.page("GET", "api/tx/");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":"a hash has 32 bytes"})");
    // The query string is not part of the hash: only "abc" is counted, which gives odd length 3.
    const auto odd = engine.page("GET", "api/tx/0xabc?x=1");
    EXPECT_EQ(odd.body, R"x({"error":"hex of odd length (3)"})x");
}

}  // namespace
}  // namespace orv::engine
