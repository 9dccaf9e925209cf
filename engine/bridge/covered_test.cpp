// What the account may still pay, through the page's road and a website's on a live development
// node: a payment on its way leaves less for the next, and no yes is taken to one it does not
// leave enough for.
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "core/chain/amount.hpp"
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
        Settings settings = default_settings();
        settings.rpc = node_->url();
        EngineState state = initial_engine_state(dir_.path(), settings);
        state.endpoint_url = node_->url();
        state.chain = find_chain_preset(testing::dev_chain_id, std::nullopt);
        auto link = start_signer(testing::signer_program(), true);
        ASSERT_TRUE(link) << format_error(link.error());
        state.signer = std::move(*link);
        ASSERT_TRUE(signer_call(state.signer, "open", {{"path", (dir_ / "vault.json").string()}}));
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

    testing::TempDir dir_;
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

        // The second: enough, not covered.
        std::string words;
        if (road == Road::page) {
            auto q = quote_payment(*shared_, kRecipient, "6");
            ASSERT_TRUE(q) << format_error(q.error());
            EXPECT_EQ((*q)["enough"], true);
            EXPECT_EQ((*q)["covered"], false);
            EXPECT_EQ((*q)["open_orv"], open_orv);
            words = "The balance, less your payments on their way (" + open_orv +
                    " ORV), does not cover the total. You can send at most " + (*q)["most_orv"].get<std::string>() +
                    " ORV now.";
            auto sent = send_quoted(*shared_, (*q)["quote_id"].get<std::string>(), std::nullopt);
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().text, words);
        } else {
            auto second = site_asks("6");
            ASSERT_TRUE(testing::eventually([&] { return card().is_object(); }));
            const json::Value shown = card();
            EXPECT_EQ(shown["ask"]["enough"], true);
            EXPECT_EQ(shown["ask"]["covered"], false);
            EXPECT_EQ(shown["ask"]["open_orv"], open_orv);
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

}  // namespace covered_road
}  // namespace orv::engine
