#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/crypto/keccak.hpp"
#include "engine/bridge/bridge.hpp"
#include "engine/bridge/bridge_dispatch.hpp"
#include "engine/bridge/request_queue.hpp"
#include "engine/data/data_files.hpp"
#include "rpc/client.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/http_client.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::FakeNode;
using testing::FakeReply;
using testing::FakeRequest;
using testing::TempDir;

const std::string kBatchSite = "https://batch.example";

// A state whose reads go to `node_url`, with a wallet the site is not connected to.
std::shared_ptr<SharedState> batch_state(const TempDir& dir, const std::string& node_url) {
    Settings settings = default_settings();
    settings.rpc = node_url;
    settings.bridge_on = true;
    EngineState state = initial_engine_state(dir.path(), settings);
    state.endpoint_url = node_url;
    state.cached_signer_status = json::Value{{"address", "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"}, {"unlocked", false}};
    return std::make_shared<SharedState>(std::move(state));
}

std::string answer_batch_text(SharedState& shared, const std::string& body) {
    return dispatch_bridge_batch(json::item_texts(body).value().value(), shared, kBatchSite);
}

json::Value answer_batch(SharedState& shared, const std::string& body) {
    return json::parse(answer_batch_text(shared, body)).value();
}

std::vector<std::size_t> node_batches(const FakeNode& node) {
    std::vector<std::size_t> out;
    for (const FakeRequest& r : node.requests()) out.push_back(r.batch);
    return out;
}

std::vector<std::string> node_methods(const FakeNode& node) {
    std::vector<std::string> out;
    for (const FakeRequest& r : node.requests()) out.push_back(r.method);
    return out;
}

// A node whose eth_call reverts with data and which knows no eth_getCode; its newest block's gas
// limit is read before a call it runs.
void script_reads(FakeNode& node) {
    node.answer_result("eth_getBlockByNumber", json::Value{{"gasLimit", "0x1c9c380"}, {"number", "0x2a"}});
    node.answer_result("eth_blockNumber", "0x2a");
    node.answer_result("eth_getBalance", "0x3e8");
    node.handle("eth_call", [](const FakeRequest& r) {
        FakeReply reply;
        reply.body = json::write_compact(json::Value{
            {"jsonrpc", "2.0"},
            {"id", r.id},
            {"error", {{"code", 3}, {"message", "execution reverted"}, {"data", "0x08c379a0"}}}});
        return reply;
    });
}

// A state whose reads go to `node`, scripted as above, which takes batches or refuses them.
std::shared_ptr<SharedState> reads_state(const TempDir& dir, FakeNode& node, bool takes_batches) {
    script_reads(node);
    if (!takes_batches) node.refuse_batches();
    return batch_state(dir, node.url());
}

// Every call of a batch is answered as it would be alone, in the batch's order with its own id,
// whether the node takes the batch's reads as one batch or refuses batches and is asked each.
TEST(BridgeBatchRoad, EveryCallIsAnsweredAsAloneAndTheReadsGoTogether) {
    const std::string batch = R"([{"id":1,"method":"eth_blockNumber"},
        {"id":"two","method":"eth_chainId"},
        {"id":3,"method":"eth_call","params":[{"to":"0x5FbDB2315678afecb367f032d93F642f64180aa3"},"latest"]},
        {"id":4,"method":"eth_sign"},
        {"id":[5],"method":"eth_getBalance","params":["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","latest"]},
        7,
        {"id":8,"method":"foo_bar"},
        {"id":9,"method":"eth_getCode","params":["0x5FbDB2315678afecb367f032d93F642f64180aa3","latest"]},
        {"method":"eth_blockNumber"}])";
    const std::vector<std::string> want = {
        R"({"id":1,"jsonrpc":"2.0","result":"0x2a"})",
        R"({"id":"two","jsonrpc":"2.0","result":"0x1c8e"})",
        R"({"error":{"code":3,"data":"0x08c379a0","message":"execution reverted"},"id":3,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"this wallet never signs a bare hash"},"id":4,"jsonrpc":"2.0"})",
        R"({"id":[5],"jsonrpc":"2.0","result":"0x3e8"})",
        R"({"error":{"code":-32600,"message":"a call is an object with a method name"},"id":null,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"foo_bar is not offered by this wallet"},"id":8,"jsonrpc":"2.0"})",
        R"({"error":{"code":-32601,"message":"the method eth_getCode does not exist/is not available"},"id":9,"jsonrpc":"2.0"})",
        R"({"id":null,"jsonrpc":"2.0","result":"0x2a"})",
    };
    for (const bool takes_batches : {true, false}) {
        SCOPED_TRACE(takes_batches ? "a node that takes batches" : "a node that refuses batches");
        FakeNode node;
        TempDir dir;
        auto shared = reads_state(dir, node, takes_batches);
        std::string joined = "[";
        for (const std::string& w : want) joined += (joined.size() > 1 ? "," : "") + w;
        EXPECT_EQ(answer_batch_text(*shared, batch), joined + "]");  // compact, byte for byte
        const std::vector<std::string> reads = {"eth_blockNumber", "eth_call", "eth_getBalance", "eth_getCode",
                                                "eth_blockNumber"};
        // The block's gas limit is read first, alone, for the call the node runs.
        std::vector<std::string> asked = {"eth_getBlockByNumber"};
        asked.insert(asked.end(), reads.begin(), reads.end());
        std::vector<std::size_t> batches(reads.size() + 1, 1);
        batches[0] = 0;
        if (!takes_batches) {
            asked.insert(asked.end(), reads.begin(), reads.end());
            batches.insert(batches.end(), reads.size(), 0);
        }
        EXPECT_EQ(node_methods(node), asked);
        EXPECT_EQ(node_batches(node), batches);

        // Each call alone gets the same answer.
        const std::vector<std::string_view> calls = json::item_texts(batch).value().value();
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(dispatch_bridge_single(calls[i], *shared, kBatchSite), want[i]) << i;
    }
}

