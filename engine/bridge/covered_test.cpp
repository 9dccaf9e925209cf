// What the account may still pay, through the page's road and a website's on a live development
// node: a payment on its way leaves less for the next, and no yes is taken to one it does not
// leave enough for.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

#include "core/chain/amount.hpp"
#include "core/chain/hex.hpp"
#include "engine/bridge/bridge.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/http/routes.hpp"
#include "engine/send/open_sum.hpp"
#include "engine/send/send_quote.hpp"
#include "engine/send/sending.hpp"
#include "engine/state.hpp"
#include "engine/wallet/state_view.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/support.hpp"

namespace orv::engine {
// Named, so that its names hide those of the tests built in one unit with it.
namespace covered_road {

const std::string kSite = "https://app.example";
const std::string kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
constexpr std::string_view kPassword = "correct horse battery";

class Covered : public testing::DevNodeSuite {
protected:
    void SetUp() override {
        DevNodeSuite::SetUp();
        start_state(node_->url());
    }
    // A fresh engine state, its data folder new, reading the node through `url`.
    void start_state(const std::string& url) {
        shared_.reset();
        dir_ = std::make_unique<testing::TempDir>();
        Settings settings = default_settings();
        settings.rpc = url;
        settings.rpc_named = true;
        EngineState state = initial_engine_state(dir_->path(), settings);
        state.endpoint_url = url;
        state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
        auto link = start_signer(testing::signer_program(), true);
        ASSERT_TRUE(link) << format_error(link.error());
        state.signer = std::move(*link);
        ASSERT_TRUE(signer_call(state.signer, "open", {{"path", (dir_->path() / "vault.json").string()}}));
        ASSERT_TRUE(signer_call(
            state.signer, "import_key",
            {{"chain_id", testing::dev_chain_id}, {"key", std::string(testing::dev_key_hex)}, {"password", kPassword}}));
        ASSERT_TRUE(signer_call(state.signer, "unlock", {{"password", kPassword}}));
        ASSERT_TRUE(refresh_signer_status(state));
        state.sites.push_back(Site{kSite, 1, 1});
        shared_ = std::make_shared<SharedState>(std::move(state));
    }
    void TearDown() override {
        // The node mines at once again, for the next test of the suite.
        if (node_) node_->call("evm_setAutomine", json::Value::array({true}));
    }

    // The payment of `orv` a website asks for, answered on its own thread.
    std::future<std::string> site_asks(const std::string& orv) {
        const std::string value = to_quantity(parse_amount(orv).value().bytes);
        const std::string body = R"({"id":1,"method":"eth_sendTransaction","params":[{"to":")" + kRecipient +
                                 R"(","value":")" + value + R"("}]})";
        return std::async(std::launch::async, [this, body] { return dispatch_bridge_single(body, *shared_, kSite); });
    }
    // The one card waiting, as the page reads it.
    json::Value card() {
        json::Value cards = route_bridge_pending(**shared_->lock()).value();
        return cards.size() == 1 ? cards[0] : json::Value();
    }
    bool decide(const json::Value& card, bool yes) {
        return (*route_bridge_decide(**shared_->lock(), card["id"].get<std::uint64_t>(), yes,
                                     card["digest"].get<std::string>()))["answered"]
            .get<bool>();
    }
    RequestQueue& queue() { return *(*shared_->lock())->request_queue; }

    std::unique_ptr<testing::TempDir> dir_;
    std::shared_ptr<SharedState> shared_;
};

