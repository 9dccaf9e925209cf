#include "engine/send/send_quote.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <string>
#include <vector>

#include "core/chain/hex.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/send/sending.hpp"
#include "engine/state.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kPayer = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
constexpr const char* kPayee = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";
constexpr const char* kGwei = "0x3b9aca00";

// A node with 1 gwei base fee and tip (3 gwei the highest fee per gas), blocks that carry work,
// nonce 7, and a plain call that succeeds, traced as a payment of `value` from the wallet.
void script_node(testing::FakeNode& node, const std::string& base_fee = kGwei) {
    node.answer_result("eth_getTransactionCount", "0x7");
    node.answer_result("eth_getBlockByNumber", json::Value{{"baseFeePerGas", base_fee}, {"difficulty", "0x20000"}});
    node.answer_result("eth_maxPriorityFeePerGas", kGwei);
    node.answer_result("eth_call", "0x");
    node.answer_result("debug_traceCall",
                       json::Value{{"type", "CALL"}, {"from", kPayer}, {"to", kPayee}, {"value", "0x1"}, {"input", "0x"}});
}

std::vector<std::string> methods_asked(const testing::FakeNode& node) {
    std::vector<std::string> out;
    for (const auto& r : node.requests()) out.push_back(r.method);
    return out;
}

struct QuoteTest : ::testing::Test {
    testing::TempDir dir;
    testing::FakeNode node;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    void SetUp() override {
        state.endpoint_url = node.url();
        // The node in use was read (a quote asked before that waits for it).
        state.node_ok = true;
        state.cached_signer_status = json::Value{{"address", kPayer}, {"unlocked", true}};
    }
};

TEST_F(QuoteTest, APaymentAnswersTheTwentyKeysAndIsKept) {
    script_node(node);
    const Instant before = mono_now();
    auto q = quote_payment(state, "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359", "1.2345678");
    ASSERT_TRUE(q) << format_error(q.error());
    json::Value a = *q;
    const std::string id = a["quote_id"];
    const std::string nonce = a["confirm_nonce"];
    EXPECT_EQ(id.size(), 34u);
    EXPECT_EQ(id.substr(0, 2), "0x");
    EXPECT_EQ(nonce.size(), 32u);
    EXPECT_EQ(a["sentences"].size(), state.quotes.at(id).envelope.sentences.size());
    EXPECT_TRUE(a["simulation"]["traced"].get<bool>());
    a.erase("quote_id");
    a.erase("confirm_nonce");
    a.erase("sentences");
    a.erase("simulation");
    // 21000 gas at 3 gwei: 63000 gwei.
    EXPECT_EQ(json::write_compact(a),
              R"({"confirm_needed":false,"confirm_reason":"Send 1.2345678 ORV to 0xfB69…d359","count_unread":null,"covered":true,)"
              R"("display_to":"0xfB6916…d359",)"
              R"("enough":true,"fee_max_orv":"0.000063","fee_max_wei":"63000000000000","first_send":true,)"
              R"("most_orv":null,"no_work":null,)"
              R"("nonce":7,"open_orv":"0","sendable":true,"to":"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",)"
              R"("total_max_orv":"1.2346308","total_max_wei":"1234630800000000000","turn":null,)"
              R"("value_orv":"1.2345678","value_wei":"1234567800000000000","watch_only":false})");
    // Each reading once; they are asked at once, so in no fixed order.
    std::vector<std::string> asked = methods_asked(node);
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"debug_traceCall", "eth_call", "eth_getBlockByNumber",
                                               "eth_getBlockByNumber", "eth_getTransactionCount",
                                               "eth_maxPriorityFeePerGas"}));

    const OpenQuote& kept = state.quotes.at(id);
    EXPECT_GE(kept.created, before);
    const auto& tx = std::get<Eip1559Tx>(kept.envelope.transaction);
    EXPECT_EQ(tx.gas_limit, 21000u);
    EXPECT_EQ(tx.nonce, 7u);
    EXPECT_EQ(tx.chain_id, state.chain.chain_id);
    EXPECT_EQ(kept.envelope.from, parse_address(kPayer).value());
    ASSERT_EQ(state.challenges.size(), 1u);
    EXPECT_EQ(state.challenges[0].nonce, nonce);
    EXPECT_EQ(state.challenges[0].purpose, "send");
    EXPECT_EQ(state.challenges[0].detail,
              "send:0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359:1234567800000000000:7:" +
                  std::to_string(state.chain.chain_id));
}

