#include "engine/bridge/request_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/address.hpp"
#include "core/clock.hpp"
#include "engine/data/records.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/http_client.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using namespace std::chrono_literals;

Address token_address() { return *parse_address("0x5FbDB2315678afecb367f032d93F642f64180aa3"); }
Address other_address() { return *parse_address("0x70997970c51812dc3a010c7d01b50e0d17dc79c8"); }

// Waits (briefly, on the queue alone) until `count` requests are pending, and returns them.
std::vector<PendingRequest> wait_for_pending(RequestQueue& queue, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
        auto list = pending_requests(queue);
        if (list.size() >= count) return list;
        std::this_thread::sleep_for(5ms);
    }
    return pending_requests(queue);
}

TEST(RequestQueue, HostFromOrigin) {
    struct Case {
        std::string origin;
        std::string host;
    };
    const Case cases[] = {
        {"https://app.example", "app.example"},
        {"http://localhost:8080", "localhost:8080"},
        {"https://app.example/path/more", "app.example"},
        {"  https://app.example:444 \t", "app.example:444"},
        {"HTTPS://app.example", "HTTPS:"},
        {"http://", ""},
        {"app.example", "app.example"},
    };
    for (const Case& c : cases) EXPECT_EQ(host_from_origin(c.origin), c.host) << c.origin;
}

TEST(RequestQueue, TitlesLinesAndCaptionsOfEachKind) {
    struct Case {
        Ask ask;
        std::string title;
        std::vector<std::string> lines;
        std::string yes;
        std::string json;
    };
    const Case cases[] = {
        {AskConnect{},
         "site.example asks to see your address",
         {"It will see your address and your balance, and can ask you to sign or send; every request is shown here "
          "first.",
          "Disconnect it any time in Settings."},
         "Connect",
         R"({"kind":"connect"})"},
        {AskSendTransaction{{"Send 1 ORV to 0xabc", "Fee at most 0.1 ORV"}},
         "site.example asks you to send a transaction",
         {"Send 1 ORV to 0xabc", "Fee at most 0.1 ORV"},
         "Send",
         R"({"differs":null,"kind":"send_transaction","sentences":["Send 1 ORV to 0xabc","Fee at most 0.1 ORV"]})"},
        {AskSendTransaction{{"Send 0 ORV to 0xabc"}, {"Expected: 5 units of the token at 0xabc leave you for 0xdef"}},
         "site.example asks you to send a transaction",
         {"Send 0 ORV to 0xabc", "Expected: 5 units of the token at 0xabc leave you for 0xdef"},
         "Send",
         R"({"differs":null,"expected":["Expected: 5 units of the token at 0xabc leave you for 0xdef"],)"
         R"("kind":"send_transaction","sentences":["Send 0 ORV to 0xabc"]})"},
        // Where the wallet differs from what the site asked is said last, after the node's try.
        {AskSendTransaction{{"Call 0xabc"}, {"this would fail: execution reverted: no"},
                            "Differs from what the site asked: nonce 4 (the site asked 9)"},
         "site.example asks you to send a transaction",
         {"Call 0xabc", "this would fail: execution reverted: no", "Differs from what the site asked: nonce 4 (the site asked 9)"},
         "Send",
         R"j({"differs":"Differs from what the site asked: nonce 4 (the site asked 9)","expected":)j"
         R"j(["this would fail: execution reverted: no"],"kind":"send_transaction","sentences":["Call 0xabc"]})j"},
        // The addresses the request involves go to the page in full, checksummed, with their roles.
        {AskSendTransaction{{"Call a contract"}, {}, std::nullopt,
                            {{"Contract", token_address()}, {"Token recipient", other_address()}}},
         "site.example asks you to send a transaction",
         {"Call a contract"},
         "Send",
         R"({"addresses":[{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3","role":"Contract"},)"
         R"({"address":"0x70997970C51812dc3A010C7d01b50e0d17dc79C8","role":"Token recipient"}],)"
         R"("differs":null,"kind":"send_transaction","sentences":["Call a contract"]})"},
        {AskSignMessage{"hello\nworld", 11},
         "site.example asks you to sign a message",
         {"Message: hello\nworld",
          "Signing a message costs nothing and moves nothing; a site may use it to prove you hold this address."},
         "Sign",
         R"({"bytes":11,"kind":"sign_message","text":"hello\nworld"})"},
        // A right-to-left override would show "0001" as "1000": every hidden character is an
        // escape, with a warning; line breaks stay breaks.
        {AskSignMessage{"pay \xE2\x80\xAE" "0001\xE2\x80\x8B\nok", 15},
         "site.example asks you to sign a message",
         {"Message: pay <U+202E>0001<U+200B>\nok",
          "Warning: this message holds invisible, control or direction-changing characters, shown here as <U+...>; "
          "a site has no honest use for them",
          "Signing a message costs nothing and moves nothing; a site may use it to prove you hold this address."},
         "Sign",
         "{\"bytes\":15,\"kind\":\"sign_message\",\"text\":\"pay \xE2\x80\xAE" "0001\xE2\x80\x8B\\nok\"}"},
        {AskSignMessage{std::nullopt, 3},
         "site.example asks you to sign a message",
         {"Binary data, 3 bytes, not text: sign only if you know what it is."},
         "Sign",
         R"({"bytes":3,"kind":"sign_message","text":null})"},
        {AskSignTypedData{{"Domain: Mail", "Type: Mail"}, 1337},
         "site.example asks you to sign typed data",
         {"Domain: Mail", "Type: Mail"},
         "Sign",
         R"({"chain_id":1337,"kind":"sign_typed_data","lines":["Domain: Mail","Type: Mail"]})"},
        {AskSignTypedData{{"Domain: Token"}, 1337, {{"Verifying contract", token_address()}, {"Spender", other_address()}}},
         "site.example asks you to sign typed data",
         {"Domain: Token"},
         "Sign",
         R"({"addresses":[{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3","role":"Verifying contract"},)"
         R"({"address":"0x70997970C51812dc3A010C7d01b50e0d17dc79C8","role":"Spender"}],)"
         R"("chain_id":1337,"kind":"sign_typed_data","lines":["Domain: Token"]})"},
        {AskSignTypedData{{}, std::nullopt},
         "site.example asks you to sign typed data",
         {},
         "Sign",
         R"({"chain_id":null,"kind":"sign_typed_data","lines":[]})"},
        {AskWatchAsset{token_address(), "TKN"},
         "site.example asks to show the token TKN",
         {"Contract 0x5FbDB2\u20260aa3; the display only, nothing is approved."},
         "Show it",
         R"({"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3","kind":"watch_asset","symbol":"TKN"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ask_title(c.ask, "site.example"), c.title);
        EXPECT_EQ(ask_lines(c.ask), c.lines) << c.title;

        PendingRequest r;
        r.id = 7;
        r.origin = " https://site.example/x";
        r.host = "site.example";
        r.ask = c.ask;
        r.title = c.title;
        r.lines = c.lines;
        r.yes = c.yes;
        r.created_unix = 1700000000;
        const json::Value encoded = encode_pending_requests_json({r});
        ASSERT_EQ(encoded.size(), 1u);
        EXPECT_EQ(json::write_compact(encoded[0]["ask"]), c.json);
        EXPECT_EQ(encoded[0]["yes"], c.yes);
    }
}

