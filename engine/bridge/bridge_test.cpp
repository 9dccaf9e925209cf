#include "engine/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "engine/bridge/bridge_dispatch.hpp"
#include "engine/data/data_files.hpp"
#include "rpc/client.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/http_client.hpp"
#include "testing/other_user.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::TempDir;

constexpr std::string_view kCorsLines =
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Max-Age: 600\r\nVary: Origin\r\n";

// A state on the devnet preset (chain 7310) whose node nobody serves.
std::shared_ptr<SharedState> devnet_state(const TempDir& dir) {
    Settings settings = default_settings();
    settings.rpc = testing::unused_loopback_url();
    return std::make_shared<SharedState>(initial_engine_state(dir.path(), settings));
}

HttpRequest request(std::string method, std::string path, std::optional<std::string> origin, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    if (origin) r.headers.emplace_back("origin", *origin);
    r.body = std::move(body);
    return r;
}

TEST(BridgeOrigin, OnlyWellFormedWebOriginsPass) {
    const std::string good[] = {
        "http://a",          "https://app.example",           "https://app.example:8443", "http://127.0.0.1:5173",
        "http://[::1]:3000", "https://xn--bcher-kva.example", "http://localhost:0",
    };
    for (const auto& o : good) EXPECT_TRUE(is_web_origin(o)) << o;
    // clang-format off
    const std::string bad[] = {
        "", "null", "http://", "https://", "HTTP://a", "Https://a", "file://x", "chrome-extension://abc",
        "http://a/", "http://a/path", "http://a?x", "http://a#x", "http://user@a", "http://a:", "http://a:99999",
        "http://a:8a", "http://a:80:80", "http://:80", "http://a b", "http://a\r", "http://a\rb", "http://a\nb",
        "http://a\x01", "http://\xc3\xa9.example", "http://[::1", "http://[]", "http://[::1]x", "http://[g::1]",
        " https://a", "https://a ",
    };
    // clang-format on
    for (const auto& o : bad) EXPECT_FALSE(is_web_origin(o)) << o;
}

TEST(BridgeAnswers, ResultErrorAndAccountsObjects) {
    EXPECT_EQ(json::write_compact(rpc_result(7, "0x1")), R"({"id":7,"jsonrpc":"2.0","result":"0x1"})");
    EXPECT_EQ(json::write_compact(rpc_result("a", nullptr)), R"({"id":"a","jsonrpc":"2.0","result":null})");
    EXPECT_EQ(json::write_compact(rpc_error(nullptr, -32700, "bad JSON")),
              R"({"error":{"code":-32700,"message":"bad JSON"},"id":null,"jsonrpc":"2.0"})");
    EXPECT_EQ(json::write_compact(rpc_error(json::Value{{"x", 1}}, 4001, "the person declined")),
              R"({"error":{"code":4001,"message":"the person declined"},"id":{"x":1},"jsonrpc":"2.0"})");
    EXPECT_EQ(json::write_compact(accounts_answer(std::nullopt)), "[]");
    EXPECT_EQ(json::write_compact(accounts_answer(parse_address("0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266").value())),
              R"(["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"])");
}

// What the engine answers alone, from a short body of one call or a batch of such calls, is
// answered at once and never waits for a place; a call for the node or the wallet is not.
TEST(BridgeHandler, AnswersAtOnceWhatTheEngineAnswersAlone) {
    const std::string chain_id = R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})";
    const std::string accounts = R"({"jsonrpc":"2.0","id":2,"method":"eth_accounts"})";
    const std::string read = R"({"jsonrpc":"2.0","id":3,"method":"eth_blockNumber","params":[]})";
    struct Case {
        const char* name;
        std::string body;
        bool quick;
    };
    const std::vector<Case> cases = {
        {"the chain id", chain_id, true},
        {"a batch of calls the engine answers", "[" + chain_id + "," + accounts + "]", true},
        {"a batch with one read among them", "[" + chain_id + "," + read + "]", false},
        {"a read", read, false},
        {"a connect", R"({"id":1,"method":"eth_requestAccounts"})", false},
        {"a method name written with an escape", R"({"id":1,"method":"eth_c\u0068ainId"})", false},
        {"a body longer than a quick answer reads", chain_id + std::string(kQuickBodyBytes, ' '), false},
        {"a batch longer than that", "[" + chain_id + std::string(kQuickBodyBytes, ' ') + "]", false},
        {"an empty batch, refused at once", "[]", true},
        {"not JSON, refused at once", "{", true},
        {"no method name, refused at once", R"({"id":1})", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quick_bridge_request(request("POST", "/rpc", "https://app.example", c.body)), c.quick) << c.name;
    EXPECT_TRUE(quick_bridge_request(request("POST", "/rpc", std::nullopt, read)));  // refused: no origin
    EXPECT_TRUE(quick_bridge_request(request("GET", "/provider.js", std::nullopt)));
}