// A look-alike of an address paid before reads as new; only the very address paid before by this
// wallet does not (another wallet of the same data folder paying it counts for nothing).
// Where the chain's blocks carry no work, the review says what the payment will show instead of
// a settled that never comes; a block that gives no difficulty counts as none, as tracking counts it.
TEST_F(QuoteTest, AChainWhoseBlocksCarryNoWorkIsSaidSo) {
    const std::string note =
        "On this chain the payment will show as in its block and go no further: its blocks carry no work, so the "
        "minutes of work on top that would settle it stay at 0.";
    struct Case {
        json::Value block;
        json::Value no_work;
    };
    const std::vector<Case> cases = {
        {json::Value{{"baseFeePerGas", kGwei}, {"difficulty", "0x0"}}, note},
        {json::Value{{"baseFeePerGas", kGwei}}, note},
        {json::Value{{"baseFeePerGas", kGwei}, {"difficulty", "0x1"}}, nullptr},
    };
    for (const Case& c : cases) {
        script_node(node);
        node.answer_result("eth_getBlockByNumber", c.block);
        auto q = quote_payment(state, kPayee, "1");
        ASSERT_TRUE(q) << format_error(q.error());
        EXPECT_EQ((*q)["no_work"], c.no_work) << c.block;
    }
}

TEST_F(QuoteTest, TheFirstPaymentToAnAddressIsSaidSo) {
    script_node(node);
    const Address payee = parse_address(kPayee).value();
    state.history.push_back(Sent{"0x" + std::string(64, '2'), payee, from_u64(1), 1, {}, 0, "", payee, 0, PaymentState::open, 0, {}, {}, 0});
    auto by_another = quote_payment(state, kPayee, "1");
    ASSERT_TRUE(by_another);
    EXPECT_EQ((*by_another)["first_send"], true);
    state.history.push_back(Sent{"0x" + std::string(64, '1'), payee, from_u64(1), 1, {}, 0, "", parse_address(kPayer).value(), 0, PaymentState::open, 0, {}, {}, 0});
    auto again = quote_payment(state, kPayee, "1");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["first_send"], false);
    auto other = quote_payment(state, "0xfb6916095ca1df60bb79ce92ce3ea74c37c5d35a", "1");
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)["first_send"], true);
}

// A minus sign is named before the amount is read (whose reader calls "-1" no number at all) and
// before the node is asked anything; other text keeps the reader's own words.
TEST_F(QuoteTest, ANegativeAmountIsNamedAsSuch) {
    const std::string negative = "the amount is negative: enter how much to send, without the minus sign";
    const struct {
        const char* amount;
        std::string error;
    } rows[] = {
        {"-1", negative},
        {"  -0.5 ", negative},
        {"-", negative},
        {"-abc", negative},
        {"1-", "not a decimal number: 1-"},
        {"abc", "not an amount: abc"},
    };
    for (const auto& r : rows) {
        auto q = quote_payment(state, kPayee, r.amount);
        ASSERT_FALSE(q) << r.amount;
        EXPECT_EQ(format_error(q.error()), r.error) << r.amount;
        EXPECT_EQ(q.error().kind, ErrorKind::Input) << r.amount;
    }
    EXPECT_TRUE(node.requests().empty());
    EXPECT_TRUE(state.quotes.empty());
}