TEST(RequestQueue, PendingJsonHasItsKeysInOrder) {
    EXPECT_EQ(json::write_compact(encode_pending_requests_json({})), "[]");
    RequestQueue queue;
    std::promise<std::optional<bool>> answer;
    std::thread waiter([&] { answer.set_value(ask_user(queue, "https://site.example:8443/", AskConnect{})); });
    const auto list = wait_for_pending(queue, 1);
    ASSERT_EQ(list.size(), 1u);
    const json::Value encoded = encode_pending_requests_json(list);
    const std::string text = json::write_compact(encoded);
    const std::string created = std::to_string(list[0].created_unix);
    EXPECT_EQ(text,
              R"([{"ask":{"kind":"connect"},"created_unix":)" + created + R"(,"digest":")" +
                  request_digest(list[0], nullptr) +
                  R"(","host":"site.example:8443","id":1,"lines":["It will see your address and your balance, and )"
                  R"(can ask you to sign or send; every request is shown here first.","Disconnect it any time in )"
                  R"(Settings."],"origin":"https://site.example:8443/","title":"site.example:8443 asks to see your )"
                  R"(address","yes":"Connect"}])");
    EXPECT_GT(list[0].created_unix, 1700000000u);
    EXPECT_TRUE(decide_request(queue, 1, true));
    EXPECT_EQ(answer.get_future().get(), true);
    waiter.join();
}

TEST(RequestQueue, EachWaiterGetsItsOwnAnswerWhateverTheOrder) {
    RequestQueue queue;
    std::promise<std::optional<bool>> first;
    std::promise<std::optional<bool>> second;
    std::thread a([&] { first.set_value(ask_user(queue, "https://site.example", AskConnect{})); });
    wait_for_pending(queue, 1);
    std::thread b([&] { second.set_value(ask_user(queue, "https://site.example", AskSignMessage{"hi", 2})); });
    const auto list = wait_for_pending(queue, 2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, 1u);
    EXPECT_EQ(list[1].id, 2u);

    EXPECT_TRUE(decide_request(queue, 2, false));
    EXPECT_EQ(pending_requests(queue).size(), 1u);
    EXPECT_TRUE(decide_request(queue, 1, true));
    EXPECT_EQ(first.get_future().get(), true);
    EXPECT_EQ(second.get_future().get(), false);
    a.join();
    b.join();
    EXPECT_TRUE(queue.answers.empty());  // every answer was taken by its waiter

    // Neither id can be answered again, and an id never given is not either.
    EXPECT_FALSE(decide_request(queue, 1, true));
    EXPECT_FALSE(decide_request(queue, 2, true));
    EXPECT_FALSE(decide_request(queue, 99, true));
    EXPECT_TRUE(queue.answers.empty());
}

// A refused website payment reads as refused while the wallet watches for it, and as not sent once
// the chain gave its turn to another payment, without the words that say it still watches.
TEST(RequestQueue, ARefusedPaymentsOutcomeSaysWhenAnotherPaymentUsedItsTurn) {
    RequestQueue queue;
    std::promise<std::optional<bool>> asked;
    std::thread site([&] { asked.set_value(ask_user(queue, "https://site.example", AskSendTransaction{{"Send 1 ORV"}})); });
    const auto list = wait_for_pending(queue, 1);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_TRUE(decide_request(queue, list[0].id, true));
    EXPECT_EQ(asked.get_future().get(), true);
    site.join();
    const std::string hash = "0x" + std::string(64, 'a');
    settle_outcome(queue, list[0].id, OutcomeState::refused, hash,
                   "nonce too low. The wallet keeps watching for this payment.");
    const struct {
        bool final;
        std::string text;
    } rows[] = {
        {false, "The node refused it: nonce too low. The wallet keeps watching for this payment."},
        {true, "Not sent: the node refused it, and another payment from this account has used its turn since."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.final);
        const auto record_of = [&](const std::string& h) -> std::optional<OutcomeRecord> {
            if (h != hash) return std::nullopt;
            return OutcomeRecord{PaymentState::taken_back, 0, 1, row.final};
        };
        const json::Value shown = encode_outcomes_json(request_outcomes(queue, std::nullopt, record_of));
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0]["text"], row.text);
        EXPECT_EQ(shown[0]["state"], "refused");
    }
}