// A number too large for a double, in a read's params or in the node's result, reaches the node
// and comes back as it was written, whether the read comes alone or in a batch.
TEST(BridgeBatchRoad, AReadsNumbersPassAsWrittenAloneOrInABatch) {
    const std::string big = "123456789012345678901234567890";  // above 2^53, and above 2^64 too
    FakeNode node;
    node.handle("eth_getBlockByNumber", [&](const FakeRequest& r) {
        FakeReply reply;
        reply.body = R"({"jsonrpc":"2.0","id":)" + json::write_compact(r.id) + R"(,"result":{"difficulty":)" + big + "}}";
        return reply;
    });
    TempDir dir;
    auto shared = batch_state(dir, node.url());
    const std::string call = R"({"id":7,"method":"eth_getBlockByNumber","params":[)" + big + R"(,false]})";
    const std::string answer = R"({"id":7,"jsonrpc":"2.0","result":{"difficulty":)" + big + "}}";
    EXPECT_EQ(dispatch_bridge_single(call, *shared, kBatchSite), answer);
    EXPECT_EQ(answer_batch_text(*shared, "[" + call + "," + call + "]"), "[" + answer + "," + answer + "]");
    ASSERT_EQ(node.requests().size(), 3u);
    for (const FakeRequest& r : node.requests())
        EXPECT_NE(r.body.find("[" + big + ",false]"), std::string::npos) << r.body;
}

// A call is read from its text as it would be parsed: a name given twice counts with its last value,
// an escaped method name is the name, and the params reach the node as the site wrote them.
TEST(BridgeBatchRoad, CallsAreReadFromTheirTextsAsIfParsed) {
    const std::string batch = R"([{"id":1,"method":"eth_get\u0042alance","params":[ "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266" , "latest" ]},
        {"method":5,"id":2,"method":"eth_blockNumber"},
        {"id":3,"method":"eth_blockNumber","method":[]},
        {"id":4,"id":"four","method":"eth_getBalance","params":{"a" : "\u00e9"},"params":["0x12" ,"latest"]},
        {"id":5,"method":"eth_chainId","params":7},
        {"id":1.0,"method":"eth_blockNumber"}, {"id":-6,"method":"eth_blockNumber"},
        {"id":123456789012345678901,"method":"eth_blockNumber"}, {"id":"\u0041b\t","method":"eth_blockNumber"},
        {"id":"café","method":"eth_blockNumber"}, {"id":"a/b c","method":"eth_blockNumber"},
        {"id":0,"method":"eth_blockNumber"}, {"method":"eth_blockNumber"}])";
    std::vector<std::string> want = {
        R"({"id":1,"jsonrpc":"2.0","result":"0x3e8"})",
        R"({"id":2,"jsonrpc":"2.0","result":"0x2a"})",
        R"({"error":{"code":-32600,"message":"a call is an object with a method name"},"id":3,"jsonrpc":"2.0"})",
        R"({"id":"four","jsonrpc":"2.0","result":"0x3e8"})",
        R"({"id":5,"jsonrpc":"2.0","result":"0x1c8e"})",
    };
    // An id in any form comes back as the parsed id would be written.
    for (const char* id : {"1.0", "-6", "123456789012345678901", R"("\u0041b\t")", "\"café\"", R"("a/b c")", "0", "null"})
        want.push_back(json::write_compact(rpc_result(json::parse(id).value(), "0x2a")));
    for (const bool takes_batches : {true, false}) {
        SCOPED_TRACE(takes_batches ? "a node that takes batches" : "a node that refuses batches");
        FakeNode node;
        TempDir dir;
        auto shared = reads_state(dir, node, takes_batches);
        const json::Value got = answer_batch(*shared, batch);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(json::write_compact(got[i]), want[i]) << i;
        if (!takes_batches) {
            // Asked one at a time, each request's body is ours to see as it went (after its id,
            // the process's next).
            std::vector<std::string> bodies;
            for (const FakeRequest& r : node.requests())
                if (r.batch == 0) bodies.push_back(r.body.substr(r.body.find(',')));
            std::vector<std::string> sent = {
                R"(,"jsonrpc":"2.0","method":"eth_getBalance","params":[ "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266" , "latest" ]})",
                R"(,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})",
                R"(,"jsonrpc":"2.0","method":"eth_getBalance","params":["0x12" ,"latest"]})"};
            sent.resize(want.size() - 2, R"(,"jsonrpc":"2.0","method":"eth_blockNumber","params":[]})");
            EXPECT_EQ(bodies, sent);
        }
        // Each call alone, read from its text the same way, gets the same answer.
        const std::vector<std::string_view> calls = json::item_texts(batch).value().value();
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(dispatch_bridge_single(calls[i], *shared, kBatchSite), want[i]) << i;
    }
}

