#include "engine/bridge/bridge_dispatch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/amount.hpp"
#include "core/clock.hpp"
#include "core/eip712/eip712.hpp"
#include "core/chain/hex.hpp"
#include "core/chain/keys.hpp"
#include "core/chain/message_sig.hpp"
#include "core/chain/transaction.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/bridge/bridge.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/bridge/send_review.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/chain/payment_follow.hpp"
#include "engine/data/data_files.hpp"
#include "engine/http/routes.hpp"
#include "engine/wallet/state_view.hpp"
#include "engine/send/turns.hpp"
#include "rpc/client.hpp"
#include "rpc/operations.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/script_signer.hpp"
#include "testing/support.hpp"
#include "testing/test_token.hpp"

namespace orv::engine {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const std::string kSite = "https://app.example";
const std::string kWallet = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
const std::string kToken = "0x5FbDB2315678afecb367f032d93F642f64180aa3";

struct World {
    bool bridge_on = true;
    bool wallet = true;      // the signer's status names an address
    bool unlocked = false;   // and says it is unlocked
    bool connected = false;  // the site is in sites.json
    std::string node_url = testing::unused_loopback_url();
};

std::shared_ptr<SharedState> make_state(const TempDir& dir, const World& s) {
    Settings settings = default_settings();
    settings.rpc = s.node_url;
    settings.bridge_on = s.bridge_on;
    EngineState state = initial_engine_state(dir.path(), settings);
    state.endpoint_url = s.node_url;
    state.cached_signer_status = s.wallet ? json::Value{{"address", kWallet}, {"unlocked", s.unlocked}}
                                          : json::Value{{"address", nullptr}, {"unlocked", false}};
    if (s.connected) state.sites.push_back(Site{std::string(kSite), 1, 1});
    return std::make_shared<SharedState>(std::move(state));
}

// A call alone, by the road the bridge port takes.
std::string call(SharedState& shared, const std::string& body, std::string_view origin = kSite) {
    return dispatch_bridge_single(body, shared, origin);
}

// The same call as a batch's only element.
std::string call_in_batch(SharedState& shared, const std::string& body) {
    const std::string batch = "[" + body + "]";
    return dispatch_bridge_batch(json::item_texts(batch).value().value(), shared, kSite);
}

std::string error_answer(std::int64_t code, std::string_view message, std::string_view id = "1") {
    return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + std::string(message) + R"("},"id":)" +
           std::string(id) + R"(,"jsonrpc":"2.0"})";
}

std::string result_answer(std::string_view result, std::string_view id = "1") {
    return R"({"id":)" + std::string(id) + R"(,"jsonrpc":"2.0","result":)" + std::string(result) + "}";
}

RequestQueue& queue_of(SharedState& shared) { return *(*shared.lock())->request_queue; }

// The wallet page: waits for the next request, notes it, and answers it (or only notes it when
// `yes` is none). `before` runs between noting and answering.
std::future<PendingRequest> page_answers(std::shared_ptr<SharedState> shared, std::optional<bool> yes,
                                         std::function<void()> before = {}) {
    std::shared_ptr<RequestQueue> queue = (*shared->lock())->request_queue;
    return std::async(std::launch::async, [queue, yes, before] {
        for (int i = 0; i < 4000; ++i) {
            auto list = pending_requests(*queue);
            if (!list.empty()) {
                if (before) before();
                if (yes) decide_request(*queue, list.front().id, *yes);
                return list.front();
            }
            std::this_thread::sleep_for(5ms);
        }
        return PendingRequest{};
    });
}

TEST(BridgeDispatch, TheOrderOfTestsWithoutAPrompt) {
    testing::FakeNode node;
    node.answer_result("eth_getBalance", "0x3e8");
    struct Row {
        World setup;
        std::string call;
        std::string answer;
    };
    World off;
    off.bridge_on = false;
    World none;
    none.wallet = false;
    World connected;
    connected.connected = true;
    World connected_no_wallet = connected;
    connected_no_wallet.wallet = false;
    World fake;
    fake.wallet = false;
    fake.node_url = node.url();
    const Row rows[] = {
        // 1. refused methods, before everything else: method not found (EIP-1474)
        {off, R"({"id":1,"method":"eth_sign"})", error_answer(-32601, "this wallet never signs a bare hash")},
        {none, R"({"id":1,"method":"eth_signTypedData"})", error_answer(-32601, "use eth_signTypedData_v4")},
        {none, R"({"id":1,"method":"eth_signTypedData_v1"})", error_answer(-32601, "use eth_signTypedData_v4")},
        {none, R"({"id":1,"method":"eth_signTypedData_v3"})", error_answer(-32601, "use eth_signTypedData_v4")},
        {none, R"({"id":1,"method":"wallet_getPermissions"})",
         error_answer(-32601, "permissions are per site and set in the wallet window")},
        {none, R"({"id":1,"method":"wallet_requestPermissions"})",
         error_answer(-32601, "permissions are per site and set in the wallet window")},
        {none, R"({"id":1,"method":"eth_decrypt"})", error_answer(-32601, "not offered")},
        {none, R"({"id":1,"method":"eth_getEncryptionPublicKey"})", error_answer(-32601, "not offered")},
        // 3. websites turned off
        {off, R"({"id":1,"method":"eth_chainId"})",
         error_answer(4100, "websites are not allowed to connect (Settings in Orvane Wallet)")},
        // 4, 5. the chain, from the wallet itself
        {none, R"({"id":1,"method":"eth_chainId"})", result_answer(R"("0x1c8e")")},
        {none, R"({"id":1,"method":"net_version"})", result_answer(R"("7310")")},
        // 6. accounts: only for a connected site, also while locked
        {World{}, R"({"id":1,"method":"eth_accounts"})", result_answer("[]")},
        {connected_no_wallet, R"({"id":1,"method":"eth_accounts"})", result_answer("[]")},
        {connected, R"({"id":1,"method":"eth_accounts"})",
         result_answer(R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"])")},
        // 7. the chain switch
        {none, R"({"id":1,"method":"wallet_switchEthereumChain","params":[{"chainId":"0x1c8e"}]})",
         result_answer("null")},
        {none, R"({"id":1,"method":"wallet_switchEthereumChain","params":[{"chainId":"1c8e"}]})",
         result_answer("null")},
        {none, R"({"id":1,"method":"wallet_addEthereumChain","params":[{"chainId":"0X1C8E"}]})", result_answer("null")},
        {none, R"({"id":1,"method":"wallet_switchEthereumChain","params":[{"chainId":7310}]})",
         error_answer(4902, "this wallet is on one network; others are not added from a website")},
        {none, R"({"id":1,"method":"wallet_switchEthereumChain","params":[{"chainId":"7310"}]})",
         error_answer(4902, "this wallet is on one network; others are not added from a website")},
        {none, R"({"id":1,"method":"wallet_switchEthereumChain","params":{"chainId":"0x1c8e"}})",
         error_answer(4902, "this wallet is on one network; others are not added from a website")},
        // Adding another chain is declined: 4902 there would tell the site to add the chain first.
        {none, R"({"id":1,"method":"wallet_addEthereumChain","params":[]})",
         error_answer(4001, "this wallet is on one network; others are not added from a website")},
        {none, R"({"id":1,"method":"wallet_addEthereumChain","params":[{"chainId":"0x1"}]})",
         error_answer(4001, "this wallet is on one network; others are not added from a website")},
        // 8. read-only calls go to the node without a connection or a wallet
        {fake, R"({"id":9,"method":"eth_getBalance","params":["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","latest"]})",
         result_answer(R"("0x3e8")", "9")},
        // unknown methods: not found, with or without a wallet or a connection
        {none, R"({"id":1,"method":"wallet_sendTransaction"})",
         error_answer(-32601, "wallet_sendTransaction is not offered by this wallet")},
        {World{}, R"({"id":1,"method":"eth_frobnicate"})", error_answer(-32601, "eth_frobnicate is not offered by this wallet")},
        {connected, R"({"id":1,"method":"eth_frobnicate"})",
         error_answer(-32601, "eth_frobnicate is not offered by this wallet")},
        // not a request: no object, or no method name (EIP-1474's invalid request)
        {connected, R"({"method":5})", error_answer(-32600, "a call is an object with a method name", "null")},
        {connected, R"({"id":7,"params":[]})", error_answer(-32600, "a call is an object with a method name", "7")},
        {off, R"({"id":7})", error_answer(-32600, "a call is an object with a method name", "7")},
        {World{}, R"([1,2])", error_answer(-32600, "a call is an object with a method name", "null")},
        {World{}, R"("eth_chainId")", error_answer(-32600, "a call is an object with a method name", "null")},
        {connected, R"({"id":1,"method":""})", error_answer(-32601, " is not offered by this wallet")},
        // 9. no wallet
        {none, R"({"id":1,"method":"eth_requestAccounts"})", error_answer(4100, "no wallet on this machine yet")},
        {none, R"({"id":1,"method":"personal_sign"})", error_answer(4100, "no wallet on this machine yet")},
        // 10. a connected site sees its address at once
        {connected, R"({"id":1,"method":"eth_requestAccounts"})",
         result_answer(R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"])")},
        // 11. not connected: before the params are read
        {World{}, R"({"id":1,"method":"personal_sign","params":"nonsense"})",
         error_answer(4100, "connect first (eth_requestAccounts)")},
        // 12, 13, 14, 15: unreadable params are answered before the user is asked
        {connected, R"({"id":1,"method":"personal_sign","params":["0x"]})",
         error_answer(-32602, "refused: an empty message")},
        {connected, R"({"id":1,"method":"personal_sign","params":["0x01"]})",
         error_answer(-32602, "refused: this message is shaped like a transaction; a site must use eth_sendTransaction")},
        {connected, R"({"id":1,"method":"wallet_watchAsset","params":{"type":"ERC20"}})",
         error_answer(-32602, "wallet_watchAsset needs options.address")},
        {connected, R"({"id":1,"method":"wallet_watchAsset","params":[{"options":{"address":"0x12"}}]})",
         error_answer(-32602, "wallet_watchAsset needs options.address")},
        {connected, R"({"id":1,"method":"eth_sendTransaction","params":{}})",
         error_answer(-32602, "eth_sendTransaction needs a transaction object")},
        {connected,
         R"({"id":1,"method":"eth_sendTransaction","params":[{"from":"0x5FbDB2315678afecb367f032d93F642f64180aa3"}]})",
         error_answer(
             4100, "refused: the site named 0x5FbDB2\u20260aa3 as the sender but this wallet is 0xf39Fd6\u20262266")},
        {connected, R"({"id":1,"method":"eth_sendTransaction","params":[{"from":"0x12"}]})",
         error_answer(-32602, "an address has 40 hex digits, not 2")},
        {connected, R"({"id":1,"method":"eth_sendTransaction","params":[{"chainId":"0x1"}]})",
         error_answer(-32602, "the site asked for chain 1 but this wallet is on chain 7310")},
        {connected, R"({"id":1,"method":"eth_sendTransaction","params":[{"nonce":"0xzz"}]})",
         error_answer(-32602, "not a hex digit: z")},
        // a transaction in any form but the standard one is never read as another
        {connected,
         R"({"id":1,"method":"eth_sendTransaction","params":[{"to":"0x5FbDB2315678afecb367f032d93F642f64180aa3","value":"100000000000000000"}]})",
         error_answer(-32602, R"(value must be a quantity: \"0x\" and hex digits)")},
        {connected, R"({"id":1,"method":"eth_sendTransaction","params":[{"to":1234,"value":"0x1"}]})",
         error_answer(-32602, "to must be an address, or null for a contract creation")},
        {connected, R"({"id":1,"method":"eth_sendTransaction","params":[{"chainId":-1}]})",
         error_answer(-32602, "chainId must be a non-negative integer")},
        // typed data whose values would be signed as other than they are shown
        {connected,
         R"({"id":1,"method":"eth_signTypedData_v4","params":["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",)"
         R"({"types":{"EIP712Domain":[],"M":[{"name":"b","type":"bytes"}]},"primaryType":"M","domain":{},)"
         R"("message":{"b":{"0":1}}}]})",
         error_answer(-32602, R"(bytes: not \"0x\" and hex digits)")},
        {connected,
         R"({"id":1,"method":"eth_signTypedData_v4","params":["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266",)"
         R"({"types":{"EIP712Domain":[],"M":[{"name":"n","type":"uint8"}]},"primaryType":"M","domain":{},)"
         R"("message":{"n":1000}}]})",
         error_answer(-32602, "uint8: 1000 does not fit 8 bits")},
        {connected, R"({"id":1,"method":"eth_signTypedData_v4","params":["0x5FbDB2315678afecb367f032d93F642f64180aa3",{}]})",
         error_answer(4100, "refused: the site named another address")},
        {connected, R"({"id":1,"method":"eth_signTypedData_v4","params":[]})",
         error_answer(-32602, "eth_signTypedData_v4 needs the address")},
        {connected, R"({"id":{"a":[1]},"method":"eth_chainId"})", result_answer(R"("0x1c8e")", R"({"a":[1]})")},
    };
    for (const Row& row : rows) {
        TempDir dir;
        auto shared = make_state(dir, row.setup);
        EXPECT_EQ(call(*shared, row.call), row.answer) << row.call;
        // A batch answers the call as it is answered alone.
        EXPECT_EQ(call_in_batch(*shared, row.call), "[" + row.answer + "]") << row.call;
        EXPECT_TRUE(pending_requests(queue_of(*shared)).empty()) << row.call;  // nobody was asked
    }
    ASSERT_EQ(node.requests().size(), 2u);  // the read, alone and in its batch
    for (const testing::FakeRequest& r : node.requests()) EXPECT_EQ(r.method, "eth_getBalance");
}