// A balance of 10 and a payment of 6 on its way (the node mines nothing meanwhile): a second of 6
// is not covered (though the balance alone is enough), its review names what is on its way and the
// most that can be sent, and no yes to it is taken; once the first is in a block, the balance read
// with the count at that block no longer counts it twice.
TEST_F(Covered, ASecondPaymentIsMeasuredAgainstWhatTheFirstLeaves) {
    enum class Road { page, website };
    for (const Road road : {Road::page, Road::website}) {
        SCOPED_TRACE(road == Road::page ? "page" : "website");
        node_->call("anvil_setBalance", json::Value::array({std::string(testing::dev_address), "0x8ac7230489e80000"}));
        node_->call("evm_setAutomine", json::Value::array({false}));
        refresh_chain(*shared_);
        const std::size_t recorded = (*shared_->lock())->history.size();

        // The first, on its way.
        if (road == Road::page) {
            auto q = quote_payment(*shared_, kRecipient, "6");
            ASSERT_TRUE(q) << format_error(q.error());
            EXPECT_EQ((*q)["covered"], true);
            EXPECT_FALSE(q->contains("uncovered"));
            ASSERT_TRUE(send_quoted(*shared_, (*q)["quote_id"].get<std::string>(), std::nullopt));
        } else {
            auto first = site_asks("6");
            ASSERT_TRUE(testing::eventually([&] { return card().is_object(); }));
            EXPECT_EQ(card()["ask"]["covered"], true);
            ASSERT_TRUE(decide(card(), true));
            EXPECT_TRUE(first.get().find("\"result\"") != std::string::npos);
        }
        ASSERT_EQ((*shared_->lock())->history.size(), recorded + 1);
        const Sent& open = (*shared_->lock())->history.back();
        const std::string open_orv =
            format_amount_up(checked_add(open.value, signed_fee(open.raw).value()).value(), 9);

        // The second: enough, not covered; the review and the card carry the words the page shows,
        // those Send refuses with.
        const auto uncovered = [&](const json::Value& money) {
            return json::Value::array({"The balance, less your payments on their way (" + open_orv +
                                           " ORV), does not cover the total.",
                                       "You can send at most " + money["most_orv"].get<std::string>() + " ORV now."});
        };
        if (road == Road::page) {
            auto q = quote_payment(*shared_, kRecipient, "6");
            ASSERT_TRUE(q) << format_error(q.error());
            EXPECT_EQ((*q)["enough"], true);
            EXPECT_EQ((*q)["covered"], false);
            EXPECT_EQ((*q)["open_orv"], open_orv);
            const json::Value lines = uncovered(*q);
            EXPECT_EQ((*q)["uncovered"], lines);
            auto sent = send_quoted(*shared_, (*q)["quote_id"].get<std::string>(), std::nullopt);
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().text, lines[0].get<std::string>() + " " + lines[1].get<std::string>());
        } else {
            auto second = site_asks("6");
            ASSERT_TRUE(testing::eventually([&] { return card().is_object(); }));
            const json::Value shown = card();
            EXPECT_EQ(shown["ask"]["enough"], true);
            EXPECT_EQ(shown["ask"]["covered"], false);
            EXPECT_EQ(shown["ask"]["open_orv"], open_orv);
            EXPECT_EQ(shown["ask"]["uncovered"], uncovered(shown["ask"]));
            EXPECT_FALSE(decide(shown, true));
            EXPECT_TRUE(decide(shown, false));
            EXPECT_TRUE(second.get().find("4001") != std::string::npos);
        }
        EXPECT_EQ((*shared_->lock())->history.size(), recorded + 1);

        // In a block: the balance holds it, the count at that block says so, and 3 more fit.
        node_->call("evm_mine");
        node_->call("evm_setAutomine", json::Value::array({true}));
        refresh_chain(*shared_);
        auto q = quote_payment(*shared_, kRecipient, "3");
        ASSERT_TRUE(q) << format_error(q.error());
        EXPECT_EQ((*q)["covered"], true);
        EXPECT_EQ((*q)["open_orv"], "0");
        (*shared_->lock())->quotes.clear();
    }
}

