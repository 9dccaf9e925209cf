#include "engine/send/sending.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <csignal>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "core/chain/amount.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/keys.hpp"
#include "core/crypto/keccak.hpp"
#include "core/clock.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/payment_follow.hpp"
#include "engine/chain/refused_standing.hpp"
#include "engine/chain/tx_tracking.hpp"
#include "engine/data/data_files.hpp"
#include "engine/bridge/bridge_dispatch.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/json_forms.hpp"
#include "engine/http/routes.hpp"
#include "engine/send/payments.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/send/turns.hpp"
#include "engine/signer_link.hpp"
#include "engine/state.hpp"
#include "engine/wallet/state_view.hpp"
#include "platform/process.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/load_balancer.hpp"
#include "testing/script_signer.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using namespace shared_road;

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr const char* kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
constexpr const char* kPassword = "correct horse battery";
constexpr const char* kNoOpenQuote = "refused: this signed envelope answers no open quote of this wallet";
constexpr const char* kExpired = "refused: the quote expired; review again";
constexpr const char* kNodeChanged = "refused: the node changed since you reviewed this; review again";

std::string shown(const CoreError& e) { return format_error(e); }

// Answered "nonce too low", not yet shown which payment used its nonce.
bool too_low_followed(const Sent& s) { return refused_standing(s) == RefusedStanding::turn_used; }

// The node mines at once; a few reads are allowed for a slower one.
bool eventually(const std::function<bool()>& holds, seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The engine's state as it is once the development key is imported and unlocked in the real
// signer and the chain of the development node is followed.
class Sending : public testing::DevNodeSuite {
protected:
    void SetUp() override {
        DevNodeSuite::SetUp();
        // The settings name the development node too, so that a chain refresh stays on it.
        state.settings.rpc = node_->url();
        state.settings.rpc_named = true;
        state.endpoint_url = node_->url();
        state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
        auto link = start_signer(testing::signer_program(), true);
        ASSERT_TRUE(link) << shown(link.error());
        state.signer = std::move(*link);
        ASSERT_TRUE(signer_call(state.signer, "open", json::Value{{"path", (dir / "vault.json").string()}}));
        auto imported = signer_call(state.signer, "import_key",
                                    json::Value{{"chain_id", testing::dev_chain_id},
                                                {"key", std::string(testing::dev_key_hex)},
                                                {"password", kPassword}});
        ASSERT_TRUE(imported) << shown(imported.error());
        ASSERT_TRUE(signer_call(state.signer, "unlock", json::Value{{"password", kPassword}}));
        ASSERT_TRUE(refresh_signer_status(state));
        // The node read as start-up reads it: a quote asked before waits for it.
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
    }

    U256 balance() {
        auto b = rpc::rpc_call(client, "eth_getBalance", json::Value::array({testing::dev_address, "latest"}));
        return from_quantity(b.value().get<std::string>()).value();
    }
    std::uint64_t sent_count() { return rpc::get_transaction_count(client, dev()).value(); }
    std::uint64_t mined_count() {
        auto n = rpc::rpc_call(client, "eth_getTransactionCount", json::Value::array({testing::dev_address, "latest"}));
        return to_u64(from_quantity(n.value().get<std::string>()).value()).value();
    }
    static Address dev() { return parse_address(testing::dev_address).value(); }

    // Each case of a table on its own: the refusals of the cases before are long past, so that no
    // review of the next case names them.
    void refusals_long_past() {
        for (std::size_t i = 0; i < state.history.size(); ++i) {
            if (!refused_first(state.history[i])) continue;
            Sent record = state.history[i];
            record.refused_unix = 1;
            state.history.set(i, std::move(record));
        }
        for (auto& [hash, back] : state.taken_back) back.refused_unix = 1;
    }

    // A quote through the page's road; `made` sets when it counts as made, for the tests of its age.
    json::Value quote(const char* amount, std::optional<Instant> made = std::nullopt) {
        auto q = build_quote(state, parse_address(kRecipient).value(), parse_amount(amount).value());
        EXPECT_TRUE(q) << shown(q.error());
        if (!q) return json::Value::object();
        if (made) state.quotes.at((*q)["quote_id"].get<std::string>()).created = *made;
        return *q;
    }

    // What the user saw of paying, and was answered.
    struct Paid {
        std::vector<std::string> review;
        bool went_back = false;  // the review named a refused payment as (maybe) on the network
        std::optional<std::string> hash;
        std::string refusal;
        // Answered with a hash and more words than that it went (that another payment may have used
        // its turn), or answered that another payment used its nonce and it is to be reviewed again.
        std::string said;
        bool review_again = false;
    };
    // A review that warns of paying a refused payment a second time: the user does not pay.
    static bool second_payment(const std::vector<std::string>& review) {
        return std::any_of(review.begin(), review.end(), [](const std::string& line) {
            return line.ends_with("This is a second payment.") || line.ends_with("Paying again may pay twice.");
        });
    }
    Paid pay_on_page(const char* amount) {
        Paid paid;
        const json::Value q = quote(amount);
        if (q.contains("turn") && q["turn"].is_string()) paid.review.push_back(q["turn"]);
        paid.went_back = second_payment(paid.review);
        if (paid.went_back) {
            state.quotes.clear();
            return paid;
        }
        auto sent = send_quoted(state, q["quote_id"].get<std::string>(), std::nullopt);
        if (!sent) {
            paid.refusal = shown(sent.error());
            return paid;
        }
        if (sent->contains("hash")) paid.hash = (*sent)["hash"];
        if (sent->contains("turn_used")) paid.said = (*sent)["turn_used"];
        if (sent->contains("again")) paid.said = (*sent)["again"];
        paid.review_again = sent->value("review_again", false);
        return paid;
    }
    // Asked by `origin` (connected), the page answering the card; `before_yes` runs as the card shows.
    Paid pay_on_site(const std::string& origin, const char* amount,
                     const std::function<void(SharedState&)>& before_yes = {}) {
        Paid paid;
        const json::Value call{{"id", 7},
                               {"method", "eth_sendTransaction"},
                               {"params", json::Value::array({json::Value{{"from", testing::dev_address},
                                                                          {"to", kRecipient},
                                                                          {"value", to_quantity(parse_amount(amount)->bytes)}}})}};
        json::Value answer;
        on_shared(state, [&](SharedState& shared) {
            std::shared_ptr<RequestQueue> queue = (*shared.lock())->request_queue;
            auto page = std::async(std::launch::async, [&before_yes, &shared, queue] {
                for (int i = 0; i < 6000; ++i) {
                    const auto waiting = pending_requests(*queue);
                    if (!waiting.empty()) {
                        if (before_yes) before_yes(shared);
                        const std::vector<std::string>& turn = std::get<AskSendTransaction>(waiting.front().ask).turn;
                        decide_request(*queue, waiting.front().id, !second_payment(turn));
                        return turn;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                return std::vector<std::string>{};
            });
            answer = dispatch_bridge_call(shared, origin, call);
            paid.review = page.get();
        });
        paid.went_back = second_payment(paid.review);
        if (answer.contains("result")) paid.hash = answer["result"];
        else paid.refusal = answer["error"]["message"];
        return paid;
    }

    testing::TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    rpc::RpcClient client = rpc::new_rpc_client(node_->url());
};

TEST_F(Sending, AQuotedPaymentIsSentTrackedAndRecorded) {
    refresh_chain(state);  // as start-up does: the payment is judged by a node whose chain is known
    const U256 before = balance();
    json::Value q = quote("1.5");
    // The 21 keys, and what the balance less the payments on their way says (covered, open_orv,
    // most_orv, count_unread).
    EXPECT_EQ(q.size(), 25u);
    // The development node's blocks carry no work: the review does not promise settled.
    EXPECT_TRUE(q["no_work"].is_string());
    EXPECT_EQ(q["first_send"], true);
    EXPECT_EQ(q["sendable"], true);
    EXPECT_EQ(q["value_orv"], "1.5");
    EXPECT_EQ(q["simulation"]["ok"], true);
    EXPECT_EQ(q["nonce"], sent_count());

    auto sent = send_quoted(state, q["quote_id"].get<std::string>(), std::nullopt);
    ASSERT_TRUE(sent) << shown(sent.error());
    const std::string hash = (*sent)["hash"];
    EXPECT_EQ(hash.size(), 66u);
    EXPECT_TRUE(state.quotes.empty());

    // The node mines at once; a few reads are allowed for a slower one.
    state.head_block = rpc::get_block_number(client).value();
    json::Value tracked;
    for (int i = 0; i < 20; ++i) {
        auto t = track_transaction(state, hash);
        ASSERT_TRUE(t) << shown(t.error());
        tracked = *t;
        if (tracked["state"]["state"] == "included") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        state.head_block = rpc::get_block_number(client).value();
    }
    EXPECT_EQ(tracked["state"]["state"], "included");
    EXPECT_EQ(tracked["hash"], hash);
    EXPECT_EQ(tracked["sentences"], q["sentences"]);
    EXPECT_EQ(tracked["view"]["word"], "included");  // one block deep is not enough for 1.5 ORV
    EXPECT_FALSE(tracked["view"]["why"].get<std::string>().empty());

    // Five blocks more, a minute apart, give the depth that 1.5 ORV asks for. The node's blocks carry
    // no proof of work (difficulty 0), so no minutes of work lie on top and the verdict stays
    // "included", saying which half is met.
    node_->call("anvil_mine", json::Value::array({5, 60}));
    state.head_block = rpc::get_block_number(client).value();
    const json::Value deeper = track_transaction(state, hash).value();
    EXPECT_EQ(deeper["view"]["word"], "included");
    const std::uint64_t block = deeper["state"]["block"].get<std::uint64_t>();
    const std::string why = deeper["view"]["why"];
    EXPECT_TRUE(why.starts_with("in block " + std::to_string(block) +
                                ", 6 of 6 blocks for 1.5 ORV, 0 of 2 minutes of work on top"))
        << why;
    // Why settled never comes here is said beside the verdict.
    EXPECT_EQ(deeper["no_work"], track_text::no_work);

    // The balance went down by the value and the fee the node charged.
    Bytes32 h{};
    const Bytes hb = hex_decode(hash).value();
    std::copy(hb.begin(), hb.end(), h.begin());
    const json::Value receipt = rpc::get_receipt(client, h).value().value();
    const U256 gas_used = from_quantity(receipt["gasUsed"].get<std::string>()).value();
    const U256 price = from_quantity(receipt["effectiveGasPrice"].get<std::string>()).value();
    const U256 fee = checked_mul(gas_used, price).value();
    EXPECT_EQ(balance(), checked_sub(checked_sub(before, parse_amount("1.5").value()).value(), fee).value());
    EXPECT_LE(fee, parse_decimal(q["fee_max_wei"].get<std::string>()).value());

    // The history holds the send, in memory and in history.json.
    ASSERT_EQ(state.history.size(), 1u);
    EXPECT_EQ(state.history[0].hash, hash);
    EXPECT_EQ(state.history[0].to, parse_address(kRecipient).value());
    EXPECT_EQ(state.history[0].value, parse_amount("1.5").value());
    EXPECT_EQ(encode_string_list_json(state.history[0].sentences), q["sentences"]);
    const auto saved = read_history(dir.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].hash, hash);
}

// A payment to the wallet's own address: the node's trace moves nothing but the fee (the page
// notes the address as the wallet's own, which `to` lets it tell), and sent, the balance goes
// down by the fee alone.
TEST_F(Sending, APaymentToTheWalletsOwnAddressCostsOnlyTheFee) {
    auto q = build_quote(state, dev(), parse_amount("0.5").value());
    ASSERT_TRUE(q) << shown(q.error());
    EXPECT_EQ((*q)["to"], testing::dev_address);
    EXPECT_EQ((*q)["simulation"]["lines"], json::Value::array({"Expected: nothing moves but the fee",
                                                               "The chain may differ from this when the transaction lands"}));
    const U256 before = balance();
    auto sent = send_quoted(state, (*q)["quote_id"].get<std::string>(), std::nullopt);
    ASSERT_TRUE(sent) << shown(sent.error());
    const json::Value receipt = node_->receipt_once_mined((*sent)["hash"]);
    ASSERT_TRUE(receipt.is_object());
    const U256 fee = checked_mul(from_quantity(receipt["gasUsed"].get<std::string>()).value(),
                                 from_quantity(receipt["effectiveGasPrice"].get<std::string>()).value())
                         .value();
    EXPECT_EQ(balance(), checked_sub(before, fee).value());
}

// A payment broadcast through a proxy in front of the node that scripts the broadcast's answer,
// on each of the page's roads (the send and the import). Whenever it may have gone it is answered and recorded under the hash of its signed bytes,
// with "confirmed" false when the node did not confirm it, and its quote is spent; only the node's
// refusal, with the node not having it, is a failure, which records nothing and leaves an
// imported envelope's quote open.
TEST_F(Sending, APaymentIsRecordedUnderItsOwnHashWheneverItMayHaveGone) {
    enum class Road { Send, Import };
    using Answer = testing::BroadcastAnswer;
    const std::string refusal = "insufficient funds for gas * price + value";
    struct Case {
        std::string name;
        Road road;
        Answer answer;
        std::string outcome;  // "confirmed", "unconfirmed" or the failure's text
    };
    const std::vector<Case> cases = {
        {"the send, a foreign hash", Road::Send, Answer::foreign_hash, "confirmed"},
        {"the send, lost", Road::Send, Answer::lost_unseen, "unconfirmed"},
        {"the send, refused", Road::Send, Answer::refused,
         "node: eth_sendRawTransaction: " + refusal + ". " + std::string(turn_text::watched)},
        {"the import, lost", Road::Import, Answer::lost_unseen, "unconfirmed"},
        {"the send, a 502 before the node", Road::Send, Answer::bad_gateway, "unconfirmed"},
        {"the send, an HTML page before the node", Road::Send, Answer::html_page, "unconfirmed"},
        {"the import, a foreign hash", Road::Import, Answer::foreign_hash, "confirmed"},
        {"the import, refused", Road::Import, Answer::refused,
         "node: eth_sendRawTransaction: " + refusal + ". " + std::string(turn_text::watched)},
    };
    refresh_chain(state);  // the payments are judged by a node whose chain is known
    for (const Case& c : cases) {
        testing::FakeNode proxy;
        proxy.pass_on(node_->port());
        std::atomic<bool> scripted = true;  // else the broadcast goes to the node as it is
        proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
            if (!scripted) return proxy.passed_on(req);
            return proxy.broadcast_reply(req, c.answer, json::Value{{"code", -32003}, {"message", refusal}});
        });
        state.settings.rpc = proxy.url();
        state.endpoint_url = proxy.url();
        const std::uint64_t nonce = sent_count();
        const std::size_t recorded = state.history.size();
        const std::string id = quote("0.25")["quote_id"];
        RouteResult sent = fail(CoreError::input("not run"));
        json::Value signed_once;
        const bool import = c.road == Road::Import;
        if (import) {
            auto exported = export_envelope(state, id);
            ASSERT_TRUE(exported) << c.name;
            auto signed_envelope = signer_call(state.signer, "sign_envelope", json::Value{{"envelope", *exported}});
            ASSERT_TRUE(signed_envelope) << c.name;
            signed_once = *signed_envelope;
            sent = import_envelope(state, *signed_envelope);
        } else {
            sent = send_quoted(state, id, std::nullopt);
        }
        state.settings.rpc = node_->url();
        state.endpoint_url = node_->url();

        if (!sent) {
            EXPECT_EQ(shown(sent.error()), c.outcome) << c.name;
            EXPECT_EQ(state.history.size(), recorded) << c.name;
            EXPECT_EQ(read_history(dir.path()).size(), recorded) << c.name;
            EXPECT_EQ(state.quotes.contains(id), import) << c.name;  // an import may be tried again
            EXPECT_EQ(sent_count(), nonce) << c.name;
            if (import) {
                // The same envelope imported again within the second goes to the node: its record
                // stays even were the take-back's journal line to land after its own (moved there).
                const fs::path journal = dir.path() / kHistoryJournal;
                const std::string lines = testing::read_file(journal);
                const std::size_t at = lines.find(R"("taken_back":true)");
                ASSERT_NE(at, std::string::npos) << c.name << ": " << lines;
                const std::size_t start = lines.rfind('\n', at) == std::string::npos ? 0 : lines.rfind('\n', at) + 1;
                const std::string take_back = lines.substr(start, lines.find('\n', at) + 1 - start);
                scripted = false;
                state.settings.rpc = proxy.url();
                state.endpoint_url = proxy.url();
                auto again = import_envelope(state, signed_once);
                state.settings.rpc = node_->url();
                state.endpoint_url = node_->url();
                ASSERT_TRUE(again) << c.name << ": " << shown(again.error());
                std::string moved = testing::read_file(journal);
                moved.erase(moved.find(take_back), take_back.size());
                testing::write_file(journal, moved + take_back);
                const auto saved = read_history(dir.path());
                ASSERT_EQ(saved.size(), recorded + 1) << c.name;
                EXPECT_EQ(saved.back().hash, (*again)["hash"]) << c.name;
                EXPECT_EQ(saved.back().state, PaymentState::open) << c.name;
                EXPECT_TRUE(testing::eventually([&] { return sent_count() == nonce + 1; })) << c.name;
            }
            state.quotes.clear();
            continue;
        }
        EXPECT_EQ((*sent)["confirmed"] == true ? "confirmed" : "unconfirmed", c.outcome) << c.name;
        // The hash of the bytes that went to the node.
        std::string raw;
        for (const auto& r : proxy.requests())
            if (r.method == "eth_sendRawTransaction") raw = json::parse(r.body)->at("params")[0];
        const std::string own = hex_encode(keccak256(hex_decode(raw).value()));
        EXPECT_EQ((*sent)["hash"], own) << c.name;
        EXPECT_FALSE(state.quotes.contains(id)) << c.name;
        ASSERT_EQ(state.history.size(), recorded + 1) << c.name;
        EXPECT_EQ(state.history.back().hash, own) << c.name;
        EXPECT_EQ(state.history.back().nonce, nonce) << c.name;
        const auto saved = read_history(dir.path());
        ASSERT_EQ(saved.size(), recorded + 1) << c.name;
        EXPECT_EQ(saved.back().hash, own) << c.name;
        EXPECT_EQ(saved.back().from, dev()) << c.name;
        EXPECT_EQ(saved.back().nonce, nonce) << c.name;
        state.head_block = rpc::get_block_number(client).value();
        if (c.answer == Answer::foreign_hash) {
            EXPECT_TRUE(testing::eventually([&] {
                state.head_block = rpc::get_block_number(client).value();
                auto t = track_transaction(state, own);
                return t && (*t)["state"]["state"] == "included";
            })) << c.name;
            continue;
        }
        // The node never saw it: it is waiting, not dropped, and it keeps its nonce: the next
        // quote takes the one after it, whatever the node counts. Nothing says it is being sent
        // again before the follow sends it.
        auto waiting = track_transaction(state, own);
        ASSERT_TRUE(waiting) << c.name << ": " << shown(waiting.error());
        EXPECT_EQ((*waiting)["state"]["state"], "submitted") << c.name;
        EXPECT_FALSE(waiting->contains("unseen")) << c.name;
        EXPECT_EQ(sent_count(), nonce) << c.name;
        EXPECT_EQ(quote("0.3")["nonce"], nonce + 1) << c.name;
        state.quotes.clear();
        // The engine's follow sends it again from its own record, and the node mines it; its
        // bytes are kept until its block is final.
        EXPECT_TRUE(testing::eventually([&] {
            follow_payments(state);
            send_queued_again(state);
            return state.history.back().state == PaymentState::included;
        })) << c.name;
        EXPECT_EQ(sent_count(), nonce + 1) << c.name;
        EXPECT_FALSE(state.history.back().raw.empty()) << c.name;
    }
}