// The node's own error reaches the site as the node gave it, so that a library can decode a
// revert from its data; only a node that gives no answer is described in the wallet's words.
TEST(BridgeDispatch, ANodeFailureIsAnsweredAsTheNodeGaveIt) {
    testing::FakeNode node;
    const std::string reverted =
        R"({"code":3,"data":"0x08c379a000000000000000000000000000000000000000000000000000000000000000200000000000)"
        R"(0000000000000000000000000000000000000000000000000000000000026e6f000000000000000000000000000000000000000000)"
        R"(000000000000000000000","message":"execution reverted: no"})";
    node.answer("eth_call", R"({"jsonrpc":"2.0","id":1,"error":)" + reverted + "}");
    node.answer_result("eth_getBlockByNumber", json::Value{{"gasLimit", "0x1c9c380"}});  // read before a call runs
    node.answer("eth_blockNumber", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"header not found"}})");
    node.answer("eth_gasPrice", R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":7,"data":null}})");
    node.answer("eth_getCode", "not JSON");
    TempDir dir;
    World s;
    s.node_url = node.url();
    auto shared = make_state(dir, s);
    EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_call","params":[{"to":"0x5FbDB2315678afecb367f032d93F642f64180aa3"}]})"),
              R"({"error":)" + reverted + R"(,"id":1,"jsonrpc":"2.0"})");
    EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_blockNumber"})"), error_answer(-32000, "header not found"));
    EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_gasPrice"})"),
              R"({"error":{"code":-32000,"data":null,"message":"error"},"id":1,"jsonrpc":"2.0"})");
    const std::string unreadable = call(*shared, R"({"id":1,"method":"eth_getCode"})");
    EXPECT_TRUE(unreadable.starts_with(R"({"error":{"code":-32000,"message":"node: eth_getCode: bad JSON: )")) << unreadable;
}

// A website's transaction, against a node of our own making: the estimate's revert goes back to
// the site untouched and unasked; with the site's own gas the user is asked, and the review
// carries the node's try of the call and where the wallet differs from what the site named.
TEST(BridgeDispatch, AWebsitesSendGetsTheNodesVerdict) {
    testing::FakeNode node;
    node.answer_result("eth_getTransactionCount", "0x4");
    node.answer_result("eth_getBlockByNumber",
                       json::Value{{"baseFeePerGas", "0x7"}, {"gasLimit", "0x1c9c380"}, {"number", "0x1"}});
    node.answer_result("eth_maxPriorityFeePerGas", "0x3b9aca00");
    const std::string reverted = R"({"code":3,"data":"0x08c379a0","message":"execution reverted: no"})";
    node.answer("eth_estimateGas", R"({"jsonrpc":"2.0","id":1,"error":)" + reverted + "}");
    node.answer("eth_call", R"({"jsonrpc":"2.0","id":1,"error":)" + reverted + "}");
    TempDir dir;
    World s;
    s.connected = true;
    s.unlocked = true;
    s.node_url = node.url();
    auto shared = make_state(dir, s);
    const std::string tx = R"("to":"0x5FbDB2315678afecb367f032d93F642f64180aa3","data":"0xa9059cbb")";
    EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_sendTransaction","params":[{)" + tx + "}]}"),
              R"({"error":)" + reverted + R"(,"id":1,"jsonrpc":"2.0"})");
    EXPECT_TRUE(pending_requests(queue_of(*shared)).empty());

    auto page = page_answers(shared, false);
    EXPECT_EQ(call(*shared, R"({"id":2,"method":"eth_sendTransaction","params":[{)" + tx +
                                R"(,"gas":"0x7530","nonce":"0x9","type":"0x0","gasPrice":"0x64","chainId":"0x1c8e",)"
                                R"("accessList":[{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3","storageKeys":[]}]}]})"),
              error_answer(4001, "the person declined", "2"));
    const PendingRequest asked = page.get();
    const auto& ask = std::get<AskSendTransaction>(asked.ask);
    EXPECT_EQ(ask.expected, std::vector<std::string>{"this would fail: node: eth_call: execution reverted: no"});
    EXPECT_TRUE(ask.expected_fails);
    // Tried with the gas limit the site named, which the payment would carry.
    for (const auto& r : node.requests()) {
        if (r.method == "eth_call") {
            EXPECT_EQ(json::parse(r.body).value()["params"][0]["gas"], "0x7530");
        }
    }
    EXPECT_EQ(ask.differs, "Differs from what the site asked: nonce 4 (the site asked 9); fees up to 1000000014 wei "
                           "per gas with a tip of 1000000000 wei (the site asked a gas price of 100 wei); type 2 (the "
                           "site asked 0); the access list left out (the site asked 1 entry)");
    // The contract called, in full beside the sentences that shorten it.
    EXPECT_EQ(ask.addresses, (std::vector<NamedAddress>{{"Contract", *parse_address("0x5FbDB2315678afecb367f032d93F642f64180aa3")}}));
    EXPECT_EQ(json::write_compact(encode_pending_requests_json({asked})[0]["ask"]["addresses"]),
              R"([{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3","role":"Contract"}])");
}

TEST(BridgeDispatch, ForwardedCallsShareOneNodeConnection) {
    testing::FakeNode node;
    node.answer_result("eth_blockNumber", "0x2a");
    TempDir dir;
    World s;
    s.node_url = node.url();
    auto shared = make_state(dir, s);
    for (int i = 1; i <= 20; ++i) {
        const std::string id = std::to_string(i);
        EXPECT_EQ(call(*shared, R"({"id":)" + id + R"(,"method":"eth_blockNumber"})"),
                  R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":"0x2a"})");
    }
    EXPECT_EQ(node.requests().size(), 20u);
#if defined(_WIN32)
    // WinHTTP gets a connection per call to a plain-HTTP node (see rpc/client_http_win32.cpp).
    EXPECT_EQ(node.connections(), 20u);
#else
    EXPECT_EQ(node.connections(), 1u);
#endif
}