// A connected origin is a party of its own; every other site is a member of the one unconnected
// party, its origins together; a request that needs no node call joins none. A request's bytes
// are its site's, whatever its path. A request turned away is answered -32005 with why, under its
// call's id when it came whole, and with the CORS header block so that the page can read it.
TEST(BridgeHandler, RequestsTakeTheirSitesParty) {
    TempDir dir;
    auto shared = devnet_state(dir);
    (*shared->lock())->sites.push_back(Site{"https://friend.example", 1, 1});
    const std::string read = R"({"jsonrpc":"2.0","id":1,"method":"eth_getBalance","params":[]})";
    const auto party_of = [&](std::optional<std::string> origin, std::string path = "/rpc", std::string body = {}) {
        if (body.empty()) body = read;
        return bridge_request_party(*shared, request("POST", std::move(path), std::move(origin), std::move(body)));
    };
    const auto friend_party = party_of("https://friend.example");
    ASSERT_TRUE(friend_party);
    EXPECT_EQ(friend_party->name, "https://friend.example");
    EXPECT_EQ(friend_party->answering, rpc::site_node_places);
    EXPECT_EQ(friend_party->holding, max_site_requests);
    const std::pair<const char*, const char*> strangers[] = {
        {"https://stranger.example", "https://stranger.example"},
        {"https://a.b.stranger.example:8443", "https://stranger.example"},
        {"https://a.friend.example", "https://friend.example"},
        {"http://friend.example", "http://friend.example"},
    };
    for (const auto& [stranger, site] : strangers) {
        const auto party = party_of(stranger);
        ASSERT_TRUE(party) << stranger;
        EXPECT_EQ(party->name, rpc::unconnected_party) << stranger;
        EXPECT_EQ(party->member, site);
        EXPECT_EQ(party->answering, rpc::unconnected_node_places);
        EXPECT_EQ(party->holding, max_unconnected_requests);
        EXPECT_EQ(party->waiting, max_unconnected_waiting);
        EXPECT_EQ(bridge_request_sender(request("POST", "/anything", stranger)), std::optional<std::string>(site));
    }
    EXPECT_FALSE(party_of(std::nullopt));
    EXPECT_FALSE(party_of("null"));
    EXPECT_FALSE(party_of("https://friend.example", "/provider.js"));
    EXPECT_FALSE(bridge_request_sender(request("POST", "/rpc", std::nullopt)));
    EXPECT_FALSE(bridge_request_sender(request("POST", "/rpc", "null")));
    // Asking to connect, alone or with calls the engine answers alone, needs no node call.
    const std::string ask = R"({"jsonrpc":"2.0","id":2,"method":"eth_requestAccounts"})";
    const std::string chain = R"({"jsonrpc":"2.0","id":3,"method":"eth_chainId"})";
    EXPECT_FALSE(party_of("https://stranger.example", "/rpc", ask));
    EXPECT_FALSE(party_of("https://stranger.example", "/rpc", "[" + ask + "," + chain + "]"));
    EXPECT_TRUE(party_of("https://stranger.example", "/rpc", "[" + ask + "," + read + "]"));
    EXPECT_TRUE(party_of("https://stranger.example", "/rpc", R"({"id":2,"method":"eth_request\u0041ccounts"})"));

    struct Case {
        const char* origin;
        std::string body;
        TurnedAway why;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"https://friend.example", R"({"id":7,"method":"eth_call"})", TurnedAway::party_full,
         R"({"error":{"code":-32005,"message":")" + std::string(bridge_text::site_full) + R"("},"id":7,"jsonrpc":"2.0"})"},
        {"https://stranger.example", "", TurnedAway::party_full,
         R"({"error":{"code":-32005,"message":")" + std::string(bridge_text::unconnected_full) + R"("},"id":null,"jsonrpc":"2.0"})"},
        {"https://stranger.example", R"({"id":8,"method":"eth_call"})", TurnedAway::party_tied,
         R"({"error":{"code":-32005,"message":")" + std::string(bridge_text::unconnected_tied) + R"("},"id":8,"jsonrpc":"2.0"})"},
        {"https://stranger.example", R"({"id":9,"method":"eth_call"})", TurnedAway::party_busy,
         R"({"error":{"code":-32005,"message":")" + std::string(bridge_text::unconnected_busy) + R"("},"id":9,"jsonrpc":"2.0"})"},
        {"https://friend.example", R"({"id":10,"method":"eth_call"})", TurnedAway::party_tied,
         R"({"error":{"code":-32005,"message":")" + std::string(bridge_text::site_full) + R"("},"id":10,"jsonrpc":"2.0"})"},
        {"https://stranger.example", R"([{"id":7,"method":"eth_call"}])", TurnedAway::waited,
         R"({"error":{"code":-32005,"message":")" + std::string(bridge_text::waited_too_long) + R"("},"id":null,"jsonrpc":"2.0"})"},
        {"https://friend.example", R"({"id":"x","meth)", TurnedAway::waited,
         R"({"error":{"code":-32005,"message":")" + std::string(bridge_text::waited_too_long) + R"("},"id":null,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        const HttpResponse r = bridge_turned_away(*shared, request("POST", "/rpc", c.origin, c.body), c.why);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.answer);
        EXPECT_EQ(r.cors_origin, std::optional<std::string>(c.origin));
    }
}