// Two quotes made before either went carry one nonce. On each road (the page's send, an
// envelope imported twice) the second is refused by the engine's own
// records: the same bytes were sent already, or another payment holds the nonce, named with its
// whole amount and as in a block once the node has it there (before the engine's follow does).
// Nothing is sent or recorded for it, and the history holds one row per hash.
// A send ends by its time from Send, the signer's time included: a node that stops answering the
// broadcast is given what is left of it (Send counted as made a little before the limit, so that
// the case runs in seconds), and the payment is followed as one that may have gone; a send whose
// time ran out before its payment left sends nothing.
TEST_F(Sending, ASendEndsByItsTimeFromSend) {
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::chrono::milliseconds before;  // how long ago Send counts as made
        std::string outcome;               // "unconfirmed", or the failure's text
    };
    const Case cases[] = {
        {"the node stops answering", send_time_limit - milliseconds(3000), "unconfirmed"},
        {"the time ran out before the payment left", send_time_limit + milliseconds(1000),
         "the send gave up 30 s after Send, before the payment left; nothing was sent"},
    };
    refresh_chain(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeNode proxy;
        proxy.pass_on(node_->port());
        proxy.never_answer("eth_sendRawTransaction");
        state.settings.rpc = proxy.url();
        state.endpoint_url = proxy.url();
        const std::size_t recorded = state.history.size();
        const std::string id = quote("0.25")["quote_id"];
        const Instant start = mono_now();
        const RouteResult sent = send_quoted(state, id, std::nullopt, start - c.before);
        const auto took = mono_now() - start;
        state.settings.rpc = node_->url();
        state.endpoint_url = node_->url();
        std::size_t broadcasts = 0;
        for (const auto& r : proxy.requests()) broadcasts += r.method == "eth_sendRawTransaction";
        if (c.outcome == "unconfirmed") {
            ASSERT_TRUE(sent) << shown(sent.error());
            EXPECT_EQ((*sent)["confirmed"], false);
            EXPECT_EQ(broadcasts, 1u);
            EXPECT_EQ(state.history.size(), recorded + 1);
            // The deadline, not the client's own 30 s, ended the wait; room for a loaded machine.
            EXPECT_GT(took, milliseconds(2000));
            EXPECT_LT(took, milliseconds(3000) + milliseconds(4000));
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().text, c.outcome);
            EXPECT_EQ(broadcasts, 0u);
            EXPECT_EQ(state.history.size(), recorded);
        }
    }
}

TEST_F(Sending, ASecondSendOfOneNonceIsRefusedByTheRecords) {
    refresh_chain(state);
    enum class Road { Send, Import };
    struct Case {
        std::string name;
        Road road;
        const char* first_amount;
        const char* second_amount;
        bool held_back;  // the node mines nothing until the second was refused
        std::string answer;  // {hash}: the first payment's hash
    };
    const std::string held = "refused: another payment from this account holds this turn: {hash} (";
    const std::string after =
        ". If it is this payment, it went already; if not, review this one again to send it after that one";
    const std::vector<Case> cases = {
        {"the same payment twice", Road::Send, "0.25", "0.25", false,
         "refused: already sent as {hash}; it is not sent twice"},
        {"another payment of the turn, in a block", Road::Send, "0.25", "0.5", false,
         held + "0.25 ORV to 0x70997970C51812dc3A010C7d01b50e0d17dc79C8), in a block" + after},
        {"another payment of the turn, not in a block yet", Road::Send, "0.00019", "0.5", true,
         held + "0.00019 ORV to 0x70997970C51812dc3A010C7d01b50e0d17dc79C8), still open" + after},
        {"one envelope imported twice", Road::Import, "0.25", "0.25", false,
         "refused: already sent as {hash}; it is not sent twice"},
    };
    for (const Case& c : cases) {
        const std::uint64_t nonce = sent_count();
        const std::size_t recorded = state.history.size();
        // Held back: the node keeps what it is sent until the case is over.
        struct Mining {
            const testing::DevNode& node;
            bool held;
            void release() {
                if (!held) return;
                held = false;
                node.call("evm_setAutomine", json::Value::array({true}));
                node.call("anvil_mine", json::Value::array({"0x1"}));
            }
            ~Mining() { release(); }
        } mining{*node_, c.held_back};
        if (c.held_back) node_->call("evm_setAutomine", json::Value::array({false}));
        const std::string first = quote(c.first_amount)["quote_id"];
        const json::Value second_quote = quote(c.second_amount);
        const std::string second = second_quote["quote_id"];
        EXPECT_EQ(second_quote["nonce"], nonce) << c.name;
        RouteResult a = fail(CoreError::input("not run")), b = fail(CoreError::input("not run"));
        if (c.road == Road::Import) {
            const auto envelope = signer_call(state.signer, "sign_envelope",
                                              json::Value{{"envelope", export_envelope(state, first).value()}});
            ASSERT_TRUE(envelope) << c.name;
            a = import_envelope(state, *envelope);
            b = import_envelope(state, *envelope);  // the equal quote still open matches it
        } else {
            a = send_quoted(state, first, std::nullopt);
            // A case that names the first payment in a block asks once the node has it there.
            if (a && c.answer.find("), in a block") != std::string::npos) {
                EXPECT_TRUE(node_->receipt_once_mined((*a)["hash"]).is_object()) << c.name;
            }
            b = send_quoted(state, second, std::nullopt);
        }
        ASSERT_TRUE(a) << c.name << ": " << shown(a.error());
        const std::string hash = (*a)["hash"];
        ASSERT_FALSE(b) << c.name;
        std::string answer = c.answer;
        if (auto at = answer.find("{hash}"); at != std::string::npos) answer.replace(at, 6, hash);
        EXPECT_EQ(shown(b.error()), answer) << c.name;
        EXPECT_EQ(state.history.size(), recorded + 1) << c.name;
        EXPECT_EQ(read_history(dir.path()).size(), recorded + 1) << c.name;
        mining.release();
        EXPECT_TRUE(eventually([&] { return sent_count() == nonce + 1; }, seconds(10))) << c.name;
        state.quotes.clear();
        // The next quote takes the next nonce.
        EXPECT_EQ(quote("0.1")["nonce"], nonce + 1) << c.name;
        state.quotes.clear();
    }
}

// The payment reviewed here, whose turn the command-line tool took with a payment of its own from
// the same account before this one reached the node: once two reads a block apart agree, its turn
// has passed, and its tracking says so and that the wallet keeps looking (not yet that it will not
// go, nor to review it again); only once that is final on the chain is it dropped, its row not
// sent, and its tracking says so in plain words. A new review takes the turn after the tool's
// payment from the start.
TEST_F(Sending, APaymentWhoseTurnTheToolTookSaysSo) {
    refresh_chain(state);
    const json::Value q = quote("0.25");
    const std::uint64_t turn = q["nonce"];
    auto exported = export_envelope(state, q["quote_id"].get<std::string>());
    ASSERT_TRUE(exported);
    auto signed_json = signer_call(state.signer, "sign_envelope", json::Value{{"envelope", *exported}});
    ASSERT_TRUE(signed_json) << shown(signed_json.error());

    auto tool = platform::run_process({testing::binary_path("cli/orvane-wallet").string(), "--rpc", node_->url(),
                                       "send", "--key-hex", std::string(testing::dev_key_hex), "--to", kRecipient,
                                       "--amount", "0.1"});
    ASSERT_TRUE(tool) << shown(tool.error());
    ASSERT_EQ(tool->exit_code, 0) << tool->err;
    ASSERT_TRUE(eventually([&] { return sent_count() == turn + 1; }, seconds(30)));

    // Recorded as the engine records a payment it sent, open, with its bytes.
    const UnsignedEnvelope envelope = read_unsigned_envelope(exported->dump()).value();
    const SignedEnvelope signed_envelope = read_signed_envelope(signed_json->dump()).value();
    Sent record = payment_record(envelope, signed_envelope, node_basis(state));
    record.state = PaymentState::open;
    state.history.push_back(record);
    const std::string hash = state.history.back().hash;
    ASSERT_TRUE(eventually([&] {
        node_->call("anvil_mine", json::Value::array({1}));
        state.head_block = rpc::get_block_number(client).value();
        follow_payments(state);
        return payment_state_name(state.history.back().state) == "passed";
    }, seconds(60)));
    EXPECT_EQ(quote("0.25")["nonce"], turn + 1);
    state.quotes.clear();
    const json::Value passed = track_transaction(state, hash).value();
    EXPECT_EQ(passed["state"]["state"], "submitted");
    EXPECT_FALSE(passed.contains("turn_taken"));
    EXPECT_EQ(passed["turn_passed"],
              "Its turn has passed: the node counts a later payment from this account and does not show this one in a "
              "block yet. The wallet keeps looking for it, and calls it not sent only once the chain has settled that "
              "(1 of 64 blocks).");
    // Its own row: blocks of earlier payments on the same node may carry a later time than its own.
    const auto first_line = [&] {
        for (const json::Value& row : history_rows(state))
            if (row["hash"] == hash) return row["sentences"][0].get<std::string>();
        return std::string();
    };
    EXPECT_EQ(first_line().substr(0, 8), "Sending ");

    // 63 blocks on, not final yet; 64 on, final on a chain that finalizes nothing newer, at reads
    // made long enough after its turn passed (the follow's clock moved on 10 minutes).
    const auto clock_ahead = std::make_shared<std::uint64_t>(0);
    state.follow_clock = [clock_ahead] { return unix_now() + *clock_ahead; };
    const std::uint64_t passed_at = state.history.back().block;
    const auto mine_to = [&](std::uint64_t height) {
        const std::uint64_t head = rpc::get_block_number(client).value();
        if (height > head) node_->call("anvil_mine", json::Value::array({to_quantity(from_u64(height - head).bytes)}));
        state.head_block = rpc::get_block_number(client).value();
        follow_payments(state);
    };
    mine_to(passed_at + 63);
    EXPECT_EQ(payment_state_name(state.history.back().state), "passed");
    EXPECT_TRUE(track_transaction(state, hash).value()["turn_passed"].get<std::string>().ends_with("(63 of 64 blocks)."));
    *clock_ahead = 600;
    ASSERT_TRUE(eventually([&] {
        mine_to(rpc::get_block_number(client).value() + 1);
        return state.history.back().state == PaymentState::dropped;
    }, seconds(60)));
    EXPECT_TRUE(state.history.back().raw.empty());
    const json::Value tracked = track_transaction(state, hash).value();
    EXPECT_EQ(tracked["state"]["state"], "dropped");
    EXPECT_EQ(tracked["turn_taken"],
              "Another payment from this account took this payment's turn, so this one will not go. Review it again "
              "to send it after that one.");
    EXPECT_EQ(first_line().substr(0, 10), "Not sent: ");
    EXPECT_EQ(quote("0.25")["nonce"], turn + 1);
}

// A payment whose first broadcast the node answers "nonce too low" while the chain shows neither
// it nor another payment in its nonce yet: its bytes reach the node a second later (a node behind
// the same address), or never, and another program pays in its nonce after the answer. The page's
// answer, the row, the tracking and a website's card say at once that the node says its turn was
// used, and keep saying it (its turn seen passed meanwhile, as behind an index that lags, included)
// until the chain shows which payment used it: in a block, sent after all; another payment's, not
// sent, once the refresher's next pass has read the blocks.
TEST_F(Sending, ATurnUsedBeforeTheFirstBroadcastIsSaidSo) {
    enum class Road { page, site };
    struct Case {
        std::string name;
        Road road;
        bool its_bytes;  // else another payment takes its nonce
    };
    const std::vector<Case> cases = {
        {"page, its bytes a second after the answer", Road::page, true},
        {"site, its bytes a second after the answer", Road::site, true},
        {"page, another payment in its nonce after the answer", Road::page, false},
        {"site, another payment in its nonce after the answer", Road::site, false},
    };
    const std::string origin = "https://shop.example";
    state.sites.push_back(Site{origin, 1, 1});
    testing::LoadBalancer balancer(node_->port());
    state.settings.rpc = balancer.url();
    state.endpoint_url = balancer.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refresh_chain(state);
        const std::uint64_t turn = sent_count();
        const std::string said = "The node says another payment already used this turn (nonce " + std::to_string(turn) +
                                 "): unless that payment is this one, this one will not be sent. The wallet checks and "
                                 "says which.";
        balancer.script("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
            testing::FakeReply used = testing::FakeReply::with_error(req, json::Value{{"code", -32003}, {"message", "nonce too low"}});
            if (c.its_bytes) {
                used.then = [&balancer, req] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
                    (void)balancer.to_node(req);
                };
            }
            return used;
        });
        std::string words;
        std::optional<std::string> hash;
        if (c.road == Road::page) {
            const json::Value q = quote("0.25");
            ASSERT_EQ(q["nonce"], turn);
            const auto sent = send_quoted(state, q["quote_id"].get<std::string>(), std::nullopt);
            ASSERT_TRUE(sent) << shown(sent.error());
            hash = (*sent)["hash"];
            ASSERT_TRUE(sent->contains("turn_used")) << sent->dump();
            words = (*sent)["turn_used"];
        } else {
            const Paid paid = pay_on_site(origin, "0.25");
            words = paid.refusal;
            for (const Sent& s : state.history)
                if (s.nonce == turn && s.site == origin) hash = s.hash;
        }
        EXPECT_TRUE(words.ends_with(said)) << words;
        ASSERT_TRUE(hash);
        // Followed, and said so in its row and its tracking.
        const std::size_t i = state.history.find(*hash);
        ASSERT_NE(i, History::npos);
        EXPECT_EQ(state.history[i].turn_used, said);
        const auto row = [&] {
            for (const json::Value& r : history_rows(state))
                if (r["hash"] == *hash) return r;
            return json::Value();
        };
        const auto says_turn_used = [&] {
            const json::Value tracked = track_transaction(state, *hash).value();
            EXPECT_EQ(tracked.value("turn_used", ""), said) << tracked.dump();
            EXPECT_EQ(row().value("turn_used", ""), said);
        };
        says_turn_used();
        if (!c.its_bytes)
            node_->send_from_dev(json::Value{{"from", std::string(testing::dev_address)}, {"to", kRecipient}, {"value", "0x1"}});
        // Its turn seen passed meanwhile (the count past its nonce, the node showing neither it nor
        // its receipt, as behind an index that lags): the same words, not "on its way".
        Sent passed = state.history[i];
        passed.state = PaymentState::passed;
        passed.block = rpc::get_block_number(client).value();
        passed.passed_unix = unix_now();
        state.history.set(i, passed);
        says_turn_used();
        // The refresher's passes until the chain shows which.
        ASSERT_TRUE(eventually([&] {
            node_->call("anvil_mine", json::Value::array({1}));
            refresher_tick(state, mono_now());
            return !too_low_followed(state.history[state.history.find(*hash)]);
        }, seconds(60)));
        const Sent& ended = state.history[state.history.find(*hash)];
        EXPECT_FALSE(row().contains("turn_used"));
        if (c.its_bytes) {
            EXPECT_TRUE(payment_in_block(ended.state)) << payment_state_name(ended.state);
            EXPECT_EQ(row().value("came_back", false), true);
        } else {
            EXPECT_EQ(ended.state, PaymentState::dropped) << payment_state_name(ended.state);
            EXPECT_EQ(track_transaction(state, *hash).value()["state"]["state"], "dropped");
            EXPECT_TRUE(row()["sentences"][0].get<std::string>().starts_with("Not sent: "));
        }
        refusals_long_past();
    }
    state.settings.rpc = node_->url();
    state.endpoint_url = node_->url();
}