// A batch's size and its answers' size are bounded: a batch of too many calls is refused whole,
// and once the answers pass the bound, the call that passed it and the ones after are refused.
TEST(BridgeBatch, TooManyCallsOrTooLargeAnswersAreRefused) {
    testing::FakeNode node;
    const std::string big(1536 * 1024, 'a');  // 1.5 MiB per answer
    node.answer_result("eth_getBalance", big);
    node.answer_result("eth_getCode", std::string(5 << 20, 'c'));
    TempDir dir;
    World s;
    s.node_url = node.url();
    auto shared = make_state(dir, s);
    auto post = [&](const std::string& body) {
        HttpRequest r;
        r.method = "POST";
        r.path = "/rpc";
        r.headers.emplace_back("origin", kSite);
        r.body = body;
        return handle_bridge_request(*shared, 26811, r);
    };
    auto batch_of = [](std::size_t n, std::string_view method) {
        std::string b = "[";
        for (std::size_t i = 1; i <= n; ++i)
            b += (i > 1 ? "," : "") + std::string(R"({"id":)") + std::to_string(i) + R"(,"method":")" +
                 std::string(method) + R"("})";
        return b + "]";
    };

    const HttpResponse longest = post(batch_of(max_batch_calls, "eth_chainId"));
    EXPECT_EQ(longest.status, 200);
    EXPECT_EQ(json::parse(longest.body)->size(), max_batch_calls);
    const HttpResponse too_long = post(batch_of(max_batch_calls + 1, "eth_chainId"));
    EXPECT_EQ(too_long.status, 400);
    EXPECT_EQ(too_long.body, R"({"error":{"code":-32600,"message":"a batch holds at most 1000 calls"},"id":null,)"
                             R"("jsonrpc":"2.0"})");
    EXPECT_TRUE(too_long.cors_origin);

    const HttpResponse large = post(batch_of(5, "eth_getBalance"));
    EXPECT_EQ(large.status, 200);
    const json::Value answers = *json::parse(large.body);
    ASSERT_EQ(answers.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        if (i < 2) {
            EXPECT_EQ(answers[i].at("result"), big);
        } else {
            EXPECT_EQ(json::write_compact(answers[i]),
                      error_answer(-32600, "the batch's answers are larger than 4 MiB", std::to_string(i + 1)));
        }
    }
    EXPECT_LT(large.body.size(), max_website_answer_bytes + 1024);
    // One answer from the node beyond the bound is a node failure of its own.
    EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_getCode"})"),
              error_answer(-32000, "node: eth_getCode: the answer is larger than allowed here"));
}

TEST(BridgeDispatch, EveryCallOfAConnectedSiteMarksItSeen) {
    TempDir dir;
    World s;
    s.connected = true;
    auto shared = make_state(dir, s);
    const std::uint64_t before = unix_now();
    call(*shared, R"({"id":1,"method":"eth_chainId"})");
    const Site site = (*shared->lock())->sites.at(0);
    EXPECT_GE(site.last_seen_unix, before);
    EXPECT_EQ(site.connected_unix, 1u);
    EXPECT_FALSE(std::filesystem::exists(dir / "sites.json"));  // kept in memory until the next write
}

TEST(BridgeDispatch, ConnectingRecordsTheSiteOnYes) {
    TempDir dir;
    auto shared = make_state(dir, World{});
    auto page = page_answers(shared, true);
    const std::uint64_t before = unix_now();
    EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_requestAccounts"})", "https://app.example/"),
              result_answer(R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"])"));
    const PendingRequest asked = page.get();
    EXPECT_EQ(asked.title, "app.example asks to see your address");
    EXPECT_EQ(asked.yes, "Connect");
    const auto sites = read_sites(dir.path());
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].origin, "https://app.example/");
    EXPECT_GE(sites[0].connected_unix, before);
    EXPECT_EQ(sites[0].connected_unix, sites[0].last_seen_unix);
    // Now connected: no second prompt.
    EXPECT_EQ(call(*shared, R"({"id":2,"method":"eth_accounts"})", "https://app.example/"),
              result_answer(R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"])", "2"));
}

// A second connect ask while the site's first waits shows no second prompt: it takes the first's
// answer, and the site is added once.
TEST(BridgeDispatch, TwoOverlappingConnectsFromOneSiteShowOnePrompt) {
    TempDir dir;
    auto shared = make_state(dir, World{});
    RequestQueue& queue = queue_of(*shared);
    auto first =
        std::async(std::launch::async, [&] { return call(*shared, R"({"id":1,"method":"eth_requestAccounts"})"); });
    std::vector<PendingRequest> list;
    for (int i = 0; i < 4000 && list.empty(); ++i, std::this_thread::sleep_for(5ms)) list = pending_requests(queue);
    auto second =
        std::async(std::launch::async, [&] { return call(*shared, R"({"id":2,"method":"eth_requestAccounts"})"); });
    const auto joined = [&] {
        std::lock_guard lock(queue.mutex);
        return !queue.connects.empty() && queue.connects.front().askers == 2;
    };
    for (int i = 0; i < 4000 && !joined(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(pending_requests(queue).size(), 1u);
    EXPECT_TRUE(decide_request(queue, list[0].id, true));
    EXPECT_EQ(first.get(), result_answer(R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"])"));
    EXPECT_EQ(second.get(), result_answer(R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"])", "2"));
    EXPECT_EQ(read_sites(dir.path()).size(), 1u);
    EXPECT_EQ((*shared->lock())->sites.size(), 1u);
    EXPECT_TRUE(queue.connects.empty());
}

TEST(BridgeDispatch, NoAndNoAnswerByMethod) {
    struct Row {
        std::string call;
        std::optional<bool> answer;  // none: nobody answers in time
        std::string expected;
    };
    const std::string personal =
        R"({"id":1,"method":"personal_sign","params":["hello","0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"]})";
    const std::string watch =
        R"({"id":1,"method":"wallet_watchAsset","params":{"options":{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3"}}})";
    const Row rows[] = {
        {R"({"id":1,"method":"eth_requestAccounts"})", false, error_answer(4001, "the person declined")},
        {R"({"id":1,"method":"eth_requestAccounts"})", std::nullopt,
         error_answer(4001, "no answer in the wallet window")},
        {personal, false, error_answer(4001, "the person declined")},
        {personal, std::nullopt, error_answer(4001, "no answer in the wallet window")},
        {watch, false, result_answer("false")},
        {watch, std::nullopt, result_answer("false")},
    };
    for (const Row& row : rows) {
        TempDir dir;
        World s;
        s.connected = row.call.find("eth_requestAccounts") == std::string::npos;
        s.unlocked = true;
        auto shared = make_state(dir, s);
        queue_of(*shared).answer_wait = row.answer ? answer_wait_limit : 200ms;
        auto page = page_answers(shared, row.answer);
        EXPECT_EQ(call(*shared, row.call), row.expected) << row.call;
        page.get();
        EXPECT_TRUE(pending_requests(queue_of(*shared)).empty());
        EXPECT_FALSE(std::filesystem::exists(dir / "sites.json"));
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    }
}

TEST(BridgeDispatch, WatchAssetStoresTheTokenOnYes) {
    struct Row {
        std::string params;
        std::string symbol;
    };
    const Row rows[] = {
        {R"({"type":"ERC20","options":{"address":"0x5fbdb2315678afecb367f032d93f642f64180aa3","symbol":"ABCDEFGHIJKLMNOPQRST"}})",
         "ABCDEFGHIJKL"},
        {R"([{"type":"ERC20","options":{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3"}}])", "?"},
        {R"([{"options":{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3","symbol":"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}}])",
         "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        World s;
        s.connected = true;
        auto shared = make_state(dir, s);
        auto page = page_answers(shared, true);
        EXPECT_EQ(call(*shared, R"({"id":1,"method":"wallet_watchAsset","params":)" + row.params + "}"),
                  result_answer("true"));
        const PendingRequest asked = page.get();
        EXPECT_EQ(asked.title, "app.example asks to show the token " + row.symbol);
        const Settings saved = read_settings(dir.path());
        ASSERT_EQ(saved.tokens.size(), 1u);
        EXPECT_EQ(saved.tokens[0], (json::Value{{"address", kToken}, {"origin", kSite}, {"symbol", row.symbol}}));
    }
}

TEST(BridgeDispatch, AnUnusableStateAnswersEngineBusyAndRecordsNothing) {
    {
        TempDir dir;
        auto shared = make_state(dir, World{});
        shared->mark_inconsistent("a test");
        EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_chainId"})"), error_answer(-32603, "engine busy"));
        EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_sign"})"),
                  error_answer(-32601, "this wallet never signs a bare hash"));
    }
    // The state becomes unusable while the user decides.
    struct Row {
        std::string call;
        bool connected;
    };
    const Row rows[] = {
        {R"({"id":1,"method":"eth_requestAccounts"})", false},
        {R"({"id":1,"method":"wallet_watchAsset","params":{"options":{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3"}}})",
         true},
        {R"({"id":1,"method":"personal_sign","params":["hello"]})", true},
    };
    for (const Row& row : rows) {
        TempDir dir;
        World s;
        s.connected = row.connected;
        s.unlocked = true;
        auto shared = make_state(dir, s);
        auto page = page_answers(shared, true, [shared] { shared->mark_inconsistent("a test"); });
        EXPECT_EQ(call(*shared, row.call), error_answer(-32603, "engine busy")) << row.call;
        page.get();
        EXPECT_FALSE(std::filesystem::exists(dir / "sites.json"));
        EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
    }
}