// A call that changes something (a wallet method, a broadcast) runs after every call before it
// has been answered, and the reads after it go to the node after it, as in a batch answered call by
// call.
TEST(BridgeBatchRoad, CallsThatActSplitTheReadsInOrder) {
    FakeNode node;
    script_reads(node);
    const std::string hash = hex_encode(keccak256(Bytes{0x02}));  // the hash of the bytes sent
    node.answer_result("eth_sendRawTransaction", hash);
    TempDir dir;
    auto shared = batch_state(dir, node.url());
    const auto answers = answer_batch(*shared, R"([{"id":1,"method":"eth_getBalance","params":[]},
        {"id":2,"method":"eth_blockNumber"},
        {"id":3,"method":"personal_sign","params":["0x68690a","0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"]},
        {"id":4,"method":"eth_getBalance","params":[]},
        {"id":5,"method":"eth_sendRawTransaction","params":["0x02"]},
        {"id":6,"method":"eth_blockNumber"},
        {"id":7,"method":"eth_chainId"},
        {"id":8,"method":"eth_getBalance","params":[]}])");
    ASSERT_EQ(answers.size(), 8u);
    EXPECT_EQ(json::write_compact(answers[2]),
              R"x({"error":{"code":4100,"message":"connect first (eth_requestAccounts)"},"id":3,"jsonrpc":"2.0"})x");
    EXPECT_EQ(answers[4]["result"], hash);
    for (std::size_t i : {0u, 3u, 7u}) EXPECT_EQ(answers[i]["result"], "0x3e8") << i;
    EXPECT_EQ(node_methods(node), (std::vector<std::string>{"eth_getBalance", "eth_blockNumber", "eth_getBalance",
                                                             "eth_sendRawTransaction", "eth_blockNumber", "eth_getBalance"}));
    EXPECT_EQ(node_batches(node), (std::vector<std::size_t>{1, 1, 0, 0, 2, 2}));
}

// Once the answers pass their bound, a call for the wallet after them is refused without running:
// the user is never asked.
TEST(BridgeBatchRoad, AWalletCallPastTheBoundIsNeverAsked) {
    FakeNode node;
    node.answer_result("eth_getBalance", std::string(1536 * 1024, 'b'));
    TempDir dir;
    auto shared = batch_state(dir, node.url());
    const auto started = std::chrono::steady_clock::now();
    const auto answers = answer_batch(*shared, R"([{"id":1,"method":"eth_getBalance"},{"id":2,"method":"eth_getBalance"},
        {"id":3,"method":"eth_getBalance"},{"id":4,"method":"eth_requestAccounts"},{"id":5,"method":"eth_chainId"}])");
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_TRUE(answers[0].contains("result"));
    EXPECT_TRUE(answers[1].contains("result"));
    for (std::size_t i = 2; i < 5; ++i)
        EXPECT_EQ(json::write_compact(answers[i]),
                  R"({"error":{"code":-32600,"message":"the batch's answers are larger than 4 MiB"},"id":)" +
                      std::to_string(i + 1) + R"(,"jsonrpc":"2.0"})");
    EXPECT_TRUE(pending_requests(*(*shared->lock())->request_queue).empty());
    // A prompt would have waited minutes for an answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

