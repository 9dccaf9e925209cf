// The bridge under hostile load, against the real engine reading the development node through a
// counting fake of our own that can be made slow or give huge answers: another site keeps its share
// of the node while one floods it, a site's gas is held to the block's limit, a site cannot take
// every prompt place, and a site that leaves takes its prompts with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "core/json.hpp"
#include "platform/stream_socket.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/socket_io.hpp"
#include "testing/support.hpp"

namespace orv::engine::load_test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kSite = "https://other.example";
constexpr std::string_view kFlooder = "https://flood.example";
constexpr const char* kWatched = "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266";  // the funded account
// Room for a loaded machine (and the sanitizers) above what the bridge itself takes.
constexpr auto kRoom = 3s;

std::string bridge_request(std::uint16_t port, std::string_view origin, const std::string& body) {
    return "POST /rpc HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + std::string(origin) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string call(int id, std::string_view method, std::string_view params = "[]") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
           R"(","params":)" + std::string(params) + "}";
}

std::string balance_call(int id) { return call(id, "eth_getBalance", std::string(R"([")") + kWatched + R"(","latest"])"); }

std::string send_call(int id) {
    return call(id, "eth_sendTransaction",
                std::string(R"([{"from":")") + kWatched + R"(","to":"0x000000000000000000000000000000000000dEaD","value":"0x1","data":"0x12345678"}])");
}

// A request sent on a connection the test keeps open, to be dropped when it likes.
struct Held {
    int fd = -1;
    void drop() {
        if (fd >= 0) testing::close_socket(fd);
        fd = -1;
    }
};

class BridgeLoad : public testing::DevNodeSuite {
protected:
    void SetUp() override {
        testing::DevNodeSuite::SetUp();
        fake_.pass_on(node_->port());
        // A free port may be taken by another program before the engine binds it: then once more.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string free_url = testing::unused_loopback_url();
            port_ = static_cast<std::uint16_t>(std::stoi(free_url.substr(free_url.rfind(':') + 1)));
            testing::EngineLaunch launch;
            launch.data_dir = dir_.path() / ("data" + std::to_string(attempt));
            launch.rpc = fake_.url();
            launch.args = {"--port", "0", "--bridge-port", std::to_string(port_)};
            engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
            const bool answering = testing::eventually([&] {
                return ask(kSite, call(1, "eth_blockNumber")).contains("result") ||
                       engine_->stderr_text().find("could not listen") != std::string::npos;
            });
            if (engine_->stderr_text().find("could not listen") == std::string::npos) {
                ASSERT_TRUE(answering) << engine_->stderr_text();
                return;
            }
        }
        FAIL() << "no free port for the bridge";
    }

    // The answer to one request on a connection of its own; null when none came.
    json::Value ask(std::string_view origin, const std::string& body) {
        try {
            auto parsed = json::parse(testing::http_raw(port_, bridge_request(port_, origin, body)).body);
            return parsed ? *parsed : json::Value();
        } catch (const std::exception&) {
            return json::Value();
        }
    }
    // The same, and how long it took.
    std::pair<json::Value, Clock::duration> timed(std::string_view origin, const std::string& body) {
        const auto start = Clock::now();
        json::Value answer = ask(origin, body);
        return {std::move(answer), Clock::now() - start};
    }
    Held hold(std::string_view origin, const std::string& body) {
        Held h{testing::connect_loopback(port_, 30)};
        if (h.fd >= 0) (void)testing::send_all(h.fd, bridge_request(port_, origin, body));
        return h;
    }

    std::size_t calls(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests()) n += r.method == method;
        return n;
    }
    json::Value pending() const { return *json::parse(engine_->page("GET", "api/bridge/pending").body); }
    std::size_t pending_from(std::string_view origin) const {
        std::size_t n = 0;
        for (const auto& r : pending()) n += r["origin"] == origin;
        return n;
    }

    void watch_wallet() {
        const auto r = engine_->page("POST", "api/import", std::string(R"({"mode":"watch","data":")") + kWatched + "\"}");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The funded account's key, unlocked: a wallet that can be asked to sign and send.
    void open_wallet() {
        const auto r = engine_->page("POST", "api/import",
                                     json::Value{{"mode", "key"}, {"data", testing::dev_key_hex}, {"password", kPassword}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        unlock();
    }
    void unlock() {
        const auto r = engine_->page("POST", "api/unlock", json::Value{{"password", kPassword}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
    }
    static constexpr const char* kPassword = "load test password";
    // The site connected, as the user's yes to its connect prompt makes it.
    void connect(std::string_view origin) {
        std::thread asker([&] { (void)ask(origin, call(1, "eth_requestAccounts")); });
        ASSERT_TRUE(testing::eventually([&] { return pending_from(origin) == 1; }));
        for (const auto& r : pending())
            if (r["origin"] == origin)
                engine_->page("POST", "api/bridge/decide", json::Value{{"id", r["id"]}, {"yes", true}}.dump());
        asker.join();
    }

    testing::TempDir dir_;
    testing::FakeNode fake_;
    std::uint16_t port_ = 0;
    std::unique_ptr<testing::EngineProcess> engine_;
};

// One site floods the node, which takes a second per read, with reads, or with calls whose answers
// of 2 MiB it never reads, or 2,000 connections send a request's first line and nothing more: the
// flooder's surplus is refused at once with -32005, another site's eth_chainId is answered at once
// and its own read within the node's time, and the page port answers (all with room for a loaded
// machine).
TEST_F(BridgeLoad, AFloodingSiteLeavesAnotherItsShare) {
    struct Load {
        const char* name;
        std::string flood_call;
        bool unread;
        int flooders;  // none: slow connections instead
    };
    // Every read takes the node a second; an eth_call's answer is 2 MiB.
    fake_.handle("eth_getBalance", [this](const testing::FakeRequest& r) {
        std::this_thread::sleep_for(1s);
        return fake_.passed_on(r);
    });
    // The answer's text is the handler's own: the node's threads may still answer after the test.
    fake_.handle("eth_call", [big = "0x" + std::string(2 << 20, 'a')](const testing::FakeRequest& r) {
        std::this_thread::sleep_for(1s);
        return testing::FakeReply::with_result(r, big);
    });
    const std::vector<Load> loads = {
        {"a slow node", balance_call(7), false, 150},
        {"big answers unread", call(7, "eth_call", R"([{"to":"0x000000000000000000000000000000000000dEaD"},"latest"])"), true, 150},
        {"2,000 slow connections", "", false, 0},
    };
    for (const Load& load : loads) {
        SCOPED_TRACE(load.name);
        std::atomic<bool> stop{false};
        std::atomic<int> refused{0};
        std::vector<std::thread> flood;
        // Connections that send the start of a request and then nothing (this process may need
        // more descriptors than a desktop's usual soft limit).
        platform::raise_descriptor_limit();
        std::vector<Held> slow;
        for (int c = 0; load.flooders == 0 && c < 2000; ++c) {
            slow.push_back(Held{testing::connect_loopback(port_, 30)});
            if (slow.back().fd >= 0) (void)testing::send_all(slow.back().fd, "POST /rpc HTTP/1.1\r\n");
        }
        for (int t = 0; t < load.flooders; ++t) {
            flood.emplace_back([&] {
                while (!stop) {
                    if (load.unread) {
                        Held h = hold(kFlooder, load.flood_call);
                        std::this_thread::sleep_for(3s);  // never reads its answer
                        h.drop();
                    } else if (ask(kFlooder, load.flood_call)["error"]["code"] == -32005) {
                        ++refused;
                        std::this_thread::sleep_for(50ms);
                    }
                }
            });
        }
        std::this_thread::sleep_for(2s);  // the flood is on
#ifdef _WIN32
        // Under wine a poll of the watched sockets costs in proportion to them all and gives about
        // one ready socket, so the engine takes up a burst of 2,000 connections at about a hundred
        // a second: the rounds begin once it has, with the slow connections still there.
        if (load.flooders == 0) {
            ASSERT_TRUE(testing::eventually([&] { return ask(kSite, call(1, "eth_chainId")).contains("result"); }, 90s));
        }
#endif
        for (int round = 0; round < 3; ++round) {
            const auto [chain, chain_took] = timed(kSite, call(1, "eth_chainId"));
            EXPECT_EQ(chain["result"], "0x7a69");
            EXPECT_LT(chain_took, 1s + kRoom);
            const auto [read, read_took] = timed(kSite, balance_call(2));
            EXPECT_TRUE(read.contains("result")) << read.dump().substr(0, 300);
            EXPECT_LT(read_took, 1s + 1s + kRoom);
            const auto page_asked = Clock::now();
            EXPECT_EQ(engine_->page("GET", "api/bridge/pending").status, 200);
            EXPECT_LT(Clock::now() - page_asked, 1s + kRoom);
        }
        for (Held& h : slow) h.drop();
        stop = true;
        for (auto& t : flood) t.join();
        if (load.flooders > 0 && !load.unread) { EXPECT_GT(refused, 0); }
    }
}

// A site's gas above the block's limit reaches the node as the limit, for eth_call and
// eth_estimateGas, alone and in a batch; a gas within it goes as written.
TEST_F(BridgeLoad, ASitesGasIsHeldToTheBlocksLimit) {
    const json::Value block = *json::parse(R"({"id":1,"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["latest",false]})");
    const std::string limit = ask(kSite, block.dump())["result"]["gasLimit"];
    const std::string to = R"("to":"0x000000000000000000000000000000000000dEaD")";
    const auto gas_seen = [&](std::string_view method) {
        std::vector<std::string> seen;
        for (const auto& r : fake_.requests())
            if (r.method == method) seen.push_back((*json::parse(r.body))["params"][0].value("gas", ""));
        return seen;
    };
    for (const char* method : {"eth_call", "eth_estimateGas"}) {
        const std::string huge = "[{" + to + R"(,"gas":"0xffffffffff"})" + (std::string(method) == "eth_call" ? R"(,"latest"])" : "]");
        const std::string small = "[{" + to + R"(,"gas":"0x5208"})" + (std::string(method) == "eth_call" ? R"(,"latest"])" : "]");
        EXPECT_TRUE(ask(kSite, call(1, method, huge)).contains("result"));
        EXPECT_TRUE(ask(kSite, "[" + call(2, method, huge) + "," + call(3, method, small) + "]").is_array());
        EXPECT_EQ(gas_seen(method), (std::vector<std::string>{limit, limit, "0x5208"})) << method;
    }
}

// Every form a site may write a gas in, alone and in one batch, against the development node: the
// called code returns the gas it was given (less the 21,002 that its call and its reading took),
// and a call that needs more gas than a block has is not estimated. What reaches the node never
// names a gas above the newest block's limit; a gas that is no whole number is refused.
TEST_F(BridgeLoad, EveryFormOfAGasIsHeldToTheBlocksLimit) {
    const json::Value block = *json::parse(R"({"id":1,"jsonrpc":"2.0","method":"eth_getBlockByNumber","params":["latest",false]})");
    const std::uint64_t limit = std::stoull(ask(kSite, block.dump())["result"]["gasLimit"].get<std::string>(), nullptr, 16);
    // At 0xaa: GAS PUSH1 0 MSTORE PUSH1 32 PUSH1 0 RETURN. At 0xbb: stops only with more than
    // 0x5000000 gas (above any block's limit here), else runs into an invalid opcode.
    const std::string code = R"({"0x00000000000000000000000000000000000000aa":{"code":"0x5a60005260206000f3"},)"
                             R"("0x00000000000000000000000000000000000000bb":{"code":"0x5a630500000011600c5700005bfe"}})";
    const std::string returns_gas = R"({"to":"0x00000000000000000000000000000000000000aa")";
    const std::string needs_more = R"({"to":"0x00000000000000000000000000000000000000bb")";
    const std::string huge = "1099511627775";  // 0xffffffffff
    const auto with = [&](std::string_view object, std::string_view members, std::string_view overrides = "") {
        return "[" + std::string(object) + std::string(members) + R"(},"latest",)" + code +
               (overrides.empty() ? "" : "," + std::string(overrides)) + "]";
    };
    const auto ran_with = [](std::uint64_t gas) {
        std::string hex = to_quantity(from_u64(gas - 21002).bytes).substr(2);
        return R"({"result":"0x)" + std::string(64 - hex.size(), '0') + hex + R"("})";
    };
    const std::string not_estimated = "an error";
    const auto refused = [](std::string_view what) {
        return R"({"error":{"code":-32602,"message":")" + std::string(what) + R"( must be a whole number"}})";
    };
    struct Row {
        const char* form;
        const char* method;
        std::string params;
        std::string answer;  // the result or the refusal whole, or only which of them came
    };
    const std::vector<Row> rows = {
        {"a JSON number", "eth_call", with(returns_gas, R"(,"gas":)" + huge), ran_with(limit)},
        {"hex text", "eth_call", with(returns_gas, R"(,"gas":"0xffffffffff")"), ran_with(limit)},
        {"hex text with leading zeros", "eth_call", with(returns_gas, R"(,"gas":"0x00ffffffffff")"), ran_with(limit)},
        {"upper-case hex text", "eth_call", with(returns_gas, R"(,"gas":"0XFFFFFFFFFF")"), ran_with(limit)},
        {"decimal text", "eth_call", with(returns_gas, R"(,"gas":")" + huge + "\""), ran_with(limit)},
        {"decimal text with leading zeros", "eth_call", with(returns_gas, R"(,"gas":"000)" + huge + "\""), ran_with(limit)},
        {"binary text with underscores", "eth_call", with(returns_gas, R"(,"gas":"0b11111111_11111111_11111111_11111111_11111111")"), ran_with(limit)},
        {"an escaped name", "eth_call", with(returns_gas, R"(,"g\u0061s":"0xffffffffff")"), ran_with(limit)},
        {"named twice, the last above", "eth_call", with(returns_gas, R"(,"gas":"0x186a0","gas":"0xffffffffff")"), ran_with(limit)},
        {"beyond 64 bits", "eth_call", with(returns_gas, R"(,"gas":"0x1ffffffffffffffffffff")"), ran_with(limit)},
        {"missing", "eth_call", with(returns_gas, ""), ran_with(limit)},
        {"null", "eth_call", with(returns_gas, R"(,"gas":null)"), ran_with(limit)},
        {"missing, block overrides above", "eth_call", with(returns_gas, "", R"({"gasLimit":"0xffffffffff"})"), ran_with(limit)},
        {"missing, block overrides as a number", "eth_call", with(returns_gas, "", R"({"gasLimit":)" + huge + "}"), ran_with(limit)},
        {"missing, block overrides below", "eth_call", with(returns_gas, "", R"({"gasLimit":"0xf4240"})"), ran_with(1000000)},
        {"within the limit", "eth_call", with(returns_gas, R"(,"gas":100000)"), ran_with(100000)},
        {"a fraction", "eth_call", with(returns_gas, R"(,"gas":100000.5)"), refused("gas")},
        {"a signed text", "eth_call", with(returns_gas, R"(,"gas":"+100000")"), refused("gas")},
        {"block overrides of words", "eth_call", with(returns_gas, "", R"({"gasLimit":"lots"})"), refused("gasLimit")},
        {"estimate, a JSON number", "eth_estimateGas", with(needs_more, R"(,"gas":)" + huge), not_estimated},
        {"estimate, decimal text", "eth_estimateGas", with(needs_more, R"(,"gas":")" + huge + "\""), not_estimated},
        {"estimate, missing", "eth_estimateGas", with(needs_more, ""), not_estimated},
        {"estimate, block overrides above", "eth_estimateGas", with(needs_more, "", R"({"gasLimit":"0xffffffffff"})"), not_estimated},
        {"estimate within the limit", "eth_estimateGas", with(returns_gas, R"(,"gas":"0x186a0")"), "a result"},
    };
    // What an answer shows: its result or error whole, or only which of them came where the row
    // names no more.
    const auto shown = [](const json::Value& answer, const std::string& want) -> std::string {
        if (want == "an error" || want == "a result") return answer.contains("error") ? "an error" : "a result";
        json::Value kept = answer;
        kept.erase("id");
        kept.erase("jsonrpc");
        return kept.dump();
    };
    // Every call the node ran names its gas, and any block gas limit, as a quantity within the
    // newest block's limit.
    const auto within = [&](const json::Value& gas) {
        auto q = gas.is_string() ? from_quantity(gas.get<std::string>()) : fail(CoreError::input("not a quantity"));
        return q && to_u64(*q) && *to_u64(*q) <= limit;
    };
    const auto node_held = [&](std::size_t from) {
        const auto requests = fake_.requests();
        for (std::size_t i = from; i < requests.size(); ++i) {
            if (requests[i].method != "eth_call" && requests[i].method != "eth_estimateGas") continue;
            const json::Value params = (*json::parse(requests[i].body))["params"];
            EXPECT_TRUE(within(params[0]["gas"])) << requests[i].body;
            if (params.size() > 3) {
                EXPECT_TRUE(within(params[3]["gasLimit"])) << requests[i].body;
            }
        }
    };
    std::string batch = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].form);
        const std::size_t before = fake_.requests().size();
        EXPECT_EQ(shown(ask(kSite, call(1, rows[i].method, rows[i].params)), rows[i].answer), rows[i].answer);
        node_held(before);
        batch += (i ? "," : "") + call(static_cast<int>(i), rows[i].method, rows[i].params);
    }
    const std::size_t before = fake_.requests().size();
    const json::Value answers = ask(kSite, batch + "]");
    ASSERT_TRUE(answers.is_array() && answers.size() == rows.size()) << answers.dump().substr(0, 300);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(answers[i]["id"], i) << rows[i].form;
        EXPECT_EQ(shown(answers[i], rows[i].answer), rows[i].answer) << rows[i].form << " in a batch";
    }
    node_held(before);
}