TEST_F(QuoteTest, EnoughComparesTheLastBalanceWithTheHighestTotal) {
    script_node(node);
    const U256 total = parse_decimal("1000063000000000000").value();  // 1 ORV and 63000 gwei
    const struct {
        bool known;
        U256 balance;
        bool enough;
    } rows[] = {{false, {}, true}, {true, total, true}, {true, checked_sub(total, from_u64(1)).value(), false}};
    for (const auto& r : rows) {
        state.balance_known = r.known;
        state.balance = r.balance;
        auto q = quote_payment(state, kPayee, "1");
        ASSERT_TRUE(q);
        EXPECT_EQ((*q)["total_max_wei"], "1000063000000000000");
        EXPECT_EQ((*q)["enough"], r.enough) << to_decimal(r.balance);
    }
}

TEST_F(QuoteTest, AHighestFeeBeyond256BitsIsRefusedAndNothingIsKept) {
    script_node(node, "0x1" + std::string(62, '0'));  // 2^248: twice that and a tip fit, times 21000 not
    auto q = quote_payment(state, kPayee, "1");
    ASSERT_FALSE(q);
    EXPECT_EQ(format_error(q.error()),
              "the highest fee (gas limit times the fee per gas) does not fit in 256 bits; this cannot be sent");
    EXPECT_EQ(q.error().kind, ErrorKind::Input);
    EXPECT_TRUE(state.quotes.empty());
    EXPECT_TRUE(state.challenges.empty());
}

TEST_F(QuoteTest, CallDataGetsTheEstimateWithAMarginAndARefusedEstimateIsNotKept) {
    script_node(node);
    node.answer_result("eth_estimateGas", "0x186a0");  // 100000
    const Bytes data = {0xa9, 0x05, 0x9c, 0xbb};
    auto q = build_quote(state, parse_address(kPayee).value(), U256{}, data);
    ASSERT_TRUE(q);
    EXPECT_EQ(std::get<Eip1559Tx>(state.quotes.at((*q)["quote_id"]).envelope.transaction).gas_limit, 120000u);

    node.answer("eth_estimateGas", R"({"error":{"message":"execution reverted"}})");
    state.quotes.clear();
    auto refused = build_quote(state, parse_address(kPayee).value(), U256{}, data);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["sendable"], false);
    EXPECT_EQ(json::write_compact((*refused)["simulation"]),
              R"({"lines":[],"ok":false,"text":"the chain refuses this: node: eth_estimateGas: execution reverted",)"
              R"("traced":false})");
    EXPECT_EQ((*refused)["fee_max_wei"], "0");
    EXPECT_TRUE(state.quotes.empty());
    EXPECT_EQ(state.challenges.size(), 2u);  // a challenge for every quote
    auto sent = send_quoted(state, (*refused)["quote_id"].get<std::string>(), std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(format_error(sent.error()), "refused: the quote expired; review again");
}

// Counted in whole seconds: 179.9 s old is kept, 180 s old goes; and every new quote prunes.
TEST_F(QuoteTest, AQuoteIsPrunedOnceItIs180SecondsOld) {
    const Instant t0 = mono_now();
    QuoteMap quotes;
    quotes.emplace("kept", OpenQuote{{}, t0 - seconds(179) - milliseconds(900), "", {}});
    quotes.emplace("gone", OpenQuote{{}, t0 - seconds(180), "", {}});
    prune_quotes(quotes, t0);
    EXPECT_TRUE(quotes.contains("kept"));
    EXPECT_FALSE(quotes.contains("gone"));

    script_node(node);
    const Address r = parse_address(kPayee).value();
    const std::string first = (*build_quote(state, r, U256{}))["quote_id"];
    const std::string second = (*build_quote(state, r, U256{}))["quote_id"];
    ASSERT_EQ(state.quotes.size(), 2u);
    state.quotes.at(first).created = mono_now() - seconds(180);
    state.quotes.at(second).created = mono_now() - seconds(150);
    const std::string third = (*build_quote(state, r, U256{}))["quote_id"];
    EXPECT_FALSE(state.quotes.contains(first));
    EXPECT_TRUE(state.quotes.contains(second));
    EXPECT_TRUE(state.quotes.contains(third));
}