std::size_t count_of(const FakeNode& node, std::string_view method) {
    std::size_t n = 0;
    for (const FakeRequest& r : node.requests()) n += r.method == method;
    return n;
}

// A node that refuses every broadcast, and has no transaction to show after one.
void refuse_broadcasts(FakeNode& node) {
    node.handle("eth_sendRawTransaction", [](const FakeRequest& r) {
        return FakeReply::with_error(r, json::Value{{"code", -32000}, {"message", "invalid sender"}});
    });
    node.answer_result("eth_getTransactionByHash", nullptr);
}

std::string left_text(int id) {
    return R"({"error":{"code":-32000,"message":"the website closed its connection; the call was not made"},"id":)" +
           std::to_string(id) + R"(,"jsonrpc":"2.0"})";
}

// A batch's broadcasts go to the node up to the bound, each refusal looked up once; the ones past it
// are refused in their own places, and a read among them still goes.
TEST(BridgeBatchRoad, ABatchCarriesAtMostTenBroadcasts) {
    FakeNode node;
    script_reads(node);
    refuse_broadcasts(node);
    TempDir dir;
    auto shared = batch_state(dir, node.url());
    std::string body = "[";
    for (int id = 1; id <= 13; ++id)
        body += R"({"id":)" + std::to_string(id) + R"(,"method":"eth_sendRawTransaction","params":["0x01"]},)";
    body += R"({"id":14,"method":"eth_blockNumber"}])";
    const auto answers = answer_batch(*shared, body);
    ASSERT_EQ(answers.size(), 14u);
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_EQ(json::write_compact(answers[i]), R"({"error":{"code":-32000,"message":"invalid sender"},"id":)" +
                                                       std::to_string(i + 1) + R"(,"jsonrpc":"2.0"})");
    for (std::size_t i = 10; i < 13; ++i)
        EXPECT_EQ(json::write_compact(answers[i]),
                  R"({"error":{"code":-32600,"message":"a batch holds at most 10 broadcasts"},"id":)" +
                      std::to_string(i + 1) + R"(,"jsonrpc":"2.0"})");
    EXPECT_EQ(answers[13]["result"], "0x2a");
    EXPECT_EQ(count_of(node, "eth_sendRawTransaction"), 10u);
    EXPECT_EQ(count_of(node, "eth_getTransactionByHash"), 10u);
}