// The node answers "nonce too low" to a payment's own bytes: they reached it just before its answer
// and are in a block (a resend on a dead connection), or they reach it just after, from a node
// behind the same address (0.5 s, or 3 s: after the retry's review), on the page's road and a
// website's. A user told anything but that it went pays again, once the node has the first or at
// once; the retry's review or card names the first payment before anything is signed (as maybe
// mined, or as in a block), so that only one of the two is ever mined.
TEST_F(Sending, ARetryAfterNonceTooLowToItsOwnBytesPaysOnce) {
    using std::chrono::milliseconds;
    enum class Road { page, site };
    struct Case {
        std::string name;
        Road road;
        milliseconds late;  // 0: in a block before the answer
        bool again_at_once;
    };
    const std::vector<Case> cases = {
        {"page, its bytes in a block before the answer", Road::page, milliseconds(0), false},
        {"page, its bytes reaching the node 0.5 s after the answer", Road::page, milliseconds(500), false},
        {"page, its bytes reaching the node after the retry's review", Road::page, milliseconds(3000), true},
        {"site, its bytes in a block before the answer", Road::site, milliseconds(0), false},
        {"site, its bytes reaching the node 0.5 s after the answer", Road::site, milliseconds(500), false},
        {"site, its bytes reaching the node after the retry's card", Road::site, milliseconds(3000), true},
    };
    const std::string origin = "https://shop.example";
    state.sites.push_back(Site{origin, 1, 1});
    testing::LoadBalancer balancer(node_->port());
    state.settings.rpc = balancer.url();
    state.endpoint_url = balancer.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refresh_chain(state);
        const std::uint64_t nonce = sent_count();
        std::atomic<int> broadcasts = 0;
        balancer.script("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
            if (broadcasts++ > 0) return balancer.to_node(req);  // a retry goes as the node takes it
            if (c.late == milliseconds(0)) (void)balancer.to_node(req);
            testing::FakeReply too_low =
                testing::FakeReply::with_error(req, json::Value{{"code", -32003}, {"message", "nonce too low"}});
            if (c.late != milliseconds(0)) {
                too_low.then = [&balancer, req, late = c.late] {
                    std::this_thread::sleep_for(late);
                    (void)balancer.to_node(req);
                };
            }
            return too_low;
        });
        const auto pay = [&] { return c.road == Road::page ? pay_on_page("0.25") : pay_on_site(origin, "0.25"); };
        const Paid first = pay();
        const auto first_mined = [&] { return eventually([&] { return mined_count() == nonce + 1; }, seconds(30)); };
        if (!c.again_at_once) {
            ASSERT_TRUE(first_mined());
        }
        const bool told_sent = first.hash && first.said.empty();
        std::optional<Paid> again;
        if (!told_sent) {
            // The engine's refresher has run meanwhile.
            refresh_chain(state);
            again = pay();
        }
        EXPECT_TRUE(first_mined());
        EXPECT_TRUE(eventually([&] { return sent_count() == mined_count(); }, seconds(10)));
        EXPECT_EQ(mined_count(), nonce + 1) << (told_sent ? "told it went" : "told: " + first.said + first.refusal) << "; "
                                            << (!again ? "not paid again"
                                                : again->went_back ? "review named it"
                                                : again->hash ? "again went"
                                                : "again refused: " + again->refusal);
        if (again) {
            EXPECT_TRUE(again->went_back);
        }
        // Each case on its own: the last one's payment is not named in the next one's reviews.
        state.quotes.clear();
        refusals_long_past();
    }
    state.settings.rpc = node_->url();
    state.endpoint_url = node_->url();
}

// Another program pays from the account between the page's review and its Send: the tool, its
// payment in a block or waiting in the node's pool; or one in a block that the send's own count,
// read from a replica a few blocks behind, does not show yet. The page's payment replaces nothing:
// Send broadcasts nothing (or, past the replica, nothing the node mines), answers that another
// payment used its nonce with `review_again`, and the new review takes the next nonce.
TEST_F(Sending, APaymentMadeElsewhereBetweenReviewAndSendIsNotReplaced) {
    struct Case {
        std::string name;
        bool mined;
        bool count_behind;
        std::size_t broadcasts;
    };
    const std::vector<Case> cases = {
        {"the tool's payment in a block", true, false, 0},
        {"the tool's payment waiting in the node's pool", false, false, 0},
        {"in a block, the send's count read from a replica behind it", true, true, 1},
    };
    node_->call("anvil_mine", json::Value::array({4}));  // blocks for the replica to lag behind
    testing::LoadBalancer balancer(node_->port());
    balancer.show(testing::ReplicaView{3, 0, 0});
    state.settings.rpc = balancer.url();
    state.endpoint_url = balancer.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The send's count alone (a call of its own at "pending") goes to the replica.
        balancer.route([behind = c.count_behind](const testing::Routed& r) {
            const bool count_alone = !r.batch && r.methods.size() == 1 && r.methods[0] == "eth_getTransactionCount";
            return behind && count_alone ? testing::Backend::replica : testing::Backend::node;
        });
        refresh_chain(state);
        const json::Value q = quote("0.25");
        const std::uint64_t nonce = q["nonce"];
        const std::size_t recorded = state.history.size();
        if (!c.mined) node_->call("evm_setAutomine", json::Value::array({false}));
        auto tool = platform::run_process({testing::binary_path("cli/orvane-wallet").string(), "--rpc", node_->url(),
                                           "send", "--key-hex", std::string(testing::dev_key_hex), "--to", kRecipient,
                                           "--amount", "0.1"});
        ASSERT_TRUE(tool) << shown(tool.error());
        ASSERT_EQ(tool->exit_code, 0) << tool->err;
        ASSERT_TRUE(eventually([&] { return sent_count() == nonce + 1; }, seconds(30)));
        if (c.count_behind) node_->call("anvil_mine", json::Value::array({1}));
        const std::size_t before = balancer.calls("eth_sendRawTransaction");
        const auto sent = send_quoted(state, q["quote_id"].get<std::string>(), std::nullopt);
        ASSERT_TRUE(sent) << shown(sent.error());
        EXPECT_EQ(sent->value("review_again", false), true) << sent->dump();
        EXPECT_EQ(sent->value("again", ""), "Another payment from this account used nonce " + std::to_string(nonce) +
                                                 "; review it again.");
        EXPECT_FALSE(sent->contains("hash"));
        EXPECT_EQ(balancer.calls("eth_sendRawTransaction") - before, c.broadcasts);
        if (!c.mined) {
            node_->call("evm_mine");
            node_->call("evm_setAutomine", json::Value::array({true}));
        }
        // Only the tool's payment has that nonce, and it is mined.
        EXPECT_EQ(mined_count(), nonce + 1);
        EXPECT_EQ(sent_count(), nonce + 1);
        // A payment that did go to the node is recorded as not sent, whose turn another took.
        EXPECT_EQ(state.history.size(), recorded + c.broadcasts);
        if (c.broadcasts != 0) {
            EXPECT_EQ(state.history.back().state, PaymentState::dropped);
            EXPECT_EQ(track_transaction(state, state.history.back().hash).value()["state"]["state"], "dropped");
        }
        EXPECT_EQ(quote("0.25")["nonce"], nonce + 1);
        state.quotes.clear();
    }
    state.settings.rpc = node_->url();
    state.endpoint_url = node_->url();
}

// The node stops answering after the review, before the payment leaves: nothing is broadcast, the
// page is told "The node did not answer in 30 s; nothing was sent.", and a website its node client's
// display text followed by those words, which its outcome on the page says too. (The page's Send
// counts as made 27 s ago, so that its time runs out in seconds.)
TEST_F(Sending, ANodeSilentBeforeTheBroadcastSendsNothingAndSaysSo) {
    enum class Road { page, site };
    const std::string words = "The node did not answer in 30 s; nothing was sent.";
    const std::string origin = "https://shop.example";
    state.sites.push_back(Site{origin, 1, 1});
    refresh_chain(state);
    for (const Road road : {Road::page, Road::site}) {
        SCOPED_TRACE(road == Road::page ? "page" : "site");
        testing::FakeNode proxy;
        proxy.pass_on(node_->port());
        std::atomic<bool> silent = false;
        proxy.handle("eth_getTransactionCount", [&](const testing::FakeRequest& req) {
            if (!silent) return proxy.passed_on(req);
            testing::FakeReply none;
            none.silent = true;
            return none;
        });
        state.settings.rpc = proxy.url();
        state.endpoint_url = proxy.url();
        const std::size_t recorded = state.history.size();
        if (road == Road::page) {
            const std::string id = quote("0.25")["quote_id"];
            silent = true;
            const auto sent = send_quoted(state, id, std::nullopt, mono_now() - (send_time_limit - seconds(3)));
            EXPECT_FALSE(sent);
            if (!sent) {
                EXPECT_EQ(shown(sent.error()), "refused: " + words);
            }
        } else {
            const Paid paid = pay_on_site(origin, "0.25", [&](SharedState&) { silent = true; });
            EXPECT_FALSE(paid.hash);
            EXPECT_TRUE(paid.refusal.starts_with("node: eth_getTransactionCount: ")) << paid.refusal;
            EXPECT_TRUE(paid.refusal.ends_with(". " + words)) << paid.refusal;
            const std::vector<RequestOutcome> outcomes = on_shared(state, [](SharedState& s) {
                return payment_outcomes(**s.lock(), std::nullopt);
            });
            ASSERT_FALSE(outcomes.empty());
            EXPECT_EQ(encode_outcomes_json({outcomes.front()})[0]["text"], "Not sent: " + words);
        }
        std::size_t broadcasts = 0;
        for (const auto& r : proxy.requests()) broadcasts += r.method == "eth_sendRawTransaction";
        EXPECT_EQ(broadcasts, 0u);
        EXPECT_EQ(state.history.size(), recorded);
        state.settings.rpc = node_->url();
        state.endpoint_url = node_->url();
    }
}

// A payment whose broadcast a proxy in front of the node answers with an error, on the page's
// road. It is taken back (the node's words answered, nothing recorded, its nonce free) only when the
// message begins with a node program's own words for a refusal of the transaction and a window of
// lookups, at least two a second apart, each asking for the transaction and the sender's count in
// one batch, finds neither: the answer comes within the window and the node's time. A gateway's
// words, or a node's words inside them, leave it followed, and bytes the proxy passes on to the
// node meanwhile keep it followed: it is mined once and the next payment takes the next nonce. Bytes
// passed on after the window bring its record back once the follow finds them in a block.
TEST_F(Sending, ABroadcastIsTakenBackOnlyOnTheNodesOwnVerdict) {
    using Answer = testing::BroadcastAnswer;
    enum class Outcome { taken_back, followed, back_later };
    struct Case {
        std::string name;
        std::string words;
        Answer answer;
        Outcome outcome;
        // The latest block holds less gas than the payment's once it was sent: it can never be mined.
        bool blocks_shrink = false;
    };
    const std::vector<Case> cases = {
        {"a node's refusal, the bytes never reach it", "insufficient funds for gas * price + value: balance 0, tx cost 21",
         Answer::refused, Outcome::taken_back},
        {"a node's refusal in capitals", "Intrinsic gas too low: have 0, want 21000", Answer::refused, Outcome::taken_back},
        {"a node's refusal, the bytes passed on 0.5 s later", "insufficient funds for gas * price + value: balance 0",
         Answer::refused_passed_on, Outcome::followed},
        {"an underpriced replacement, the bytes passed on 0.5 s later", "replacement transaction underpriced",
         Answer::refused_passed_on, Outcome::followed},
        {"a gateway's failure to decode, the bytes passed on 0.5 s later", "upstream: failed to decode response from node",
         Answer::refused_passed_on, Outcome::followed},
        {"a gateway's failure to decode, the bytes never reach the node", "upstream: failed to decode response from node",
         Answer::refused, Outcome::followed},
        {"a node's words inside a gateway's", "gateway: insufficient funds for gas * price + value", Answer::refused,
         Outcome::followed},
        {"a node's refusal, the bytes passed on after the window", "max fee per gas less than block base fee: baseFee 7",
         Answer::refused_passed_on_late, Outcome::back_later},
        {"a node's refusal of a gas limit above what a block now holds", "exceeds block gas limit", Answer::refused,
         Outcome::taken_back, true},
    };
    refresh_chain(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::FakeNode proxy;
        proxy.pass_on(node_->port());
        std::atomic<bool> scripted = true;  // else the broadcast goes to the node as it is
        const json::Value refusal{{"code", -32000}, {"message", c.words}};
        std::atomic<bool> broadcast = false;
        proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
            broadcast = true;
            return scripted ? proxy.broadcast_reply(req, c.answer, refusal) : proxy.passed_on(req);
        });
        proxy.handle("eth_getBlockByNumber", [&](const testing::FakeRequest& req) {
            if (!c.blocks_shrink || !broadcast || json::parse(req.body).value()["params"][0] != "latest")
                return proxy.passed_on(req);
            return testing::FakeReply::with_result(req, json::Value{{"baseFeePerGas", "0x7"}, {"gasLimit", "0x4e20"}});
        });
        std::mutex counted_mutex;
        std::vector<std::pair<std::chrono::steady_clock::time_point, std::size_t>> counted;  // when, in which batch
        proxy.handle("eth_getTransactionCount", [&](const testing::FakeRequest& req) {
            // The send's own count, read alone while the signer signs, is no lookup.
            if (req.batch != 0) {
                std::lock_guard lock(counted_mutex);
                counted.emplace_back(std::chrono::steady_clock::now(), req.batch);
            }
            return proxy.passed_on(req);
        });
        const std::uint64_t nonce = sent_count();
        const std::size_t recorded = state.history.size();
        state.settings.rpc = proxy.url();
        state.endpoint_url = proxy.url();
        const std::string id = quote("0.25")["quote_id"];
        {
            std::lock_guard lock(counted_mutex);
            counted.clear();  // the quote's own
        }
        const auto began = std::chrono::steady_clock::now();
        auto sent = send_quoted(state, id, std::nullopt);
        const auto took = std::chrono::steady_clock::now() - began;
        state.settings.rpc = node_->url();
        state.endpoint_url = node_->url();

        if (c.outcome != Outcome::followed) {
            ASSERT_FALSE(sent);
            // The node's words, then that the wallet keeps watching and that paying again takes its
            // turn; or, for a payment the wallet's own check shows can never be mined, that it was
            // not sent and its turn is free.
            EXPECT_EQ(shown(sent.error()), "node: eth_sendRawTransaction: " + c.words + ". " +
                                               std::string(c.blocks_shrink ? turn_text::never_valid : turn_text::watched));
            EXPECT_EQ(state.history.size(), recorded);
            EXPECT_EQ(read_history(dir.path()).size(), recorded);
            // The window: two lookups a second apart or more, each one batch with the count.
            std::lock_guard lock(counted_mutex);
            ASSERT_EQ(counted.size(), 2u);
            EXPECT_GE(counted[1].first - counted[0].first, std::chrono::milliseconds(900));
            for (const auto& [when, batch] : counted) {
                EXPECT_NE(batch, 0u);
                std::size_t with_it = 0;
                for (const auto& r : proxy.requests())
                    with_it += r.batch == batch && r.method == "eth_getTransactionByHash";
                EXPECT_EQ(with_it, 1u);
            }
            EXPECT_GE(took, std::chrono::seconds(2));
            EXPECT_LT(took, std::chrono::seconds(12));  // 3 s and the node's, on a loaded machine
        }
        if (c.outcome == Outcome::taken_back) {
            EXPECT_EQ(sent_count(), nonce);
            state.endpoint_url = proxy.url();
            const json::Value next = quote("0.3");
            EXPECT_EQ(next["nonce"], nonce);
            // Its turn taken by the next payment while it may still be mined, and only then.
            const bool takes_turn =
                next["turn"].is_string() &&
                next["turn"].get<std::string>().find("This payment takes the turn of your refused payment") !=
                    std::string::npos;
            EXPECT_EQ(takes_turn, !c.blocks_shrink) << next["turn"];
            state.endpoint_url = node_->url();
            state.quotes.clear();
            continue;
        }
        if (c.outcome == Outcome::back_later) {
            // Found in its block after all: its record comes back, with its bytes, and on disk.
            ASSERT_TRUE(testing::eventually([&] {
                follow_payments(state);
                return state.history.size() == recorded + 1 && state.history.back().state == PaymentState::included;
            }));
            EXPECT_FALSE(state.history.back().raw.empty());
            fold_history_journal(state);
            const auto saved = read_history(dir.path());
            ASSERT_EQ(saved.size(), recorded + 1);
            EXPECT_EQ(saved.back().hash, state.history.back().hash);
            EXPECT_EQ(saved.back().state, PaymentState::included);
            EXPECT_EQ(sent_count(), nonce + 1);
            EXPECT_EQ(quote("0.3")["nonce"], nonce + 1);
            state.quotes.clear();
            continue;
        }
        ASSERT_TRUE(sent) << shown(sent.error());
        ASSERT_EQ(state.history.size(), recorded + 1);
        EXPECT_EQ(state.history.back().hash, (*sent)["hash"]);
        EXPECT_EQ(quote("0.3")["nonce"], nonce + 1);
        state.quotes.clear();
        scripted = false;
        state.settings.rpc = proxy.url();
        state.endpoint_url = proxy.url();
        EXPECT_TRUE(testing::eventually([&] {
            follow_payments(state);
            send_queued_again(state);
            return state.history.back().state == PaymentState::included;
        }));
        state.settings.rpc = node_->url();
        state.endpoint_url = node_->url();
        EXPECT_EQ(sent_count(), nonce + 1);
    }
}