TEST(RequestQueue, WaitingRequestsAreBoundedPerOriginAndInAll) {
    RequestQueue queue;
    std::vector<std::thread> waiters;
    auto ask_from = [&](std::string origin) {
        waiters.emplace_back([&queue, origin] { (void)ask_user(queue, origin, AskSignMessage{"hi", 2}); });
    };
    for (std::size_t i = 0; i < max_pending_per_origin; ++i) ask_from("https://one.example");
    wait_for_pending(queue, max_pending_per_origin);
    // One more from that site is refused at once, as unanswered, and takes no id; another site
    // still gets through.
    const auto started = std::chrono::steady_clock::now();
    Unanswered why = Unanswered::timed_out;
    EXPECT_EQ(ask_user(queue, "https://one.example", AskSignMessage{"hi", 2}, nullptr, nullptr, &why), std::nullopt);
    EXPECT_EQ(why, Unanswered::no_place);
    // Waiting for an answer would take answer_wait_limit (180 s); a busy machine gets room below it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, answer_wait_limit / 6);
    EXPECT_EQ(queue.last_id, max_pending_per_origin);
    for (std::size_t i = max_pending_per_origin; i < max_pending_requests; ++i)
        ask_from("https://site" + std::to_string(i / max_pending_per_origin) + ".example");
    wait_for_pending(queue, max_pending_requests);
    EXPECT_EQ(ask_user(queue, "https://fresh.example", AskSignMessage{"hi", 2}), std::nullopt);
    EXPECT_EQ(pending_requests(queue).size(), max_pending_requests);

    // Once one is answered, there is room again.
    EXPECT_TRUE(decide_request(queue, 1, false));
    std::promise<std::optional<bool>> late;
    std::thread last([&] { late.set_value(ask_user(queue, "https://one.example", AskSignMessage{"hi", 2})); });
    const auto list = wait_for_pending(queue, max_pending_requests);
    ASSERT_EQ(list.back().origin, "https://one.example");
    EXPECT_TRUE(decide_request(queue, list.back().id, true));
    EXPECT_EQ(late.get_future().get(), true);
    last.join();
    for (const PendingRequest& r : pending_requests(queue)) EXPECT_TRUE(decide_request(queue, r.id, false));
    for (std::thread& t : waiters) t.join();
}

// The asks of one connect: each waits on a thread of its own for its answer and why it had none.
struct Asking {
    std::optional<bool> answer;
    Unanswered why = Unanswered::timed_out;
    std::optional<Withdrawal> withdrawn;
    std::thread thread;
};

std::unique_ptr<Asking> ask_connect(RequestQueue& queue, std::string origin) {
    auto a = std::make_unique<Asking>();
    a->thread = std::thread([&queue, origin, a = a.get()] {
        a->answer = ask_user(queue, origin, AskConnect{}, &a->withdrawn, nullptr, &a->why);
    });
    return a;
}

// What one ask of a connect hears when it cannot wait, at once and with no id taken.
Unanswered refused_at_once(RequestQueue& queue, std::string_view origin) {
    const std::uint64_t ids = queue.last_id;
    const auto started = std::chrono::steady_clock::now();
    Unanswered why = Unanswered::timed_out;
    EXPECT_EQ(ask_user(queue, origin, AskConnect{}, nullptr, nullptr, &why), std::nullopt) << origin;
    EXPECT_LT(std::chrono::steady_clock::now() - started, answer_wait_limit / 6);
    EXPECT_EQ(queue.last_id, ids);
    return why;
}

// Each a site of its own.
std::string other_site(std::size_t i) { return "https://site" + std::to_string(i) + ".example"; }

// The origin last in the connect line; empty when none waits there.
std::string last_in_line(RequestQueue& queue) {
    const auto line = connect_line(queue);
    return line.empty() ? std::string() : line.back();
}