TEST(BridgeDispatch, ALockedWalletSignsNothingAfterYes) {
    TempDir dir;
    World s;
    s.connected = true;
    auto shared = make_state(dir, s);  // a signer address, not unlocked, and no signer behind it
    auto page = page_answers(shared, true);
    EXPECT_EQ(call(*shared, R"({"id":1,"method":"personal_sign","params":["hello"]})"),
              error_answer(4100, "the wallet is locked; nothing was signed"));
    EXPECT_EQ(page.get().title, "app.example asks you to sign a message");
}

// A website's reads and raw transactions go to the node the wallet reads, wherever it was named
// (the settings, the environment, the command line), not to the node the settings name.
TEST(BridgeDispatch, ReadsGoToTheNodeTheWalletUses) {
    testing::FakeNode used;
    testing::FakeNode named_in_settings;
    used.answer_result("eth_blockNumber", "0x2a");
    const std::string hash = hex_encode(keccak256(Bytes{0x02}));
    used.answer_result("eth_sendRawTransaction", hash);
    TempDir dir;
    World s;
    s.node_url = used.url();
    auto shared = make_state(dir, s);
    (*shared->lock())->settings.rpc = named_in_settings.url();
    EXPECT_EQ(call(*shared, R"({"id":1,"method":"eth_blockNumber"})"), result_answer(R"("0x2a")"));
    EXPECT_EQ(call(*shared, R"({"id":2,"method":"eth_sendRawTransaction","params":["0x02"]})"),
              result_answer("\"" + hash + "\"", "2"));
    EXPECT_EQ(used.requests().size(), 2u);
    EXPECT_TRUE(named_in_settings.requests().empty());
}

// What the signer answers is kept from the site when the wallet moved on (locked, another one)
// while it signed: the signer is held until the test has moved the wallet.
TEST(BridgeDispatch, NoSignatureWhenTheWalletMovedWhileTheSignerSigned) {
    const std::string typed =
        json::write_compact(json::Value{{"id", 1},
                                        {"method", "eth_signTypedData_v4"},
                                        {"params", json::Value::array({kWallet, *json::parse(R"({
          "types": {"EIP712Domain": [{"name":"name","type":"string"},{"name":"chainId","type":"uint256"}],
                    "Mail": [{"name":"contents","type":"string"}]},
          "primaryType": "Mail", "domain": {"name": "Mail", "chainId": 7310}, "message": {"contents": "hi"}})")})}});
    const std::string personal = R"({"id":1,"method":"personal_sign","params":["hello"]})";
    const struct {
        const char* name;
        std::string call;
        bool moved;
    } rows[] = {
        {"personal_sign, nothing moved", personal, false},
        {"personal_sign, locked meanwhile", personal, true},
        {"typed data, nothing moved", typed, false},
        {"typed data, locked meanwhile", typed, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto script =
            testing::write_script_signer(dir.path(), {R"(HOLD
{"id":{id},"ok":true,"result":{"signature":"0x5151"}})"});
        auto link = start_signer(script.program, false);
        ASSERT_TRUE(link) << format_error(link.error());
        World w;
        w.connected = true;
        w.unlocked = true;
        auto shared = make_state(dir, w);
        (*shared->lock())->signer = std::move(*link);
        auto page = page_answers(shared, true);
        auto answer = std::async(std::launch::async, [&] { return call(*shared, row.call); });
        testing::wait_until_held(script);
        if (row.moved) {
            auto state = shared->lock();
            fold_signer_status(**state, {1000, json::Value{{"address", kWallet}, {"unlocked", false}}});
        }
        testing::release_held(script);
        page.get();
        EXPECT_EQ(answer.get(), row.moved ? error_answer(4100, "the wallet was locked or changed while signing; "
                                                               "nothing was signed")
                                          : result_answer(R"("0x5151")"));
    }
}

// ---- the whole road with the real signer and the development node ----

class BridgeRoad : public testing::DevNodeSuite {
protected:
    static constexpr std::string_view kPassword = "correct horse battery";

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
        auto imported = signer_call(
            state.signer, "import_key",
            {{"chain_id", testing::dev_chain_id}, {"key", std::string(testing::dev_key_hex)}, {"password", kPassword}});
        ASSERT_TRUE(imported) << format_error(imported.error());
        ASSERT_TRUE(signer_call(state.signer, "unlock", {{"password", kPassword}}));
        ASSERT_TRUE(refresh_signer_status(state));
        state.sites.push_back(Site{std::string(kSite), 1, 1});
        shared_ = std::make_shared<SharedState>(std::move(state));
    }

    // The call, approved in the page.
    std::string approved(const std::string& body) {
        auto page = page_answers(shared_, true);
        std::string answer = call(*shared_, body);
        page.get();
        return answer;
    }

    json::Value result_of(const std::string& answer) {
        auto v = json::parse(answer);
        EXPECT_TRUE(v && v->contains("result")) << answer;
        return v ? (*v)["result"] : json::Value();
    }

    void lock_wallet() {
        auto state = shared_->lock();
        ASSERT_TRUE(signer_call((*state)->signer, "lock", json::Value::object()));
        ASSERT_TRUE(refresh_signer_status(**state));
    }

    Address recovered(const json::Value& signature, const Bytes32& digest) {
        auto bytes = hex_decode(signature.get<std::string>());
        EXPECT_TRUE(bytes);
        auto sig = parse_signature65(*bytes);
        EXPECT_TRUE(sig);
        return *recover_address(*sig, digest);
    }

    static json::Value typed_mail() {
        return *json::parse(R"({
          "types": {"EIP712Domain": [{"name":"name","type":"string"},{"name":"chainId","type":"uint256"}],
                    "Mail": [{"name":"to","type":"address"},{"name":"contents","type":"string"}]},
          "primaryType": "Mail",
          "domain": {"name": "Mail", "chainId": 31337},
          "message": {"to": "0x5FbDB2315678afecb367f032d93F642f64180aa3", "contents": "hello"}})");
    }

    TempDir dir_;
    std::shared_ptr<SharedState> shared_;
};

TEST_F(BridgeRoad, PersonalSignGivesTheWalletsSignature) {
    const std::string answer = approved(
        R"({"id":1,"method":"personal_sign","params":["0x68656c6c6f","0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"]})");
    const std::string hello = "hello";
    const Bytes32 digest =
        personal_message_hash(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()));
    EXPECT_EQ(to_checksum(recovered(result_of(answer), digest)), kWallet);
}

TEST_F(BridgeRoad, TypedDataGivesTheWalletsSignature) {
    const json::Value typed = typed_mail();
    auto page = page_answers(shared_, true);
    const std::string answer =
        call(*shared_,
             json::write_compact(json::Value{{"id", 1},
                                             {"method", "eth_signTypedData_v4"},
                                             {"params", json::Value::array({kWallet, json::write_compact(typed)})}}));
    const PendingRequest asked = page.get();
    EXPECT_EQ(asked.title, "app.example asks you to sign typed data");
    EXPECT_EQ(std::get<AskSignTypedData>(asked.ask).chain_id, testing::dev_chain_id);
    EXPECT_EQ(to_checksum(recovered(result_of(answer), *typed_data_digest(typed))), kWallet);
}

TEST_F(BridgeRoad, SendTransactionIsSignedBroadcastAndRecorded) {
    auto client = rpc::new_rpc_client(node_->url());
    const json::Value before =
        *rpc::rpc_call(client, "eth_getTransactionCount", json::Value::array({kWallet, "latest"}));
    auto page = page_answers(shared_, true);
    const std::string answer =
        call(*shared_,
             R"({"id":1,"method":"eth_sendTransaction","params":[{"from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266",)"
             R"("to":"0x5FbDB2315678afecb367f032d93F642f64180aa3","value":"0xde0b6b3a7640000"}]})");
    const PendingRequest asked = page.get();
    EXPECT_EQ(asked.title, "app.example asks you to send a transaction");
    EXPECT_EQ(asked.yes, "Send");
    const auto& ask = std::get<AskSendTransaction>(asked.ask);
    EXPECT_FALSE(ask.sentences.empty());
    // After the sentences, the node's own trace of the call: the coin it moves.
    EXPECT_EQ(ask.expected, (std::vector<std::string>{"Expected: 1 ORV leaves you for 0x5FbDB2…0aa3",
                                                      "The chain may differ from this when the transaction lands"}));
    std::vector<std::string> lines = ask.sentences;
    lines.insert(lines.end(), ask.expected.begin(), ask.expected.end());
    EXPECT_EQ(asked.lines, lines);
    EXPECT_EQ(ask.addresses, (std::vector<NamedAddress>{{"Recipient", *parse_address("0x5FbDB2315678afecb367f032d93F642f64180aa3")}}));

    const std::string hash = result_of(answer).get<std::string>();
    EXPECT_EQ(hash.size(), 66u);
    const json::Value receipt = node_->receipt_once_mined(hash);
    ASSERT_TRUE(receipt.is_object()) << answer;
    EXPECT_EQ(receipt["status"], "0x1");
    const auto history = (*shared_->lock())->history;
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].hash, hash);
    // Its record names the site that asked for it, in history.json and on its row.
    EXPECT_EQ(history[0].site, kSite);
    const auto saved = read_history(dir_.path());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].site, kSite);
    const json::Value rows = build_state_view(**shared_->lock())["history"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].value("site", ""), kSite);

    // A forwarded read sees it at once.
    const json::Value after = result_of(call(
        *shared_,
        R"({"id":2,"method":"eth_getTransactionCount","params":["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","latest"]})"));
    EXPECT_EQ(*from_quantity(after.get<std::string>()),
              checked_add(*from_quantity(before.get<std::string>()), from_u64(1)));
}