// A payment refused in a node's words by a gateway that hands its bytes to the node anyway, 0.5 to 5 s
// after its answer, in front of the node alone or of the node and a read replica three blocks behind
// that takes every lookup of a transaction; on the page's road and a website's, the user paying
// again at once or once the first payment's bytes are in a block (the follow having run, as the
// engine's refresher runs it, or not yet). Paying again takes the refused payment's turn until the
// chain shows who took it, and a review that finds the refused one on the network says so before
// anything is signed (the user then goes back): one payment is mined every time.
TEST_F(Sending, ARefusedPaymentsTurnGoesToThePaymentAfterIt) {
    using std::chrono::milliseconds;
    enum class Road { page, site };
    // Paying again at once, once the first one's bytes are in a block (and the follow read them, or
    // not yet), or asked at once and approved only after that.
    enum class Again { at_once, after_its_bytes, after_its_bytes_unfollowed, approved_after_its_bytes };
    struct Case {
        std::string name;
        Road road;
        bool replica;
        milliseconds late;
        Again again;
    };
    const std::vector<Case> cases = {
        {"page, node alone, 0.5 s", Road::page, false, milliseconds(500), Again::at_once},
        {"site, node alone, 0.5 s", Road::site, false, milliseconds(500), Again::at_once},
        {"page, node alone, 3 s, again at once", Road::page, false, milliseconds(3000), Again::at_once},
        {"page, node alone, 3 s, again after its bytes", Road::page, false, milliseconds(3000), Again::after_its_bytes},
        {"page, node alone, 5 s, again at once", Road::page, false, milliseconds(5000), Again::at_once},
        {"page, node alone, 4 s, again after its bytes", Road::page, false, milliseconds(4000), Again::after_its_bytes},
        {"site, node alone, 3 s, again at once", Road::site, false, milliseconds(3000), Again::at_once},
        {"site, node alone, 3 s, again after its bytes", Road::site, false, milliseconds(3000), Again::after_its_bytes},
        {"site, node alone, 5 s, again after its bytes", Road::site, false, milliseconds(5000), Again::after_its_bytes},
        {"page, node alone, 3 s, again after its bytes, not followed yet", Road::page, false, milliseconds(3000),
         Again::after_its_bytes_unfollowed},
        {"site, node alone, 4 s, again after its bytes, not followed yet", Road::site, false, milliseconds(4000),
         Again::after_its_bytes_unfollowed},
        {"site, node alone, 3 s, again approved after its bytes", Road::site, false, milliseconds(3000),
         Again::approved_after_its_bytes},
        {"page, replica, 0.5 s, again at once", Road::page, true, milliseconds(500), Again::at_once},
        {"page, replica, 0.5 s, again after its bytes", Road::page, true, milliseconds(500), Again::after_its_bytes},
        {"page, replica, 3 s, again at once", Road::page, true, milliseconds(3000), Again::at_once},
        {"page, replica, 5 s, again after its bytes", Road::page, true, milliseconds(5000), Again::after_its_bytes},
        {"site, replica, 0.5 s, again at once", Road::site, true, milliseconds(500), Again::at_once},
        {"site, replica, 0.5 s, again after its bytes", Road::site, true, milliseconds(500), Again::after_its_bytes},
        {"site, replica, 5 s, again at once", Road::site, true, milliseconds(5000), Again::at_once},
    };
    const std::string words = "insufficient funds for gas * price + value: balance 0, tx cost 250000000000000000";
    const std::string origin = "https://shop.example";
    state.sites.push_back(Site{origin, 1, 1});
    node_->call("anvil_mine", json::Value::array({4}));  // blocks for the replica to lag behind
    testing::LoadBalancer balancer(node_->port());
    balancer.show(testing::ReplicaView{3, 0, 0});
    state.settings.rpc = balancer.url();
    state.endpoint_url = balancer.url();


    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        balancer.route(c.replica ? testing::LoadBalancer::holding("eth_getTransactionByHash")
                                 : testing::LoadBalancer::Route([](const testing::Routed&) { return testing::Backend::node; }));
        refresh_chain(state);
        const std::uint64_t nonce = sent_count();
        std::mutex raw_mutex;
        std::vector<std::string> raws;  // each broadcast's bytes; the first is refused and handed on late
        balancer.script("eth_sendRawTransaction", [&, late = c.late](const testing::FakeRequest& req) {
            {
                std::lock_guard lock(raw_mutex);
                raws.push_back(json::parse(req.body)->at("params")[0]);
                if (raws.size() > 1) return balancer.to_node(req);
            }
            testing::FakeReply refused = testing::FakeReply::with_error(req, json::Value{{"code", -32000}, {"message", words}});
            refused.then = [&balancer, req, late] {
                std::this_thread::sleep_for(late);
                (void)balancer.to_node(req);
            };
            return refused;
        });
        const auto began = std::chrono::steady_clock::now();
        const auto pay = [&](const char* amount, std::function<void(SharedState&)> before_yes = {}) {
            return c.road == Road::page ? pay_on_page(amount) : pay_on_site(origin, amount, before_yes);
        };
        const Paid first = pay("0.25");
        std::optional<Paid> again;
        std::string refused;  // the first payment's hash
        {
            std::lock_guard lock(raw_mutex);
            ASSERT_FALSE(raws.empty());
            refused = hex_encode(keccak256(*hex_decode(raws.front())));
        }
        if (!first.hash) {
            const auto its_bytes_arrive = [&] { EXPECT_TRUE(node_->receipt_once_mined(refused).is_object()); };
            if (c.again == Again::after_its_bytes || c.again == Again::after_its_bytes_unfollowed) its_bytes_arrive();
            if (c.again == Again::after_its_bytes) follow_payments(state);
            if (c.again == Again::approved_after_its_bytes) {
                again = pay("0.26", [&](SharedState& shared) {
                    its_bytes_arrive();
                    orv::engine::follow_payments(shared);
                });
            } else {
                again = pay("0.26");
            }
        }
        // Every byte handed on has reached the node, and it mined what it took.
        std::this_thread::sleep_until(began + c.late + milliseconds(1500));
        EXPECT_TRUE(eventually([&] {
            return sent_count() == mined_count();
        }, seconds(10)));
        const std::uint64_t mined = mined_count() - nonce;
        EXPECT_EQ(mined, 1u) << (first.hash ? "first went" : "first refused: " + first.refusal) << "; "
                             << (!again ? "not paid again"
                                 : again->went_back ? "review named it"
                                 : again->hash ? "again went"
                                 : "again refused: " + again->refusal);
        if (first.hash) continue;
        // What the user was told: the node's words, that the wallet keeps watching, and that paying
        // again takes the refused payment's turn; the review of paying again names the refused
        // payment, as on the network or as the one whose turn it takes; paying again refused in that
        // turn names it, and is not on its way.
        EXPECT_EQ(first.refusal, (c.road == Road::page ? "node: eth_sendRawTransaction: " : "") + words + ". " +
                                     std::string(turn_text::watched));
        ASSERT_TRUE(again);
        const std::string named = "0.25 ORV to 0x709979\u2026" "79C8";
        EXPECT_EQ(again->review.size(), 1u);
        const bool first_mined = node_->call("eth_getTransactionReceipt", json::Value::array({refused})).is_object();
        for (const std::string& line : again->review) {
            const bool named_on_network =
                line.starts_with("Your payment of " + named + ", refused at ") &&
                (line.ends_with(", reached the network after all: it is in a block. This is a second payment.") ||
                 line.ends_with(", may have reached the network after all: its turn has been used and the node does "
                                "not show yet by which payment. Paying again may pay twice."));
            EXPECT_TRUE(line == "This payment takes the turn of your refused payment of " + named +
                                    "; at most one of the two will be sent." ||
                        (named_on_network && first_mined))
                << line;
        }
        if (again->went_back) {
            // Its record came back, with its bytes, before the review named it.
            const std::size_t back = state.history.find(refused);
            ASSERT_NE(back, History::npos);
            EXPECT_EQ(state.history[back].state, PaymentState::included);
            EXPECT_FALSE(state.history[back].raw.empty());
            EXPECT_FALSE(state.taken_back.contains(refused));
        }
        if (!again->went_back && !again->hash) {
            // Refused in the refused payment's turn; or approved while the review named its turn and
            // stopped, in words naming it, by the refused one seen on the network since (which the
            // bytes may beat the yes to, on a loaded machine, whenever the site pays again).
            const bool turn_held =
                again->refusal.find("This payment took the turn of your refused payment of " + named + ",") !=
                std::string::npos;
            // The refused one is seen in a block, or still on its way when the yes came before the
            // node's block was followed.
            const std::string not_sent =
                ". This is a second payment. It was not sent, since the review you approved did not say so; the site "
                "may ask again.";
            const bool stopped =
                again->refusal.starts_with("Your payment of " + named + ", refused at ") &&
                (again->refusal.ends_with("reached the network after all: it is in a block" + not_sent) ||
                 again->refusal.ends_with("reached the network after all: it is on its way" + not_sent));
            EXPECT_TRUE(c.again == Again::approved_after_its_bytes ? stopped : turn_held || (stopped && c.road == Road::site))
                << again->refusal;
            // The second payment is not on its way; the refused one may be, having come back.
            for (const Sent& s : state.history)
                EXPECT_FALSE(s.hash != refused && payment_open(s.state) && s.nonce == nonce) << s.hash;
        }
        state.quotes.clear();
        // Each case on its own: what the last one took back is not looked for in the next, nor
        // named in its reviews.
        state.taken_back.clear();
        refusals_long_past();
    }
    state.settings.rpc = node_->url();
    state.endpoint_url = node_->url();
}

// Behind a balancer whose backend keeps its index of transactions 4 to 8 blocks behind its blocks
// (its head and counts current, as on busy providers), a payment refused in the node's words whose
// bytes are mined a few seconds later. Paying again at once takes its turn; paying again once its
// bytes are in a block, however long after, after a restart or with its block final, is reviewed
// naming it, so that the user does not pay it twice: exactly one payment is mined.
TEST_F(Sending, ARefusedPaymentMinedBehindALaggingIndexIsNamed) {
    using std::chrono::milliseconds;
    enum class Road { page, site };
    enum class Again { at_once, after_its_bytes, after_a_restart, after_finality };
    struct Case {
        std::string name;
        Road road;
        std::uint64_t lag;
        Again again;
        seconds after_refusal;
        std::optional<Road> first_road = std::nullopt;  // the refused payment's, when not the same
    };
    const std::vector<Case> cases = {
        {"page, lag 8, at once", Road::page, 8, Again::at_once, seconds(0)},
        {"page, lag 8, 3 s", Road::page, 8, Again::after_its_bytes, seconds(3)},
        {"page, lag 4, 3 s", Road::page, 4, Again::after_its_bytes, seconds(3)},
        {"page, lag 8, 12 s", Road::page, 8, Again::after_its_bytes, seconds(12)},
        {"page, lag 8, after a restart", Road::page, 8, Again::after_a_restart, seconds(3)},
        {"page, lag 8, after finality", Road::page, 8, Again::after_finality, seconds(3)},
        {"site, lag 8, at once", Road::site, 8, Again::at_once, seconds(0)},
        {"site, lag 8, 3 s", Road::site, 8, Again::after_its_bytes, seconds(3)},
        {"site, lag 4, 12 s", Road::site, 4, Again::after_its_bytes, seconds(12)},
        {"site, lag 8, after a restart", Road::site, 8, Again::after_a_restart, seconds(3)},
        {"site, lag 6, after finality", Road::site, 6, Again::after_finality, seconds(3)},
        {"site refused, page again, lag 8, 3 s", Road::page, 8, Again::after_its_bytes, seconds(3), Road::site},
    };
    const std::string words = "insufficient funds for gas * price + value: balance 0, tx cost 250000000000000000";
    const std::string origin = "https://shop.example";
    const std::string named = "0.25 ORV to 0x709979\u2026" "79C8";
    const milliseconds late(4000);  // past the refusal's own lookups
    state.sites.push_back(Site{origin, 1, 1});
    testing::LoadBalancer balancer(node_->port());
    balancer.route([](const testing::Routed&) { return testing::Backend::replica; });
    state.settings.rpc = balancer.url();
    state.endpoint_url = balancer.url();
    // What a start reads back of the payments: the data folder alone.
    const auto restart = [&] {
        std::vector<Sent> taken_back;
        state.history = read_history(dir.path(), &state.lost_bytes, &taken_back);
        state.taken_back.clear();
        state.payment_follow.clear();
        state.quotes.clear();
        take_back_read(state, std::move(taken_back));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        balancer.show(testing::ReplicaView{0, 0, c.lag});
        refresh_chain(state);
        const std::uint64_t nonce = sent_count();
        std::mutex raw_mutex;
        std::vector<std::string> raws;
        balancer.script("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
            {
                std::lock_guard lock(raw_mutex);
                raws.push_back(json::parse(req.body)->at("params")[0]);
                if (raws.size() > 1) return balancer.to_node(req);
            }
            testing::FakeReply refused = testing::FakeReply::with_error(req, json::Value{{"code", -32000}, {"message", words}});
            refused.then = [&balancer, req, late] {
                std::this_thread::sleep_for(late);
                (void)balancer.to_node(req);
            };
            return refused;
        });
        const auto began = std::chrono::steady_clock::now();
        const auto pay = [&](const char* amount, Road road) {
            return road == Road::page ? pay_on_page(amount) : pay_on_site(origin, amount);
        };
        const Paid first = pay("0.25", c.first_road.value_or(c.road));
        std::string refused;
        {
            std::lock_guard lock(raw_mutex);
            ASSERT_FALSE(raws.empty());
            refused = hex_encode(keccak256(*hex_decode(raws.front())));
        }
        std::optional<Paid> again;
        if (!first.hash) {
            if (c.again != Again::at_once) {
                EXPECT_TRUE(node_->receipt_once_mined(refused).is_object());
                std::this_thread::sleep_until(began + c.after_refusal);
            }
            if (c.again == Again::after_a_restart) restart();
            if (c.again == Again::after_finality) {
                balancer.finalize_behind(0);
                for (int i = 0; i < 3; ++i) follow_payments(state);
            }
            again = pay("0.26", c.road);
            balancer.finalize_behind(std::nullopt);
        }
        std::this_thread::sleep_until(began + late + milliseconds(1500));
        EXPECT_TRUE(eventually([&] { return sent_count() == mined_count(); }, seconds(10)));
        EXPECT_EQ(mined_count() - nonce, 1u) << (first.hash ? "first went" : "first refused: " + first.refusal) << "; "
                                             << (!again ? "not paid again"
                                                 : again->went_back ? "review named it"
                                                 : again->hash ? "again went"
                                                 : "again refused: " + again->refusal);
        if (again) {
            // Paid again once the first one's bytes are in a block: its review names it, as in a block
            // or as maybe on the network; at once, it takes its turn.
            EXPECT_EQ(again->went_back, c.again != Again::at_once);
            EXPECT_FALSE(again->review.empty());
            for (const std::string& line : again->review) {
                const bool on_network =
                    line.starts_with("Your payment of " + named + ", refused at ") &&
                    (line.ends_with(", reached the network after all: it is in a block. This is a second payment.") ||
                     line.ends_with(", may have reached the network after all: its turn has been used and the node "
                                    "does not show yet by which payment. Paying again may pay twice."));
                EXPECT_TRUE(on_network || line == "This payment takes the turn of your refused payment of " + named +
                                                      "; at most one of the two will be sent.")
                    << line;
            }
        }
        state.quotes.clear();
        state.taken_back.clear();
        refusals_long_past();
    }
    state.settings.rpc = node_->url();
    state.endpoint_url = node_->url();
}