// Other sites fill the connect places on the page: the connects after them wait in line, first
// come first shown, each given its id and its whole wait when it is shown; one in line is refused
// by its origin at once. The connect asks waiting are bounded in all and per origin, and a site
// new to the line is still taken. Connected sites' requests keep every place of their own
// meanwhile.
TEST(RequestQueue, ConnectsWaitInLineAndAreShownInTurn) {
    RequestQueue queue;
    queue.answer_wait = 60s;
    std::vector<std::unique_ptr<Asking>> asks;
    for (std::size_t i = 0; i < max_pending_connects; ++i) asks.push_back(ask_connect(queue, other_site(i)));
    wait_for_pending(queue, max_pending_connects);
    asks.push_back(ask_connect(queue, "https://ninth.example"));
    ASSERT_TRUE(testing::eventually([&] { return connect_line(queue).size() == 1; }));
    asks.push_back(ask_connect(queue, "https://tenth.example"));
    ASSERT_TRUE(testing::eventually([&] { return connect_line(queue).size() == 2; }));
    EXPECT_EQ(connect_line(queue), (std::vector<std::string>{"https://ninth.example", "https://tenth.example"}));
    EXPECT_EQ(pending_requests(queue).size(), max_pending_connects);
    EXPECT_EQ(queue.last_id, max_pending_connects);  // in line, not shown: no id yet

    // The connected sites' requests still have all their places.
    std::vector<std::thread> signers;
    for (std::size_t i = 0; i < max_pending_requests; ++i) {
        const std::string origin = "https://shop" + std::to_string(i / max_pending_per_origin) + ".example";
        signers.emplace_back([&queue, origin] { (void)ask_user(queue, origin, AskSignMessage{"hi", 2}); });
    }
    wait_for_pending(queue, max_pending_connects + max_pending_requests);
    EXPECT_EQ(pending_requests(queue).size(), max_pending_connects + max_pending_requests);

    // A connect answered: the first in line is shown, under the next id, with its wait from now.
    const Instant before = mono_now();
    for (const PendingRequest& r : pending_requests(queue))
        if (r.origin == other_site(0)) { EXPECT_TRUE(decide_request(queue, r.id, false)); }
    auto list = pending_requests(queue);
    ASSERT_EQ(list.back().origin, "https://ninth.example");
    EXPECT_EQ(list.back().id, max_pending_connects + max_pending_requests + 1);
    EXPECT_EQ(list.back().title, "ninth.example asks to see your address");
    EXPECT_GE(list.back().created, before);
    EXPECT_EQ(connect_line(queue), std::vector<std::string>{"https://tenth.example"});
    // One in line refused by its origin hears no at once; an origin with nothing waiting, nothing.
    EXPECT_TRUE(refuse_connects(queue, "https://tenth.example"));
    asks.back()->thread.join();
    EXPECT_EQ(asks.back()->answer, false);
    EXPECT_TRUE(connect_line(queue).empty());
    EXPECT_FALSE(refuse_connects(queue, "https://tenth.example"));

    // An origin's asks: two wait for its one connect; a third is told its own connect waits.
    asks.push_back(ask_connect(queue, other_site(1)));
    EXPECT_TRUE(testing::eventually([&] {
        std::lock_guard lock(queue.mutex);
        return std::ranges::any_of(queue.connects, [](const ConnectAsk& c) { return c.askers == 2; });
    }));
    EXPECT_EQ(refused_at_once(queue, other_site(1)), Unanswered::connect_pending);

    // The line fills up to its bound. A site new to the wallet is still taken, in place of the
    // newest in line. That site, asking again, is taken too, in place of the oldest in line rather
    // than of the site that took its place; and a further new site takes the place of the newest
    // in line of a site that gave way before.
    for (std::size_t i = max_pending_connects; i < max_pending_connects + max_connects_in_line; ++i)
        asks.push_back(ask_connect(queue, other_site(i)));
    ASSERT_TRUE(testing::eventually([&] { return connect_line(queue).size() == max_connects_in_line; }));
    const auto in_line = [&](std::string_view origin) { return std::ranges::count(connect_line(queue), origin); };
    const std::string newest = last_in_line(queue);
    asks.push_back(ask_connect(queue, "https://one-more.example"));
    ASSERT_TRUE(testing::eventually([&] { return last_in_line(queue) == "https://one-more.example"; }));
    EXPECT_EQ(connect_line(queue).size(), max_connects_in_line);
    EXPECT_EQ(in_line(newest), 0);
    const std::string oldest = connect_line(queue).front();
    asks.push_back(ask_connect(queue, newest));
    ASSERT_TRUE(testing::eventually([&] { return last_in_line(queue) == newest; })) << "asking again, it is taken";
    EXPECT_EQ(in_line(oldest), 0);
    EXPECT_EQ(in_line("https://one-more.example"), 1);
    asks.push_back(ask_connect(queue, "https://another.example"));
    ASSERT_TRUE(testing::eventually([&] { return last_in_line(queue) == "https://another.example"; }));
    EXPECT_EQ(in_line(newest), 0);
    EXPECT_EQ(in_line("https://one-more.example"), 1);
    EXPECT_EQ(connect_line(queue).size(), max_connects_in_line);

    // Both asks of an origin take its one answer. Then every connect that waits, on the page and
    // in line, is refused at once as the person's no, and the connected sites' requests stay.
    for (const PendingRequest& r : pending_requests(queue))
        if (r.origin == other_site(1)) { EXPECT_TRUE(decide_request(queue, r.id, true)); }
    const std::size_t connects = connect_line(queue).size() + pending_requests(queue).size() - max_pending_requests;
    EXPECT_EQ(refuse_all_connects(queue), connects);
    EXPECT_TRUE(connect_line(queue).empty());
    EXPECT_EQ(pending_requests(queue).size(), max_pending_requests);
    EXPECT_EQ(refuse_all_connects(queue), 0u);
    while (!pending_requests(queue).empty())
        for (const PendingRequest& r : pending_requests(queue)) (void)decide_request(queue, r.id, false);
    for (auto& a : asks)
        if (a->thread.joinable()) a->thread.join();
    for (auto& t : signers) t.join();
    EXPECT_EQ(asks[1]->answer, true);
    EXPECT_EQ(asks[10]->answer, true);
    // Those that gave way: the newest in line, twice, and the oldest once.
    EXPECT_EQ(std::ranges::count_if(asks, [](const auto& a) { return a->why == Unanswered::line_full; }), 3);
    EXPECT_EQ(std::ranges::count_if(asks, [](const auto& a) { return a->answer == false; }),
              static_cast<std::ptrdiff_t>(connects + 2));  // and two refused one by one before
    EXPECT_TRUE(queue.connects.empty());
    EXPECT_TRUE(queue.answers.empty());
}