// A site's broadcast and a site's send through a proxy in front of the node that scripts the
// broadcast's answer: whenever the transaction may have gone the site gets the hash of its bytes
// (a send is recorded under it), and only the node's refusal, the node not having it, goes back
// as the node gave it. A site's send follows the page's rule: refused in a node's own words, it is
// looked for over a window before the refusal goes back, so that bytes a gateway passes on to the
// node after refusing them are answered with their hash and recorded; a gateway's words, or a
// node's words inside them, are no refusal.
TEST_F(BridgeRoad, ASitesTransactionIsAnsweredWithTheHashOfItsBytes) {
    using Answer = testing::BroadcastAnswer;
    const std::string refused_words = "insufficient funds for gas * price + value";
    struct Case {
        std::string name;
        bool site_signed;  // eth_sendRawTransaction; else eth_sendTransaction
        Answer answer;
        std::string words = "insufficient funds for gas * price + value";
    };
    const std::vector<Case> cases = {
        {"a raw transaction, a foreign hash", true, Answer::foreign_hash},
        {"a raw transaction, refused", true, Answer::refused},
        {"a send, lost", false, Answer::lost_unseen},
        {"a send, a foreign hash", false, Answer::foreign_hash},
        {"a send, refused", false, Answer::refused},
        {"a send, refused in the node's words, the bytes passed on 0.5 s later", false, Answer::refused_passed_on},
        {"a send, a gateway's words, the bytes passed on 0.5 s later", false, Answer::refused_passed_on,
         "upstream: failed to decode response from node"},
        {"a send, a node's words inside a gateway's, never passed on", false, Answer::refused,
         "gateway: insufficient funds for gas * price + value"},
    };
    testing::FakeNode proxy;
    proxy.pass_on(node_->port());
    std::mutex script_mutex;
    Answer scripted = Answer::foreign_hash;
    json::Value refusal;
    std::string raw_sent;
    proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
        Answer answer;
        json::Value error;
        {
            std::lock_guard lock(script_mutex);
            answer = scripted;
            error = refusal;
            raw_sent = json::parse(req.body)->at("params")[0];
        }
        return proxy.broadcast_reply(req, answer, error);
    });
    {
        auto state = shared_->lock();
        (*state)->settings.rpc = proxy.url();
        (*state)->endpoint_url = proxy.url();
    }
    auto client = rpc::new_rpc_client(node_->url());
    const Address wallet = *parse_address(kWallet);
    const Address to = *parse_address("0x5FbDB2315678afecb367f032d93F642f64180aa3");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(script_mutex);
            scripted = c.answer;
            refusal = json::Value{{"code", -32003}, {"message", c.words}};
        }
        const std::size_t recorded = (*shared_->lock())->history.size();
        std::string answer;
        if (c.site_signed) {
            auto nonce = rpc::get_transaction_count(client, wallet);
            auto fees = rpc::quote_fees(client);
            ASSERT_TRUE(nonce && fees);
            Eip1559Tx tx{testing::dev_chain_id, *nonce, fees->max_priority_fee, fees->max_fee, 21000, to, from_u64(1000), {}};
            const auto sig = *sign_hash(*key_from_hex(testing::dev_key_hex), keccak256(encode_signing_payload(tx)));
            answer = call(*shared_, json::write_compact(json::Value{
                                        {"id", 1},
                                        {"method", "eth_sendRawTransaction"},
                                        {"params", json::Value::array({hex_encode(encode_signed_tx(tx, sig))})}}));
        } else {
            answer = approved(
                R"({"id":1,"method":"eth_sendTransaction","params":[{"from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266",)"
                R"("to":"0x5FbDB2315678afecb367f032d93F642f64180aa3","value":"0x3e8"}]})");
        }
        std::string raw;
        {
            std::lock_guard lock(script_mutex);
            raw = raw_sent;
        }
        const Bytes32 own_hash = keccak256(*hex_decode(raw));
        const std::string own = hex_encode(own_hash);
        const bool reaches_node = c.answer == Answer::foreign_hash || c.answer == Answer::refused_passed_on;
        const bool refused = c.answer == Answer::refused && c.words == refused_words;
        if (refused) {
            // A site's own broadcast gets the node's error as it came; a payment of the wallet's gets
            // the node's words followed by what the wallet does about them.
            json::Value told = refusal;
            if (!c.site_signed) told["message"] = c.words + ". " + std::string(turn_text::watched);
            EXPECT_EQ(answer, json::write_compact(json::Value{{"error", told}, {"id", 1}, {"jsonrpc", "2.0"}}));
            EXPECT_FALSE(rpc::get_transaction(client, own_hash).value().has_value());
            EXPECT_EQ((*shared_->lock())->history.size(), recorded);
            continue;
        }
        EXPECT_EQ(result_of(answer), own) << answer;
        if (reaches_node) {
            EXPECT_EQ(node_->receipt_once_mined(own)["status"], "0x1");
        }
        if (!c.site_signed) {
            const auto history = (*shared_->lock())->history;
            ASSERT_EQ(history.size(), recorded + 1);
            EXPECT_EQ(history.back().hash, own);
        }
        if (!reaches_node) {
            // It never reached the node, and holds its nonce: the engine's follow sends it again
            // from its record, so that the next one does not wait behind it.
            {
                std::lock_guard lock(script_mutex);
                scripted = Answer::foreign_hash;
            }
            refresh_chain(*shared_);
            send_queued_again(*shared_->resends());  // as the follow's worker does
            EXPECT_EQ(node_->receipt_once_mined(own)["status"], "0x1");
        }
    }
}

// A site asks the same payment twice and the user approves both in the page while they wait
// together: each holds its nonce from its yes, the second card named anew with the next one before
// its yes is taken, so two payments go, each told by its own hash and recorded once.
TEST_F(BridgeRoad, TwoApprovedRequestsOfOneSiteGetTwoNonces) {
    auto client = rpc::new_rpc_client(node_->url());
    const Address wallet = *parse_address(kWallet);
    const std::uint64_t before = rpc::get_transaction_count(client, wallet).value();
    const std::string body = R"({"id":1,"method":"eth_sendTransaction","params":[{"from":"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266",)"
                              R"("to":"0x5FbDB2315678afecb367f032d93F642f64180aa3","value":"0x3e8"}]})";
    std::shared_ptr<RequestQueue> queue = (*shared_->lock())->request_queue;
    auto first = std::async(std::launch::async, [&] { return call(*shared_, body); });
    auto second = std::async(std::launch::async, [&] { return call(*shared_, body); });
    // Both wait for the user before either is approved.
    ASSERT_TRUE(testing::eventually([&] { return pending_requests(*queue).size() == 2; }));
    for (const PendingRequest& r : pending_requests(*queue))
        EXPECT_EQ(*route_bridge_decide(**shared_->lock(), r.id, true), (json::Value{{"answered", true}}));
    const std::string a = result_of(first.get()).get<std::string>();
    const std::string b = result_of(second.get()).get<std::string>();
    EXPECT_NE(a, b);
    EXPECT_EQ(node_->receipt_once_mined(a)["status"], "0x1");
    EXPECT_EQ(node_->receipt_once_mined(b)["status"], "0x1");
    EXPECT_EQ(rpc::get_transaction_count(client, wallet).value(), before + 2);
    const auto history = (*shared_->lock())->history;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_NE(history[0].nonce, history[1].nonce);
}

// A site's payment card names the nonce that is signed: a page payment that takes the card's nonce
// while it waits gives the card the next one, read from the wallet's own records; a yes to the card
// as the page read it before is not taken, and the one given to it as it reads now goes out with
// the nonce it names.
TEST_F(BridgeRoad, APaymentCardNamesTheNonceThatIsSigned) {
    refresh_chain(*shared_);  // the node read once, as the engine does at start
    auto client = rpc::new_rpc_client(node_->url());
    const std::uint64_t nonce = rpc::get_transaction_count(client, *parse_address(kWallet)).value();
    std::shared_ptr<RequestQueue> queue = (*shared_->lock())->request_queue;
    auto site = std::async(std::launch::async, [&] {
        return call(*shared_, R"({"id":1,"method":"eth_sendTransaction","params":[{"to":")" + kToken +
                                  R"(","value":"0x3e8"}]})");
    });
    ASSERT_TRUE(testing::eventually([&] { return pending_requests(*queue).size() == 1; }));
    const auto read_card = [&] {
        json::Value cards = route_bridge_pending(**shared_->lock()).value();
        return cards.at(0);
    };
    const auto names_nonce = [](const json::Value& card, std::uint64_t n) {
        const std::string line = "nonce " + std::to_string(n);
        for (const auto& l : card["lines"])
            if (l.get<std::string>().ends_with(line)) return true;
        return false;
    };
    const json::Value first = read_card();
    EXPECT_TRUE(names_nonce(first, nonce)) << first;

    // The page pays meanwhile, and takes that nonce.
    auto quote = quote_payment(*shared_, "0x70997970C51812dc3A010C7d01b50e0d17dc79C8", "1");
    ASSERT_TRUE(quote) << format_error(quote.error());
    ASSERT_EQ((*quote)["nonce"], nonce);
    ASSERT_TRUE(send_quoted(*shared_, (*quote)["quote_id"].get<std::string>(), std::nullopt));
    const json::Value renewed = read_card();
    EXPECT_EQ(renewed["id"], first["id"]);
    EXPECT_TRUE(names_nonce(renewed, nonce + 1)) << renewed;
    EXPECT_EQ(renewed["ask"]["sentences"].size(), first["ask"]["sentences"].size());
    EXPECT_NE(renewed["digest"], first["digest"]);

    // The yes to the card as first read is not taken, and the page is told why; it still waits, as
    // it reads now.
    const std::uint64_t id = first["id"].get<std::uint64_t>();
    EXPECT_EQ(*route_bridge_decide(**shared_->lock(), id, true, first["digest"].get<std::string>()),
              (json::Value{{"again", "Another payment from this account used nonce " + std::to_string(nonce) +
                                         "; the card now says nonce " + std::to_string(nonce + 1) + ": review it again."},
                           {"answered", false}}));
    EXPECT_EQ(read_card(), renewed);
    EXPECT_EQ(*route_bridge_decide(**shared_->lock(), id, true, renewed["digest"].get<std::string>()),
              (json::Value{{"answered", true}}));

    const std::string hash = result_of(site.get()).get<std::string>();
    const json::Value sent = *rpc::rpc_call(client, "eth_getTransactionByHash", json::Value::array({hash}));
    EXPECT_EQ(sent["nonce"], to_quantity(from_u64(nonce + 1).bytes));
    const auto history = (*shared_->lock())->history;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].hash, hash);
    EXPECT_EQ(json::Value(history[1].sentences), renewed["ask"]["sentences"]);
    // What became of it, named by the request and the payment's hash.
    const json::Value outcome = route_bridge_outcomes(**shared_->lock()).value().at(0);
    EXPECT_EQ(outcome["id"], id);
    EXPECT_EQ(outcome["hash"], hash);
    EXPECT_EQ(outcome["text"], "On its way, waiting for a block.");
}