TEST(BridgeHandler, ServesTheProviderScriptWithItsPort) {
    TempDir dir;
    auto shared = devnet_state(dir);
    const HttpResponse plain = handle_bridge_request(*shared, 26811, request("GET", "/provider.js", std::nullopt));
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.content_type, "text/javascript; charset=utf-8");
    EXPECT_FALSE(plain.cors_origin);
    EXPECT_TRUE(plain.body.starts_with(
        "// Orvane Wallet page provider (EIP-1193 over the local bridge; announced through EIP-6963).\n"));
    EXPECT_NE(plain.body.find("\"http://127.0.0.1:26811\""), std::string::npos);
    EXPECT_EQ(plain.body.find("__PORT__"), std::string::npos);
    EXPECT_EQ(provider_script(9), [] {
        std::string s = provider_script(26811);
        s.replace(s.find("26811"), 5, "9");
        return s;
    }());

    // Any method, with a query, with or without an origin; only a well-formed origin is echoed.
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> origin;
        std::optional<std::string> cors;
    };
    const Case cases[] = {
        {"POST", "/provider.js", "https://app.example", "https://app.example"},
        {"OPTIONS", "/provider.js", "https://app.example", "https://app.example"},
        {"GET", "/provider.js?v=2", std::nullopt, std::nullopt},
        {"GET", "/provider.js", "null", std::nullopt},
        {"GET", "/provider.js", "http://a\rSet-Cookie: x=1", std::nullopt},
    };
    for (const Case& c : cases) {
        const HttpResponse r = handle_bridge_request(*shared, 26811, request(c.method, c.path, c.origin));
        EXPECT_EQ(r.status, 200) << c.method << " " << c.path;
        EXPECT_EQ(r.body, plain.body);
        EXPECT_EQ(r.cors_origin, c.cors) << c.method << " " << c.path;
    }
}