// The origins of one site share its places: at most two of its connects are on the page and two
// in line, a further one turned away at once; the next shown is the oldest of the site with the
// fewest on the page, and the page's last place goes only to a site with none there.
TEST(RequestQueue, OneSitesOriginsShareItsPlaces) {
    RequestQueue queue;
    queue.answer_wait = 60s;
    const auto sub = [](int site, int i) {
        return "https://f" + std::to_string(i) + ".many" + std::to_string(site) + ".example";
    };
    const auto shown_of = [&](int site) {
        std::size_t n = 0;
        for (const PendingRequest& r : pending_requests(queue))
            n += r.origin.ends_with(".many" + std::to_string(site) + ".example");
        return n;
    };
    std::vector<std::unique_ptr<Asking>> asks;
    for (int i = 0; i < 4; ++i) asks.push_back(ask_connect(queue, sub(0, i)));
    ASSERT_TRUE(testing::eventually([&] { return connect_line(queue).size() == 2; }));
    EXPECT_EQ(shown_of(0), max_connects_shown_per_site);
    EXPECT_EQ(refused_at_once(queue, sub(0, 4)), Unanswered::line_full);
    // Three more sites of four origins each: two of each shown while the page has more than one
    // place free, two in line, one turned away; the last place waits for a site with none on the
    // page.
    for (int site = 1; site < 4; ++site)
        for (int i = 0; i < 4; ++i) asks.push_back(ask_connect(queue, sub(site, i)));
    ASSERT_TRUE(testing::eventually([&] { return connect_line(queue).size() == 2 * 4; }));
    EXPECT_EQ(pending_requests(queue).size(), max_pending_connects - 1);
    asks.push_back(ask_connect(queue, "https://new.example"));
    ASSERT_TRUE(testing::eventually([&] { return pending_requests(queue).size() == max_pending_connects; }));
    EXPECT_EQ(pending_requests(queue).back().origin, "https://new.example");

    // It is refused: its place stays kept, and the next site new to the page is shown at once.
    EXPECT_TRUE(decide_request(queue, pending_requests(queue).back().id, false));
    EXPECT_EQ(pending_requests(queue).size(), max_pending_connects - 1);
    asks.push_back(ask_connect(queue, "https://later.example"));
    ASSERT_TRUE(testing::eventually([&] { return pending_requests(queue).size() == max_pending_connects; }));
    EXPECT_EQ(pending_requests(queue).back().origin, "https://later.example");

    while (!pending_requests(queue).empty())
        for (const PendingRequest& r : pending_requests(queue)) (void)decide_request(queue, r.id, false);
    for (auto& a : asks) a->thread.join();
    EXPECT_TRUE(queue.connects.empty());
}

// A connect waits in line without its time running, and its whole wait once it is shown; one that
// leaves the line, or that another wallet's arrival withdraws, is never shown.
TEST(RequestQueue, AConnectsWaitStartsWhenItIsShown) {
    RequestQueue queue;
    queue.answer_wait = 3s;  // long enough for this thread to look on a busy machine
    std::vector<std::unique_ptr<Asking>> shown;
    for (std::size_t i = 0; i < max_pending_connects; ++i) shown.push_back(ask_connect(queue, other_site(i)));
    wait_for_pending(queue, max_pending_connects);
    auto in_line = ask_connect(queue, "https://waits.example");
    std::atomic<bool> gone{false};
    std::optional<bool> left_answer = true;
    Unanswered left_why = Unanswered::timed_out;
    std::thread leaving([&] {
        left_answer = ask_user(queue, "https://leaves.example", AskConnect{}, nullptr, [&] { return gone.load(); }, &left_why);
    });
    ASSERT_TRUE(testing::eventually([&] { return connect_line(queue).size() == 2; }));
    gone = true;
    leaving.join();
    EXPECT_EQ(left_answer, std::nullopt);
    EXPECT_EQ(left_why, Unanswered::site_left);
    EXPECT_EQ(connect_line(queue), std::vector<std::string>{"https://waits.example"});

    // The shown ones run out; the one in line is shown then, and runs out a whole wait later.
    for (auto& a : shown) a->thread.join();
    for (auto& a : shown) EXPECT_EQ(a->why, Unanswered::timed_out);
    const auto list = wait_for_pending(queue, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].origin, "https://waits.example");
    const Instant shown_at = list[0].created;
    in_line->thread.join();
    EXPECT_GE(mono_now() - shown_at, queue.answer_wait);
    EXPECT_EQ(in_line->why, Unanswered::timed_out);

    // Another wallet: the connects shown and in line are all withdrawn.
    queue.answer_wait = 60s;
    std::vector<std::unique_ptr<Asking>> asks;
    for (std::size_t i = 0; i < max_pending_connects + 2; ++i) asks.push_back(ask_connect(queue, other_site(i)));
    ASSERT_TRUE(testing::eventually([&] { return connect_line(queue).size() == 2; }));
    withdraw_requests(queue, Withdrawal::wallet_changed);
    for (auto& a : asks) {
        a->thread.join();
        EXPECT_EQ(a->answer, false);
        EXPECT_EQ(a->withdrawn, Withdrawal::wallet_changed);
    }
    EXPECT_TRUE(pending_requests(queue).empty());
    EXPECT_TRUE(connect_line(queue).empty());
    EXPECT_TRUE(queue.connects.empty());
}