// Another program sends from the account while a card waits: the wallet's records cannot know it,
// so after the yes the node's count is read once more, and the card is shown again with the nonce
// it now gets rather than a payment signed with one the user never saw.
TEST_F(BridgeRoad, ACardWhoseNonceAnotherProgramTookIsShownAgain) {
    refresh_chain(*shared_);
    auto client = rpc::new_rpc_client(node_->url());
    const std::uint64_t nonce = rpc::get_transaction_count(client, *parse_address(kWallet)).value();
    std::shared_ptr<RequestQueue> queue = (*shared_->lock())->request_queue;
    auto site = std::async(std::launch::async, [&] {
        return call(*shared_, R"({"id":1,"method":"eth_sendTransaction","params":[{"to":")" + kToken +
                                  R"(","value":"0x3e8"}]})");
    });
    ASSERT_TRUE(testing::eventually([&] { return pending_requests(*queue).size() == 1; }));
    const auto read_card = [&] {
        json::Value cards = route_bridge_pending(**shared_->lock()).value();
        return cards.at(0);
    };
    const json::Value first = read_card();
    node_->call("eth_sendTransaction", json::Value::array({{{"from", kWallet}, {"to", kToken}, {"value", "0x1"}}}));
    EXPECT_EQ(read_card(), first);  // nothing of the wallet's own says so
    const std::uint64_t first_id = first["id"].get<std::uint64_t>();
    EXPECT_EQ(*route_bridge_decide(**shared_->lock(), first_id, true, first["digest"].get<std::string>()),
              (json::Value{{"answered", true}}));

    ASSERT_TRUE(testing::eventually([&] {
        const auto waiting = pending_requests(*queue);
        return waiting.size() == 1 && waiting[0].id != first_id;
    }));
    const json::Value again = read_card();
    const std::string named = again["ask"]["sentences"].back();
    EXPECT_TRUE(named.ends_with("nonce " + std::to_string(nonce + 1))) << again;
    EXPECT_EQ(again["ask"]["again"], "Another payment from this account used nonce " + std::to_string(nonce) +
                                         "; the card now says nonce " + std::to_string(nonce + 1) + ": review it again.");
    // The first yes has no outcome of its own: the request waits again.
    for (const RequestOutcome& o : request_outcomes(*queue)) EXPECT_NE(o.id, first_id);
    EXPECT_EQ(*route_bridge_decide(**shared_->lock(), again["id"].get<std::uint64_t>(), true,
                                   again["digest"].get<std::string>()),
              (json::Value{{"answered", true}}));
    const std::string hash = result_of(site.get()).get<std::string>();
    const json::Value sent = *rpc::rpc_call(client, "eth_getTransactionByHash", json::Value::array({hash}));
    EXPECT_EQ(sent["nonce"], to_quantity(from_u64(nonce + 1).bytes));
    EXPECT_TRUE((*shared_->lock())->nonce_holds.empty());
}

// Another program uses the nonce a waiting card names: at the next refresh the card is built anew
// under the next nonce and says why; a yes to the card as it was is not taken and the page is
// told why, and a yes to the card as it is now pays once, under that nonce.
TEST_F(BridgeRoad, ACardIsBuiltAnewWhenTheRefreshSeesItsNonceUsed) {
    refresh_chain(*shared_);
    auto client = rpc::new_rpc_client(node_->url());
    const std::uint64_t nonce = rpc::get_transaction_count(client, *parse_address(kWallet)).value();
    std::shared_ptr<RequestQueue> queue = (*shared_->lock())->request_queue;
    auto site = std::async(std::launch::async, [&] {
        return call(*shared_, R"({"id":1,"method":"eth_sendTransaction","params":[{"to":")" + kToken +
                                  R"(","value":"0x3e8"}]})");
    });
    ASSERT_TRUE(testing::eventually([&] { return pending_requests(*queue).size() == 1; }));
    const auto read_card = [&] { return route_bridge_pending(**shared_->lock()).value().at(0); };
    const json::Value before = read_card();
    const std::string used = "Another payment from this account used nonce " + std::to_string(nonce) +
                             "; the card now says nonce " + std::to_string(nonce + 1) + ": review it again.";
    read_card_counts(*shared_);
    EXPECT_EQ(read_card(), before);  // nothing moved: the card stays as it was
    node_->call("eth_sendTransaction", json::Value::array({{{"from", kWallet}, {"to", kToken}, {"value", "0x1"}}}));
    read_card_counts(*shared_);
    const json::Value now = read_card();
    EXPECT_EQ(now["id"], before["id"]);
    EXPECT_TRUE(now["ask"]["sentences"].back().get<std::string>().ends_with("nonce " + std::to_string(nonce + 1)))
        << now;
    EXPECT_EQ(now["ask"]["again"], used);
    const std::uint64_t id = now["id"].get<std::uint64_t>();
    EXPECT_EQ(*route_bridge_decide(**shared_->lock(), id, true, before["digest"].get<std::string>()),
              (json::Value{{"again", used}, {"answered", false}}));
    EXPECT_EQ(*route_bridge_decide(**shared_->lock(), id, true, now["digest"].get<std::string>()),
              (json::Value{{"answered", true}}));
    const std::string hash = result_of(site.get()).get<std::string>();
    const json::Value sent = *rpc::rpc_call(client, "eth_getTransactionByHash", json::Value::array({hash}));
    EXPECT_EQ(sent["nonce"], to_quantity(from_u64(nonce + 1).bytes));
}

// A site's payment after one the node refused takes the refused one's turn: its card names that
// nonce and says whose turn it takes, and built anew keeps both while nothing else takes the turn.
// Taken by a payment of the wallet's own, the card names the next nonce before the yes; taken by
// another program, which only the node knows, after it. The refused payment's card said what the
// node said and that the wallet keeps watching for it.
TEST_F(BridgeRoad, ACardInARefusedPaymentsTurnSaysSoAndKeepsItUntilAnotherTakesIt) {
    enum class Other { none, page, program };
    struct Row {
        const char* name;
        Other other;
    };
    const Row rows[] = {
        {"nothing else pays", Other::none},
        {"a page payment takes the turn", Other::page},
        {"another program takes the turn", Other::program},
    };
    testing::FakeNode proxy;
    proxy.pass_on(node_->port());
    std::atomic<bool> refuse{false};
    proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
        if (!refuse.exchange(false)) return proxy.passed_on(req);
        return testing::FakeReply::with_error(
            req, json::Value{{"code", -32003}, {"message", "insufficient funds for gas * price + value"}});
    });
    {
        auto state = shared_->lock();
        (*state)->settings.rpc = proxy.url();
        (*state)->endpoint_url = proxy.url();
    }
    refresh_chain(*shared_);
    auto client = rpc::new_rpc_client(node_->url());
    const Address wallet = *parse_address(kWallet);
    std::shared_ptr<RequestQueue> queue = (*shared_->lock())->request_queue;
    const auto pay = [](const char* value) {
        return std::string(R"({"id":1,"method":"eth_sendTransaction","params":[{"from":")") + kWallet +
               R"(","to":"0x90F79bf6EB2c4f870365E785982E1f101E93b906","value":")" + value + R"("}]})";
    };
    const auto read_card = [&] { return route_bridge_pending(**shared_->lock()).value().at(0); };
    const auto nonce_named = [](const json::Value& card) {
        const std::string last = card["ask"]["sentences"].back();
        return std::stoull(last.substr(last.rfind(' ') + 1));
    };
    const auto outcome_of = [&](std::uint64_t id) {
        for (const RequestOutcome& o : request_outcomes(*queue))
            if (o.id == id) return encode_outcomes_json({o})[0]["text"].get<std::string>();
        return std::string();
    };
    const std::string turn_line = "This payment takes the turn of your refused payment of 0.000000000000001 ORV to "
                                  "0x90F79b\u2026b906; at most one of the two will be sent.";

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::uint64_t n = rpc::get_transaction_count(client, wallet).value();
        refuse = true;
        auto page = page_answers(shared_, true);
        const json::Value refused = *json::parse(call(*shared_, pay("0x3e8")));
        const std::uint64_t refused_id = page.get().id;
        EXPECT_EQ(refused["error"]["message"],
                  "insufficient funds for gas * price + value. The wallet keeps watching for this payment in case it "
                  "reaches the network after all; paying again takes its turn, so that it cannot be paid twice.");
        EXPECT_EQ(outcome_of(refused_id),
                  "The node refused it: insufficient funds for gas * price + value. The wallet keeps watching for "
                  "this payment in case it reaches the network after all; paying again takes its turn, so that it "
                  "cannot be paid twice.");

        auto site = std::async(std::launch::async, [&] { return call(*shared_, pay("0x3e9")); });
        ASSERT_TRUE(testing::eventually([&] { return pending_requests(*queue).size() == 1; }));
        const json::Value first = read_card();
        EXPECT_EQ(nonce_named(first), n) << first;
        EXPECT_EQ(first["ask"]["turn"], json::Value::array({turn_line}));
        EXPECT_NE(std::find(first["lines"].begin(), first["lines"].end(), turn_line), first["lines"].end());

        json::Value card = first;
        std::uint64_t signed_nonce = n;
        switch (row.other) {
        case Other::none:
            // The follow reads the chain meanwhile: nothing there takes the turn.
            follow_payments(*shared_);
            card = read_card();
            EXPECT_EQ(card, first);
            break;
        case Other::page: {
            auto quote = quote_payment(*shared_, "0x70997970C51812dc3A010C7d01b50e0d17dc79C8", "1");
            ASSERT_TRUE(quote) << format_error(quote.error());
            EXPECT_EQ((*quote)["nonce"], n);
            ASSERT_TRUE(send_quoted(*shared_, (*quote)["quote_id"].get<std::string>(), std::nullopt));
            card = read_card();
            EXPECT_EQ(nonce_named(card), n + 1) << card;
            EXPECT_FALSE(card["ask"].contains("turn")) << card;
            EXPECT_NE(card["digest"], first["digest"]);
            signed_nonce = n + 1;
            break;
        }
        case Other::program:
            node_->call("eth_sendTransaction", json::Value::array({{{"from", kWallet}, {"to", kToken}, {"value", "0x1"}}}));
            card = read_card();
            EXPECT_EQ(card, first);  // nothing of the wallet's own says so
            signed_nonce = n + 1;
            break;
        }
        const std::uint64_t id = card["id"].get<std::uint64_t>();
        EXPECT_EQ(*route_bridge_decide(**shared_->lock(), id, true, card["digest"].get<std::string>()),
                  (json::Value{{"answered", true}}));
        std::uint64_t sent_id = id;
        if (row.other == Other::program) {
            // The node counts past the turn and does not show the refused payment: its turn was
            // taken, and the card is shown again with the next nonce.
            ASSERT_TRUE(testing::eventually([&] {
                const auto waiting = pending_requests(*queue);
                return waiting.size() == 1 && waiting[0].id != id;
            }));
            const json::Value again = read_card();
            EXPECT_EQ(nonce_named(again), n + 1) << again;
            EXPECT_FALSE(again["ask"].contains("turn")) << again;
            sent_id = again["id"].get<std::uint64_t>();
            EXPECT_EQ(*route_bridge_decide(**shared_->lock(), sent_id, true, again["digest"].get<std::string>()),
                      (json::Value{{"answered", true}}));
        }
        const std::string hash = result_of(site.get()).get<std::string>();
        const json::Value sent = *rpc::rpc_call(client, "eth_getTransactionByHash", json::Value::array({hash}));
        EXPECT_EQ(sent["nonce"], to_quantity(from_u64(signed_nonce).bytes));
        EXPECT_EQ(outcome_of(sent_id), "Sent: " + hash);
        EXPECT_TRUE((*shared_->lock())->nonce_holds.empty());
    }
}