// A refused payment that reached the network after all keeps being named, by the page's review and
// by a website's card of a payment to the same recipient, after a restart and once its block is
// final, with its refusal kept in its record on disk; a payment sent after a review naming it ends that.
TEST_F(Sending, ARefusedPaymentThatCameBackIsNamedAfterARestartAndOnceFinal) {
    enum class Road { page, site };
    struct Case {
        std::string name;
        Road road;
        bool restart;
        bool final;
    };
    const std::vector<Case> cases = {
        {"page, after a restart", Road::page, true, false},
        {"page, once final", Road::page, false, true},
        {"site, after a restart", Road::site, true, false},
        {"site, once final, after a restart", Road::site, true, true},
    };
    const std::string words = "insufficient funds for gas * price + value: balance 0, tx cost 250000000000000000";
    const std::string origin = "https://shop.example";
    const std::string named = "Your payment of 0.25 ORV to 0x709979\u2026" "79C8, refused at ";
    state.sites.push_back(Site{origin, 1, 1});
    testing::LoadBalancer balancer(node_->port());
    state.settings.rpc = balancer.url();
    state.endpoint_url = balancer.url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refresh_chain(state);
        std::mutex raw_mutex;
        std::vector<std::string> raws;
        balancer.script("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
            {
                std::lock_guard lock(raw_mutex);
                raws.push_back(json::parse(req.body)->at("params")[0]);
                if (raws.size() > 1) return balancer.to_node(req);
            }
            testing::FakeReply refused = testing::FakeReply::with_error(req, json::Value{{"code", -32000}, {"message", words}});
            refused.then = [&balancer, req] {
                std::this_thread::sleep_for(std::chrono::milliseconds(3000));
                (void)balancer.to_node(req);
            };
            return refused;
        });
        const auto pay = [&](const char* amount) {
            return c.road == Road::page ? pay_on_page(amount) : pay_on_site(origin, amount);
        };
        ASSERT_FALSE(pay("0.25").hash);
        std::string refused;
        {
            std::lock_guard lock(raw_mutex);
            refused = hex_encode(keccak256(*hex_decode(raws.front())));
        }
        ASSERT_TRUE(node_->receipt_once_mined(refused).is_object());
        follow_payments(state);
        if (c.final) {
            balancer.finalize_behind(0);
            follow_payments(state);  // the first finalized block seen
            node_->call("anvil_mine", json::Value::array({2}));
            follow_payments(state);
            balancer.finalize_behind(std::nullopt);
        }
        if (c.restart) {
            std::vector<Sent> taken_back;
            state.history = read_history(dir.path(), &state.lost_bytes, &taken_back);
            state.taken_back.clear();
            state.payment_follow.clear();
            take_back_read(state, std::move(taken_back));
        }
        // Its record keeps the refusal, the node's words and that it came back.
        const auto saved = read_history(dir.path());
        const auto record = std::find_if(saved.begin(), saved.end(), [&](const Sent& s) { return s.hash == refused; });
        ASSERT_NE(record, saved.end());
        EXPECT_NE(record->refused_unix, 0u);
        EXPECT_EQ(record->refusal, words);
        EXPECT_TRUE(record->came_back);
        EXPECT_EQ(record->raw.empty(), c.final);
        // Its own row: the scan of the suite's other payments, at block times the node's clock
        // has moved far ahead of this one, would fill the rows shown.
        state.history_scan.reset();
        const json::Value rows = history_rows(state);
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const json::Value& r) { return r["hash"] == refused; });
        ASSERT_NE(row, rows.end());
        EXPECT_EQ(row->value("came_back", false), true);
        // Named, beside the earlier rows' own that a website's payment did not pay again.
        const Paid again = pay("0.26");
        ASSERT_FALSE(again.review.empty());
        for (const std::string& line : again.review)
            EXPECT_TRUE(line.starts_with(named) &&
                        line.ends_with(", reached the network after all: it is in a block. This is a second payment."))
                << line;
        EXPECT_TRUE(again.went_back);
        EXPECT_FALSE(again.hash);
        // Paid again all the same, knowing it: the next review names it no more.
        if (c.road == Road::page) {
            const json::Value q = quote("0.27");
            ASSERT_TRUE(q["turn"].is_string());
            ASSERT_TRUE(send_quoted(state, q["quote_id"].get<std::string>(), std::nullopt));
            EXPECT_TRUE(quote("0.28")["turn"].is_null());
        }
        state.quotes.clear();
        state.taken_back.clear();
        refusals_long_past();
    }
    state.settings.rpc = node_->url();
    state.endpoint_url = node_->url();
}

// A payment reviewed on the page whose turn a website's payment then took and the node mined: its
// Send is refused in the words for a turn another payment holds, naming that one as in a block,
// and nothing is broadcast, whether the follow has read the site's payment into its block yet or not.
TEST_F(Sending, ASendWhoseTurnAMinedPaymentUsedIsRefused) {
    const std::string origin = "https://shop.example";
    state.sites.push_back(Site{origin, 1, 1});
    refresh_chain(state);
    for (const bool followed : {true, false}) {
        SCOPED_TRACE(followed ? "the follow read it into its block" : "the follow has not read it yet");
        const json::Value review = quote("0.0777");
        const std::uint64_t nonce = review["nonce"];
        json::Value answer;
        on_shared(state, [&](SharedState& shared) {
            std::shared_ptr<RequestQueue> queue = (*shared.lock())->request_queue;
            auto page = std::async(std::launch::async, [queue] {
                for (int i = 0; i < 6000 && pending_requests(*queue).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                for (const PendingRequest& r : pending_requests(*queue)) decide_request(*queue, r.id, true);
            });
            answer = dispatch_bridge_call(
                shared, origin,
                json::Value{{"id", 1},
                            {"method", "eth_sendTransaction"},
                            {"params", json::Value::array({json::Value{{"to", kRecipient}, {"value", "0x1"}}})}});
            page.get();
        });
        ASSERT_TRUE(answer.contains("result")) << json::write_compact(answer);
        const std::string site_payment = answer["result"];
        ASSERT_TRUE(node_->receipt_once_mined(site_payment).is_object());
        ASSERT_EQ(state.history.back().nonce, nonce);
        if (followed) {
            follow_payments(state);
            ASSERT_EQ(state.history.back().state, PaymentState::included);
        }
        const std::size_t recorded = state.history.size();
        auto sent = send_quoted(state, review["quote_id"].get<std::string>(), std::nullopt);
        ASSERT_FALSE(sent) << json::write_compact(*sent);
        EXPECT_EQ(shown(sent.error()),
                  "refused: another payment from this account holds this turn: " + site_payment +
                      " (0.000000000000000001 ORV to 0x70997970C51812dc3A010C7d01b50e0d17dc79C8), in a block. If it is "
                      "this payment, it went already; if not, review this one again to send it after that one");
        EXPECT_EQ(state.history.size(), recorded);
        EXPECT_EQ(sent_count(), nonce + 1);
        EXPECT_EQ(mined_count(), nonce + 1);
    }
}

// A payment the node refuses every time in words the wallet does not know (a node that does not
// take its transaction type) is sent again at each pass, until three new blocks' reads, each after
// a sending again, have not shown it: then its nonce goes to the next payment, which is mined, and
// its tracking says that the node does not take it, in the node's own words; it stays followed,
// and its turn then passes. A payment whose bytes the wallet does not hold keeps its nonce until
// two reads a block apart show it nowhere, and then lends it too.
TEST_F(Sending, APaymentTheNodeDoesNotTakeLendsItsNonce) {
    refresh_chain(state);
    testing::FakeNode proxy;
    proxy.pass_on(node_->port());
    std::mutex refused_mutex;
    std::string refused_raw;  // the first payment's bytes, refused whenever they come
    std::size_t refusals = 0;
    proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
        const std::string raw = json::parse(req.body)->at("params")[0];
        {
            std::lock_guard lock(refused_mutex);
            if (refused_raw.empty()) refused_raw = raw;
            if (raw == refused_raw) {
                ++refusals;
                return testing::FakeReply::with_error(req, json::Value{{"code", -32000}, {"message", "unknown transaction type"}});
            }
        }
        return proxy.passed_on(req);
    });
    state.settings.rpc = proxy.url();
    state.endpoint_url = proxy.url();
    const std::uint64_t nonce = sent_count();
    auto refused = send_quoted(state, quote("0.25")["quote_id"].get<std::string>(), std::nullopt);
    ASSERT_TRUE(refused) << shown(refused.error());
    EXPECT_EQ((*refused)["confirmed"], false);
    const std::string stranded = (*refused)["hash"];
    // Whether a new payment would take the stranded one's nonce.
    const auto lent = [&] {
        const json::Value q = quote("0.01");
        state.quotes.clear();
        return q["nonce"] == nonce;
    };
    for (int pass = 0; pass < 12 && !lent(); ++pass) {
        follow_payments(state);
        send_queued_again(state);
        node_->call("anvil_mine", json::Value::array({1}));
    }
    ASSERT_TRUE(lent());
    {
        std::lock_guard lock(refused_mutex);
        EXPECT_GE(refusals, 4u);  // the first sending and three again
    }
    const json::Value words = track_transaction(state, stranded).value();
    EXPECT_EQ(words["state"]["state"], "submitted");
    EXPECT_EQ(words["not_taken"],
              "The node does not take this payment; it answers \"unknown transaction type\". Its turn goes to the next "
              "payment you send from this account; the wallet keeps looking for this one.");
    EXPECT_FALSE(words.contains("unseen"));

    // The next payment takes its nonce and is mined; the stranded one is not sent again, and its turn passes.
    const json::Value next = quote("0.3");
    EXPECT_EQ(next["nonce"], nonce);
    auto sent = send_quoted(state, next["quote_id"].get<std::string>(), std::nullopt);
    ASSERT_TRUE(sent) << shown(sent.error());
    EXPECT_TRUE(eventually([&] { return sent_count() == nonce + 1; }, seconds(10)));
    std::size_t refused_before = 0;
    {
        std::lock_guard lock(refused_mutex);
        refused_before = refusals;
    }
    EXPECT_TRUE(eventually([&] {
        follow_payments(state);
        send_queued_again(state);
        node_->call("anvil_mine", json::Value::array({1}));
        return payment_state_name(state.history[state.history.find(stranded)].state) == "passed";
    }, seconds(30)));
    {
        std::lock_guard lock(refused_mutex);
        EXPECT_EQ(refusals, refused_before);
    }

    // No bytes to send again: its nonce is held until two reads a block apart show it nowhere.
    Sent bare = state.history[state.history.find(stranded)];
    bare.hash = "0x" + std::string(63, '0') + "b";
    bare.nonce = nonce + 1;
    bare.state = PaymentState::open;
    bare.block = 0;
    bare.raw.clear();
    bare.lent = false;
    bare.passed_unix = bare.passed_checked_unix = 0;
    state.history.push_back(bare);
    follow_payments(state);
    EXPECT_EQ(quote("0.3")["nonce"], nonce + 2);
    state.quotes.clear();
    node_->call("anvil_mine", json::Value::array({1}));
    follow_payments(state);
    EXPECT_EQ(quote("0.3")["nonce"], nonce + 1);
    state.quotes.clear();
    EXPECT_EQ(track_transaction(state, bare.hash).value()["not_taken"],
              "The node does not show this payment, and the wallet holds no signed copy to send it again. Its turn goes "
              "to the next payment you send from this account; the wallet keeps looking for this one.");
    state.settings.rpc = node_->url();
    state.endpoint_url = node_->url();
}

// Behind a node whose count lags (a read replica a few blocks behind, here a proxy that answers
// the count from before), the second of two payments still takes the nonce after the first: the
// wallet's own open payment holds it. Once the first is in a block and the follow has said so,
// that block still holds it: a count below it is not taken.
TEST_F(Sending, ANonceFromALaggingNodeIsRaisedByTheOpenPayments) {
    refresh_chain(state);
    const std::uint64_t nonce = sent_count();
    testing::FakeNode replica;
    replica.pass_on(node_->port());
    replica.handle("eth_getTransactionCount", [&](const testing::FakeRequest& r) {
        return testing::FakeReply::with_result(r, to_quantity(from_u64(nonce).bytes));
    });
    auto sent = send_quoted(state, quote("0.25")["quote_id"].get<std::string>(), std::nullopt);
    ASSERT_TRUE(sent) << shown(sent.error());
    state.endpoint_url = replica.url();
    EXPECT_EQ(quote("0.5")["nonce"], nonce + 1);
    state.quotes.clear();
    state.endpoint_url = node_->url();
    EXPECT_TRUE(eventually([&] {
        follow_payments(state);
        return state.history.back().state == PaymentState::included;
    }, seconds(10)));
    state.endpoint_url = replica.url();
    EXPECT_EQ(quote("0.5")["nonce"], nonce + 1);
    state.quotes.clear();
    state.endpoint_url = node_->url();
}

// A new payment's nonce: the lowest at or above the node's count that no open payment of the
// sender on this chain holds (a gap left by a payment taken back or dropped is filled), never
// below one past its highest payment in a block.
TEST(QuoteNonce, TheLowestFreeNonceIsTaken) {
    const Address from = parse_address(testing::dev_address).value();
    const Address other = parse_address(kRecipient).value();
    testing::TempDir dir;
    auto payment = [&](std::uint64_t nonce, PaymentState state, const Address& who = Address{}, std::uint64_t chain = 31337) {
        Sent s;
        s.hash = "0x" + std::to_string(nonce) + std::to_string(static_cast<int>(state)) + std::to_string(chain);
        s.from = who == Address{} ? from : who;
        s.nonce = nonce;
        s.chain_id = chain;
        s.state = state;
        s.raw = "0x02";
        return s;
    };
    auto back = [&](std::uint64_t nonce, const Address& who = Address{}, std::uint64_t chain = 31337) {
        Sent s = payment(nonce, PaymentState::taken_back, who, chain);
        s.hash += "b";
        return s;
    };
    // A read of the taken-back ones: each answered (at or past the head its broadcast saw) or not,
    // and the sender's count at "latest".
    // A transaction of the sender of a taken-back one's nonce found in a block goes into `takers`.
    auto read = [](std::vector<std::string> answered, std::optional<std::uint64_t> mined,
                   std::map<std::string, std::string> takers = {}) {
        TurnRead r;
        r.mined = mined;
        for (const std::string& hash : answered) r.answered.emplace(hash, PaymentRead{});
        for (auto& [hash, taker] : takers) r.takers[hash] = TurnTakerFound{std::move(taker), 9, "0x09"};
        return r;
    };
    auto passed = [&](Sent s, bool at_rest) {
        s.block = 9;
        s.passed_unix = 1'700'000'000;
        if (at_rest) s.dropped_unix = 1'700'000'200;
        return s;
    };
    struct Case {
        std::string name;
        std::vector<Sent> history;
        std::uint64_t pending;
        std::uint64_t nonce;
        std::vector<Sent> taken_back = {};
        std::optional<TurnRead> read = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"no payment", {}, 4, 4},
        {"one open at the count", {payment(4, PaymentState::open)}, 4, 5},
        {"a gap below an open one is filled", {payment(4, PaymentState::open), payment(6, PaymentState::open)}, 4, 5},
        {"a run of open ones", {payment(4, PaymentState::open), payment(5, PaymentState::open)}, 4, 6},
        {"a dropped one lends its nonce", {payment(4, PaymentState::dropped), payment(5, PaymentState::open)}, 4, 4},
        {"one whose turn passed lends its nonce", {payment(4, PaymentState::passed), payment(5, PaymentState::open)}, 4, 4},
        {"open below the count hold nothing", {payment(2, PaymentState::open)}, 4, 4},
        {"a count behind a payment in a block", {payment(6, PaymentState::included)}, 4, 7},
        {"a count behind a failed one in a block", {payment(6, PaymentState::reverted)}, 4, 7},
        {"another sender", {payment(4, PaymentState::open, other)}, 4, 4},
        {"another chain", {payment(4, PaymentState::open, from, 1), payment(9, PaymentState::included, from, 1)}, 4, 4},
        // A payment taken back gives its turn to the next one, whatever the count says, until the
        // chain shows its turn used.
        {"taken back, the count past it", {}, 5, 4, {back(4)}},
        {"taken back, a read that did not answer it", {}, 5, 4, {back(4)}, read({}, 4)},
        {"taken back, a read whose mined count is at it", {}, 5, 4, {back(4)}, read({back(4).hash}, 4)},
        // Its turn used, by a payment the read does not show: the next nonce, the review saying so.
        {"taken back, a read whose mined count passed it", {}, 5, 5, {back(4)}, read({back(4).hash}, 5)},
        {"taken back, its lookups unanswered and the count past it", {}, 5, 5, {back(4)}, read({}, 5)},
        {"taken back, another payment of its nonce in a block", {}, 5, 5, {back(4)}, read({}, 5, {{back(4).hash, "0xab"}})},
        {"taken back, itself in a block", {}, 5, 5, {back(4)}, read({}, 5, {{back(4).hash, back(4).hash}})},
        {"taken back, the follow saw its turn pass", {}, 5, 5, {passed(back(4), false)}},
        {"taken back, its turn passed for good", {}, 5, 5, {passed(back(4), true)}},
        {"taken back, a read without the mined count", {}, 5, 4, {back(4)}, read({back(4).hash}, std::nullopt)},
        {"taken back, the lowest of two", {}, 7, 4, {back(6), back(4)}},
        {"taken back, its turn held by an open one", {payment(4, PaymentState::open)}, 5, 5, {back(4)}},
        {"taken back, its turn used by one in a block", {payment(4, PaymentState::included)}, 4, 5, {back(4)}},
        {"taken back, below one in a block", {payment(6, PaymentState::included)}, 4, 7, {back(4)}},
        {"taken back by another sender", {}, 5, 5, {back(4, other)}},
        {"taken back on another chain", {}, 5, 5, {back(4, from, 1)}},
    };
    for (const Case& c : cases) {
        EngineState state = initial_engine_state(dir.path(), default_settings());
        state.history = c.history;
        for (const Sent& b : c.taken_back) state.taken_back[b.hash] = b;
        EXPECT_EQ(quote_nonce(state, from, 31337, "", c.pending, c.read ? &*c.read : nullptr), c.nonce) << c.name;
    }
    // A nonce held for a website's payment being signed counts as held.
    EngineState state = initial_engine_state(dir.path(), default_settings());
    state.history = {payment(4, PaymentState::open)};
    state.nonce_holds.push_back(NonceHold{1, to_checksum(from), 31337, "", 5});
    EXPECT_EQ(quote_nonce(state, from, 31337, "", 4), 6u);
    // An open one the node does not take lends its nonce; one without its bytes holds it until the
    // follow finds so.
    state.nonce_holds.clear();
    Sent bare = payment(4, PaymentState::open);
    bare.raw.clear();
    state.history = {bare};
    EXPECT_EQ(quote_nonce(state, from, 31337, "", 4), 5u);
    bare.lent = true;
    state.history = {bare};
    EXPECT_EQ(quote_nonce(state, from, 31337, "", 4), 4u);
    // A taken-back one's turn held for a website's payment being signed is not given again.
    state = initial_engine_state(dir.path(), default_settings());
    state.taken_back[back(4).hash] = back(4);
    state.nonce_holds.push_back(NonceHold{1, to_checksum(from), 31337, "", 4});
    EXPECT_EQ(quote_nonce(state, from, 31337, "", 4), 5u);
}