// The page's answer to a connect is taken while one of its asks is still there; once every one of
// them has left, it is not, and the page is told that the site left.
TEST(RequestQueue, AConnectIsAnsweredOnlyWhileOneOfItsAsksIsThere) {
    struct Row {
        const char* name;
        std::vector<bool> gone;  // each ask's site, when the page answers
        bool answered;
    };
    const Row rows[] = {
        {"its one ask left", {true}, false},
        {"both asks left", {true, true}, false},
        {"one of two asks left", {true, false}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RequestQueue queue;
        std::vector<std::unique_ptr<std::atomic<bool>>> gone;
        std::vector<std::thread> asks;
        std::vector<std::optional<bool>> answers(row.gone.size());
        for (std::size_t i = 0; i < row.gone.size(); ++i) {
            gone.push_back(std::make_unique<std::atomic<bool>>(false));
            asks.emplace_back([&, i, left = gone.back().get()] {
                answers[i] = ask_user(queue, "https://app.example", AskConnect{}, nullptr, [left] { return left->load(); });
            });
            ASSERT_TRUE(testing::eventually([&] {
                std::lock_guard lock(queue.mutex);
                return !queue.connects.empty() && queue.connects.front().askers == i + 1;
            }));
        }
        for (std::size_t i = 0; i < row.gone.size(); ++i) *gone[i] = row.gone[i];
        bool site_left = false;
        EXPECT_EQ(decide_request(queue, 1, true, &site_left), row.answered);
        EXPECT_EQ(site_left, !row.answered);
        for (auto& t : asks) t.join();
        for (std::size_t i = 0; i < row.gone.size(); ++i) {
            if (!row.gone[i]) { EXPECT_EQ(answers[i], true); }
            if (!row.answered) { EXPECT_EQ(answers[i], std::nullopt); }
        }
        EXPECT_TRUE(pending_requests(queue).empty());
        EXPECT_TRUE(queue.connects.empty());
    }
}

// A place is taken before a request is prepared: places taken count as waiting requests, per
// origin and in all; one given back unused, or moved and then dropped, is free again; one used
// becomes the request shown with no moment between in which another could take it.
TEST(RequestQueue, APlaceTakenCountsUntilGivenBackOrShown) {
    RequestQueue queue;
    std::vector<PromptPlace> places;
    for (std::size_t i = 0; i < max_pending_per_origin; ++i) places.push_back(take_place(queue, "https://one.example"));
    for (const PromptPlace& p : places) EXPECT_TRUE(p);
    EXPECT_FALSE(take_place(queue, "https://one.example"));
    EXPECT_TRUE(pending_requests(queue).empty());  // nothing is shown for a place alone
    Unanswered why = Unanswered::timed_out;
    EXPECT_EQ(ask_user(queue, "https://one.example", AskSignMessage{"hi", 2}, nullptr, nullptr, &why), std::nullopt);
    EXPECT_EQ(why, Unanswered::no_place);
    EXPECT_EQ(ask_user(PromptPlace{}, AskSignMessage{"hi", 2}, nullptr, nullptr, &why), std::nullopt);
    EXPECT_EQ(why, Unanswered::no_place);

    // Given back: dropped, or replaced by another moved in.
    places.pop_back();
    PromptPlace moved = take_place(queue, "https://one.example");
    ASSERT_TRUE(moved);
    EXPECT_FALSE(take_place(queue, "https://one.example"));
    places.front() = std::move(moved);
    EXPECT_FALSE(moved);
    places.push_back(take_place(queue, "https://one.example"));
    EXPECT_TRUE(places.back());

    // Used: the request is shown and still holds its place.
    std::promise<std::optional<bool>> answer;
    std::thread asker([&] { answer.set_value(ask_user(std::move(places.front()), AskSignMessage{"hi", 2})); });
    const auto list = wait_for_pending(queue, 1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].origin, "https://one.example");
    EXPECT_FALSE(take_place(queue, "https://one.example"));
    EXPECT_TRUE(decide_request(queue, list[0].id, true));
    EXPECT_EQ(answer.get_future().get(), true);
    asker.join();
    EXPECT_TRUE(take_place(queue, "https://one.example"));

    // In all, places taken by every origin count.
    places.clear();
    for (std::size_t i = 0; i < max_pending_requests; ++i)
        places.push_back(take_place(queue, "https://site" + std::to_string(i / max_pending_per_origin) + ".example"));
    EXPECT_TRUE(std::ranges::all_of(places, [](const PromptPlace& p) { return static_cast<bool>(p); }));
    EXPECT_FALSE(take_place(queue, "https://fresh.example"));
    places.clear();
    EXPECT_TRUE(queue.held.empty());
}

TEST(RequestQueue, NoAnswerInTimeLeavesNothingBehind) {
    RequestQueue queue;
    queue.answer_wait = 150ms;
    EXPECT_EQ(ask_user(queue, "https://site.example", AskConnect{}), std::nullopt);
    EXPECT_TRUE(pending_requests(queue).empty());
    EXPECT_FALSE(decide_request(queue, 1, true));
    EXPECT_TRUE(queue.answers.empty());
    // The next request takes the next id.
    EXPECT_EQ(ask_user(queue, "https://site.example", AskConnect{}), std::nullopt);
    EXPECT_EQ(queue.last_id, 2u);
}

TEST(RequestQueue, AnAnswerStoredAtTheDeadlineStillWins) {
    RequestQueue queue;
    queue.answer_wait = 0ms;
    // The answer is there before the waiter first looks, with its time already over.
    queue.last_id = 4;
    queue.answers[5] = true;
    EXPECT_EQ(ask_user(queue, "https://site.example", AskConnect{}), true);
    EXPECT_TRUE(queue.answers.empty());
}

TEST(RequestQueue, ADroppedRequestStillWaitsOutItsTime) {
    RequestQueue queue;
    queue.answer_wait = 2000ms;  // long enough for this thread to see the request on a busy machine
    std::promise<std::optional<bool>> answer;
    std::thread waiter([&] { answer.set_value(ask_user(queue, "https://site.example", AskConnect{})); });
    const auto list = wait_for_pending(queue, 1);
    ASSERT_EQ(list.size(), 1u);
    drop_stale_requests(queue, list[0].created + 185s);
    EXPECT_TRUE(pending_requests(queue).empty());
    EXPECT_FALSE(decide_request(queue, 1, true));  // gone: it cannot be answered any more
    EXPECT_EQ(answer.get_future().get(), std::nullopt);
    waiter.join();
}

PendingRequest listed(std::uint64_t id, Ask ask) {
    PendingRequest r;
    r.id = id;
    r.origin = "https://app.example";
    r.host = "app.example";
    r.ask = std::move(ask);
    r.title = "t";
    r.lines = {"a", "b"};
    r.yes = "Yes";
    r.created_unix = 100 + id;
    return r;
}