// A website payment's outcome is its record's, in the words of its History row: on its way, then
// in its block once the follow reads it there; refused by the node (not sent, and why), then sent
// after all once its bytes reach the network. It is shown while the payment is not final, and for
// 10 minutes after its last change; the follow tries no move the table of moves lacks.
TEST_F(BridgeRoad, AWebsitePaymentsOutcomeIsItsRecord) {
    using namespace std::chrono_literals;
    testing::FakeNode proxy;
    proxy.pass_on(node_->port());
    std::atomic<bool> refuse{false};
    proxy.handle("eth_sendRawTransaction", [&](const testing::FakeRequest& req) {
        if (!refuse.exchange(false)) return proxy.passed_on(req);
        return testing::FakeReply::with_error(
            req, json::Value{{"code", -32003}, {"message", "insufficient funds for gas * price + value"}});
    });
    {
        auto state = shared_->lock();
        (*state)->settings.rpc = proxy.url();
        (*state)->endpoint_url = proxy.url();
    }
    refresh_chain(*shared_);
    const auto outcome_of = [&](std::uint64_t id, Instant now) {
        for (const json::Value& o : encode_outcomes_json(payment_outcomes(**shared_->lock(), now)))
            if (o["id"] == id) return o;
        return json::Value();
    };
    const std::string refused_words =
        "The node refused it: insufficient funds for gas * price + value. The wallet keeps watching for this payment "
        "in case it reaches the network after all; paying again takes its turn, so that it cannot be paid twice.";
    const struct {
        const char* name;
        bool refused;
        std::string first;
        std::string first_state;
        std::string mined;  // followed by the block's number and a stop
    } rows[] = {
        {"taken by the node", false, "On its way, waiting for a block.", "open", "Sent: in block "},
        {"refused, its bytes mined after", true, refused_words, "refused",
         "Sent after all: the node refused it, but it is in block "},
    };
    ::testing::internal::CaptureStderr();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        refuse = row.refused;
        auto page = page_answers(shared_, true);
        const std::string answer = call(*shared_, R"({"id":1,"method":"eth_sendTransaction","params":[{"from":")" +
                                                      std::string(kWallet) +
                                                      R"(","to":"0x90F79bf6EB2c4f870365E785982E1f101E93b906","value":"0x3e8"}]})");
        const std::uint64_t id = page.get().id;
        json::Value o = outcome_of(id, mono_now());
        ASSERT_TRUE(o.is_object()) << answer;
        EXPECT_EQ(o["text"], row.first);
        EXPECT_EQ(o["state"], row.first_state);
        const std::string hash = o["hash"].get<std::string>();
        if (row.refused) {
            // Watched for, it has its History row, not sent, with the site that asked; and the next
            // start reads it back to watch for (and show) it.
            json::Value shown;
            const json::Value view = build_state_view(**shared_->lock());
            for (const json::Value& r : view["history"])
                if (r["hash"] == hash) shown = r;
            EXPECT_EQ(shown["state"], "taken_back") << shown;
            EXPECT_EQ(shown["site"], kSite) << shown;
            std::vector<Sent> back;
            (void)read_history(dir_.path(), nullptr, &back);
            ASSERT_EQ(back.size(), 1u);
            EXPECT_EQ(back[0].hash, hash);
            EXPECT_EQ(back[0].site, kSite);
            const std::string raw = (*shared_->lock())->taken_back.at(hash).raw;
            node_->call("eth_sendRawTransaction", json::Value::array({raw}));
        }
        ASSERT_TRUE(testing::eventually([&] {
            follow_payments(*shared_);
            return outcome_of(id, mono_now())["state"] == "included";
        }, 60s));
        o = outcome_of(id, mono_now());
        EXPECT_EQ(o["text"], row.mined + std::to_string(o["block"].get<std::uint64_t>()) + ".");
        // Not final yet: shown however long ago it changed.
        EXPECT_TRUE(outcome_of(id, mono_now() + outcome_shown + 1s).is_object());
        // Final once deep enough: shown for 10 minutes after that change, then no more.
        node_->call("anvil_mine", json::Value::array({70}));
        ASSERT_TRUE(testing::eventually([&] {
            follow_payments(*shared_);
            auto state = shared_->lock();
            const std::size_t i = (*state)->history.find(hash);
            return i != History::npos && (*state)->history[i].raw.empty();
        }, 60s));
        EXPECT_EQ(outcome_of(id, mono_now())["state"], "included");
        EXPECT_TRUE(outcome_of(id, mono_now() + outcome_shown + 1s).is_null());
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("engine: payment"), std::string::npos) << said;
}

// A site's coins behind a call shaped like a token transfer back to the wallet: the first line
// names them, and the page gets what a payment's own review shows: the amount, the highest fee
// and total, the recipient named for what is at that address, and whether it is new.
TEST_F(BridgeRoad, ASitesSendIsReviewedAsAPayment) {
    const Address eoa = *parse_address("0x90F79bf6EB2c4f870365E785982E1f101E93b906");
    const Address token = testing::deploy_test_token(*node_, *parse_amount("1000"));
    const std::string transfer_back = hex_encode(testing::token_transfer(*parse_address(kWallet), *parse_amount("1")));
    const auto ask_for = [&](const Address& to, const std::string& value) {
        auto page = page_answers(shared_, false);
        const std::string answer =
            call(*shared_, R"({"id":1,"method":"eth_sendTransaction","params":[{"to":")" + to_checksum(to) +
                               R"(","value":")" + value + R"(","data":")" + transfer_back + R"("}]})");
        EXPECT_EQ(answer, error_answer(4001, "the person declined"));
        const PendingRequest asked = page.get();
        return std::get<AskSendTransaction>(asked.ask);
    };

    AskSendTransaction ask = ask_for(eoa, "0x1b1ae4d6e2ef500000");
    ASSERT_GE(ask.sentences.size(), 4u);
    EXPECT_EQ(ask.sentences[0], "You send 500 ORV to 0x90F79b\u2026b906, calling it:");
    EXPECT_EQ(ask.sentences[1], "You send 1000000000000000000 units of the token at 0x90F79b\u2026b906 to 0xf39Fd6\u20262266");
    ASSERT_TRUE(ask.figures);
    EXPECT_EQ(ask.figures->value_orv, "500");
    EXPECT_TRUE(ask.figures->first_send);
    EXPECT_EQ(*parse_amount(ask.figures->total_max_orv),
              *checked_add(*parse_amount(ask.figures->fee_max_orv), *parse_amount("500")));
    EXPECT_NE(*parse_amount(ask.figures->fee_max_orv), U256{});
    // Call data to an account without code: a recipient, not a contract.
    EXPECT_EQ(ask.addresses, (std::vector<NamedAddress>{{"Recipient", eoa}, {"Token recipient", *parse_address(kWallet)}}));
    PendingRequest request;
    request.ask = ask;
    const json::Value shown = encode_pending_requests_json({request})[0]["ask"];
    EXPECT_EQ(shown["value_orv"], "500");
    EXPECT_EQ(shown["first_send"], true);
    EXPECT_EQ(shown["total_max_orv"], ask.figures->total_max_orv);
    EXPECT_EQ(shown["fee_max_orv"], ask.figures->fee_max_orv);

    // Paid before from this wallet: no longer new. The token holds code: a contract.
    (*shared_->lock())->history.push_back(
        Sent{"0x" + std::string(64, '1'), token, U256{}, 1, {}, 0, "", *parse_address(kWallet), 0, PaymentState::open, 0, {}, {}, 0});
    ask = ask_for(token, "0x0");
    EXPECT_FALSE(ask.figures->first_send);
    EXPECT_EQ(ask.addresses[0], (NamedAddress{"Contract", token}));

    // The wallet's own address: its coins do not leave it (the card notes the address as the
    // wallet's own in place of a first payment's note).
    auto page = page_answers(shared_, false);
    const std::string answer = call(*shared_, R"({"id":1,"method":"eth_sendTransaction","params":[{"to":")" +
                                                  std::string(kWallet) + R"(","value":"0x6f05b59d3b20000"}]})");
    EXPECT_EQ(answer, error_answer(4001, "the person declined"));
    ask = std::get<AskSendTransaction>(page.get().ask);
    EXPECT_EQ(ask.addresses, (std::vector<NamedAddress>{{"Recipient", *parse_address(kWallet)}}));
    EXPECT_EQ(ask.expected, (std::vector<std::string>{"Expected: nothing moves but the fee",
                                                      "The chain may differ from this when the transaction lands"}));
}