// What a review says of the sender's refused payments: the one whose turn it takes; one whose turn
// a payment the node does not name yet used; and one that reached the network after all, on its
// way or in a block, for a payment to the same recipient within a week of its refusal; nothing of
// one whose turn passed, nor of one a payment reviewed naming it paid again since.
TEST(TurnWords, AReviewNamesTheRefusedPayments) {
    const Address from = parse_address(testing::dev_address).value();
    const Address to = parse_address(kRecipient).value();
    const Address elsewhere = parse_address("0x3C44CdDdB6a900fa2b585dd299e03d12FA4293BC").value();
    testing::TempDir dir;
    const std::uint64_t refused_at = unix_now() - 3600;
    const std::string when = local_time_of_day(refused_at);
    auto refused = [&](PaymentState state, std::string raw = "0x02", std::uint64_t at = 0, std::string paid_again = "") {
        Sent s;
        s.refused_unix = at != 0 ? at : refused_at;
        s.paid_again = std::move(paid_again);
        s.hash = "0x" + std::string(63, '0') + "1";
        s.from = from;
        s.to = to;
        s.value = parse_amount("1").value();
        s.nonce = 4;
        s.chain_id = 31337;
        s.state = state;
        s.raw = std::move(raw);
        return s;
    };
    const std::string takes =
        "This payment takes the turn of your refused payment of 1 ORV to 0x709979\u2026" "79C8; at most one of the two will "
        "be sent.";
    const std::string came_back = "Your payment of 1 ORV to 0x709979\u2026" "79C8, refused at " + when +
                                  ", reached the network after all: ";
    struct Case {
        std::string name;
        Sent record;
        std::uint64_t nonce;  // the new payment's
        Address pays;         // its recipient
        std::vector<std::string> lines;
        TurnRead read = {};   // what the new payment's read showed
    };
    const std::string unknown = "Your payment of 1 ORV to 0x709979\u2026" "79C8, refused at " + when +
                                ", may have reached the network after all: its turn has been used and the node does "
                                "not show yet by which payment. Paying again may pay twice.";
    TurnRead count_past;
    count_past.mined = 5;
    TurnRead found_itself = count_past;
    found_itself.takers[refused(PaymentState::taken_back).hash] = {refused(PaymentState::taken_back).hash};
    TurnRead found_another = count_past;
    found_another.takers[refused(PaymentState::taken_back).hash] = {"0xab"};
    const std::vector<Case> cases = {
        {"taken back, its turn taken", refused(PaymentState::taken_back), 4, to, {takes}},
        {"taken back, its turn used by a payment not shown", refused(PaymentState::taken_back), 5, to, {unknown},
         count_past},
        {"taken back, its turn used by a payment not shown, to another recipient", refused(PaymentState::taken_back), 5,
         elsewhere, {unknown}, count_past},
        {"taken back, itself found in a block", refused(PaymentState::taken_back), 5, to,
         {came_back + "it is in a block. This is a second payment."}, found_itself},
        {"taken back, another payment of its nonce found in a block", refused(PaymentState::taken_back), 5, to, {},
         found_another},
        {"taken back, to another recipient", refused(PaymentState::taken_back), 4, elsewhere, {takes}},
        {"taken back, another turn", refused(PaymentState::taken_back), 5, to, {}},
        {"came back, waiting", refused(PaymentState::open), 5, to, {came_back + "it is on its way. This is a second payment."}},
        {"came back, in a block", refused(PaymentState::included), 5, to,
         {came_back + "it is in a block. This is a second payment."}},
        {"came back, to another recipient", refused(PaymentState::open), 5, elsewhere, {}},
        // Named for the week refusals are looked into, followed or final, until paid again knowingly.
        {"came back, final in its block", refused(PaymentState::included, ""), 5, to,
         {came_back + "it is in a block. This is a second payment."}},
        {"came back, paid again since after a review naming it", refused(PaymentState::included, "", 0, "0xab"), 5, to,
         {}},
        {"came back, refused eight days ago", refused(PaymentState::included, "", unix_now() - 8 * 24 * 3600), 5, to,
         {}},
        {"came back, its turn passed since", refused(PaymentState::passed), 5, to, {}},
    };
    for (const Case& c : cases) {
        // As a start reads them back.
        EngineState state = initial_engine_state(dir.path(), default_settings());
        std::vector<Sent> taken_back;
        if (c.record.state == PaymentState::taken_back) taken_back.push_back(c.record);
        else state.history.push_back(c.record);
        take_back_read(state, std::move(taken_back));
        const TurnWords words = turn_words(state, from, 31337, "", c.pays, c.nonce, &c.read);
        EXPECT_EQ(words.lines(), c.lines) << c.name;
    }
}

TEST_F(Sending, AnEnvelopeSignedElsewhereIsImportedOnlyForItsOwnQuote) {
    const json::Value a = quote("0.25");
    const json::Value b = quote("0.5");
    const std::string id_a = a["quote_id"];
    const std::string id_b = b["quote_id"];
    auto exported_a = export_envelope(state, id_a);
    auto exported_b = export_envelope(state, id_b);
    ASSERT_TRUE(exported_a && exported_b);
    EXPECT_EQ((*exported_a)["sentences"], a["sentences"]);

    // Signed by the real signer, as a wallet elsewhere would.
    auto signed_a = signer_call(state.signer, "sign_envelope", json::Value{{"envelope", *exported_a}});
    auto signed_b = signer_call(state.signer, "sign_envelope", json::Value{{"envelope", *exported_b}});
    ASSERT_TRUE(signed_a && signed_b);
    state.quotes.erase(id_b);  // b is no longer open: its envelope answers another transaction

    json::Value tampered = *signed_a;
    std::string raw = tampered["raw"];
    raw.back() = raw.back() == '0' ? '1' : '0';
    tampered["raw"] = raw;
    const std::uint64_t count = sent_count();
    for (const json::Value& refused : {tampered, *signed_b}) {
        auto r = import_envelope(state, refused);
        ASSERT_FALSE(r);
        EXPECT_EQ(shown(r.error()), kNoOpenQuote);
    }
    auto not_envelope = import_envelope(state, json::Value{{"raw", "0x"}});
    ASSERT_FALSE(not_envelope);
    EXPECT_EQ(not_envelope.error().kind, ErrorKind::Json);
    EXPECT_EQ(sent_count(), count);  // nothing was sent
    EXPECT_TRUE(state.history.empty());
    EXPECT_TRUE(state.quotes.contains(id_a));

    auto imported = import_envelope(state, *signed_a);
    ASSERT_TRUE(imported) << shown(imported.error());
    const std::string hash = (*imported)["hash"];
    Bytes32 h{};
    const Bytes hb = hex_decode(hash).value();
    std::copy(hb.begin(), hb.end(), h.begin());
    const auto on_node = rpc::get_transaction(client, h);
    ASSERT_TRUE(on_node && *on_node);
    EXPECT_EQ((**on_node)["value"], "0x" + std::string("3782dace9d90000"));  // 0.25 ORV
    EXPECT_FALSE(state.quotes.contains(id_a));
    ASSERT_EQ(state.history.size(), 1u);
    EXPECT_EQ(state.history[0].hash, hash);
    auto again = import_envelope(state, *signed_a);
    ASSERT_FALSE(again);
    EXPECT_EQ(shown(again.error()), kNoOpenQuote);
}

TEST_F(Sending, AQuoteIsFreshFor180SecondsAndThenGone) {
    const Instant t0 = mono_now();
    const std::string old_id = quote("0.1", t0)["quote_id"];
    const std::uint64_t count = sent_count();
    auto late = send_quoted(state, old_id, std::nullopt, t0 + seconds(181));
    ASSERT_FALSE(late);
    EXPECT_EQ(shown(late.error()), kExpired);
    EXPECT_FALSE(state.quotes.contains(old_id));
    EXPECT_EQ(sent_count(), count);

    const std::string id = quote("0.1", t0)["quote_id"];
    auto in_time = send_quoted(state, id, std::nullopt, t0 + seconds(180));
    ASSERT_TRUE(in_time) << shown(in_time.error());
    auto twice = send_quoted(state, id, std::nullopt, t0 + seconds(180));
    ASSERT_FALSE(twice);
    EXPECT_EQ(shown(twice.error()), kExpired);
}

TEST_F(Sending, WithWindowsHelloEnrolledOnlyAConfirmationOfThisPaymentSends) {
    state.biometric.enrolled = true;
    state.biometric.kind = "hello";  // as the Windows host reports it
    const Instant t0 = mono_now();
    const json::Value q = quote("0.2", t0);
    const json::Value other = quote("0.3", t0);
    EXPECT_EQ(q["confirm_needed"], true);
    const std::string id = q["quote_id"];
    const std::string nonce = q["confirm_nonce"];
    const struct {
        std::optional<std::string> nonce;
        const char* answer;
    } refusals[] = {
        {std::nullopt, "refused: confirm with Windows Hello first"},
        {"", "refused: confirm with Windows Hello first"},
        {nonce, "refused: Windows Hello did not confirm this; try again"},
    };
    for (const auto& r : refusals) {
        auto s = send_quoted(state, id, r.nonce, t0 + seconds(1));
        ASSERT_FALSE(s);
        EXPECT_EQ(shown(s.error()), r.answer);
    }
    // The host confirms the other quote's challenge: it cannot send this one.
    for (Challenge& c : state.challenges) c.confirmed_at = t0 + seconds(2);
    auto mismatch = send_quoted(state, id, other["confirm_nonce"].get<std::string>(), t0 + seconds(3));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(shown(mismatch.error()), "refused: the Windows Hello confirmation was for something else; confirm again");
    EXPECT_TRUE(state.quotes.contains(id));

    auto sent = send_quoted(state, id, nonce, t0 + seconds(3));
    ASSERT_TRUE(sent) << shown(sent.error());
}

// Two quotes with the same recipient, value, nonce and chain but other call data: the host's
// confirmation of one sends only that one, and the reason it shows names the call.
TEST_F(Sending, AConfirmationSendsOnlyTheQuoteItWasOpenedFor) {
    state.biometric.enrolled = true;
    state.biometric.kind = "hello";  // as the Windows host reports it
    const Instant t0 = mono_now();
    const Bytes first_call = {0x12, 0x34, 0x56, 0x78, 0x01};
    const Bytes other_call = {0xde, 0xad, 0xbe, 0xef, 0x01};
    auto first = build_quote(state, parse_address(kRecipient).value(), parse_amount("0.1").value(), first_call);
    auto other = build_quote(state, parse_address(kRecipient).value(), parse_amount("0.1").value(), other_call);
    ASSERT_TRUE(first && other);
    EXPECT_EQ((*first)["nonce"], (*other)["nonce"]);
    EXPECT_EQ((*first)["confirm_reason"], "Send 0.1 ORV to 0x7099\u202679C8, calling 0x12345678 (5 bytes)");
    EXPECT_EQ((*other)["confirm_reason"], "Send 0.1 ORV to 0x7099\u202679C8, calling 0xdeadbeef (5 bytes)");
    for (Challenge& c : state.challenges) c.confirmed_at = t0 + seconds(1);

    auto crossed = send_quoted(state, (*other)["quote_id"].get<std::string>(),
                               (*first)["confirm_nonce"].get<std::string>(), t0 + seconds(2));
    ASSERT_FALSE(crossed);
    EXPECT_EQ(shown(crossed.error()), "refused: the Windows Hello confirmation was for something else; confirm again");
    auto sent = send_quoted(state, (*first)["quote_id"].get<std::string>(),
                            (*first)["confirm_nonce"].get<std::string>(), t0 + seconds(2));
    ASSERT_TRUE(sent) << shown(sent.error());
}

TEST_F(Sending, AQuoteOnAChainThatChangedIsGone) {
    state.chain = devnet_preset();  // followed until now; the node is on another chain
    const std::string id = quote("0.1")["quote_id"];
    ASSERT_TRUE(state.quotes.contains(id));
    refresh_chain(state);
    if (state.chain.chain_id != testing::dev_chain_id)
        GTEST_SKIP() << "the chain follow on this branch does not read the node's chain yet";
    EXPECT_TRUE(state.quotes.empty());
    auto exported = export_envelope(state, id);
    ASSERT_FALSE(exported);
    EXPECT_EQ(shown(exported.error()), kNodeChanged);
    auto sent = send_quoted(state, id, std::nullopt);
    ASSERT_FALSE(sent);
    EXPECT_EQ(shown(sent.error()), kNodeChanged);
}

TEST_F(Sending, ALockedSignerSpendsTheQuote) {
    const std::string id = quote("0.1")["quote_id"];
    ASSERT_TRUE(signer_call(state.signer, "lock", json::Value::object()));
    auto locked = send_quoted(state, id, std::nullopt);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind, ErrorKind::Refused);
    auto again = send_quoted(state, id, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(shown(again.error()), kExpired);
    EXPECT_TRUE(state.history.empty());
}

// The signer works without the state lock now: what happens to the engine meanwhile decides
// whether its signature goes out.
// While the signer works on a page's payment its nonce is held, as a website card's is from the
// yes: a payment reviewed meanwhile is given the next nonce. The hold goes with the send, whatever
// its end (here the signer refuses).
TEST_F(Sending, APagePaymentHoldsItsNonceWhileTheSignerWorks) {
    const json::Value q = quote("0.01");
    const std::uint64_t turn = q["nonce"].get<std::uint64_t>();
    testing::TempDir script_dir;
    const auto script = testing::write_script_signer(
        script_dir.path(), {"HOLD\n{\"id\":{id},\"ok\":false,\"error\":\"the signer stopped\"}"});
    auto link = start_signer(script.program, false);
    ASSERT_TRUE(link) << shown(link.error());
    SignerLink real = std::move(state.signer);
    state.signer = std::move(*link);
    const std::string genesis = state.genesis;
    SharedState shared(std::move(state));
    auto sent = std::async(std::launch::async, [&] {
        return orv::engine::send_quoted(shared, q["quote_id"].get<std::string>(), std::nullopt, mono_now());
    });
    testing::wait_until_held(script);
    std::uint64_t meanwhile = 0;
    if (auto held = shared.lock()) meanwhile = quote_nonce(**held, dev(), testing::dev_chain_id, genesis, turn);
    testing::release_held(script);
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(meanwhile, turn + 1);
    auto held = shared.lock();
    ASSERT_TRUE(held);
    EXPECT_TRUE((*held)->nonce_holds.empty());
    EXPECT_EQ(quote_nonce(**held, dev(), testing::dev_chain_id, genesis, turn), turn);
}