TEST(PendingJson, EveryKindInListOrder) {
    const std::vector<PendingRequest> list = {
        listed(1, AskConnect{}),
        listed(2, AskSendTransaction{{"Send 1 ORV"}}),
        listed(3, AskSignMessage{std::nullopt, 4}),
        listed(4, AskSignTypedData{{"Domain: none"}, std::nullopt}),
        listed(5, AskSignTypedData{{}, 31337}),
        listed(6, AskWatchAsset{*parse_address("0x70997970c51812dc3a010c7d01b50e0d17dc79c8"), "TOK"}),
    };
    const json::Value rows = encode_pending_requests_json(list);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(json::write_compact(rows[0]),
              R"({"ask":{"kind":"connect"},"created_unix":101,"digest":")" + request_digest(list[0], nullptr) +
                  R"(","host":"app.example","id":1,"lines":["a","b"],)"
              R"("origin":"https://app.example","title":"t","yes":"Yes"})");
    const std::vector<std::string> asks = {
        R"({"kind":"connect"})",
        R"({"differs":null,"kind":"send_transaction","sentences":["Send 1 ORV"]})",
        R"({"bytes":4,"kind":"sign_message","text":null})",
        R"({"chain_id":null,"kind":"sign_typed_data","lines":["Domain: none"]})",
        R"({"chain_id":31337,"kind":"sign_typed_data","lines":[]})",
        R"({"address":"0x70997970C51812dc3A010C7d01b50e0d17dc79C8","kind":"watch_asset","symbol":"TOK"})",
    };
    for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(json::write_compact(rows[i]["ask"]), asks[i]);
    EXPECT_EQ(json::write_compact(encode_pending_requests_json({})), "[]");
}

// After a restart the Websites view reads the website payments back from their records, once:
// each not final, and each whose record changed less than ten minutes ago, before the outcomes of
// this run (the newest of them first); not the wallet's own payments, nor one an outcome names
// already. A payment taken back is told in the node's words kept with it.
TEST(RequestQueue, WebsitePaymentsAreReadBackFromTheirRecordsOnce) {
    RequestQueue queue;
    PendingRequest asked;
    asked.id = 1;
    asked.ask = AskSendTransaction{};
    queue.requests.push_back(asked);
    queue.last_id = 1;
    ASSERT_TRUE(decide_request(queue, 1, true));
    settle_outcome(queue, 1, OutcomeState::sent, "0x" + std::string(64, 'k'), "");
    const std::uint64_t now = unix_now();
    struct Row {
        char mark;  // its hash's digits
        std::string site;
        PaymentState state;
        bool final;
        std::uint64_t changed_ago;  // 0: a record written before the time was kept
        std::string refusal;
    };
    const std::vector<Row> rows = {
        {'a', "https://shop.example", PaymentState::open, false, 0, ""},
        {'b', "https://shop.example", PaymentState::included, true, 5 * 60, ""},
        {'c', "https://shop.example", PaymentState::included, true, 11 * 60, ""},
        {'d', "https://shop.example", PaymentState::included, true, 0, ""},
        {'e', "", PaymentState::open, false, 60, ""},
        {'k', "https://shop.example", PaymentState::open, false, 60, ""},
        {'f', "https://other.example", PaymentState::taken_back, false, 60, "insufficient funds for gas * price + value"},
    };
    std::vector<Sent> records;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Sent s;
        s.hash = "0x" + std::string(64, rows[i].mark);
        s.site = rows[i].site;
        s.state = rows[i].state;
        s.sent_unix = now - 3600 + i;
        s.changed_unix = rows[i].changed_ago == 0 ? 0 : now - rows[i].changed_ago;
        s.refusal = rows[i].refusal;
        s.sentences = {"Send 1 ORV"};
        records.push_back(s);
    }
    std::vector<RecalledPayment> payments;
    for (std::size_t i = 0; i < rows.size(); ++i)
        payments.push_back({&records[i], OutcomeRecord{rows[i].state, 0, 0, rows[i].final}});
    recall_outcomes(queue, [&] { return payments; });
    recall_outcomes(queue, [&] { return payments; });  // once a run
    std::string hashes;
    for (const RequestOutcome& o : request_outcomes(queue)) hashes += o.hash ? (*o.hash)[2] : '-';
    EXPECT_EQ(hashes, "kfba");
    const json::Value shown = encode_outcomes_json(request_outcomes(queue));
    EXPECT_EQ(shown[1]["origin"], "https://other.example");
    EXPECT_EQ(shown[1]["title"], "other.example asks you to send a transaction");
    EXPECT_EQ(shown[1]["lines"], json::Value::array({"Send 1 ORV"}));
    EXPECT_EQ(shown[1]["state"], "refused");
    EXPECT_EQ(shown[1]["text"], "The node refused it: insufficient funds for gas * price + value.");
    EXPECT_EQ(shown[1]["ended_unix"], now - 60);
    EXPECT_EQ(shown[3]["text"], "On its way, waiting for a block.");
    // Ten minutes after its record last changed, a final one leaves the state document.
    std::string in_document;
    for (const RequestOutcome& o : request_outcomes(queue, mono_now() + 5min + 1s)) in_document += (*o.hash)[2];
    EXPECT_EQ(in_document, "kfa");
}

