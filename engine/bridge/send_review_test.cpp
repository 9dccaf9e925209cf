#include "engine/bridge/send_review.hpp"

#include <gtest/gtest.h>

#include "core/chain/amount.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "rpc/client.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

const Address kTo = *parse_address("0x90F79bf6EB2c4f870365E785982E1f101E93b906");

UnsignedEnvelope envelope_of(std::optional<Address> to, const char* value, std::uint64_t gas, std::uint64_t fee_per_gas) {
    UnsignedEnvelope e;
    e.transaction = Eip1559Tx{31337, 0, from_u64(1), from_u64(fee_per_gas), gas, to, *parse_amount(value), {}};
    return e;
}

TEST(SendReview, FiguresAsAPaymentsReviewShowsThem) {
    struct Case {
        const char* what;
        UnsignedEnvelope envelope;
        bool paid_before;
        SendFigures want;
    };
    U256 most;
    most.bytes.fill(0xff);
    const std::string most_orv = format_amount_up(most, 9);
    const Case cases[] = {
        {"500 ORV at 21000 gas of 1 gwei, to a new recipient", envelope_of(kTo, "500", 21000, 1'000'000'000), false,
         {"500", "0.000021", "500.000021", true}},
        {"paid before", envelope_of(kTo, "0.1234567", 21000, 1'000'000'000), true,
         {"0.1234567", "0.000021", "0.1234777", false}},
        {"a fee of a few base units reads as the ninth digit, never below", envelope_of(kTo, "0", 3, 1), false,
         {"0", "0.000000001", "0.000000001", true}},
        {"a total of more than nine digits rounded up", envelope_of(kTo, "0.1234567891", 21000, 1'000'000'000), false,
         {"0.1234567891", "0.000021", "0.12347779", true}},
        {"a contract creation has no recipient to be new", envelope_of(std::nullopt, "1", 100000, 2'000'000'000), false,
         {"1", "0.0002", "1.0002", false}},
    };
    for (const Case& c : cases) EXPECT_EQ(send_figures(c.envelope, c.paid_before), c.want) << c.what;
    // The amount a site's card asks the user to approve is the amount sent, every digit of it.
    for (const char* amount : {"0.000000000000000001", "0.00005", "0.00019", "1.234567", "1.0000009", "1000000000000"})
        EXPECT_EQ(send_figures(envelope_of(kTo, amount, 21000, 1), false).value_orv, amount);
    // A fee beyond 256 bits reads as the most there is.
    UnsignedEnvelope huge = envelope_of(kTo, "1", 2, 0);
    std::get<Eip1559Tx>(huge.transaction).max_fee_per_gas = most;
    EXPECT_EQ(send_figures(huge, false), (SendFigures{"1", most_orv, most_orv, true}));
}

// Only this wallet's own payments count: the data folder may keep another wallet's.
TEST(SendReview, PaidBeforeLooksForTheWalletsPaymentToTheRecipient) {
    const Address wallet = *parse_address("0x00000000000000000000000000000000000000a1");
    const Address other = *parse_address("0x00000000000000000000000000000000000000a2");
    const auto sent = [](std::string hash, const Address& to, const Address& from) {
        return Sent{std::move(hash), to, U256{}, 1, {}, 0, "", from, 0, PaymentState::open, 0, {}, {}, 0};
    };
    const std::vector<Sent> history = {sent("0x01", Address{}, wallet), sent("0x02", kTo, wallet)};
    EXPECT_TRUE(paid_before(history, wallet, kTo));
    EXPECT_FALSE(paid_before(history, other, kTo));
    EXPECT_FALSE(paid_before({history[0]}, wallet, kTo));
    EXPECT_FALSE(paid_before({sent("0x03", kTo, Address{})}, wallet, kTo));  // a record without its sender
    EXPECT_FALSE(paid_before({}, wallet, kTo));
}

TEST(SendReview, CodeAtTheRecipient) {
    testing::FakeNode node;
    rpc::RpcClient client = rpc::new_rpc_client(node.url());
    node.answer_result("eth_getCode", "0x");
    EXPECT_EQ(holds_code(client, kTo), false);
    node.answer_result("eth_getCode", "0x6080");
    EXPECT_EQ(holds_code(client, kTo), true);
    node.answer_result("eth_getCode", 5);
    EXPECT_EQ(holds_code(client, kTo), std::nullopt);
    rpc::RpcClient nowhere = rpc::new_rpc_client(testing::unused_loopback_url());
    EXPECT_EQ(holds_code(nowhere, kTo), std::nullopt);
}

// A yes to a website's payment card is taken only as the page read the card (its digest, when the
// page gives one; an older page gives none) and while the balance covers the highest total; a yes
// taken holds the card's nonce and shows the payment as being sent.
TEST(SendReview, AYesToAPaymentCardIsTakenAsThePageReadItAndWhileTheBalanceCoversIt) {
    const Address wallet = *parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
    const U256 value = *parse_amount("1");
    // 21000 gas at most 2 gwei: the highest total is 1.000042 ORV.
    const U256 total = *parse_amount("1.000042");
    const U256 short_of_it = *checked_sub(total, from_u64(1));
    struct Case {
        const char* what;
        std::optional<U256> balance;  // none: not read yet
        enum { none, as_read, stale } digest;
        bool taken;
    };
    const Case cases[] = {
        {"covered, from a page that gives no digest", total, Case::none, true},
        {"covered, as the page read it", *parse_amount("5"), Case::as_read, true},
        {"exactly covered", total, Case::as_read, true},
        {"the balance not read yet", std::nullopt, Case::as_read, true},
        {"read otherwise than now", *parse_amount("5"), Case::stale, false},
        {"one wei short", short_of_it, Case::as_read, false},
        {"one wei short, from a page that gives no digest", short_of_it, Case::none, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.cached_signer_status = json::Value{{"address", to_checksum(wallet)}, {"unlocked", true}};
        state.balance_known = c.balance.has_value();
        state.balance = c.balance.value_or(U256{});
        AskSendTransaction ask;
        const Eip1559Tx tx{31337, 7, from_u64(1), from_u64(2'000'000'000), 21000, kTo, value, {}};
        ask.card = SendCard{build_unsigned_envelope("anvil (local)", wallet, tx), SendRequest{}, {"", 31337, "0xg"}, 7};
        ask.sentences = ask.card->envelope.sentences;
        ask.figures = send_figures(ask.card->envelope, false);
        PendingRequest r;
        r.id = 1;
        r.origin = "https://app.example";
        r.host = "app.example";
        r.title = "app.example asks you to send a transaction";
        r.ask = ask;
        r.lines = ask_lines(r.ask);
        r.yes = "Send";
        RequestQueue& queue = *state.request_queue;
        queue.requests.push_back(r);
        queue.last_id = 1;

        const json::Value shown = encode_pending_requests_json(queue.requests, &state)[0];
        EXPECT_EQ(shown["ask"]["enough"], c.balance != short_of_it);
        std::optional<std::string> digest;
        if (c.digest == Case::as_read) digest = shown["digest"].get<std::string>();
        if (c.digest == Case::stale) {
            // As the page read it before another payment took nonce 6.
            PendingRequest before = r;
            renonce_card(std::get<AskSendTransaction>(before.ask), 6);
            before.lines = ask_lines(before.ask);
            digest = request_digest(before, &state);
        }
        EXPECT_EQ(*route_bridge_decide(state, 1, true, digest), (json::Value{{"answered", c.taken}}));
        EXPECT_EQ(queue.requests.size(), c.taken ? 0u : 1u);
        ASSERT_EQ(state.nonce_holds.size(), c.taken ? 1u : 0u);
        const std::vector<RequestOutcome> outcomes = request_outcomes(queue, mono_now());
        ASSERT_EQ(outcomes.size(), c.taken ? 1u : 0u);
        if (!c.taken) continue;
        EXPECT_EQ(state.nonce_holds[0].nonce, 7u);
        EXPECT_EQ(queue.taken.at(1).id, 1u);
        EXPECT_EQ(encode_outcomes_json(outcomes)[0]["text"], "Sending\u2026");
    }
}

// The outcomes of payments approved: named by their request and, once signed, the payment's hash,
// in the page's words; the state document carries each for ten minutes once known, and the engine
// keeps the last fifty while it runs.
TEST(SendReview, OutcomesSayWhatBecameOfEachApprovedPayment) {
    RequestQueue queue;
    const std::string hash = "0x" + std::string(64, 'a');
    struct Case {
        OutcomeState state;
        std::optional<std::string> hash;
        std::string words;
        std::string text;
    };
    const Case cases[] = {
        {OutcomeState::sent, hash, "", "Sent: " + hash},
        {OutcomeState::refused, hash, "insufficient funds for gas * price + value",
         "The node refused it: insufficient funds for gas * price + value."},
        {OutcomeState::not_sent, std::nullopt, "the wallet is locked or watch-only; nothing was signed",
         "Not sent: the wallet is locked or watch-only; nothing was signed."},
    };
    std::uint64_t id = 0;
    for (const Case& c : cases) {
        PendingRequest r;
        r.id = ++id;
        r.ask = AskSendTransaction{{"You send 1 ORV"}};
        queue.requests.push_back(r);
        ASSERT_TRUE(decide_request(queue, r.id, true));
        settle_outcome(queue, r.id, c.state, c.hash, c.words);
        const json::Value shown = encode_outcomes_json(request_outcomes(queue))[0];
        EXPECT_EQ(shown["id"], r.id);
        EXPECT_EQ(shown["text"], c.text);
        EXPECT_EQ(shown["hash"], c.hash ? json::Value(*c.hash) : json::Value());
    }
    // Ten minutes after it is known, an outcome leaves the state document, not the engine's list.
    EXPECT_EQ(request_outcomes(queue, mono_now()).size(), 3u);
    EXPECT_TRUE(request_outcomes(queue, mono_now() + outcome_shown).empty());
    // A payment still being sent stays in the document, however long it takes; past fifty the
    // oldest known outcomes go first, but never one whose payment is not known final (the first two).
    PendingRequest slow;
    slow.id = ++id;
    slow.ask = AskSendTransaction{};
    queue.requests.push_back(slow);
    ASSERT_TRUE(decide_request(queue, slow.id, true));
    for (std::size_t i = 0; i < kept_outcomes; ++i) {
        PendingRequest r;
        r.id = ++id;
        r.ask = AskSendTransaction{};
        queue.requests.push_back(r);
        ASSERT_TRUE(decide_request(queue, r.id, true));
        settle_outcome(queue, r.id, OutcomeState::not_sent, std::nullopt, "the node could not be reached");
    }
    const std::vector<RequestOutcome> kept = request_outcomes(queue);
    ASSERT_EQ(kept.size(), kept_outcomes);
    EXPECT_EQ(kept.front().id, id);  // newest first
    std::vector<std::uint64_t> oldest;
    for (std::size_t i = kept.size() - 4; i < kept.size(); ++i) oldest.push_back(kept[i].id);
    EXPECT_EQ(oldest, (std::vector<std::uint64_t>{slow.id + 4, slow.id, 2, 1}));
    const std::vector<RequestOutcome> shown = request_outcomes(queue, mono_now() + outcome_shown);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].id, slow.id);
    // A request answered no, or of another kind, has no outcome.
    PendingRequest no;
    no.id = ++id;
    no.ask = AskSendTransaction{};
    queue.requests.push_back(no);
    ASSERT_TRUE(decide_request(queue, no.id, false));
    EXPECT_EQ(request_outcomes(queue).front().id, id - 1);
}

}  // namespace
}  // namespace orv::engine