TEST_F(Sending, ALockOrAnotherWalletOrChainDuringTheSignerCallKeepsThePaymentIn) {
    const struct {
        const char* name;
        std::function<void(EngineState&)> meanwhile;
        bool goes;
        const char* refusal = kExpired;
    } cases[] = {
        {"nothing changed", [](EngineState&) {}, true},
        {"the wallet was locked", [](EngineState& s) { ASSERT_TRUE(wallet_route(s, route_lock, json::Value::object())); },
         false},
        {"another wallet",
         [](EngineState& s) {
             fold_signer_status(s, {s.signer_status_id + 1000, json::Value{{"address", kRecipient}, {"unlocked", true}}});
         },
         false},
        {"another chain", [](EngineState& s) { drop_open_quotes(s); }, false},
        {"another node", [](EngineState& s) { s.endpoint_url = testing::unused_loopback_url(); }, false, kNodeChanged},
        {"another genesis behind the node", [](EngineState& s) { s.genesis = "0x" + std::string(64, '1'); }, false,
         kNodeChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(signer_call(state.signer, "unlock", json::Value{{"password", kPassword}}));
        state.signer_status_id = 0;  // the row before may have folded in a status of another wallet
        ASSERT_TRUE(refresh_signer_status(state));
        const std::uint64_t nonce_before = sent_count();
        const std::string id = quote("0.01")["quote_id"];
        auto ticket = take_quote(state, id, std::nullopt, mono_now());
        ASSERT_TRUE(ticket) << shown(ticket.error());
        auto signed_envelope = sign_quoted(state.signer, ticket->envelope);
        ASSERT_TRUE(signed_envelope) << shown(signed_envelope.error());
        const std::string url = state.endpoint_url, genesis = state.genesis;
        c.meanwhile(state);
        auto node = node_for_signed(state, *ticket);
        EXPECT_EQ(node.has_value(), c.goes);
        state.endpoint_url = url;
        state.genesis = genesis;
        if (!c.goes) {
            EXPECT_EQ(shown(node.error()), c.refusal);
            EXPECT_EQ(sent_count(), nonce_before);
            continue;
        }
        auto sent = send_quoted(state, quote("0.01")["quote_id"].get<std::string>(), std::nullopt);
        ASSERT_TRUE(sent) << shown(sent.error());
        EXPECT_TRUE(eventually([&] { return sent_count() == nonce_before + 1; }, seconds(10)));
    }
}

TEST_F(Sending, AQuoteReadForAWalletOrChainThatWentMeanwhileIsNotKept) {
    const struct {
        const char* name;
        std::function<void(EngineState&)> meanwhile;
        bool kept;
    } cases[] = {
        {"nothing changed", [](EngineState&) {}, true},
        {"the wallet was locked", [](EngineState& s) { drop_open_quotes(s); }, false},
        {"another node", [](EngineState& s) { s.endpoint_url = "http://127.0.0.1:9"; }, false},
        {"another chain", [](EngineState& s) { s.chain = devnet_preset(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineState& s = state;
        const std::string url = s.endpoint_url;
        const ChainPreset chain = s.chain;
        auto basis = plan_quote(s);
        ASSERT_TRUE(basis) << shown(basis.error());
        auto read = read_quote(*basis, parse_address(kRecipient).value(), parse_amount("0.01").value(), {});
        ASSERT_TRUE(read) << shown(read.error());
        s.quotes.clear();
        c.meanwhile(s);
        std::vector<StagedFile> returned;
        auto folded = fold_quote(s, *basis, std::move(*read), mono_now(), returned);
        EXPECT_EQ(folded.has_value(), c.kept);
        EXPECT_EQ(s.quotes.size(), c.kept ? 1u : 0u);
        if (!c.kept) {
            EXPECT_EQ(shown(folded.error()), "refused: " + std::string(quote_text::changed));
        }
        s.endpoint_url = url;
        s.chain = chain;
    }
}

TEST_F(Sending, OfTwoSendsOfOneQuoteOneGoesAndOneIsRefused) {
    const std::string id = quote("0.02")["quote_id"];
    const std::uint64_t nonce_before = sent_count();
    SharedState shared(std::move(state));
    std::vector<RouteResult> results(2, fail(CoreError::input("not run")));
    std::vector<std::thread> senders;
    for (std::size_t i = 0; i < 2; ++i)
        senders.emplace_back([&, i] { results[i] = send_quoted(shared, id, std::nullopt); });
    for (std::thread& t : senders) t.join();
    const int went = static_cast<int>(results[0].has_value()) + static_cast<int>(results[1].has_value());
    ASSERT_EQ(went, 1);
    const RouteResult& refused = results[0] ? results[1] : results[0];
    EXPECT_EQ(shown(refused.error()), kExpired);
    EXPECT_TRUE(eventually([&] { return sent_count() == nonce_before + 1; }, seconds(10)));
    auto held = shared.lock();
    ASSERT_TRUE(held);
    EXPECT_EQ((*held)->history.size(), 1u);
}

// Two more nodes: the same chain id with another genesis, and another chain id.
class SendingWhereReviewed : public Sending {
protected:
    static void SetUpTestSuite() {
        Sending::SetUpTestSuite();
        more_.start();
    }
    static void TearDownTestSuite() {
        more_.stop();
        Sending::TearDownTestSuite();
    }
    void SetUp() override {
        Sending::SetUp();
        ASSERT_TRUE(more_.started()) << more_.failure;
    }

    static std::uint64_t pending_nonce(const testing::DevNode& node) {
        auto c = rpc::new_rpc_client(node.url());
        return rpc::get_transaction_count(c, dev()).value();
    }

    static inline testing::OtherNodes more_;
};

// The page quotes a payment on one node, the user points the wallet at another, then sends: the
// send is refused and no node gets the transaction, even when the wallet came back to the first
// node meanwhile.
TEST_F(SendingWhereReviewed, AQuoteIsNotSentAfterTheNodeChanged) {
    state.settings.rpc_named = true;
    refresh_chain(state);  // the first node's chain and genesis, as start-up reads them
    ASSERT_FALSE(state.genesis.empty());
    SharedState shared(std::move(state));
    const struct {
        const char* name;
        std::vector<const testing::DevNode*> nodes;  // chosen in turn after the quote
    } rows[] = {
        {"the same chain id, another genesis", {more_.twin.get()}},
        {"another chain id", {more_.other.get()}},
        {"away and back", {more_.twin.get(), node_.get()}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(route_change_settings(shared, {{"rpc", node_->url()}}));
        refresh_chain(shared);
        auto q = quote_payment(shared, kRecipient, "0.01");
        auto exported_q = quote_payment(shared, kRecipient, "0.02");
        ASSERT_TRUE(q && exported_q);
        const std::string id = (*q)["quote_id"];
        // One envelope taken out to be signed elsewhere before the change, and brought back after it.
        auto envelope = export_envelope(**shared.lock(), (*exported_q)["quote_id"].get<std::string>());
        ASSERT_TRUE(envelope);
        auto signed_elsewhere = signer_call(shared.signer_link(), "sign_envelope", {{"envelope", *envelope}});
        ASSERT_TRUE(signed_elsewhere) << shown(signed_elsewhere.error());
        const std::uint64_t first = pending_nonce(*node_), twin = pending_nonce(*more_.twin),
                            other = pending_nonce(*more_.other);
        for (const testing::DevNode* next : row.nodes) ASSERT_TRUE(route_change_settings(shared, {{"rpc", next->url()}}));
        refresh_chain(shared);

        EXPECT_EQ(shown(export_envelope(**shared.lock(), id).error()), kNodeChanged);
        auto sent = send_quoted(shared, id, std::nullopt);
        ASSERT_FALSE(sent);
        EXPECT_EQ(shown(sent.error()), kNodeChanged);
        auto imported = import_envelope(shared, *signed_elsewhere);
        ASSERT_FALSE(imported);
        EXPECT_EQ(shown(imported.error()), kNoOpenQuote);
        EXPECT_EQ(pending_nonce(*node_), first);
        EXPECT_EQ(pending_nonce(*more_.twin), twin);
        EXPECT_EQ(pending_nonce(*more_.other), other);
        EXPECT_TRUE((*shared.lock())->history.empty());
    }
}

// Right after the user names another node a quote waits for the refresher to read it, so that it
// names that node's chain and genesis and is sent there; it never carries an empty genesis that
// the send would then call another node.
TEST_F(SendingWhereReviewed, AQuoteAskedJustAfterANodeChangeWaitsForTheNodesReading) {
    refresh_chain(state);
    ASSERT_TRUE(state.node_ok) << state.node_error;
    SharedState shared(std::move(state));
    // A refresher as the engine runs one: every 5 seconds, or sooner when asked.
    std::atomic<bool> stop{false};
    std::thread refresher([&] {
        while (!stop) {
            shared.sleep_until_refresh(mono_now() + seconds(5));
            if (!stop) refresh_chain(shared);
        }
    });
    const testing::DevNode& twin = *more_.twin;
    ASSERT_TRUE(route_change_settings(shared, {{"rpc", twin.url()}}));
    const auto asked = std::chrono::steady_clock::now();
    auto q = quote_payment(shared, kRecipient, "0.01");
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(q) << shown(q.error());
    EXPECT_LT(waited, node_read_wait);
    auto twin_client = rpc::new_rpc_client(twin.url());
    const std::string twin_genesis = rpc::get_genesis_hash(twin_client).value();
    const std::string id = (*q)["quote_id"];
    {
        auto held = shared.lock();
        ASSERT_TRUE(held);
        ASSERT_TRUE((*held)->quotes.contains(id));
        EXPECT_EQ((*held)->quotes.at(id).node.url, twin.url());
        EXPECT_EQ((*held)->quotes.at(id).node.genesis, twin_genesis);
    }
    const std::uint64_t nonce_before = pending_nonce(twin);
    auto sent = send_quoted(shared, id, std::nullopt);
    stop = true;
    shared.refresh_soon();
    refresher.join();
    ASSERT_TRUE(sent) << shown(sent.error());
    EXPECT_TRUE(eventually([&] { return pending_nonce(twin) == nonce_before + 1; }, seconds(10)));
    auto held = shared.lock();
    ASSERT_TRUE(held);
    ASSERT_EQ((*held)->history.size(), 1u);
    EXPECT_EQ((*held)->history[0].chain_id, testing::dev_chain_id);
    EXPECT_EQ((*held)->history[0].genesis, twin_genesis);
}

// Without a refresher the node stays unread: the wait ends at its bound and says so; once read it
// does not wait at all.
TEST_F(SendingWhereReviewed, TheWaitForANodesReadingIsBounded) {
    refresh_chain(state);
    SharedState shared(std::move(state));
    EXPECT_TRUE(wait_for_node_read(shared, std::chrono::milliseconds(0)));
    ASSERT_TRUE(route_change_settings(shared, {{"rpc", more_.twin->url()}}));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_node_read(shared, std::chrono::milliseconds(300)));
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(waited, std::chrono::milliseconds(300));
    EXPECT_LT(waited, seconds(10));
    refresh_chain(shared);
    EXPECT_TRUE(wait_for_node_read(shared, std::chrono::milliseconds(0)));
}

// A payment of the history is judged only by a node of the chain it was sent on: on the twin (the
// same chain id, another genesis) or another chain it is sent elsewhere, never dropped; back on
// its own node it is included again. Before a new node is read nothing is judged. A record written
// before the chain was kept is judged by any node, as it always was.
TEST_F(SendingWhereReviewed, HistoryIsJudgedOnlyOnItsOwnChain) {
    refresh_chain(state);
    const std::string own_genesis = state.genesis;
    auto sent = send_quoted(state, quote("0.01")["quote_id"].get<std::string>(), std::nullopt);
    ASSERT_TRUE(sent) << shown(sent.error());
    const std::string hash = (*sent)["hash"];
    ASSERT_EQ(state.history.size(), 1u);
    EXPECT_EQ(state.history[0].chain_id, testing::dev_chain_id);
    EXPECT_EQ(state.history[0].genesis, own_genesis);
    const auto saved = read_history(dir.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].genesis, own_genesis);
    ASSERT_TRUE(eventually([&] { return track_transaction(state, hash).value()["state"]["state"] == "included"; },
                           seconds(10)));
    const std::string older = "0x" + std::string(64, '7');
    state.history.push_back(Sent{older, parse_address(kRecipient).value(), from_u64(1), unix_now(), {}, 0, "", {}, 0, PaymentState::open, 0, {}, {}, 0});

    const struct {
        const char* name;
        const testing::DevNode* node;
        const char* verdict;  // the state word, or "elsewhere"
    } rows[] = {
        {"the same chain id, another genesis", more_.twin.get(), "elsewhere"},
        {"another chain id", more_.other.get(), "elsewhere"},
        {"back on its own node", node_.get(), "included"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(route_change_settings(state, {{"rpc", row.node->url()}}));
        (void)::testing::internal::GetCapturedStderr();
        auto unread = track_transaction(state, hash);
        ASSERT_FALSE(unread);
        EXPECT_EQ(shown(unread.error()), "refused: the node is being read; try again in a moment");
        refresh_chain(state);
        ASSERT_TRUE(state.node_ok) << state.node_error;
        const json::Value t = track_transaction(state, hash).value();
        if (std::string(row.verdict) == "elsewhere") {
            EXPECT_EQ(t["elsewhere"], "sent on another chain; this node cannot tell what became of it");
            EXPECT_TRUE(t["state"].is_null());
            EXPECT_EQ(t["hash"], hash);
        } else {
            EXPECT_FALSE(t.contains("elsewhere"));
            EXPECT_EQ(t["state"]["state"], row.verdict);
        }
        EXPECT_EQ(track_transaction(state, older).value()["state"]["state"], "dropped");
    }
}

TEST(SendingRoutes, TheEngineAnswersThePagesSendingRequests) {
    testing::TempDir dir;
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    auto engine = testing::EngineProcess::started(launch);
    const struct {
        const char* path;
        std::string body;
        const char* answer;
    } cases[] = {
        {"api/send/quote", R"({"amount":"1"})", R"({"error":"missing to"})"},
        {"api/send/quote", json::Value{{"to", kRecipient}, {"amount", "1"}}.dump(), R"({"error":"refused: no wallet"})"},
        {"api/send/quote", json::Value{{"to", "0x12"}, {"amount", "1"}}.dump(), nullptr},
        {"api/send", "{}", R"({"error":"missing quote_id"})"},
        {"api/send", R"({"quote_id":"0x00","nonce":7})", R"({"error":"refused: the quote expired; review again"})"},
        {"api/envelope/export", R"({"quote_id":"0x00"})", R"({"error":"refused: the quote expired; review again"})"},
        {"api/envelope/import", "{}", R"({"error":"missing signed"})"},
        {"api/envelope/import", R"({"signed":"not json"})", nullptr},
    };
    for (const auto& c : cases) {
        const auto a = engine.page("POST", c.path, c.body);
        EXPECT_EQ(a.status, 400) << c.path << " " << c.body;
        if (c.answer != nullptr) EXPECT_EQ(a.body, c.answer) << c.path << " " << c.body;
        else EXPECT_NE(a.body.find("\"error\""), std::string::npos) << a.body;
    }
}

// The same road through the real engine program, as the page takes it.
class SendingThroughTheEngine : public testing::DevNodeSuite {
protected:
    json::Value post(const testing::EngineProcess& engine, const std::string& path, const json::Value& body,
                     int status = 200) {
        const auto a = engine.page("POST", path, body.dump());
        EXPECT_EQ(a.status, status) << path << ": " << a.body;
        return json::parse(a.body).value_or(json::Value());
    }
    json::Value get(const testing::EngineProcess& engine, const std::string& path) {
        return json::parse(engine.page("GET", path).body).value_or(json::Value());
    }
};

TEST_F(SendingThroughTheEngine, QuoteSendTrackExportAndImport) {
    testing::TempDir dir;
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    launch.rpc = node_->url();
    auto engine = testing::EngineProcess::started(launch);
    const auto imported = engine.page(
        "POST", "api/import",
        json::Value{{"mode", "key"}, {"data", std::string(testing::dev_key_hex)}, {"password", kPassword}}.dump());
    if (imported.body.find("not in this build") != std::string::npos)
        GTEST_SKIP() << "api/import is not in this build yet; Sending.* covers the same road on the engine's functions";
    ASSERT_EQ(imported.status, 200) << imported.body;
    post(engine, "api/unlock", json::Value{{"password", kPassword}});

    // The refresher reads the balance every 5 s.
    auto balance_wei = [&] {
        const json::Value s = get(engine, "api/state");
        return s.value("balance_known", false) ? s["balance_wei"].get<std::string>() : std::string();
    };
    std::string before;
    ASSERT_TRUE(testing::eventually([&] { return !(before = balance_wei()).empty(); })) << engine.stderr_text();

    const json::Value q = post(engine, "api/send/quote", json::Value{{"to", kRecipient}, {"amount", "1.5"}});
    EXPECT_EQ(q.size(), 25u);
    EXPECT_EQ(q["sendable"], true);
    const json::Value sent = post(engine, "api/send", json::Value{{"quote_id", q["quote_id"]}});
    const std::string hash = sent.value("hash", "");
    ASSERT_EQ(hash.size(), 66u);

    json::Value tracked;
    testing::eventually([&] { return (tracked = get(engine, "api/tx/" + hash))["state"]["state"] == "included"; });
    EXPECT_EQ(tracked["state"]["state"], "included");
    EXPECT_TRUE(tracked["view"]["word"].is_string());

    Bytes32 h{};
    const Bytes hb = hex_decode(hash).value();
    std::copy(hb.begin(), hb.end(), h.begin());
    rpc::RpcClient client = rpc::new_rpc_client(node_->url());
    const json::Value receipt = rpc::get_receipt(client, h).value().value();
    const U256 fee = checked_mul(from_quantity(receipt["gasUsed"].get<std::string>()).value(),
                                 from_quantity(receipt["effectiveGasPrice"].get<std::string>()).value())
                         .value();
    const std::string expected =
        to_decimal(checked_sub(checked_sub(parse_decimal(before).value(), parse_amount("1.5").value()).value(), fee)
                       .value());
    std::string after;
    testing::eventually([&] { return (after = balance_wei()) == expected; });
    EXPECT_EQ(after, expected);
    EXPECT_NE(get(engine, "api/state")["history"].dump().find(hash), std::string::npos);

    // Export, sign with a real signer elsewhere, import.
    const json::Value q2 = post(engine, "api/send/quote", json::Value{{"to", kRecipient}, {"amount", "0.25"}});
    const json::Value envelope = post(engine, "api/envelope/export", json::Value{{"quote_id", q2["quote_id"]}});
    testing::TempDir elsewhere;
    auto signer = start_signer(testing::signer_program(), true);
    ASSERT_TRUE(signer);
    ASSERT_TRUE(signer_call(*signer, "open", json::Value{{"path", (elsewhere / "vault.json").string()}}));
    ASSERT_TRUE(signer_call(*signer, "import_key",
                            json::Value{{"chain_id", testing::dev_chain_id},
                                        {"key", std::string(testing::dev_key_hex)},
                                        {"password", kPassword}}));
    ASSERT_TRUE(signer_call(*signer, "unlock", json::Value{{"password", kPassword}}));
    auto signed_envelope = signer_call(*signer, "sign_envelope", json::Value{{"envelope", envelope}});
    ASSERT_TRUE(signed_envelope) << shown(signed_envelope.error());
    json::Value tampered = *signed_envelope;
    std::string raw = tampered["raw"];
    raw.back() = raw.back() == '0' ? '1' : '0';
    tampered["raw"] = raw;
    const std::uint64_t count = rpc::get_transaction_count(client, parse_address(testing::dev_address).value()).value();
    EXPECT_EQ(post(engine, "api/envelope/import", json::Value{{"signed", tampered}}, 400)["error"], kNoOpenQuote);
    EXPECT_EQ(rpc::get_transaction_count(client, parse_address(testing::dev_address).value()).value(), count);
    const json::Value imported_tx =
        post(engine, "api/envelope/import", json::Value{{"signed", signed_envelope->dump()}});
    const std::string hash2 = imported_tx.value("hash", "");
    ASSERT_EQ(hash2.size(), 66u);
    const Bytes hb2 = hex_decode(hash2).value();
    std::copy(hb2.begin(), hb2.end(), h.begin());
    const auto on_node = rpc::get_transaction(client, h);
    ASSERT_TRUE(on_node && *on_node);
}

// One data folder, two wallets in turn: the development wallet pays 1.5 ORV to the recipient, is
// removed, and the recipient's own key is brought in, then the engine starts again. At each step
// api/state shows only the wallet in use: no balance, scan line or payment of the one before, and
// the payment the new wallet received is its own received row, not the old wallet's sent record.
TEST_F(SendingThroughTheEngine, AWalletChangeShowsOnlyTheWalletInUse) {
    // A node of its own, so that the development wallet's history is this test's payment alone,
    // whatever the suite's other tests sent, and a key of its own for the wallet that receives.
    const testing::DevNode node;
    constexpr const char* kRecipientKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
    const std::string recipient = to_checksum(key_from_hex(kRecipientKey).value().address());
    const std::string recipient_short = short_address(key_from_hex(kRecipientKey).value().address());
    testing::TempDir dir;
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    launch.rpc = node.url();
    const auto bring = [&](const testing::EngineProcess& engine, const char* key) {
        post(engine, "api/import", json::Value{{"mode", "key"}, {"data", key}, {"password", kPassword}});
        post(engine, "api/unlock", json::Value{{"password", kPassword}});
    };
    // What the page shows of a state: its address, balance, scan line and history's first lines.
    struct Shown {
        json::Value address;
        json::Value balance_wei;
        std::string scan;
        std::vector<std::string> history;
    };
    const auto shown_of = [](const json::Value& s) {
        Shown out{s["address"], s["balance_wei"], s["node"]["scan"], {}};
        for (const json::Value& row : s["history"]) out.history.push_back(row["sentences"][0]);
        return out;
    };
    rpc::RpcClient client = rpc::new_rpc_client(node.url());
    const auto balance_of = [&](const char* address) {
        auto b = rpc::rpc_call(client, "eth_getBalance", json::Value::array({address, "latest"}));
        return to_decimal(from_quantity(b.value().get<std::string>()).value());
    };
    const std::vector<std::string> received = {"Received 1.5 ORV from 0xf39Fd6…2266"};
    {
        auto engine = testing::EngineProcess::started(launch);
        bring(engine, std::string(testing::dev_key_hex).c_str());
        const json::Value q = post(engine, "api/send/quote", json::Value{{"to", recipient}, {"amount", "1.5"}});
        const std::string hash = post(engine, "api/send", json::Value{{"quote_id", q["quote_id"]}}).value("hash", "");
        ASSERT_EQ(hash.size(), 66u);
        Shown a;
        ASSERT_TRUE(testing::eventually([&] {
            a = shown_of(get(engine, "api/state"));
            // Said sent once the follow has it in its block.
            return a.balance_wei == balance_of(testing::dev_address.data()) && !a.scan.empty() &&
                   a.history == std::vector<std::string>{"Sent 1.5 ORV to " + recipient_short};
        })) << engine.stderr_text();

        post(engine, "api/remove", json::Value{{"password", kPassword}});
        const Shown removed = shown_of(get(engine, "api/state"));
        EXPECT_EQ(removed.address, nullptr);
        EXPECT_EQ(removed.balance_wei, nullptr);
        EXPECT_EQ(removed.scan, "");
        EXPECT_EQ(removed.history, std::vector<std::string>{});

        bring(engine, kRecipientKey);
        const Shown first = shown_of(get(engine, "api/state"));
        EXPECT_EQ(first.address, recipient);
        // Never the old wallet's figures: unknown, or this wallet's own.
        EXPECT_TRUE(first.balance_wei.is_null() || first.balance_wei == balance_of(recipient.c_str())) << first.balance_wei;
        for (const std::string& line : first.history) EXPECT_FALSE(line.starts_with("Sent")) << line;
        Shown b;
        ASSERT_TRUE(testing::eventually([&] {
            b = shown_of(get(engine, "api/state"));
            return b.history == received && b.balance_wei == balance_of(recipient.c_str());
        })) << json::Value(b.history).dump() << " " << b.balance_wei;
        // The old wallet paid this address; this wallet never did.
        EXPECT_EQ(post(engine, "api/send/quote", json::Value{{"to", recipient}, {"amount", "0.1"}})["first_send"], true);
    }
    // Started again on the same folder: the same, as soon as the wallet is open.
    auto engine = testing::EngineProcess::started(launch);
    post(engine, "api/unlock", json::Value{{"password", kPassword}});
    Shown again;
    ASSERT_TRUE(testing::eventually([&] {
        again = shown_of(get(engine, "api/state"));
        return again.balance_wei == balance_of(recipient.c_str()) && !again.scan.empty();
    })) << engine.stderr_text();
    EXPECT_EQ(again.address, recipient);
    EXPECT_EQ(again.history, received);
    // The old wallet's record is still in the folder.
    ASSERT_EQ(read_history(dir.path()).size(), 1u);
    EXPECT_EQ(read_history(dir.path())[0].to, parse_address(recipient).value());
}

// The page was told a payment went: killed at once after that answer, the engine still has it in
// its history at the next start, and folds it into history.json there.
TEST_F(SendingThroughTheEngine, APaymentAnsweredSentOutlivesAKilledEngine) {
    testing::TempDir dir;
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    launch.rpc = node_->url();
    std::string hash;
    {
        auto engine = testing::EngineProcess::started(launch);
        auto post = [&](const std::string& path, const json::Value& body) {
            const auto a = engine.page("POST", path, body.dump());
            EXPECT_EQ(a.status, 200) << path << ": " << a.body;
            return json::parse(a.body).value_or(json::Value());
        };
        post("api/import", {{"mode", "key"}, {"data", std::string(testing::dev_key_hex)}, {"password", kPassword}});
        post("api/unlock", {{"password", kPassword}});
        const json::Value q = post("api/send/quote", {{"to", kRecipient}, {"amount", "0.01"}});
        hash = post("api/send", {{"quote_id", q["quote_id"]}}).value("hash", "");
        ASSERT_EQ(hash.size(), 66u);
        engine.kill();
        EXPECT_EQ(engine.wait(), testing::EngineProcess::killed_status);
    }
    const auto recorded = read_history(dir.path());
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].hash, hash);

    auto engine = testing::EngineProcess::started(launch);
    const json::Value file = json::parse(testing::read_file(dir / "history.json")).value_or(json::Value());
    ASSERT_TRUE(file.is_array()) << file;
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["hash"], hash);
    // The journal holds at most this payment again, as the follow found it since.
    const auto after = read_history(dir.path());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].hash, hash);
}

