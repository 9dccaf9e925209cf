#include "engine/bridge/request_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/address.hpp"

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
              R"([{"ask":{"kind":"connect"},"created_unix":)" + created +
                  R"(,"host":"site.example:8443","id":1,"lines":["It will see your address and your balance, and )"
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
    EXPECT_EQ(ask_user(queue, "https://one.example", AskSignMessage{"hi", 2}), std::nullopt);
    EXPECT_EQ(ask_user(queue, "https://one.example", AskConnect{}), std::nullopt);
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

// Any origin can ask to connect, so made-up origins could fill every place: connect prompts have
// a share of their own, and a connected site's request still finds a place when it is full.
TEST(RequestQueue, ConnectPromptsHavePlacesOfTheirOwn) {
    RequestQueue queue;
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < max_pending_connects; ++i) {
        const std::string origin = "https://sub" + std::to_string(i) + ".made-up.example";
        waiters.emplace_back([&queue, origin] { (void)ask_user(queue, origin, AskConnect{}); });
    }
    wait_for_pending(queue, max_pending_connects);
    // A further connect prompt from a new origin is refused at once, as unanswered.
    EXPECT_EQ(ask_user(queue, "https://another.made-up.example", AskConnect{}), std::nullopt);
    EXPECT_EQ(queue.last_id, max_pending_connects);
    // The connected sites' requests still have all their places.
    for (std::size_t i = 0; i < max_pending_requests; ++i) {
        const std::string origin = "https://shop" + std::to_string(i / max_pending_per_origin) + ".example";
        waiters.emplace_back([&queue, origin] { (void)ask_user(queue, origin, AskSignMessage{"hi", 2}); });
    }
    const auto list = wait_for_pending(queue, max_pending_connects + max_pending_requests);
    ASSERT_EQ(list.size(), max_pending_connects + max_pending_requests);
    EXPECT_EQ(ask_user(queue, "https://fresh.example", AskSignMessage{"hi", 2}), std::nullopt);
    EXPECT_EQ(ask_user(queue, "https://fresh.example", AskConnect{}), std::nullopt);
    // A connect prompt answered makes room for one more, and only for a connect prompt.
    EXPECT_TRUE(decide_request(queue, list.front().id, false));
    std::promise<std::optional<bool>> late;
    std::thread last([&] { late.set_value(ask_user(queue, "https://fresh.example", AskConnect{})); });
    const auto after = wait_for_pending(queue, max_pending_connects + max_pending_requests);
    ASSERT_EQ(after.back().origin, "https://fresh.example");
    EXPECT_TRUE(decide_request(queue, after.back().id, true));
    EXPECT_EQ(late.get_future().get(), true);
    last.join();
    for (const PendingRequest& r : pending_requests(queue)) EXPECT_TRUE(decide_request(queue, r.id, false));
    for (std::thread& t : waiters) t.join();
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
              R"({"ask":{"kind":"connect"},"created_unix":101,"host":"app.example","id":1,"lines":["a","b"],)"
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

}  // namespace
}  // namespace orv::engine