// A page with two origins asks to connect four times under each: each origin has one prompt on the
// page, the other asks waiting for its answer, and another site's prompt still finds a place. Once
// every connect place is taken, a further site is told to ask again (-32002), not that the person
// refused (4001); and the second asks of an origin get the first one's answer.
TEST_F(BridgeLoad, ConnectPromptsAreOnePerOrigin) {
    watch_wallet();
    std::vector<std::thread> asks;
    std::vector<json::Value> answers(8);
    for (int i = 0; i < 8; ++i)
        asks.emplace_back([&, i] { answers[i] = ask(i % 2 ? "https://a.squat.example" : "https://b.squat.example", call(i, "eth_requestAccounts")); });
    ASSERT_TRUE(testing::eventually([&] { return pending().size() == 2; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pending().size(), 2u);
    std::vector<Held> others;
    for (int i = 0; i < 6; ++i) others.push_back(hold("https://site" + std::to_string(i) + ".example", call(1, "eth_requestAccounts")));
    ASSERT_TRUE(testing::eventually([&] { return pending().size() == 8; }));
    const auto [full, took] = timed(kSite, call(9, "eth_requestAccounts"));
    EXPECT_EQ(full["error"]["code"], -32002) << full.dump();
    EXPECT_LT(took, kRoom);
    for (const auto& r : pending())
        if (r["origin"] == "https://a.squat.example" || r["origin"] == "https://b.squat.example")
            engine_->page("POST", "api/bridge/decide", json::Value{{"id", r["id"]}, {"yes", false}}.dump());
    for (auto& t : asks) t.join();
    for (const json::Value& a : answers) EXPECT_EQ(a["error"]["code"], 4001) << a.dump();
    for (Held& h : others) h.drop();
}

// A site that leaves takes its prompts with it: one already shown leaves the page within 2 s, and
// one whose transaction was still being prepared never reaches it, nor costs the node the rest of
// its preparing.
TEST_F(BridgeLoad, APromptLeavesWithItsSite) {
    open_wallet();
    connect(kSite);
    Held shown = hold(kSite, send_call(1));
    ASSERT_TRUE(testing::eventually([&] { return pending_from(kSite) == 1; }));
    shown.drop();
    const auto left = Clock::now();
    EXPECT_TRUE(testing::eventually([&] { return pending_from(kSite) == 0; }, 2s + kRoom));
    EXPECT_LT(Clock::now() - left, 2s + kRoom);

    fake_.handle("eth_estimateGas", [&](const testing::FakeRequest& r) {
        std::this_thread::sleep_for(1500ms);
        return fake_.passed_on(r);
    });
    const std::size_t traces = calls("debug_traceCall");
    Held preparing = hold(kSite, send_call(2));
    ASSERT_TRUE(testing::eventually([&] { return calls("eth_estimateGas") >= 2; }));
    preparing.drop();
    for (int i = 0; i < 16; ++i) {
        std::this_thread::sleep_for(250ms);
        EXPECT_EQ(pending_from(kSite), 0u);
    }
    EXPECT_EQ(calls("debug_traceCall"), traces);
}

// What the page is told of its answer is what became of it. An answer that comes after the site
// left is not taken and says so, whether the engine saw the site go first or the answer came
// first, and nothing is signed or sent; a yes to sign while the wallet is locked is not taken
// either and the request waits for the unlock; an answer to a request that no longer waits is not
// taken.
TEST_F(BridgeLoad, ThePageIsToldWhatBecameOfItsAnswer) {
    open_wallet();
    connect(kSite);
    const auto decide = [&](const json::Value& id, bool yes) {
        return engine_->page("POST", "api/bridge/decide", json::Value{{"id", id}, {"yes", yes}}.dump()).body;
    };
    const auto shown_id = [&] {
        EXPECT_TRUE(testing::eventually([&] { return pending_from(kSite) == 1; }));
        return pending().empty() ? json::Value() : pending()[0]["id"];
    };
    const auto sign_call = [](int id) {
        return call(id, "personal_sign", R"(["0x68690a", ")" + std::string(kWatched) + R"("])");
    };
    for (const bool seen_first : {true, false}) {
        for (const std::string& request : {send_call(1), sign_call(2)}) {
            SCOPED_TRACE(request.substr(0, 60) + (seen_first ? ", the leaving seen first" : ", the answer first"));
            Held held = hold(kSite, request);
            const json::Value id = shown_id();
            held.drop();
            if (seen_first) { ASSERT_TRUE(testing::eventually([&] { return pending_from(kSite) == 0; })); }
            EXPECT_EQ(decide(id, true), R"({"answered":false,"site_left":true})");
            EXPECT_EQ(pending_from(kSite), 0u);
        }
    }
    EXPECT_EQ(calls("eth_sendRawTransaction"), 0u);

    json::Value signed_message;
    std::thread asker([&] { signed_message = ask(kSite, sign_call(3)); });
    const json::Value id = shown_id();
    ASSERT_EQ(engine_->page("POST", "api/lock", "{}").status, 200);
    EXPECT_EQ(decide(id, true), R"({"answered":false,"locked":true})");
    EXPECT_EQ(pending_from(kSite), 1u);
    unlock();
    EXPECT_EQ(decide(id, true), R"({"answered":true})");
    asker.join();
    EXPECT_TRUE(signed_message.contains("result")) << signed_message.dump();
    EXPECT_EQ(decide(id, false), R"({"answered":false})");
}

// A connected site whose prompt places are full sends a batch of 100 transactions: each is refused
// at once with -32002, and none costs the node a call.
TEST_F(BridgeLoad, TransactionsThatCannotBeShownCostTheNodeNothing) {
    open_wallet();
    connect(kSite);
    std::vector<Held> waiting;
    for (int i = 0; i < 4; ++i) waiting.push_back(hold(kSite, call(i, "personal_sign", R"(["0x68690a", ")" + std::string(kWatched) + R"("])")));
    ASSERT_TRUE(testing::eventually([&] { return pending_from(kSite) == 4; }));
    const std::size_t before = fake_.requests().size();
    std::string batch = "[";
    for (int i = 0; i < 100; ++i) batch += (i ? "," : "") + send_call(i);
    const auto [answers, took] = timed(kSite, batch + "]");
    ASSERT_TRUE(answers.is_array() && answers.size() == 100u) << answers.dump().substr(0, 300);
    for (const json::Value& a : answers) EXPECT_EQ(a["error"]["code"], -32002) << a.dump();
    EXPECT_LT(took, kRoom);
    std::size_t site_calls = 0;
    const auto requests = fake_.requests();
    for (std::size_t i = before; i < requests.size(); ++i)
        site_calls += requests[i].method == "eth_estimateGas" || requests[i].method == "debug_traceCall";
    EXPECT_EQ(site_calls, 0u);
    for (Held& h : waiting) h.drop();
}

}  // namespace
}  // namespace orv::engine::load_test