TEST_F(BridgeRoad, ALockedSignerSignsNothing) {
    lock_wallet();
    EXPECT_EQ(approved(R"({"id":1,"method":"personal_sign","params":["hello"]})"),
              error_answer(4100, "the wallet is locked; nothing was signed"));
    EXPECT_EQ(
        approved(
            R"({"id":1,"method":"eth_sendTransaction","params":[{"to":"0x5FbDB2315678afecb367f032d93F642f64180aa3"}]})"),
        error_answer(4100, "the wallet is locked or watch-only; nothing was signed"));
    // Typed data has no lock test of its own: the signer refuses.
    const std::string typed = approved(json::write_compact(json::Value{
        {"id", 1}, {"method", "eth_signTypedData_v4"}, {"params", json::Value::array({kWallet, typed_mail()})}}));
    EXPECT_TRUE(typed.starts_with(R"({"error":{"code":-32000,"message":"refused: )")) << typed;
    EXPECT_TRUE((*shared_->lock())->history.empty());
}

// A watch-only wallet, here beside a signer that holds a key and is unlocked: every request to
// sign or send is refused before the user is asked or the node is, alone or in a batch, while the
// site still sees the address and may still show a token.
TEST_F(BridgeRoad, AWatchOnlyWalletAsksNothingItCannotDo) {
    testing::FakeNode counting;  // the node, each call to it counted
    counting.pass_on(node_->port());
    {
        auto state = shared_->lock();
        (*state)->watch = WatchFile{true, *parse_address(kWallet), 1};
        (*state)->endpoint_url = counting.url();
        (*state)->request_queue->answer_wait = 2s;  // a request shown by mistake is soon unanswered
    }
    const std::string cannot = error_answer(4100, "the wallet is locked or watch-only; nothing was signed");
    const std::string typed = json::write_compact(json::Value{
        {"id", 1}, {"method", "eth_signTypedData_v4"}, {"params", json::Value::array({kWallet, typed_mail()})}});
    struct Row {
        const char* what;
        std::string call;
        std::string answer;
    };
    const std::vector<Row> rows = {
        {"a transaction", R"({"id":1,"method":"eth_sendTransaction","params":[{"to":")" + kToken + R"(","value":"0x1"}]})",
         cannot},
        {"a transaction from the wallet", R"({"id":1,"method":"eth_sendTransaction","params":[{"from":")" + kWallet +
                                              R"(","to":")" + kToken + R"(","data":"0xa9059cbb"}]})",
         cannot},
        {"a message", R"({"id":1,"method":"personal_sign","params":["0x68656c6c6f",")" + kWallet + R"("]})", cannot},
        {"typed data", typed, cannot},
        // Params that do not read are refused as such first, as for any wallet.
        {"a transaction it cannot read", R"({"id":1,"method":"eth_sendTransaction","params":[]})",
         error_answer(-32602, "eth_sendTransaction needs a transaction object")},
        {"the address", R"({"id":1,"method":"eth_requestAccounts"})", result_answer(R"([")" + kWallet + R"("])")},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(call(*shared_, row.call), row.answer) << row.what;
        EXPECT_EQ(call_in_batch(*shared_, row.call), "[" + row.answer + "]") << row.what << " in a batch";
    }
    EXPECT_EQ(queue_of(*shared_).last_id, 0u);  // nothing was ever shown
    EXPECT_TRUE(counting.requests().empty());
    EXPECT_TRUE((*shared_->lock())->history.empty());
}

TEST_F(BridgeRoad, ADeclinedTransactionIsNotSent) {
    const std::string count =
        R"({"id":2,"method":"eth_getTransactionCount","params":["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","latest"]})";
    const json::Value before = result_of(call(*shared_, count));
    auto page = page_answers(shared_, false);
    EXPECT_EQ(
        call(
            *shared_,
            R"({"id":1,"method":"eth_sendTransaction","params":[{"to":"0x5FbDB2315678afecb367f032d93F642f64180aa3","value":"0x1"}]})"),
        error_answer(4001, "the person declined"));
    page.get();
    EXPECT_EQ(result_of(call(*shared_, count)), before);
}

// Wallet A is removed and wallet B imported and unlocked while a site's request to A waits: the
// site gets no answer from B, and nothing is left for the page to approve.
TEST_F(BridgeRoad, AWalletChangeAnswersTheWaitingRequests) {
    const std::string other_key = "59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d";
    auto become = [&](const std::string& key) {
        ASSERT_TRUE(route_remove(*shared_, {{"password", kPassword}}));
        auto imported = create_or_import_wallet(*shared_, "key", SecretString(key), SecretString(kPassword));
        ASSERT_TRUE(imported) << format_error(imported.error());
        ASSERT_TRUE(route_unlock(*shared_, {{"password", kPassword}}));
    };
    const struct {
        const char* name;
        std::string call;
    } rows[] = {
        {"personal_sign",
         R"({"id":1,"method":"personal_sign","params":["0x68656c6c6f","0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266"]})"},
        {"eth_signTypedData_v4",
         json::write_compact(json::Value{
             {"id", 1}, {"method", "eth_signTypedData_v4"}, {"params", json::Value::array({kWallet, typed_mail()})}})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = page_answers(shared_, std::nullopt, [&] { become(std::string(other_key)); });
        EXPECT_EQ(call(*shared_, row.call), error_answer(4100, "the wallet changed while this request waited; ask again"));
        page.get();
        EXPECT_TRUE(pending_requests(queue_of(*shared_)).empty());
        // Back to A, with the site connected again, for the next row.
        become(std::string(testing::dev_key_hex));
        (*shared_->lock())->sites.push_back(Site{std::string(kSite), 1, 1});
    }
}

// Two more nodes: the same chain id with another genesis, and another chain id.
class BridgeNodeChange : public BridgeRoad {
protected:
    static void SetUpTestSuite() {
        BridgeRoad::SetUpTestSuite();
        more_.start();
    }
    static void TearDownTestSuite() {
        more_.stop();
        BridgeRoad::TearDownTestSuite();
    }
    void SetUp() override {
        BridgeRoad::SetUp();
        ASSERT_TRUE(more_.started()) << more_.failure;
    }

    static std::uint64_t pending_nonce(const testing::DevNode& node) {
        auto client = rpc::new_rpc_client(node.url());
        return rpc::get_transaction_count(client, *parse_address(kWallet)).value();
    }

    static inline testing::OtherNodes more_;
};

// A site's transaction waits at its prompt while the user points the wallet at another node: it
// is withdrawn, and nothing reaches either node.
TEST_F(BridgeNodeChange, AWaitingTransactionIsWithdrawnWhenTheNodeChanges) {
    for (const testing::DevNode* next : {more_.twin.get(), more_.other.get()}) {
        SCOPED_TRACE(next->url());
        ASSERT_TRUE(route_change_settings(*shared_, {{"rpc", node_->url()}}));
        refresh_chain(*shared_);  // the first node's chain and genesis, as the refresher reads them
        ASSERT_EQ((*shared_->lock())->genesis.empty(), false);
        (*shared_->lock())->sites = {Site{std::string(kSite), 1, 1}};
        const std::uint64_t first_before = pending_nonce(*node_), next_before = pending_nonce(*next);
        auto page = page_answers(shared_, std::nullopt, [&] {
            ASSERT_TRUE(route_change_settings(*shared_, {{"rpc", next->url()}}));
        });
        EXPECT_EQ(call(*shared_,
                       R"({"id":1,"method":"eth_sendTransaction","params":[{"to":"0x5FbDB2315678afecb367f032d93F642f64180aa3","value":"0x1"}]})"),
                  error_answer(4100, "the node changed since you reviewed this; review again"));
        page.get();
        EXPECT_TRUE(pending_requests(queue_of(*shared_)).empty());
        EXPECT_EQ(pending_nonce(*node_), first_before);
        EXPECT_EQ(pending_nonce(*next), next_before);
        EXPECT_TRUE((*shared_->lock())->history.empty());
    }
}

}  // namespace
}  // namespace orv::engine