TEST_F(QuoteTest, TheSenderIsTheWatchedAddressOrTheSignersOrNone) {
    state.cached_signer_status = json::Value{{"address", "not an address"}};
    auto none = quote_payment(state, kPayee, "1");
    ASSERT_FALSE(none);
    EXPECT_EQ(format_error(none.error()), "refused: no wallet");
    EXPECT_TRUE(node.requests().empty());

    script_node(node);
    state.watch = WatchFile{true, parse_address(kPayer).value(), 0};
    auto watched = quote_payment(state, kPayee, "1");
    ASSERT_TRUE(watched);
    EXPECT_EQ((*watched)["watch_only"], true);
    const std::string id = (*watched)["quote_id"];
    EXPECT_EQ(state.quotes.at(id).envelope.from, parse_address(kPayer).value());
    // Watch-only: it cannot be sent here, but it can be exported.
    auto sent = send_quoted(state, id, std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(format_error(sent.error()),
              "refused: this wallet is watch-only: export the envelope and sign it where the key is");
    auto exported = export_envelope(state, id);
    ASSERT_TRUE(exported);
    EXPECT_EQ((*exported)["from"], kPayer);
    EXPECT_TRUE(state.quotes.contains(id));
}

// The node's answer to `request`: a result, or an error object with `message`.
testing::FakeReply answered(const testing::FakeRequest& request, const char* member, json::Value value) {
    testing::FakeReply r;
    r.body = json::write_compact(json::Value{{"id", request.id}, {"jsonrpc", "2.0"}, {member, std::move(value)}});
    return r;
}

// Each call the node received as "{batch} {method}", with the block tag of block and eth_call
// requests; batch 0 is a call sent alone.
std::vector<std::string> calls_asked(const testing::FakeNode& node) {
    std::vector<std::string> out;
    for (const auto& r : node.requests()) {
        std::string entry = std::to_string(r.batch) + " " + r.method;
        const json::Value params = json::parse(r.body).value()["params"];
        if (r.method == "eth_getBlockByNumber") entry += " " + params[0].get<std::string>();
        if (r.method == "eth_call") entry += " " + params[1].get<std::string>();
        out.push_back(entry);
    }
    return out;
}

// The readings go to the node together, and the second tries some need together after them; each
// keeps its meaning: eth_call against the latest block when the node cannot do pending, the latest
// block's base fee when the pending one states none, the minimum tip when the node suggests none.
// A node that takes no batches is asked call by call and gives the same quote.
TEST_F(QuoteTest, TheReadingsAskedTogetherKeepTheirSecondTriesAndANodeWithoutBatchesGivesTheSame) {
    const std::vector<std::string> first_round = {
        "1 eth_getTransactionCount", "1 eth_getBlockByNumber pending", "1 eth_maxPriorityFeePerGas",
        "1 eth_call pending", "1 debug_traceCall", "1 eth_getBlockByNumber latest"};
    const struct {
        const char* name;
        bool call_needs_latest, pending_without_base_fee, tip_method;
        const char* fee_max_wei;  // 21000 gas at twice the base fee and the tip
        std::vector<std::string> second_round;
    } cases[] = {
        {"each reading at the first try", false, false, true, "84000000000000", {}},  // 1 gwei base, 2 gwei tip
        {"a node that cannot call against pending", true, false, true, "84000000000000", {"0 eth_call latest"}},
        {"a pending block without a base fee", false, true, true, "126000000000000",  // 2 gwei base
         {"0 eth_getBlockByNumber latest"}},
        {"no tip method", false, false, false, "63000000000000", {}},  // the minimum tip, 1 gwei
        {"all three", true, true, false, "105000000000000", {"2 eth_getBlockByNumber latest", "2 eth_call latest"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> answers;
        for (const bool takes_batches : {true, false}) {
            SCOPED_TRACE(takes_batches ? "a node that takes batches" : "a node that refuses batches");
            testing::FakeNode scripted;
            state.endpoint_url = scripted.url();
            if (!takes_batches) scripted.refuse_batches();
            scripted.answer_result("eth_getTransactionCount", "0x7");
            scripted.handle("eth_getBlockByNumber", [&c](const testing::FakeRequest& r) {
                const bool pending = json::parse(r.body).value()["params"][0] == "pending";
                if (!pending) return answered(r, "result", json::Value{{"baseFeePerGas", "0x77359400"}});
                if (c.pending_without_base_fee) return answered(r, "result", json::Value{{"number", "0x9"}});
                return answered(r, "result", json::Value{{"baseFeePerGas", kGwei}});
            });
            if (c.tip_method) scripted.answer_result("eth_maxPriorityFeePerGas", "0x77359400");
            scripted.handle("eth_call", [&c](const testing::FakeRequest& r) {
                const bool pending = json::parse(r.body).value()["params"][1] == "pending";
                if (pending && c.call_needs_latest)
                    return answered(r, "error", json::Value{{"code", -32000}, {"message", "pending block is not available"}});
                return answered(r, "result", "0x");
            });
            scripted.answer_result("debug_traceCall", json::Value{{"type", "CALL"}, {"from", kPayer}, {"to", kPayee},
                                                              {"value", "0xde0b6b3a7640000"}, {"input", "0x"}});

            auto q = quote_payment(state, kPayee, "1");
            ASSERT_TRUE(q) << format_error(q.error());
            EXPECT_EQ((*q)["fee_max_wei"], c.fee_max_wei);
            EXPECT_EQ((*q)["nonce"], 7);
            EXPECT_EQ((*q)["sendable"], true);
            EXPECT_EQ(json::write_compact((*q)["simulation"]["traced"]), "true");
            q->erase("quote_id");
            q->erase("confirm_nonce");
            answers.push_back(json::write_compact(*q));

            std::vector<std::string> asked = calls_asked(scripted);
            if (takes_batches) {
                std::vector<std::string> expected = first_round;
                expected.insert(expected.end(), c.second_round.begin(), c.second_round.end());
                EXPECT_EQ(asked, expected);
            } else {
                // The refused batch, then every call alone in the same order.
                std::vector<std::string> alone;
                for (const std::string& a : asked)
                    if (a.starts_with("0 ")) alone.push_back(a.substr(2));
                std::vector<std::string> expected;
                for (const auto& list : {first_round, c.second_round})
                    for (const std::string& a : list) expected.push_back(a.substr(2));
                EXPECT_EQ(alone, expected);
            }
        }
        ASSERT_EQ(answers.size(), 2u);
        EXPECT_EQ(answers[0], answers[1]);
    }
}

// A gas limit the node must refuse from above is asked as a website card asks it: above the latest
// block's limit, the review says so and Send refuses it with the same words; at the limit, or with
// a block that names none, nothing is said.
TEST_F(QuoteTest, AGasLimitAboveWhatTheLatestBlockHoldsIsFlaggedAndNotSent) {
    const struct {
        const char* what;
        json::Value latest;  // the latest block as the node answers it
        std::optional<std::string> flagged;
    } rows[] = {
        {"one gas above", json::Value{{"baseFeePerGas", kGwei}, {"gasLimit", "0x1d4bf"}},
         "The node will refuse this: its gas limit 120000 is above the 119999 a block holds."},
        {"at the limit", json::Value{{"baseFeePerGas", kGwei}, {"gasLimit", "0x1d4c0"}}, std::nullopt},
        {"no limit named", json::Value{{"baseFeePerGas", kGwei}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        testing::FakeNode scripted;
        state.endpoint_url = scripted.url();
        script_node(scripted);
        scripted.answer_result("eth_estimateGas", "0x186a0");  // 100000, so a gas limit of 120000
        scripted.handle("eth_getBlockByNumber", [&row](const testing::FakeRequest& r) {
            const bool pending = json::parse(r.body).value()["params"][0] == "pending";
            return answered(r, "result", pending ? json::Value{{"baseFeePerGas", kGwei}} : row.latest);
        });
        auto q = build_quote(state, parse_address(kPayee).value(), U256{}, Bytes{0xa9, 0x05, 0x9c, 0xbb});
        ASSERT_TRUE(q) << format_error(q.error());
        EXPECT_EQ((*q)["sendable"], true);
        EXPECT_EQ(q->contains("gas_short") ? std::optional<std::string>((*q)["gas_short"]) : std::nullopt, row.flagged);
        if (row.flagged) {
            auto sent = send_quoted(state, (*q)["quote_id"].get<std::string>(), std::nullopt);
            ASSERT_FALSE(sent);
            EXPECT_EQ(format_error(sent.error()), "refused: " + *row.flagged);
        }
        state.quotes.clear();
    }
}

// A node failure while reading the nonce or the fees is the quote's error, the nonce's first, and
// nothing is kept; the estimate, call and trace failures become the simulation instead.
TEST_F(QuoteTest, ANodeFailureOfTheNonceOrFeesIsTheQuotesError) {
    const std::string boom = R"({"code":-32000,"message":"boom"})";
    const struct {
        const char* name;
        std::vector<std::string> failing;  // methods answered with the error object above
        std::string error;
    } cases[] = {
        {"the nonce", {"eth_getTransactionCount", "eth_getBlockByNumber"}, "node: eth_getTransactionCount: boom"},
        {"the base fee", {"eth_getBlockByNumber", "eth_call", "debug_traceCall"}, "node: eth_getBlockByNumber: boom"},
        {"the call and its trace only", {"eth_call", "debug_traceCall"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeNode failing_node;
        state.endpoint_url = failing_node.url();
        script_node(failing_node);
        for (const std::string& method : c.failing)
            failing_node.handle(method, [&boom](const testing::FakeRequest& r) { return answered(r, "error", json::parse(boom).value()); });
        state.quotes.clear();
        state.challenges.clear();
        auto q = quote_payment(state, kPayee, "1");
        if (c.error.empty()) {
            ASSERT_TRUE(q) << format_error(q.error());
            EXPECT_EQ(json::write_compact((*q)["simulation"]["text"]), R"("this would fail: node: eth_call: boom")");
            EXPECT_EQ(state.quotes.size(), 1u);
            continue;
        }
        ASSERT_FALSE(q);
        EXPECT_EQ(format_error(q.error()), c.error);
        EXPECT_TRUE(state.quotes.empty());
        EXPECT_TRUE(state.challenges.empty());
    }

    // A node that cannot be reached: the nonce's failure, after one try.
    std::string gone_url;
    {
        testing::FakeNode gone;
        gone_url = gone.url();
    }
    state.endpoint_url = gone_url;
    state.quotes.clear();
    auto q = quote_payment(state, kPayee, "1");
    ASSERT_FALSE(q);
    EXPECT_TRUE(format_error(q.error()).starts_with("node: eth_getTransactionCount: ")) << format_error(q.error());
    EXPECT_TRUE(state.quotes.empty());
}

TEST(QuoteDetail, RecipientInLowerCaseThenValueNonceAndChain) {
    EXPECT_EQ(confirmation_detail("0xAbC", "15", 3, 1337), "send:0xabc:15:3:1337");
    EXPECT_EQ(confirmation_detail("", "0", 0, 1), "send::0:0:1");
}

}  // namespace
}  // namespace orv::engine