TEST(BridgeHandler, OriginPreflightRpcAndEverythingElse) {
    TempDir dir;
    auto shared = devnet_state(dir);
    const std::string site = "https://app.example";
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> origin;
        std::string body;
        int status;
        bool cors;
        std::string answer;
    };
    const std::string origin_needed = R"({"error":"a website's origin is needed"})";
    const Case cases[] = {
        {"OPTIONS", "/rpc", site, "", 204, true, ""},
        {"OPTIONS", "/anything", site, "", 204, true, ""},
        {"OPTIONS", "/rpc", std::nullopt, "", 403, false, origin_needed},
        {"POST", "/rpc", std::nullopt, "[]", 403, false, origin_needed},
        {"POST", "/rpc", "http://", "[]", 403, false, origin_needed},
        {"POST", "/rpc", "HTTPS://app.example", "[]", 403, false, origin_needed},
        {"POST", "/rpc", "https://app.example/path", "[]", 403, false, origin_needed},
        {"POST", "/rpc", "https://app.example\r", "[]", 403, false, origin_needed},
        {"GET", "/Provider.js", site, "", 404, true, R"({"error":"not found"})"},
        {"GET", "/Provider.js", std::nullopt, "", 403, false, origin_needed},
        {"GET", "/rpc", site, "", 404, true, R"({"error":"not found"})"},
        {"POST", "/rpc", site, "", 400, true,
         R"({"error":{"code":-32700,"message":"bad JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"POST", "/rpc", site, "{", 400, true,
         R"({"error":{"code":-32700,"message":"bad JSON"},"id":null,"jsonrpc":"2.0"})"},
        {"POST", "/rpc", site, "[]", 200, true,
         R"({"error":{"code":-32600,"message":"an empty batch holds no call"},"id":null,"jsonrpc":"2.0"})"},
        {"POST", "/rpc", site, "[ ]", 200, true,
         R"({"error":{"code":-32600,"message":"an empty batch holds no call"},"id":null,"jsonrpc":"2.0"})"},
        {"POST", "/rpc?x=1", site, R"({"id":1,"method":"net_version"})", 200, true,
         R"({"id":1,"jsonrpc":"2.0","result":"7310"})"},
        {"POST", "/rpc", site, R"([{"jsonrpc":"2.0","id":1,"method":"eth_chainId"},{"id":2,"method":"net_version"}])",
         200, true, R"([{"id":1,"jsonrpc":"2.0","result":"0x1c8e"},{"id":2,"jsonrpc":"2.0","result":"7310"}])"},
        {"POST", "/rpc", site, R"([[],5,{"id":3,"method":"net_version"},{"id":4}])", 200, true,
         R"([{"error":{"code":-32600,"message":"a call is an object with a method name"},"id":null,"jsonrpc":"2.0"},)"
         R"({"error":{"code":-32600,"message":"a call is an object with a method name"},"id":null,"jsonrpc":"2.0"},)"
         R"({"id":3,"jsonrpc":"2.0","result":"7310"},)"
         R"({"error":{"code":-32600,"message":"a call is an object with a method name"},"id":4,"jsonrpc":"2.0"}])"},
        {"POST", "/rpc", site, R"("eth_chainId")", 200, true,
         R"({"error":{"code":-32600,"message":"a call is an object with a method name"},"id":null,"jsonrpc":"2.0"})"},
        {"POST", "/rpc", site, R"({"jsonrpc":"2.0","id":"a"})", 200, true,
         R"({"error":{"code":-32600,"message":"a call is an object with a method name"},"id":"a","jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        const HttpResponse r = handle_bridge_request(*shared, 26811, request(c.method, c.path, c.origin, c.body));
        const std::string what = c.method + " " + c.path + " " + c.body;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.body, c.answer) << what;
        EXPECT_EQ(r.cors_origin.has_value(), c.cors) << what;
        if (c.cors) {
            EXPECT_EQ(*r.cors_origin, *c.origin) << what;
        }
        EXPECT_EQ(r.content_type, c.status == 204 ? "text/plain" : "application/json") << what;
    }
}

// ---- the real engine over loopback ----