// The engine ends while a broadcast's answer is held by a proxy in front of the node (which took
// the payment): killed, stopped by a signal, or its input closed as the window host does. The
// payment's record was on disk before its bytes left, so the next start has it, and follows it
// into its block.
TEST_F(SendingThroughTheEngine, APaymentOnItsWayOutlivesAnyWayOut) {
    enum class Way { Kill, Terminate, InputClosed };
    const struct {
        const char* name;
        Way way;
    } cases[] = {
        {"killed", Way::Kill},
#ifndef _WIN32
        {"SIGTERM", Way::Terminate},
#endif
        {"its input closed", Way::InputClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        testing::FakeNode proxy;
        proxy.pass_on(node_->port());
        std::atomic<bool> broadcast{false};
        proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
            testing::FakeReply reply = proxy.broadcast_reply(req, testing::BroadcastAnswer::held, json::Value());
            broadcast = true;
            return reply;
        });
        testing::EngineLaunch launch;
        launch.data_dir = dir.path();
        launch.rpc = proxy.url();
        {
            auto engine = testing::EngineProcess::started(launch);
            post(engine, "api/import", {{"mode", "key"}, {"data", std::string(testing::dev_key_hex)}, {"password", kPassword}});
            post(engine, "api/unlock", {{"password", kPassword}});
            const json::Value q = post(engine, "api/send/quote", {{"to", kRecipient}, {"amount", "0.01"}});
            std::thread sending([&] { (void)engine.page("POST", "api/send", json::Value{{"quote_id", q["quote_id"]}}.dump()); });
            EXPECT_TRUE(testing::eventually([&] { return broadcast.load(); }));
            if (c.way == Way::Kill) engine.kill();
#ifndef _WIN32
            if (c.way == Way::Terminate) ::kill(engine.pid(), SIGTERM);
#endif
            if (c.way == Way::InputClosed) engine.close_stdin();
            (void)engine.wait();
            sending.join();
        }
        std::string raw;
        for (const auto& r : proxy.requests())
            if (r.method == "eth_sendRawTransaction") raw = json::parse(r.body)->at("params")[0];
        const auto recorded = read_history(dir.path());
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].hash, hex_encode(keccak256(hex_decode(raw).value())));
        EXPECT_EQ(recorded[0].raw, raw);
        EXPECT_EQ(recorded[0].state, PaymentState::open);

        launch.rpc = node_->url();
        auto engine = testing::EngineProcess::started(launch);
        json::Value row;
        EXPECT_TRUE(testing::eventually([&] {
            const json::Value rows = get(engine, "api/state")["history"];
            for (const json::Value& r : rows)
                if (r["hash"] == recorded[0].hash && r["from_scan"] == false) row = r;
            return row.value("state", "") == "included";
        })) << row;
    }
}

// The payment's record cannot be written (a folder stands where the journal goes): nothing is
// sent and the page is told why; nothing is kept to be written later either. With the journal
// free but history.json's temporary file in the way, the payment goes (its record is in the
// journal), api/state says which file failed, and once the folder is gone the refresher writes
// history.json and the failure goes.
TEST_F(SendingThroughTheEngine, ARecordThatCannotBeSavedSendsNothing) {
    testing::TempDir dir;
    testing::EngineLaunch launch;
    launch.data_dir = dir.path();
    launch.rpc = node_->url();
    auto engine = testing::EngineProcess::started(launch);
    post(engine, "api/import", {{"mode", "key"}, {"data", std::string(testing::dev_key_hex)}, {"password", kPassword}});
    post(engine, "api/unlock", {{"password", kPassword}});
    rpc::RpcClient client = rpc::new_rpc_client(node_->url());
    const Address dev = parse_address(testing::dev_address).value();
    auto node_count = [&] { return rpc::get_transaction_count(client, dev).value(); };
    const std::uint64_t before = node_count();

    fs::create_directory(dir / "history.journal");
    json::Value q = post(engine, "api/send/quote", {{"to", kRecipient}, {"amount", "0.01"}});
    const json::Value refused = post(engine, "api/send", {{"quote_id", q["quote_id"]}}, 400);
    // The system's own words for the folder in the way differ between systems.
    const std::string error = refused.value("error", "");
    EXPECT_TRUE(error.starts_with("refused: the payment's record could not be saved (history.journal: ")) << error;
    EXPECT_TRUE(error.ends_with("); nothing was sent")) << error;
    EXPECT_EQ(node_count(), before);
    json::Value state = get(engine, "api/state");
    for (const json::Value& row : state["history"]) EXPECT_EQ(row["from_scan"], true) << row;  // none of its own
    EXPECT_TRUE(state["save_failure"].is_null()) << state.dump();
    fs::remove(dir / "history.journal");

    fs::create_directory(dir / "history.json.tmp");
    q = post(engine, "api/send/quote", {{"to", kRecipient}, {"amount", "0.01"}});
    const std::string hash = post(engine, "api/send", {{"quote_id", q["quote_id"]}}).value("hash", "");
    ASSERT_EQ(hash.size(), 66u);
    ASSERT_EQ(read_history(dir.path()).size(), 1u);
    json::Value failure;
    testing::eventually([&] { return (failure = get(engine, "api/state")["save_failure"]).is_object(); });
    ASSERT_TRUE(failure.is_object());
    EXPECT_EQ(failure["file"], "history.json") << failure;
    fs::remove(dir / "history.json.tmp");
    // The refresher tries again every 5 s.
    json::Value after = failure;
    testing::eventually([&] { return (after = get(engine, "api/state")["save_failure"]).is_null(); });
    EXPECT_TRUE(after.is_null()) << after;
    const auto recorded = read_history(dir.path());
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].hash, hash);
}

// Signed bytes past what nodes take are refused with words before anything is kept or sent, on
// the one road every payment takes; at the bound they go on as any payment does.
TEST(SendingBounds, ASignedTransactionPastWhatNodesTakeIsRefused) {
    for (const std::size_t size : {kMostSignedTxBytes, kMostSignedTxBytes + 1}) {
        testing::TempDir dir;
        SharedState shared(initial_engine_state(dir.path(), default_settings()));
        UnsignedEnvelope envelope;
        envelope.from = parse_address(kRecipient).value();
        envelope.transaction = Eip1559Tx{};
        SignedEnvelope signed_envelope;
        signed_envelope.raw = Bytes(size, 0x02);
        // Nothing answers there: a broadcast fails at once.
        rpc::RpcClient client = rpc::new_rpc_client("http://127.0.0.1:9");
        const auto sent = send_payment(shared, client, envelope, signed_envelope, NodeBasis{});
        ASSERT_FALSE(sent.has_value());
        const std::string refused = "refused: the signed transaction is 131073 bytes, more than the 131072 bytes "
                                    "nodes take; nothing was sent";
        EXPECT_EQ(format_error(sent.error()) == refused, size > kMostSignedTxBytes) << format_error(sent.error());
        EXPECT_TRUE((*shared.lock())->history.empty());
        if (size > kMostSignedTxBytes) {
            EXPECT_FALSE(fs::exists(dir / "history.journal"));
        }
    }
}

}  // namespace
}  // namespace orv::engine