// Once the website has closed its connection, nothing more of its request goes to the node: the
// calls not made yet are answered with an error (which nobody reads), in a batch or alone.
TEST(BridgeBatchRoad, NothingMoreGoesToTheNodeOnceTheWebsiteLeft) {
    const std::string batch = R"([{"id":1,"method":"eth_sendRawTransaction","params":["0x01"]},
        {"id":2,"method":"eth_sendRawTransaction","params":["0x01"]},{"id":3,"method":"eth_blockNumber"},
        {"id":4,"method":"eth_sendRawTransaction","params":["0x01"]},{"id":5,"method":"eth_chainId"},
        {"id":6,"method":"eth_getBalance","params":[]}])";
    struct Case {
        std::string name;
        std::size_t leaves_after;          // the broadcasts the node has seen when the website leaves
        std::vector<std::string> methods;  // what the node saw
        std::vector<int> left;             // the ids answered with the error
    };
    const std::vector<Case> cases = {
        {"it left before anything ran", 0, {}, {1, 2, 3, 4, 6}},
        {"it left during the second broadcast", 2,
         {"eth_sendRawTransaction", "eth_getTransactionByHash", "eth_sendRawTransaction", "eth_getTransactionByHash"},
         {3, 4, 6}},
        {"it stayed", 99,
         {"eth_sendRawTransaction", "eth_getTransactionByHash", "eth_sendRawTransaction", "eth_getTransactionByHash",
          "eth_blockNumber", "eth_sendRawTransaction", "eth_getTransactionByHash", "eth_getBalance"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNode node;
        script_reads(node);
        refuse_broadcasts(node);
        TempDir dir;
        auto shared = batch_state(dir, node.url());
        const std::function<bool()> left = [&] { return count_of(node, "eth_sendRawTransaction") >= c.leaves_after; };
        const auto answers = json::parse(dispatch_bridge_batch(json::item_texts(batch).value().value(), *shared,
                                                               kBatchSite, left))
                                 .value();
        ASSERT_EQ(answers.size(), 6u);
        EXPECT_EQ(node_methods(node), c.methods);
        for (int id : c.left) EXPECT_EQ(json::write_compact(answers[id - 1]), left_text(id)) << id;
        EXPECT_TRUE(answers[4].contains("result"));  // the engine's own answer, which costs nothing
    }

    // A call alone, from a website that left while it waited for a free place.
    FakeNode node;
    script_reads(node);
    TempDir dir;
    auto shared = batch_state(dir, node.url());
    const std::function<bool()> gone = [] { return true; };
    EXPECT_EQ(dispatch_bridge_single(R"({"id":7,"method":"eth_blockNumber"})", *shared, kBatchSite, gone), left_text(7));
    EXPECT_TRUE(node.requests().empty());
    EXPECT_EQ(dispatch_bridge_single(R"({"id":8,"method":"eth_blockNumber"})", *shared, kBatchSite),
              R"({"id":8,"jsonrpc":"2.0","result":"0x2a"})");
}

// The real engine over loopback on a development node: a batch of a thousand calls, reads with
// their results and the node's own errors among the wallet's answers, comes back in order, each
// call's answer the node's answer to it alone.
class BridgeBatchOnDevNode : public testing::DevNodeSuite {};

TEST_F(BridgeBatchOnDevNode, AThousandCallsComeBackInOrderAsTheNodeAnswersEach) {
    TempDir dir;
    const std::string free_url = testing::unused_loopback_url();
    const auto port = static_cast<std::uint16_t>(std::stoi(free_url.substr(free_url.rfind(':') + 1)));
    testing::EngineLaunch launch;
    launch.data_dir = dir / "data";
    launch.rpc = node_->url();
    launch.args = {"--port", "0", "--bridge-port", std::to_string(port)};
    auto engine = testing::EngineProcess::started(launch);

    const std::vector<rpc::Call> kinds = {
        {"eth_getBalance", json::Value::array({std::string(testing::dev_address), "latest"})},
        {"eth_blockNumber", json::Value::array()},
        {"eth_getBalance", json::Value::array({"0x12", "latest"})},  // the node's own -32602
        {"eth_getTransactionCount", json::Value::array({std::string(testing::dev_address), "latest"})},
        {"eth_chainId", json::Value::array()},
    };
    json::Value batch = json::Value::array();
    for (std::size_t i = 0; i < max_batch_calls; ++i) {
        const rpc::Call& c = kinds[i % kinds.size()];
        batch.push_back({{"id", "call-" + std::to_string(i)}, {"jsonrpc", "2.0"}, {"method", c.method}, {"params", c.params}});
    }
    testing::HttpAnswer answer;
    for (int attempt = 0; attempt < 200 && answer.status != 200; ++attempt) {
        try {
            answer = testing::http_request(port, "POST", "/rpc", json::write_compact(batch),
                                           {{"Origin", "http://127.0.0.1:5173"}, {"Content-Type", "application/json"}});
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the bridge is not listening yet
        }
    }
    ASSERT_EQ(answer.status, 200) << engine.stderr_text();
    const json::Value answers = *json::parse(answer.body);
    ASSERT_EQ(answers.size(), max_batch_calls);

    // What the node answers each kind alone; the engine's own answer for eth_chainId.
    const auto chain = testing::http_request(port, "POST", "/rpc", R"({"id":1,"method":"eth_chainId"})",
                                             {{"Origin", "http://127.0.0.1:5173"}, {"Content-Type", "application/json"}});
    rpc::RpcClient direct(node_->url());
    std::vector<json::Value> alone;
    for (const rpc::Call& c : kinds) {
        auto r = direct.request(c.method, c.params);
        if (c.method == "eth_chainId") {
            alone.push_back({{"result", json::parse(chain.body)->at("result")}});
        } else if (r) {
            alone.push_back({{"result", *r}});
        } else {
            ASSERT_TRUE(direct.last_node_error().is_object()) << c.method;
            alone.push_back({{"error", direct.last_node_error()}});
        }
    }
    EXPECT_TRUE(alone[2].contains("error"));
    for (std::size_t i = 0; i < max_batch_calls; ++i) {
        json::Value want = alone[i % kinds.size()];
        want["id"] = "call-" + std::to_string(i);
        want["jsonrpc"] = "2.0";
        ASSERT_EQ(json::write_compact(answers[i]), json::write_compact(want)) << i;
    }
}

}  // namespace
}  // namespace orv::engine