std::uint16_t unused_port() {
    const std::string url = testing::unused_loopback_url();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The bridge thread binds on its own; give it a moment after the hand-over.
testing::HttpAnswer wait_for_script(std::uint16_t port) {
    testing::HttpAnswer a;
    for (int i = 0; i < 200; ++i) {
        try {
            a = testing::http_request(port, "GET", "/provider.js");
            if (a.status != 0) return a;
        } catch (const std::exception&) {
            // not listening yet
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return a;
}

std::string raw_request(std::uint16_t port, std::string_view method, std::string_view path,
                        std::string_view extra_headers) {
    return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nConnection: close\r\n" + std::string(extra_headers) + "Content-Length: 0\r\n\r\n";
}

TEST(BridgePort, TheEngineAnswersWebsitesOnItsBridgePort) {
    TempDir dir;
    const std::uint16_t port = unused_port();
    testing::EngineLaunch launch;
    launch.data_dir = dir / "data";
    launch.args = {"--port", "0", "--bridge-port", std::to_string(port)};
    auto engine = testing::EngineProcess::started(launch);

    const auto script = wait_for_script(port);
    ASSERT_EQ(script.status, 200) << engine.stderr_text();
    EXPECT_NE(script.body.find("var BASE = \"http://127.0.0.1:" + std::to_string(port) + "\";"), std::string::npos);
    EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(script.head.find("Access-Control"), std::string::npos);

    // The preflight: 204 with the five CORS lines, the origin echoed.
    const auto preflight = testing::http_raw(
        port,
        raw_request(port, "OPTIONS", "/rpc", "Origin: https://app.example:8443\r\nAccess-Control-Request-Method: POST\r\n"));
    EXPECT_EQ(preflight.status, 204);
    EXPECT_NE(
        preflight.head.find("\r\nAccess-Control-Allow-Origin: https://app.example:8443\r\n" + std::string(kCorsLines)),
        std::string::npos)
        << preflight.head;

    // No origin, or one that is not a web origin: 403, and nothing of it comes back.
    const std::string refused[] = {
        "",
        "Origin: http://\r\n",
        "Origin: null\r\n",
        "Origin: https://app.example/path\r\n",
        "Origin: https://app.example\rSet-Cookie: stolen=1\r\n",
        "Origin: https://app\x01.example\r\n",
    };
    for (const auto& h : refused) {
        const auto a = testing::http_raw(port, raw_request(port, "OPTIONS", "/rpc", h));
        EXPECT_EQ(a.status, 403) << h;
        EXPECT_EQ(a.body, R"({"error":"a website's origin is needed"})");
        EXPECT_EQ(a.head.find("Access-Control"), std::string::npos) << a.head;
        EXPECT_EQ(a.head.find("Set-Cookie"), std::string::npos);
        EXPECT_EQ(a.head.find('\x01'), std::string::npos);
    }

    // A call through to the wallet's own answer.
    const auto chain =
        testing::http_request(port, "POST", "/rpc", R"({"id":3,"method":"eth_chainId"})",
                              {{"Origin", "http://127.0.0.1:5173"}, {"Content-Type", "application/json"}});
    EXPECT_EQ(chain.status, 200);
    EXPECT_EQ(chain.header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
    EXPECT_TRUE(chain.body.starts_with(R"({"id":3,"jsonrpc":"2.0","result":"0x)")) << chain.body;

    // The page's side: nothing waits, and an id that never waited is not answered.
    EXPECT_EQ(engine.page("GET", "api/bridge/pending").body, "[]");
    EXPECT_EQ(engine.page("POST", "api/bridge/decide", R"({"id":1,"yes":true})").body, R"({"answered":false})");
}

// Both ports of the real engine answer only the user's own processes and only their own loopback
// names; what a website must get (the script, CORS) is unchanged, and the page port's answers all
// say that no other site may frame them or learn their address.
TEST(BridgePort, BothPortsAnswerOnlyTheirUserAndTheirOwnHost) {
    TempDir dir;
    const std::uint16_t bridge = unused_port();
    testing::EngineLaunch launch;
    launch.data_dir = dir / "data";
    launch.args = {"--port", "0", "--bridge-port", std::to_string(bridge)};
    auto engine = testing::EngineProcess::started(launch);
    ASSERT_EQ(wait_for_script(bridge).status, 200) << engine.stderr_text();
    const std::uint16_t page = engine.port();
    const std::string call = R"({"id":3,"method":"eth_chainId"})";
    auto bridge_call = [&](const std::string& host) {
        return "POST /rpc HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://127.0.0.1:5173\r\nContent-Type: "
               "application/json\r\nConnection: close\r\nContent-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call;
    };
    auto page_call = [&](const std::string& host) {
        return "GET " + engine.page_path() + "api/state HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    };
    const std::string bridge_host = "127.0.0.1:" + std::to_string(bridge);
    const std::string page_host = "127.0.0.1:" + std::to_string(page);

    // A rebinding name is refused on both ports, the page's refusal with the page's headers.
    const auto rebound_bridge = testing::http_raw(bridge, bridge_call("wallet.evil.example:" + std::to_string(bridge)));
    EXPECT_EQ(rebound_bridge.status, 421);
    EXPECT_EQ(rebound_bridge.body, R"({"error":"wrong host"})");
    EXPECT_EQ(rebound_bridge.head.find("Access-Control"), std::string::npos);
    const auto rebound_page = testing::http_raw(page, page_call("wallet.evil.example:" + std::to_string(page)));
    EXPECT_EQ(rebound_page.status, 421);
    EXPECT_EQ(rebound_page.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(rebound_page.body.find("phase"), std::string::npos);

    // By the port's own name: the website's answer with its CORS lines, the page's with its headers.
    const auto site = testing::http_raw(bridge, bridge_call("localhost:" + std::to_string(bridge)));
    EXPECT_EQ(site.status, 200);
    EXPECT_NE(site.head.find("\r\nAccess-Control-Allow-Origin: http://127.0.0.1:5173\r\n" + std::string(kCorsLines)),
              std::string::npos) << site.head;
    const auto state = testing::http_raw(page, page_call(page_host));
    EXPECT_EQ(state.status, 200);
    for (const auto& answer : {state, engine.page("GET", "api/nothing"), engine.page("GET", "missing.js"),
                               testing::http_request(page, "GET", "/t/wrong/api/state")}) {
        SCOPED_TRACE(answer.head);
        EXPECT_NE(answer.header("Content-Security-Policy").value_or("").find("frame-ancestors 'none'"), std::string::npos);
        EXPECT_EQ(answer.header("X-Frame-Options"), "DENY");
        EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer");
    }

    // Another user's process gets nothing on either port, not even a refusal.
    if (!testing::can_act_as_other_user()) GTEST_SKIP() << "taking another user's identity needs root";
    auto stranger_at_bridge = testing::OtherUserClient::start(bridge, bridge_call(bridge_host));
    auto stranger_at_page = testing::OtherUserClient::start(page, page_call(page_host));
    EXPECT_EQ(stranger_at_bridge.finish(), "");
    EXPECT_EQ(stranger_at_page.finish(), "");
    EXPECT_EQ(testing::http_raw(bridge, bridge_call(bridge_host)).status, 200);
}

constexpr std::string_view kCoinsLost =
    "This would send 0.05 ORV to a new account with no code, where nobody could ever move them.";

// A connected site's malformed eth_sendTransaction reaches the real engine's bridge and is refused
// with -32602 before anything is asked of the node or the user, never read as another transaction,
// and so is one whose coins would go where nobody could move them (the Websites view saying so);
// a well-formed one is refused as the watch-only wallet cannot sign it.
TEST(BridgePort, OddTransactionShapesAreRefusedAsInvalidParams) {
    TempDir dir;
    const std::string site = "http://127.0.0.1:5173";
    WatchFile watch;
    watch.address = *parse_address("0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266");
    std::filesystem::create_directories(dir / "data");
    ASSERT_TRUE(save_watch_file(dir / "data", watch).has_value());
    ASSERT_TRUE(save_sites(dir / "data", {{site, 1, 1}}).has_value());
    const std::uint16_t port = unused_port();
    testing::EngineLaunch launch;
    launch.data_dir = dir / "data";
    launch.args = {"--port", "0", "--bridge-port", std::to_string(port)};
    auto engine = testing::EngineProcess::started(launch);
    ASSERT_EQ(wait_for_script(port).status, 200) << engine.stderr_text();

    const std::string to = R"("to":"0x5FbDB2315678afecb367f032d93F642f64180aa3")";
    const auto a = testing::http_request(
        port, "POST", "/rpc",
        R"([{"id":1,"method":"eth_sendTransaction","params":[{)" + to + R"(,"data":5}]},)"
        R"({"id":2,"method":"eth_sendTransaction","params":["0x6000"]},)"
        R"({"id":3,"method":"eth_sendTransaction","params":[{)" + to + R"(,"data":null,"input":"0x6000","value":"0x1"}]},)"
        R"({"id":4,"method":"eth_sendTransaction","params":[{)" + to + R"(,"data":"0x","input":"0xa9059cbb"}]},)"
        R"({"id":5,"method":"eth_sendTransaction","params":[{"data":"0x","value":"0xb1a2bc2ec50000"}]}])",
        {{"Origin", site}, {"Content-Type", "application/json"}});
    ASSERT_EQ(a.status, 200) << engine.stderr_text();
    const json::Value answers = *json::parse(a.body);
    ASSERT_EQ(answers.size(), 5u) << a.body;
    struct Want {
        std::int64_t code;
        std::string message;  // empty: not checked
    };
    const Want want[] = {
        {-32602, R"(data must be hex text: "0x" and two hex digits per byte)"},
        {-32602, "eth_sendTransaction needs a transaction object"},
        // Well formed (the call data is the input): this wallet cannot sign it.
        {4100, "the wallet is locked or watch-only; nothing was signed"},
        {-32602, "data and input differ; a transaction has one call data"},
        // Coins to a creation with no code: nobody could ever move them.
        {-32602, std::string(kCoinsLost)},
    };
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i]["id"], i + 1);
        EXPECT_EQ(answers[i]["error"]["code"], want[i].code);
        if (!want[i].message.empty()) {
            EXPECT_EQ(answers[i]["error"]["message"], want[i].message);
        }
    }
    EXPECT_EQ(engine.page("GET", "api/bridge/pending").body, "[]");
    // The Websites view says so among the outcomes.
    const json::Value outcomes = *json::parse(engine.page("GET", "api/bridge/outcomes").body);
    ASSERT_EQ(outcomes.size(), 1u) << outcomes;
    EXPECT_EQ(outcomes[0]["origin"], site);
    EXPECT_EQ(outcomes[0]["state"], "not_sent");
    EXPECT_EQ(outcomes[0]["text"], "Not sent: " + std::string(kCoinsLost));
}

// ---- a website's payment card on the real engine, signer and development node ----

class BridgeCard : public testing::DevNodeSuite {
protected:
    static constexpr const char* kSite = "http://127.0.0.1:5173";
    static constexpr const char* kPassword = "card test password";

    void SetUp() override {
        DevNodeSuite::SetUp();
        port_ = unused_port();
        testing::EngineLaunch launch;
        launch.data_dir = dir_ / "data";
        launch.rpc = node_->url();
        launch.args = {"--port", "0", "--bridge-port", std::to_string(port_)};
        engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
        ASSERT_EQ(wait_for_script(port_).status, 200) << engine_->stderr_text();
        const auto imported = engine_->page(
            "POST", "api/import",
            json::Value{{"mode", "key"}, {"data", testing::dev_key_hex}, {"password", kPassword}}.dump());
        ASSERT_EQ(imported.status, 200) << imported.body;
        const auto unlocked = engine_->page("POST", "api/unlock", json::Value{{"password", kPassword}}.dump());
        ASSERT_EQ(unlocked.status, 200) << unlocked.body;
        // Connected as the user's yes to its connect makes it.
        auto connect = ask_async(R"({"id":1,"method":"eth_requestAccounts"})");
        const json::Value card = waiting_card();
        decide(card, true);
        ASSERT_TRUE(connect.get().contains("result"));
    }

    std::future<json::Value> ask_async(std::string body) {
        return std::async(std::launch::async, [this, body = std::move(body)] {
            auto parsed = json::parse(testing::http_raw(port_, testing::bridge_post_text(port_, kSite, body)).body);
            return parsed ? *parsed : json::Value();
        });
    }
    // The one request waiting on the page, once there.
    json::Value waiting_card() const {
        json::Value pending;
        EXPECT_TRUE(testing::eventually([&] {
            pending = *json::parse(engine_->page("GET", "api/bridge/pending").body);
            return pending.size() == 1;
        })) << engine_->stderr_text();
        return pending.empty() ? json::Value::object() : pending[0];
    }
    // The page's answer, as the page gives it: for the card as it read it.
    json::Value decide(const json::Value& card, bool yes) const {
        const json::Value body{{"id", card["id"]}, {"yes", yes}, {"digest", card["digest"]}};
        return *json::parse(engine_->page("POST", "api/bridge/decide", body.dump()).body);
    }
    std::uint64_t sent_count() const {
        const json::Value n =
            node_->call("eth_getTransactionCount", json::Value::array({testing::dev_address, "pending"}));
        return *to_u64(*from_quantity(n.get<std::string>()));
    }

    TempDir dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<testing::EngineProcess> engine_;
};

// What a site's card says the node would do with its transaction, and whether a yes to it is
// taken: coins a creation would leave in an account with no code, and a gas limit the node must
// refuse, are said in the error colour and never sent; a trial run of the transaction with its
// own gas limit that fails is said so, and the payment may still be sent (and fails in its block).
TEST_F(BridgeCard, ACardSaysWhatTheNodeWouldDoAndTakesAYesOnlyForWhatCanBeSent) {
    // A contract whose one job writes a storage slot: 22100 gas past what a payment needs.
    const std::string store_runtime = "600160005500";
    const json::Value deployed =
        node_->send_from_dev({{"from", testing::dev_address}, {"data", "0x6006600c60003960066000f3" + store_runtime}});
    const std::string store = deployed["contractAddress"];
    // Init code that leaves one byte of code.
    const std::string one_byte = "0x600160005360016000f3";
    const std::string lost_05 =
        "This would leave 0.05 ORV in a new account with no code, where nobody could ever move them.";
    struct Row {
        const char* name;
        json::Value tx;
        std::optional<std::string> coins_lost;
        std::optional<std::string> gas_short;
        bool fails;         // the trial run says it would fail
        bool sendable;      // a yes is taken
        const char* status; // the receipt's, once sent
    };
    const Row rows[] = {
        {"a creation of one zero byte with coins", {{"data", "0x00"}, {"value", "0xb1a2bc2ec50000"}}, lost_05,
         std::nullopt, false, false, ""},
        {"a creation of PUSH1 0 with coins", {{"data", "0x6000"}, {"value", "0xb1a2bc2ec50000"}}, lost_05,
         std::nullopt, false, false, ""},
        {"a payment above the block's gas limit",
         {{"to", store}, {"value", "0x1"}, {"gas", "0x1c9c381"}}, std::nullopt,
         "The node will refuse this: its gas limit 30000001 is above the 30000000 a block holds.", false, false, ""},
        {"a storage-writing call with too little gas for it", {{"to", store}, {"gas", "0x7530"}}, std::nullopt,
         std::nullopt, true, true, "0x0"},
        {"a creation at exactly its floor", {{"data", one_byte}, {"gas", "0xcf92"}}, std::nullopt, std::nullopt,
         true, true, "0x0"},
        {"a creation that leaves code, with coins", {{"data", one_byte}, {"value", "0x1"}}, std::nullopt,
         std::nullopt, false, true, "0x1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        json::Value tx = row.tx;
        tx["from"] = testing::dev_address;
        const std::uint64_t before = sent_count();
        auto site = ask_async(
            json::Value{{"id", 2}, {"method", "eth_sendTransaction"}, {"params", json::Value::array({tx})}}.dump());
        const json::Value card = waiting_card();
        const json::Value& ask = card["ask"];
        EXPECT_EQ(ask.contains("coins_lost") ? std::optional<std::string>(ask["coins_lost"]) : std::nullopt,
                  row.coins_lost);
        EXPECT_EQ(ask.contains("gas_short") ? std::optional<std::string>(ask["gas_short"]) : std::nullopt,
                  row.gas_short);
        EXPECT_EQ(ask.value("expected_fails", false), row.fails) << ask;
        if (row.fails) {
            // The one line of why, as a payment's review says it.
            const std::string line = ask["expected"].size() == 1 ? ask["expected"][0].get<std::string>() : "";
            EXPECT_TRUE(line.starts_with("this would fail: ") || line.starts_with("This would fail: ")) << ask;
        }
        const json::Value yes = decide(card, true);
        EXPECT_EQ(yes["answered"], row.sendable) << yes;
        if (!yes["answered"]) {
            EXPECT_EQ(decide(card, false)["answered"], true);
        }
        const json::Value answer = site.get();
        if (!row.sendable) {
            EXPECT_TRUE(answer.contains("error") && answer["error"].value("code", 0) == 4001) << answer;
            EXPECT_EQ(sent_count(), before);
            continue;
        }
        ASSERT_TRUE(answer.contains("result")) << answer;
        const json::Value receipt = node_->receipt_once_mined(answer["result"]);
        ASSERT_TRUE(receipt.is_object()) << answer;
        EXPECT_EQ(receipt["status"], row.status);
    }
}

// A payment the node refused that the wallet's own check shows can never be valid (its gas limit
// above the latest block's, which fell after the card was built) leaves its turn free at once: the
// next card takes that nonce without naming it.
TEST_F(BridgeCard, ARefusedPaymentThatCanNeverBeValidLeavesItsTurnFree) {
    struct BlockLimit {
        const testing::DevNode& node;
        void set(const char* limit) const {
            node.call("evm_setBlockGasLimit", json::Value::array({limit}));
            node.call("evm_mine");
        }
        ~BlockLimit() { set("0x1c9c380"); }  // 30,000,000, as the node starts
    } block_limit{*node_};
    const auto pay = [&](const char* gas) {
        json::Value tx{{"from", testing::dev_address}, {"to", "0x000000000000000000000000000000000000dEaD"},
                       {"value", "0x2386f26fc10000"}};
        if (gas != nullptr) tx["gas"] = gas;
        return ask_async(
            json::Value{{"id", 3}, {"method", "eth_sendTransaction"}, {"params", json::Value::array({tx})}}.dump());
    };
    auto first = pay("0x1ba8140");  // 29,000,000
    const json::Value card = waiting_card();
    EXPECT_FALSE(card["ask"].contains("gas_short")) << card;
    block_limit.set("0x1ab3f00");  // 28,000,000
    EXPECT_EQ(decide(card, true)["answered"], true);
    const json::Value refused = first.get();
    EXPECT_TRUE(refused.contains("error")) << refused;

    auto second = pay(nullptr);
    const json::Value next = waiting_card();
    EXPECT_FALSE(next["ask"].contains("turn")) << next;
    EXPECT_EQ(decide(next, false)["answered"], true);
    (void)second.get();
}

}  // namespace
}  // namespace orv::engine