// The payments that may still be mined weigh on a review by nonce, from the count read with the
// balance, whatever their state, on the page's road and a website's; the nonce under review weighs
// the review alone. A payment mined in a block the balance was not read at counts (a block landing
// between the refresh's balance and its follow); a refused payment larger than the balance, whose
// turn the review takes, does not stop it, and the most that can be sent, filled in, is covered; a
// node that answers "header not found" at block numbers has the count read at "latest" with the
// balance, so that payments below it (a refused one whose turn another used, one mined behind a
// lagging index) weigh nothing; with no count at all, every payment on its way counts and the
// review says the figure may be low.
TEST_F(Covered, WhatMayStillBeMinedWeighsByNonce) {
    enum class Road { page, website };
    enum class Scene { block_between, refused_over_balance, header_not_found_taken, header_not_found_open, no_count };
    struct Row {
        const char* what;
        Scene scene;
        const char* review;
        bool covered;
        bool count_unread;
    };
    const Row rows[] = {
        {"a block between the refresh and the follow", Scene::block_between, "6", false, false},
        {"a refused payment larger than the balance, in the turn under review", Scene::refused_over_balance, "1", true,
         false},
        {"header not found at block numbers, a refused payment whose turn another used",
         Scene::header_not_found_taken, "5", true, false},
        {"header not found at block numbers, a payment mined behind a lagging index", Scene::header_not_found_open, "5",
         true, false},
        {"no count at all", Scene::no_count, "5", false, true},
    };
    const auto set_balance = [&](const char* orv) {
        node_->call("anvil_setBalance", json::Value::array({std::string(testing::dev_address),
                                                            to_quantity(parse_amount(orv).value().bytes)}));
    };
    // The review as the page or the card shows it; the card is then turned down.
    const auto review = [&](Road road, const std::string& amount) {
        if (road == Road::page) {
            auto q = quote_payment(*shared_, kRecipient, amount);
            EXPECT_TRUE(q) << format_error(q.error());
            (*shared_->lock())->quotes.clear();
            return q ? *q : json::Value();
        }
        auto asked = site_asks(amount);
        EXPECT_TRUE(testing::eventually([&] { return card().is_object(); }));
        const json::Value shown = card();
        if (shown.is_object()) {
            EXPECT_TRUE(decide(shown, false));
        }
        asked.get();
        return shown.is_object() ? shown["ask"] : json::Value();
    };
    for (const Row& row : rows) {
        for (const Road road : {Road::page, Road::website}) {
            SCOPED_TRACE(std::string(row.what) + (road == Road::page ? ", page" : ", website"));
            testing::FakeNode proxy;
            proxy.pass_on(node_->port());
            std::atomic<bool> refuse_bytes = false, mine_after_balance = false, header_not_found = false,
                              no_count = false, index_lags = false;
            const json::Value not_found{{"code", -32000}, {"message", "header not found"}};
            const auto at_number = [](const testing::FakeRequest& req) {
                const json::Value params = json::parse(req.body).value()["params"];
                for (const json::Value& p : params)
                    if (p.is_string() && p.get<std::string>().starts_with("0x") && p.get<std::string>().size() < 20)
                        return true;
                return false;
            };
            const auto tagged = [](const testing::FakeRequest& req, const char* tag) {
                const json::Value params = json::parse(req.body).value()["params"];
                return params.is_array() && params.size() == 2 && params[1] == tag;
            };
            proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
                if (!refuse_bytes) return proxy.passed_on(req);
                return proxy.broadcast_reply(req, testing::BroadcastAnswer::refused,
                                             {{"code", -32000}, {"message", "insufficient funds for gas * price + value"}});
            });
            proxy.handle("eth_getBalance", [&](const testing::FakeRequest& req) {
                if (header_not_found && at_number(req)) return testing::FakeReply::with_error(req, not_found);
                testing::FakeReply answer = proxy.passed_on(req);
                if (mine_after_balance.exchange(false)) node_->call("evm_mine");
                return answer;
            });
            proxy.handle("eth_getTransactionCount", [&](const testing::FakeRequest& req) {
                if ((header_not_found && at_number(req)) || (no_count && !tagged(req, "pending")))
                    return testing::FakeReply::with_error(req, not_found);
                return proxy.passed_on(req);
            });
            proxy.handle("eth_getBlockByNumber", [&](const testing::FakeRequest& req) {
                if (header_not_found && at_number(req)) return testing::FakeReply::with_error(req, not_found);
                return proxy.passed_on(req);
            });
            for (const char* by_hash : {"eth_getTransactionReceipt", "eth_getTransactionByHash"}) {
                proxy.handle(by_hash, [&](const testing::FakeRequest& req) {
                    return index_lags ? testing::FakeReply::with_result(req, nullptr) : proxy.passed_on(req);
                });
            }
            start_state(proxy.url());
            set_balance("10");
            refresh_chain(*shared_);
            const auto pay = [&](const char* amount) {
                auto q = quote_payment(*shared_, kRecipient, amount);
                EXPECT_TRUE(q) << format_error(q.error());
                return q ? send_quoted(*shared_, (*q)["quote_id"].get<std::string>(), std::nullopt)
                         : RouteResult(fail(q.error()));
            };
            switch (row.scene) {
                case Scene::block_between:
                    // A 6 on its way, mined just after the refresh read the balance at its block.
                    node_->call("evm_setAutomine", json::Value::array({false}));
                    EXPECT_TRUE(pay("6"));
                    mine_after_balance = true;
                    refresh_chain(*shared_);
                    node_->call("evm_setAutomine", json::Value::array({true}));
                    EXPECT_EQ((*shared_->lock())->history.back().state, PaymentState::included);
                    break;
                case Scene::refused_over_balance:
                    // A 9 refused while the balance was 10; then the balance is 5.
                    refuse_bytes = true;
                    EXPECT_FALSE(pay("9"));
                    set_balance("5");
                    refresh_chain(*shared_);
                    EXPECT_EQ((*shared_->lock())->taken_back.size(), 1u);
                    break;
                case Scene::header_not_found_taken:
                    // A 6 refused, and its nonce used by a payment of another program's since.
                    refuse_bytes = true;
                    EXPECT_FALSE(pay("6"));
                    node_->send_from_dev(json::Value{{"from", std::string(testing::dev_address)}, {"to", kRecipient},
                                                     {"value", "0x1"}});
                    header_not_found = true;
                    refresh_chain(*shared_);
                    break;
                case Scene::header_not_found_open:
                case Scene::no_count:
                    // A 6 mined, still open behind an index that lags; the account held 16.
                    EXPECT_TRUE(pay("6"));
                    // The node answers a send before it mines it: the balance is set once it is in.
                    ASSERT_FALSE(node_->receipt_once_mined((*shared_->lock())->history.back().hash).is_null());
                    set_balance("10");
                    index_lags = true;
                    (row.scene == Scene::no_count ? no_count : header_not_found) = true;
                    refresh_chain(*shared_);
                    EXPECT_TRUE(payment_open((*shared_->lock())->history.back().state));
                    break;
            }
            const json::Value seen = review(road, row.review);
            EXPECT_EQ(seen.value("covered", !row.covered), row.covered) << seen.dump();
            EXPECT_EQ(seen.value("count_unread", json::Value()),
                      row.count_unread ? json::Value("The account's count could not be read; the figure may be low.")
                                       : json::Value());
            // The most that can be sent, filled in, is covered.
            if (row.covered && seen.value("most_orv", json::Value()).is_string()) {
                const json::Value most = review(road, seen["most_orv"].get<std::string>());
                EXPECT_EQ(most.value("covered", false), true) << most.dump();
            }
            shared_.reset();
        }
    }
}

}  // namespace covered_road
}  // namespace orv::engine