// What became of a site's payment is its record's: it stays on the Websites view while it is not
// final, however many requests another connected site has refused before any card at once (of
// those the view keeps that site's 5 newest), and after a restart of the engine it is read back
// from the history.
class OutcomesKept : public testing::DevNodeSuite {
protected:
    // The engine on the development node, its bridge on a free port (once more when another
    // program took the port first).
    void start() {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string free_url = testing::unused_loopback_url();
            bridge_ = static_cast<std::uint16_t>(std::stoi(free_url.substr(free_url.rfind(':') + 1)));
            testing::EngineLaunch launch;
            launch.data_dir = dir_.path() / "data";
            launch.rpc = node_->url();
            launch.args = {"--port", "0", "--bridge-port", std::to_string(bridge_)};
            engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
            const bool answering = testing::eventually([&] {
                return ask(kShop, R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})").contains("result") ||
                       engine_->stderr_text().find("could not listen") != std::string::npos;
            });
            if (engine_->stderr_text().find("could not listen") == std::string::npos) {
                ASSERT_TRUE(answering) << engine_->stderr_text();
                return;
            }
        }
        FAIL() << "no free port for the bridge";
    }
    json::Value ask(std::string_view origin, const std::string& body) const {
        try {
            auto parsed = json::parse(testing::http_raw(bridge_, testing::bridge_post_text(bridge_, origin, body)).body);
            return parsed ? *parsed : json::Value();
        } catch (const std::exception&) {
            return json::Value();
        }
    }
    json::Value page(const std::string& method, const std::string& path, const std::string& body = {}) const {
        const auto r = engine_->page(method, path, body);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        auto parsed = json::parse(r.body);
        return parsed ? *parsed : json::Value();
    }
    // The outcomes the Websites view lists, newest first, as "origin hash" each ("-" without one).
    static std::vector<std::string> outcomes(const json::Value& list) {
        std::vector<std::string> out;
        for (const json::Value& o : list)
            out.push_back(o["origin"].get<std::string>() + " " + (o["hash"].is_string() ? o["hash"].get<std::string>() : "-"));
        return out;
    }

    static constexpr std::string_view kShop = "https://shop.example";
    static constexpr std::string_view kNoisy = "https://noisy.example";
    testing::TempDir dir_;
    std::uint16_t bridge_ = 0;
    std::unique_ptr<testing::EngineProcess> engine_;
};

TEST_F(OutcomesKept, ASitesPaymentStaysThroughAnotherSitesRefusalsAndARestart) {
    start();
    const std::string password = "outcomes test password";
    page("POST", "api/import", json::Value{{"mode", "key"}, {"data", testing::dev_key_hex}, {"password", password}}.dump());
    page("POST", "api/unlock", json::Value{{"password", password}}.dump());
    for (std::string_view site : {kShop, kNoisy}) {
        auto asked = std::async(std::launch::async, [&] {
            return ask(site, R"({"jsonrpc":"2.0","id":1,"method":"eth_requestAccounts","params":[]})");
        });
        json::Value connect;
        ASSERT_TRUE(testing::eventually([&] {
            connect = page("GET", "api/bridge/pending");
            return connect.size() == 1;
        }));
        page("POST", "api/bridge/decide", json::Value{{"id", connect[0]["id"]}, {"yes", true}}.dump());
        ASSERT_TRUE(asked.get().contains("result"));
    }

    // The shop's payment, approved.
    auto paid = std::async(std::launch::async, [&] {
        return ask(kShop, R"({"jsonrpc":"2.0","id":1,"method":"eth_sendTransaction","params":[{"from":")" +
                              std::string(testing::dev_address) +
                              R"(","to":"0x000000000000000000000000000000000000dEaD","value":"0x1"}]})");
    });
    json::Value card;
    const bool shown = testing::eventually([&] {
        card = page("GET", "api/bridge/pending");
        return card.size() == 1 || paid.wait_for(0s) == std::future_status::ready;
    });
    ASSERT_TRUE(shown && card.size() == 1) << (paid.wait_for(0s) == std::future_status::ready ? paid.get().dump() : "")
                                           << engine_->stderr_text();
    page("POST", "api/bridge/decide", json::Value{{"id", card[0]["id"]}, {"yes", true}}.dump());
    const json::Value answer = paid.get();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    const json::Value hash = answer["result"];

    // Another site's 60 payments refused at once, before any card: coins to a new account with no code.
    std::string batch = "[";
    for (int i = 1; i <= 60; ++i) {
        batch += (i > 1 ? "," : "") + std::string(R"({"jsonrpc":"2.0","id":)") + std::to_string(i) +
                 R"(,"method":"eth_sendTransaction","params":[{"data":"0x","value":"0x1"}]})";
    }
    const json::Value refused = ask(kNoisy, batch + "]");
    ASSERT_EQ(refused.size(), 60u) << refused.dump();
    const std::string noisy_refused = std::string(kNoisy) + " -";
    const std::string shop_paid = std::string(kShop) + " " + hash.get<std::string>();
    const json::Value kept = page("GET", "api/bridge/outcomes");
    const std::vector<std::string> five_and_paid = {noisy_refused, noisy_refused, noisy_refused,
                                                    noisy_refused, noisy_refused, shop_paid};
    EXPECT_EQ(outcomes(kept), five_and_paid);
    EXPECT_EQ(outcomes(page("GET", "api/state")["bridge"]["outcomes"]), five_and_paid);
    // The newest five of the sixty.
    for (std::size_t i = 1; i < 5 && i < kept.size(); ++i) EXPECT_EQ(kept[i]["id"].get<std::uint64_t>() + 1, kept[i - 1]["id"]);

    // After a restart the shop's payment is read back from the history, as its record says.
    engine_.reset();
    start();
    const json::Value again = page("GET", "api/bridge/outcomes");
    EXPECT_EQ(outcomes(again), std::vector<std::string>{shop_paid}) << again.dump();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(again[0]["state"] == "open" || again[0]["state"] == "included") << again.dump();
    EXPECT_FALSE(again[0]["lines"].empty());
    EXPECT_EQ(outcomes(page("GET", "api/state")["bridge"]["outcomes"]), std::vector<std::string>{shop_paid});
}

}  // namespace
}  // namespace orv::engine
