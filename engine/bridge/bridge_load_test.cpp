// The bridge under hostile load, against the real engine reading the development node through a
// counting fake of our own that can be made slow or give huge answers: another site keeps its share
// of the node while one floods it, a site's gas is held to the block's limit, a site cannot take
// every prompt place, and a site that leaves takes its prompts with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "core/json.hpp"
#include "engine/bridge/bridge.hpp"
#include "engine/bridge/request_queue.hpp"
#include "platform/stream_socket.hpp"
#include "rpc/client.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/http_client.hpp"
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

std::string call(int id, std::string_view method, std::string_view params = "[]") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
           R"(","params":)" + std::string(params) + "}";
}

// The member's value, null when the answer has none.
json::Value member_of(const json::Value& answer, std::string_view key) {
    return answer.is_object() && answer.contains(key) ? answer[std::string(key)] : json::Value();
}
json::Value error_code(const json::Value& answer) { return member_of(member_of(answer, "error"), "code"); }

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
            auto parsed = json::parse(testing::http_raw(port_, testing::bridge_post_text(port_, origin, body)).body);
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
        if (h.fd >= 0) (void)testing::send_all(h.fd, testing::bridge_post_text(port_, origin, body));
        return h;
    }
    // The answer to a held request, read until the bridge closes its connection; null when none came.
    static json::Value answer_of(const Held& h) {
        std::string got;
        while (testing::receive_more(h.fd, got)) {
        }
        const auto body = got.find("\r\n\r\n");
        if (body == std::string::npos) return json::Value();
        return json::parse(got.substr(body + 4)).value_or(json::Value());
    }

    std::size_t calls(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests()) n += r.method == method;
        return n;
    }
    json::Value pending() const { return *json::parse(engine_->page("GET", "api/bridge/pending").body); }
    // The sites whose connect waits in line, as the page's state names them.
    json::Value line() const { return (*json::parse(engine_->page("GET", "api/state").body))["bridge"]["connect_line"]; }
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
            // A place of the node's comes free within a second and the read takes one; waiting
            // behind the flooder's requests in line would take 16 s.
            const auto [read, read_took] = timed(kSite, balance_call(2));
            EXPECT_TRUE(read.contains("result")) << read.dump().substr(0, 300);
            EXPECT_LT(read_took, 1s + 1s + 2 * kRoom);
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

// Websites share the node by party, not by origin: while 60 origins the user has not connected keep
// 3 reads each going, or 180 reads go each from an origin of its own, on a node taking a second a
// call, the connected site's reads take the node's time and its eth_chainId is answered at once, an
// unconnected site gets a result or -32005 within 30 s, and the node never has more calls of the
// unconnected origins at once than their one share (the node tells the parties apart by the
// address each reads).
TEST_F(BridgeLoad, WebsitesShareTheNodeByPartyNotByOrigin) {
    watch_wallet();
    connect(kSite);
    constexpr std::string_view kFlood = "0x00000000000000000000000000000000000f1000";
    constexpr std::string_view kStranger = "0x0000000000000000000000000000000000051000";
    constexpr std::string_view kOwn = "0x00000000000000000000000000000000000c1000";
    std::mutex mutex;
    int unconnected = 0;
    int most_unconnected = 0;
    fake_.handle("eth_getBalance", [&](const testing::FakeRequest& r) {
        const std::string who = (*json::parse(r.body))["params"][0].get<std::string>();
        const bool stranger = who == kFlood || who == kStranger;
        if (stranger) {
            std::lock_guard lock(mutex);
            most_unconnected = std::max(most_unconnected, ++unconnected);
        }
        std::this_thread::sleep_for(1s);
        if (stranger) {
            std::lock_guard lock(mutex);
            --unconnected;
        }
        return testing::FakeReply::with_result(r, "0x0");
    });
    const auto read = [](int id, std::string_view address) {
        return call(id, "eth_getBalance", R"([")" + std::string(address) + R"(","latest"])");
    };
    for (const bool fresh_origins : {false, true}) {
        SCOPED_TRACE(fresh_origins ? "a new origin per read" : "60 origins");
        std::atomic<bool> stop{false};
        std::atomic<int> next_origin{0};
        std::vector<std::thread> flood;
        for (int t = 0; t < 180; ++t) {
            flood.emplace_back([&, t] {
                while (!stop) {
                    const int o = fresh_origins ? next_origin++ : t / 3;
                    const json::Value answer = ask("https://flood" + std::to_string(o) + ".example", read(t, kFlood));
                    if (error_code(answer) == -32005) std::this_thread::sleep_for(50ms);
                }
            });
        }
        std::this_thread::sleep_for(3s);  // the flood is on
        const auto until = Clock::now() + 12s;
        std::thread stranger([&] {
            for (int i = 0; Clock::now() < until; ++i) {
                const auto [answer, took] = timed("https://stranger.example", read(i, kStranger));
                EXPECT_TRUE(answer.contains("result") || error_code(answer) == -32005) << answer.dump();
                EXPECT_LT(took, 30s + kRoom);
                if (!answer.contains("result")) std::this_thread::sleep_for(100ms);  // asks again later, as told
            }
        });
        std::thread chain([&] {
            while (Clock::now() < until) {
                const auto [answer, took] = timed(kSite, call(1, "eth_chainId"));
                EXPECT_EQ(member_of(answer, "result"), "0x7a69") << answer.dump();
                EXPECT_LT(took, kRoom);
                std::this_thread::sleep_for(250ms);
            }
        });
        for (int i = 0; Clock::now() < until; ++i) {
            const auto [answer, took] = timed(kSite, read(i, kOwn));
            EXPECT_TRUE(answer.contains("result")) << answer.dump();
            EXPECT_LT(took, 1s + kRoom);
        }
        stranger.join();
        chain.join();
        stop = true;
        for (auto& t : flood) t.join();
    }
    std::lock_guard lock(mutex);
    EXPECT_LE(most_unconnected, static_cast<int>(rpc::unconnected_node_places));
    EXPECT_GT(most_unconnected, 0);
}

// Bytes sent without pause on connections of their own, each a request left short of its end,
// until stopped: a client that fills the port with requests it never finishes.
class Pusher {
public:
    Pusher(std::vector<Held> held, std::vector<std::string> texts) : held_(std::move(held)), texts_(std::move(texts)) {
        for (const Held& h : held_) (void)platform::set_non_blocking(h.fd);
        thread_ = std::thread([this] { push(); });
    }
    ~Pusher() {
        stop_ = true;
        thread_.join();
        for (Held& h : held_) h.drop();
    }

private:
    void push() {
        std::vector<std::size_t> sent(held_.size(), 0);
        while (!stop_) {
            bool moved = false;
            for (std::size_t i = 0; i < held_.size(); ++i) {
                if (held_[i].fd < 0 || sent[i] == texts_[i].size()) continue;
                const auto n = platform::send_parts(held_[i].fd, std::string_view(texts_[i]).substr(sent[i]), {}, true);
                if (n && *n > 0) {
                    sent[i] += *n;
                    moved = true;
                }
            }
            if (!moved) std::this_thread::sleep_for(5ms);
        }
    }

    std::vector<Held> held_;
    std::vector<std::string> texts_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Websites are counted by site (scheme and registrable domain), and no site the user has not met
// is shut out. In each row a load of websites the user has not connected comes while their reads
// take the node 5 s; then the connected site reads, answered at the node's speed, and a site new
// to the wallet asks to connect, which must reach the page or the line, and reads, which gets a
// result or -32005 with words that say why.
TEST_F(BridgeLoad, WebsitesAreCountedBySite) {
    watch_wallet();
    connect(kSite);
    constexpr auto kSlow = 5s;
    constexpr std::string_view kFlood = "0x00000000000000000000000000000000000f1000";
    std::atomic<int> at_node{0};
    fake_.handle("eth_getBalance", [&](const testing::FakeRequest& r) {
        if ((*json::parse(r.body))["params"][0] != kFlood) return fake_.passed_on(r);
        ++at_node;
        std::this_thread::sleep_for(kSlow);
        --at_node;
        return testing::FakeReply::with_result(r, "0x0");
    });
    const std::string flood_read = call(1, "eth_getBalance", R"([")" + std::string(kFlood) + R"(","latest"])");
    const auto answered = [](const Held& h) { return platform::has_unread(h.fd); };
    // Whether the request was answered -32005 (what came of it is read).
    const auto turned_away = [&](const Held& h) {
        std::string text;
        while (answered(h) && testing::receive_more(h.fd, text)) {
        }
        return text.find(R"("code":-32005)") != std::string::npos;
    };
    // A request whose body stops `short_by` bytes before its end, with an origin or none.
    const auto partial = [this](std::string_view origin, std::string_view path, std::size_t body, std::size_t short_by) {
        std::string text = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (!origin.empty()) text += "Origin: " + std::string(origin) + "\r\n";
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n";
        return text + std::string(body - short_by, ' ');
    };
    const auto open = [this](int n) {
        std::vector<Held> held;
        for (int i = 0; i < n; ++i) held.push_back(Held{testing::connect_loopback(port_, 30)});
        return held;
    };
    const auto evil = [](int i) { return "https://f" + std::to_string(i) + ".evil.example"; };

    struct Row {
        const char* name;
        // Puts the load on: the requests it keeps open, and a client it keeps pushing with.
        std::function<std::vector<Held>(std::unique_ptr<Pusher>&)> load;
        std::string read = "result";  // the newcomer's read: a result, or the words of its -32005
        std::size_t unanswered_at_most = SIZE_MAX;  // of the load's requests, once it is on
        std::function<void(std::vector<Held>&)> check = nullptr;
    };
    const std::vector<Row> rows = {
        {"60 made-up subdomains of one site, one read each",
         [&](auto&) {
             std::vector<Held> held;
             for (int i = 0; i < 60; ++i) held.push_back(hold(evil(i), flood_read));
             return held;
         }},
        {"two sites of 34 each: a waiting read of the one answered gives way",
         [&](auto&) {
             std::vector<Held> held;
             for (int i = 0; i < 34; ++i) held.push_back(hold("https://a" + std::to_string(i) + ".first.example", flood_read));
             std::this_thread::sleep_for(200ms);
             for (int i = 0; i < 34; ++i) held.push_back(hold("https://b" + std::to_string(i) + ".second.example", flood_read));
             return held;
         },
         "result", SIZE_MAX,
         [&](std::vector<Held>& held) {
             EXPECT_EQ(std::count_if(held.begin(), held.begin() + 34, turned_away), 1);
             EXPECT_EQ(std::count_if(held.begin() + 34, held.end(), turned_away), 0);
         }},
        {"made-up subdomains of one site ask to connect: two of them on the page, two in line, a new site's ask still taken",
         [&](auto&) {
             std::vector<Held> held;
             for (int i = 0; i < 40; ++i) held.push_back(hold(evil(i), call(1, "eth_requestAccounts")));
             EXPECT_TRUE(testing::eventually([&] {
                 return pending().size() + line().size() == max_connects_shown_per_site + max_connects_in_line_per_site;
             })) << line().dump();
             return held;
         },
         "result", SIZE_MAX,
         [&](std::vector<Held>&) {
             std::size_t shown = 0;
             for (const auto& r : pending()) shown += r["origin"].get<std::string>().ends_with(".evil.example");
             EXPECT_LE(shown, 2u);
         }},
        {"batches asking to connect before their reads stay within their party, and join it again for them",
         [&](auto&) {
             std::vector<Held> held;
             for (int i = 0; i < 200; ++i) {
                 held.push_back(hold("https://batch.example", "[" + call(1, "eth_requestAccounts") + "," + flood_read + "]"));
                 std::this_thread::sleep_for(10ms);
             }
             std::this_thread::sleep_for(500ms);
             // The two asks that waited for the user are refused: their batches find the party full.
             EXPECT_EQ(engine_->page("POST", "api/bridge/decide", R"({"origin":"https://batch.example","yes":false})").status, 200);
             std::this_thread::sleep_for(500ms);
             return held;
         },
         "result", max_unconnected_requests,
         [&](std::vector<Held>& held) {
             const std::string refused = json::Value::array(
                 {json::Value{{"error", {{"code", 4001}, {"message", "the person declined"}}}, {"id", 1}, {"jsonrpc", "2.0"}},
                  json::Value{{"error", {{"code", -32005}, {"message", bridge_text::unconnected_full}}}, {"id", 1}, {"jsonrpc", "2.0"}}})
                                             .dump();
             int rejoined = 0;
             for (Held& h : held) {
                 if (!answered(h)) continue;
                 std::string text;
                 while (testing::receive_more(h.fd, text)) {
                 }
                 rejoined += text.ends_with("\r\n\r\n" + refused);
             }
             EXPECT_EQ(rejoined, 2);
         }},
        {"32 requests whose bodies never end",
         [&](auto&) {
             std::vector<Held> held = open(32);
             for (Held& h : held) (void)testing::send_all(h.fd, partial("https://drip.example", "/rpc", 8000, 4000));
             std::this_thread::sleep_for(500ms);
             return held;
         }},
        {"40 requests of almost 1 MiB to another path, with no origin",
         [&](std::unique_ptr<Pusher>& pusher) {
             std::vector<std::string> texts;
             for (int i = 0; i < 40; ++i) texts.push_back(partial("", "/other", 1 << 20, 1));
             pusher = std::make_unique<Pusher>(open(40), std::move(texts));
             std::this_thread::sleep_for(2s);
             return std::vector<Held>{};
         }},
        {"40 requests of almost 1 MiB to another path, from made-up subdomains of one site",
         [&](std::unique_ptr<Pusher>& pusher) {
             std::vector<std::string> texts;
             for (int i = 0; i < 40; ++i) texts.push_back(partial(evil(i), "/other", 1 << 20, 1));
             pusher = std::make_unique<Pusher>(open(40), std::move(texts));
             std::this_thread::sleep_for(2s);
             return std::vector<Held>{};
         }},
    };
    int newcomer = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<Pusher> pusher;
        std::vector<Held> held = row.load(pusher);
        if (row.unanswered_at_most != SIZE_MAX) {
            EXPECT_LE(static_cast<std::size_t>(std::count_if(held.begin(), held.end(), [&](const Held& h) { return !answered(h); })),
                      row.unanswered_at_most);
        }
        // The connected site reads at the node's speed.
        const auto [own, own_took] = timed(kSite, balance_call(3));
        EXPECT_TRUE(own.contains("result")) << own.dump();
        EXPECT_LT(own_took, kRoom);
        // A site new to the wallet asks to connect: its ask reaches the page or the line.
        const std::string site = "https://newcomer" + std::to_string(++newcomer) + ".example";
        Held ask = hold(site, call(1, "eth_requestAccounts"));
        EXPECT_TRUE(testing::eventually([&] {
            if (answered(ask)) return true;
            if (pending_from(site) == 1) return true;
            const json::Value l = line();
            return std::find(l.begin(), l.end(), json::Value(site)) != l.end();
        }, 5s + kRoom));
        EXPECT_FALSE(answered(ask)) << "its connect ask was answered at once";
        // It reads.
        const auto [read, read_took] = timed(site, balance_call(2));
        if (row.read == "result") {
            EXPECT_TRUE(read.contains("result")) << read.dump();
        } else {
            EXPECT_EQ(error_code(read), -32005) << read.dump();
            EXPECT_EQ(member_of(member_of(read, "error"), "message"), row.read);
        }
        EXPECT_LT(read_took, kSlow + kRoom);
        if (row.check) row.check(held);
        // The row's load goes: nothing of it is left at the node, on the page or in line.
        ask.drop();
        pusher.reset();
        for (Held& h : held) h.drop();
        EXPECT_TRUE(testing::eventually([&] { return at_node == 0 && pending().empty() && line().empty(); }, 30s));
        std::this_thread::sleep_for(500ms);
    }
}

// A site new to the wallet gets in, whatever many sites of names anyone can have (quick-tunnel
// hosts, each a site of its own by the suffix list, or address literals) do meanwhile. While 36 of
// them each keep one read out at a slow node, its reads, each sent once the last is answered, are
// all answered, the first within three of the node's times; while 48 of them ask to connect again
// as soon as they are turned away its ask reaches the page or the line and stays, and while four
// sites ask with nine origins each its ask is on the page. Six batches of 1,000 calls that may burn
// a block's gas, from sites the user has not met, leave a connected site's reads within 1.5 s (p99)
// on a node that answers a read at once.
TEST_F(BridgeLoad, ASiteNewToTheWalletGetsIn) {
    watch_wallet();
    connect(kSite);
    constexpr auto kNode = 250ms;  // the slow node's time for a read
    constexpr std::string_view kFlood = "0x00000000000000000000000000000000000f1000";
    fake_.handle("eth_getBalance", [&](const testing::FakeRequest& r) {
        if ((*json::parse(r.body))["params"][0] != kFlood) return fake_.passed_on(r);
        std::this_thread::sleep_for(kNode);
        return testing::FakeReply::with_result(r, "0x0");
    });
    const std::string flood_read = call(1, "eth_getBalance", R"([")" + std::string(kFlood) + R"(","latest"])");
    const std::string connect_ask = call(1, "eth_requestAccounts");
    // Calls that may burn a block's gas, which the node below takes 10 ms each. That node serves
    // two requests at once, each whole and in the order they came, as a small node does: a batch
    // holds one of its two workers for all of its calls.
    std::string heavy_batch = "[";
    for (int i = 0; i < 1000; ++i)
        heavy_batch += (i ? "," : "") + call(i, "eth_call", R"([{"to":"0x00000000000000000000000000000000000000aa"},"latest"])");
    heavy_batch += "]";
    struct Workers {
        std::mutex mutex;
        std::condition_variable freed;
        std::size_t free = 2;
        std::uint64_t next = 0, serving = 0;
        void take() {
            std::unique_lock lock(mutex);
            const std::uint64_t ticket = next++;
            freed.wait(lock, [&] { return ticket == serving && free > 0; });
            --free;
            ++serving;
            freed.notify_all();
        }
        void give() {
            std::lock_guard lock(mutex);
            ++free;
            freed.notify_all();
        }
    };
    auto workers = std::make_shared<Workers>();
    static thread_local bool in_batch = false;
    const auto on_worker = [workers](const std::function<testing::FakeReply()>& work) {
        if (in_batch) return work();
        workers->take();
        testing::FakeReply reply = work();
        workers->give();
        return reply;
    };
    const auto tunnel = [](int i) { return "https://a" + std::to_string(i) + ".trycloudflare.com"; };
    const auto literal = [](int i) {
        return i % 2 ? "http://203.0.113." + std::to_string(i) : "http://[2001:db8::" + std::to_string(i) + "]";
    };
    const auto one_site = [](int i) { return "https://f" + std::to_string(i % 9) + ".many" + std::to_string(i / 9) + ".example"; };
    const auto unmet = [](int i) { return "https://unmet" + std::to_string(i) + ".example"; };
    enum class Load { reads, connect_again, connect_held, heavy_batches };
    struct Row {
        const char* name;
        Load load;
        int flooders;
        std::function<std::string(int)> origin;
    };
    const std::vector<Row> rows = {
        {"36 tunnel hosts keep a read out each", Load::reads, 36, tunnel},
        {"36 IPv4 and IPv6 literals keep a read out each", Load::reads, 36, literal},
        {"48 tunnel hosts ask to connect again as soon as turned away", Load::connect_again, 48, tunnel},
        {"four sites ask to connect with nine origins each", Load::connect_held, 36, one_site},
        {"six batches of calls that burn a block's gas", Load::heavy_batches, 6, unmet},
    };
    const auto in_line = [&](const std::string& site) {
        const json::Value l = line();
        return std::find(l.begin(), l.end(), json::Value(site)) != l.end();
    };
    int newcomer = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> stop{false};
        std::vector<std::thread> flood;
        std::vector<Held> held;
        for (int i = 0; i < row.flooders; ++i) {
            const std::string origin = row.origin(i);
            if (row.load == Load::connect_held) held.push_back(hold(origin, connect_ask));
            if (row.load != Load::reads && row.load != Load::connect_again) continue;
            flood.emplace_back([&, origin] {
                while (!stop) {
                    const json::Value answer = ask(origin, row.load == Load::reads ? flood_read : connect_ask);
                    if (error_code(answer) == -32005) std::this_thread::sleep_for(10ms);
                }
            });
        }
        std::this_thread::sleep_for(3s);  // the load is on
        const std::string site = "https://newcomer" + std::to_string(++newcomer) + ".example";
        switch (row.load) {
            case Load::reads:
                for (int i = 0; i < 12; ++i) {
                    const auto [answer, took] = timed(site, flood_read);
                    EXPECT_TRUE(answer.contains("result")) << "read " << i << ": " << answer.dump();
                    EXPECT_LT(took, (i == 0 ? 3 * kNode : longest_party_wait + kNode) + kRoom) << "read " << i;
                }
                break;
            case Load::connect_again:
            case Load::connect_held: {
                Held asking = hold(site, connect_ask);
                const bool on_page_only = row.load == Load::connect_held;
                EXPECT_TRUE(testing::eventually([&] { return pending_from(site) == 1 || (!on_page_only && in_line(site)); },
                                                5s + kRoom));
                std::this_thread::sleep_for(1s);  // and stays there
                EXPECT_TRUE(pending_from(site) == 1 || (!on_page_only && in_line(site))) << line().dump();
                EXPECT_FALSE(platform::has_unread(asking.fd)) << "its ask was answered";
                asking.drop();
                break;
            }
            case Load::heavy_batches: {
                // The handlers hold what they use: the node's threads may still answer after the test.
                fake_.handle("eth_call", [on_worker](const testing::FakeRequest& r) {
                    return on_worker([&] {
                        std::this_thread::sleep_for(10ms);
                        return testing::FakeReply::with_result(r, "0x");
                    });
                });
                fake_.handle("eth_getBalance", [this, on_worker](const testing::FakeRequest& r) {
                    return on_worker([&] { return fake_.passed_on(r); });
                });
                fake_.handle_batch([this, on_worker](const std::vector<testing::FakeRequest>& calls) {
                    return on_worker([&] {
                        in_batch = true;
                        testing::FakeReply reply = fake_.batch_reply(calls);
                        in_batch = false;
                        return reply;
                    });
                });
                // The connected site reads all the while, from before the batches come, an account
                // the engine does not follow, so that each read goes to the node.
                const std::string own_read = call(2, "eth_getBalance", R"(["0x00000000000000000000000000000000000c1000","latest"])");
                std::mutex took_mutex;
                std::vector<Clock::duration> took;
                std::thread reader([&] {
                    while (!stop) {
                        const auto [answer, t] = timed(kSite, own_read);
                        EXPECT_TRUE(answer.contains("result")) << answer.dump();
                        std::lock_guard lock(took_mutex);
                        took.push_back(t);
                    }
                });
                std::this_thread::sleep_for(500ms);
                for (int i = 0; i < row.flooders; ++i) held.push_back(hold(row.origin(i), heavy_batch));
                // Measured from when the batches' calls reach the node.
                EXPECT_TRUE(testing::eventually([&] { return calls("eth_call") > 0; }));
                {
                    std::lock_guard lock(took_mutex);
                    took.clear();
                }
                std::this_thread::sleep_for(10s);
                stop = true;
                reader.join();
                std::ranges::sort(took);
                ASSERT_FALSE(took.empty());
                const auto p99 = took[took.size() * 99 / 100];
                EXPECT_LT(p99, 1500ms + kRoom) << took.size() << " reads";
                // The batches went to the node a call at a time: no node batch held one of their calls.
                std::map<std::size_t, std::size_t> slices;
                for (const auto& r : fake_.requests())
                    if (r.method == "eth_call" && r.batch != 0) ++slices[r.batch];
                for (const auto& [batch, n] : slices)
                    EXPECT_LE(n, max_unconnected_slice_calls) << "node batch " << batch;
                for (Held& h : held) h.drop();
                fake_.handle_batch(nullptr);
                break;
            }
        }
        stop = true;
        for (Held& h : held) h.drop();
        // Asks that wait for the user hear a no, so that their askers stop.
        while (!testing::eventually([&] { return pending().empty() && line().empty(); }, 1s)) {
            for (const auto& r : pending()) engine_->page("POST", "api/bridge/decide", json::Value{{"id", r["id"]}, {"yes", false}}.dump());
            for (const auto& o : line()) engine_->page("POST", "api/bridge/decide", json::Value{{"origin", o}, {"yes", false}}.dump());
        }
        for (auto& t : flood) t.join();
    }
}

// A connected site's batch of 100 reads takes the node's time beside another party's reads as it
// does alone, on a node that holds every request 2 s (a batch as one): its slices go to the node
// at once, each on a place of its own, none larger than `max_slice_calls`.
TEST_F(BridgeLoad, AConnectedSitesBatchTakesTheNodesTimeBesideAnotherParty) {
    watch_wallet();
    connect(kSite);
    static constexpr auto kNode = 2s;
    fake_.handle_others([this](const testing::FakeRequest& r) {
        std::this_thread::sleep_for(kNode);
        return fake_.passed_on(r);
    });
    fake_.handle_batch([this](const std::vector<testing::FakeRequest>& calls) {
        std::this_thread::sleep_for(kNode);
        testing::FakeRequest whole = calls.front();
        whole.body = "[";
        for (const auto& c : calls) whole.body += (whole.body.size() > 1 ? "," : "") + c.body;
        whole.body += "]";
        return fake_.passed_on(whole);
    });
    // Accounts the engine does not follow, so that every read goes to the node.
    const std::string accounts = "0x" + std::string(36, '0') + "10";  // and two digits more
    const std::string read_of_reader = call(1, "eth_getBalance", R"(["0x00000000000000000000000000000000000ead01","latest"])");
    std::string batch = "[";
    for (int i = 0; i < 100; ++i)
        batch += (i ? "," : "") + call(i, "eth_getBalance", R"([")" + accounts + std::to_string(i / 10) +
                                                              std::to_string(i % 10) + R"(","latest"])");
    batch += "]";
    const auto ask_batch = [&] {
        const auto [answer, took] = timed(kSite, batch);
        EXPECT_TRUE(answer.is_array() && answer.size() == 100) << answer.dump();
        for (const auto& a : answer) EXPECT_TRUE(a.contains("result")) << a.dump();
        return took;
    };
    std::this_thread::sleep_for(rpc::party_lately);  // no other party was at the node lately
    const Clock::duration alone = ask_batch();
    const std::size_t before = fake_.requests().size();

    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) (void)ask("https://reader.example", read_of_reader);
    });
    ASSERT_TRUE(testing::eventually([&] {
        return std::ranges::any_of(fake_.requests(), [](const auto& r) { return r.body.find("ead01") != std::string::npos; });
    }));
    const Clock::duration beside = ask_batch();
    stop = true;
    reader.join();
    EXPECT_LT(beside, alone * 3 / 2 + kRoom) << "alone " << std::chrono::duration<double>(alone).count() << " s";
    // It went in slices, all of them to the node.
    std::map<std::size_t, std::size_t> slices;
    const std::vector<testing::FakeRequest> seen = fake_.requests();
    for (std::size_t i = before; i < seen.size(); ++i)
        if (seen[i].batch != 0 && seen[i].body.find(accounts) != std::string::npos) ++slices[seen[i].batch];
    std::size_t calls_sent = 0;
    for (const auto& [node_batch, n] : slices) {
        EXPECT_LE(n, max_slice_calls) << "node batch " << node_batch;
        calls_sent += n;
    }
    EXPECT_GT(slices.size(), 1u);
    EXPECT_EQ(calls_sent, 100u);
}

// A page that makes up a new site for each ask to connect (quick-tunnel hosts, address literals)
// fills the connect line, but pushes no site out for good. A new site is taken in place of the
// newest in line; pushed out by the next made-up site, it is taken again when it asks again; and
// "Refuse all waiting" answers every connect that waits with the person's no.
TEST_F(BridgeLoad, MadeUpSitesFillTheLineButPushNoSiteOutForGood) {
    watch_wallet();
    const auto made_up = [](int i) {
        return i % 2 ? "https://m" + std::to_string(i) + ".trycloudflare.com" : "http://[2001:db8::" + std::to_string(i) + "]";
    };
    const std::string ask_text = call(1, "eth_requestAccounts");
    const std::string line_full =
        json::Value{{"code", -32005}, {"message", "too many sites wait to connect; ask again later"}}.dump();
    std::map<std::string, Held> asks;
    int minted = 0;
    for (; minted < static_cast<int>(max_pending_connects + max_connects_in_line); ++minted)
        asks[made_up(minted)] = hold(made_up(minted), ask_text);
    ASSERT_TRUE(testing::eventually([&] { return line().size() == max_connects_in_line; })) << line().dump();
    EXPECT_EQ(pending().size(), max_pending_connects);
    const auto last_in_line = [&] {
        const json::Value l = line();
        return l.empty() ? std::string() : l.back().get<std::string>();
    };
    const std::string site = "https://newcomer.example";

    // The new site is taken, in place of the newest made-up site in line.
    const std::string newest = last_in_line();
    Held first = hold(site, ask_text);
    ASSERT_TRUE(testing::eventually([&] { return last_in_line() == site; })) << line().dump();
    EXPECT_EQ(answer_of(asks[newest])["error"].dump(), line_full);
    // The next made-up site takes its place: it hears the same words.
    const std::string next = made_up(minted++);
    asks[next] = hold(next, ask_text);
    EXPECT_EQ(answer_of(first)["error"].dump(), line_full);
    ASSERT_TRUE(testing::eventually([&] { return last_in_line() == next; })) << line().dump();
    // Asking again, it is taken again, in place of the oldest in line.
    const std::string oldest = line()[0].get<std::string>();
    Held again = hold(site, ask_text);
    ASSERT_TRUE(testing::eventually([&] { return last_in_line() == site; })) << line().dump();
    const json::Value l = line();
    EXPECT_EQ(std::find(l.begin(), l.end(), json::Value(oldest)), l.end());
    EXPECT_EQ(l.size(), max_connects_in_line);
    EXPECT_FALSE(platform::has_unread(again.fd)) << "its ask was answered";

    // Refuse all waiting: every connect on the page and in line hears the person's no.
    const std::string shown = pending()[0]["origin"].get<std::string>();
    const auto refused = *json::parse(
        engine_->page("POST", "api/bridge/decide", json::Value{{"all_connects", true}}.dump()).body);
    EXPECT_EQ(refused["answered"], true);
    EXPECT_EQ(refused["refused"], max_pending_connects + max_connects_in_line);
    const std::string declined = json::Value{{"code", 4001}, {"message", "the person declined"}}.dump();
    EXPECT_EQ(answer_of(again)["error"].dump(), declined);
    EXPECT_EQ(answer_of(asks[next])["error"].dump(), declined);
    EXPECT_EQ(answer_of(asks[shown])["error"].dump(), declined);
    EXPECT_TRUE(pending().empty());
    EXPECT_TRUE(line().empty());
    EXPECT_EQ(engine_->page("POST", "api/bridge/decide", json::Value{{"all_connects", true}, {"yes", true}}.dump()).status,
              400);
    for (auto& [origin, h] : asks) h.drop();
    first.drop();
    again.drop();
}

// Calls the engine answers alone are never counted among a site's requests: with its requests all
// held at a slow node, a connected site's eth_chainId is answered at once, while a further read is
// refused, saying why.
TEST_F(BridgeLoad, ASiteFullOfReadsStillGetsItsChainId) {
    watch_wallet();
    connect(kSite);
    fake_.handle("eth_getBalance", [](const testing::FakeRequest& r) {
        std::this_thread::sleep_for(3s);
        return testing::FakeReply::with_result(r, "0x0");
    });
    std::vector<Held> reads;
    for (int i = 0; i < static_cast<int>(max_site_requests); ++i) reads.push_back(hold(kSite, balance_call(i)));
    ASSERT_TRUE(testing::eventually([&] { return calls("eth_getBalance") >= rpc::site_node_places; }));
    const auto [chain, took] = timed(kSite, call(1, "eth_chainId"));
    EXPECT_EQ(member_of(chain, "result"), "0x7a69") << chain.dump();
    EXPECT_LT(took, kRoom);
    const json::Value refused = ask(kSite, balance_call(99));
    EXPECT_EQ(error_code(refused), -32005) << refused.dump();
    EXPECT_EQ(member_of(refused, "id"), 99);
    EXPECT_EQ(member_of(member_of(refused, "error"), "message"), std::string(bridge_text::site_full));
    for (Held& h : reads) h.drop();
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

// Eight subdomain frames of one page ask to connect: two of them are shown and two wait in line,
// the other four told to ask again; six other sites are shown beside them, the sites after wait in
// line, and the page says which. A place frees: a site with none on the page is shown before the
// frames in line. A site in line is refused at once by its origin. A second ask of an origin waits
// with its first and takes its answer; a third is told that its own request waits (-32002). When
// the line is full a new site is still taken, the newest site in line hearing -32005 with words,
// and that site asking again, or a further frame, is refused so at once.
TEST_F(BridgeLoad, ConnectsWaitInLineAndAreShownInTurn) {
    watch_wallet();
    const auto frame = [](int i) { return "https://f" + std::to_string(i) + ".squat.example"; };
    const auto other = [](int i) { return "https://other" + std::to_string(i) + ".example"; };
    const auto asking = [&](std::string origin, int id) {
        return std::async(std::launch::async, [this, origin, id] { return timed(origin, call(id, "eth_requestAccounts")); });
    };
    const auto decide = [&](const json::Value& body) {
        return *json::parse(engine_->page("POST", "api/bridge/decide", body.dump()).body);
    };
    const auto id_of = [&](std::string_view origin) {
        for (const auto& r : pending())
            if (r["origin"] == origin) return r["id"];
        return json::Value();
    };
    const auto frames_shown = [&] {
        std::vector<std::string> shown;
        for (const auto& r : pending())
            if (r["origin"].get<std::string>().ends_with(".squat.example")) shown.push_back(r["origin"]);
        return shown;
    };
    const auto error_of = [](const json::Value& answer) { return answer["error"].dump(); };
    const auto error = [](int code, std::string_view message) {
        return json::Value{{"code", code}, {"message", message}}.dump();
    };
    const std::string connect_pending = error(-32002, "this site's request to connect already waits in the wallet window");
    const std::string line_full = error(-32005, "too many sites wait to connect; ask again later");

    std::vector<Held> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(hold(frame(i), call(1, "eth_requestAccounts")));
    ASSERT_TRUE(testing::eventually([&] { return line().size() == max_connects_in_line_per_site; })) << line().dump();
    ASSERT_TRUE(testing::eventually([&] {
        return std::ranges::count_if(frames, [](const Held& h) { return platform::has_unread(h.fd); }) == 4;
    }));
    EXPECT_EQ(frames_shown().size(), max_connects_shown_per_site);
    std::vector<Held> others;
    for (int i = 0; i < 6; ++i) others.push_back(hold(other(i), call(1, "eth_requestAccounts")));
    ASSERT_TRUE(testing::eventually([&] { return pending().size() == max_pending_connects; }));
    auto ninth = asking(std::string(kSite), 9);
    ASSERT_TRUE(testing::eventually([&] { return line().size() == 3 && line().back() == std::string(kSite); })) << line().dump();
    auto tenth = asking("https://late.example", 10);
    ASSERT_TRUE(testing::eventually([&] { return line().size() == 4 && line().back() == "https://late.example"; }))
        << line().dump();
    EXPECT_EQ(std::ranges::count_if(frames, [](const Held& h) { return platform::has_unread(h.fd); }), 4);

    // A place frees: the first site in line with none on the page is shown, before the frames.
    EXPECT_EQ(decide({{"id", id_of(other(0))}, {"yes", false}})["answered"], true);
    ASSERT_TRUE(testing::eventually([&] { return !id_of(kSite).is_null(); }));
    EXPECT_EQ(line().size(), 3u);
    EXPECT_EQ(frames_shown().size(), max_connects_shown_per_site);

    // A site in line refused by its origin hears the person's no at once.
    EXPECT_EQ(decide({{"origin", "https://late.example"}, {"yes", false}})["answered"], true);
    EXPECT_EQ(error_of(tenth.get().first), error(4001, "the person declined"));
    EXPECT_EQ(line().size(), 2u);
    EXPECT_EQ(decide({{"origin", "https://late.example"}})["answered"], false);
    EXPECT_EQ(engine_->page("POST", "api/bridge/decide", json::Value{{"origin", other(1)}, {"yes", true}}.dump()).status, 400);

    // Two more asks of a shown frame at once: one waits with its first, the other hears at once that
    // its own request waits.
    const std::string shown_frame = frames_shown().front();
    std::array<std::future<std::pair<json::Value, Clock::duration>>, 2> more = {asking(shown_frame, 2), asking(shown_frame, 3)};
    ASSERT_TRUE(testing::eventually([&] {
        return std::ranges::any_of(more, [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
    }));
    auto& told = more[0].wait_for(0s) == std::future_status::ready ? more[0] : more[1];
    auto& second = &told == &more[0] ? more[1] : more[0];
    const auto [third, third_took] = told.get();
    EXPECT_EQ(error_of(third), connect_pending);
    EXPECT_LT(third_took, kRoom);
    EXPECT_EQ(pending().size(), max_pending_connects);

    // The line fills up to its bound with other sites. A new site is still taken, in place of the
    // newest in line, which hears -32005 with words.
    int last_other = 6;
    for (; line().size() < max_connects_in_line; ++last_other) {
        others.push_back(hold(other(last_other), call(1, "eth_requestAccounts")));
        ASSERT_TRUE(testing::eventually([&] { return line().back() == other(last_other); })) << line().dump();
    }
    Held newcomer = hold("https://newcomer.example", call(1, "eth_requestAccounts"));
    ASSERT_TRUE(testing::eventually([&] { return line().back() == "https://newcomer.example"; })) << line().dump();
    EXPECT_EQ(line().size(), max_connects_in_line);
    EXPECT_EQ(error_of(answer_of(others.back())), line_full);

    // The user's yes connects the ninth site; the frame's first ask and its second both take its no.
    EXPECT_EQ(decide({{"id", id_of(kSite)}, {"yes", true}})["answered"], true);
    EXPECT_EQ(ninth.get().first["result"], json::Value::array({"0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266"}));
    EXPECT_EQ(decide({{"id", id_of(shown_frame)}, {"yes", false}})["answered"], true);
    EXPECT_EQ(error_of(second.get().first), error(4001, "the person declined"));

    // Sites that leave leave the line with their asks.
    for (Held& h : frames) h.drop();
    for (Held& h : others) h.drop();
    newcomer.drop();
    EXPECT_TRUE(testing::eventually([&] { return pending().empty() && line().empty(); }, 5s + kRoom));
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

// A connected site sends 16 transactions at once while the node takes a second over each
// estimate: 4 reach the page and the other 12 are refused at once (-32002), with no node call made
// for them. A place taken for a transaction that never reached the page goes back, whether the
// node refused to estimate it or its site left while it was prepared.
TEST_F(BridgeLoad, APromptsPlaceIsTakenBeforeItsTransactionIsPrepared) {
    open_wallet();
    connect(kSite);
    const auto preparing = [&] {
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            n += r.method == "eth_estimateGas" || r.method == "debug_traceCall" || r.method == "eth_getCode";
        return n;
    };
    // One transaction alone: the calls its preparing costs the node.
    std::size_t before = preparing();
    Held alone = hold(kSite, send_call(1));
    ASSERT_TRUE(testing::eventually([&] { return pending_from(kSite) == 1; }));
    const std::size_t per_send = preparing() - before;
    ASSERT_GT(per_send, 0u);
    alone.drop();
    ASSERT_TRUE(testing::eventually([&] { return pending_from(kSite) == 0; }));

    fake_.handle("eth_estimateGas", [&](const testing::FakeRequest& r) {
        std::this_thread::sleep_for(1s);
        return fake_.passed_on(r);
    });
    before = preparing();
    std::vector<std::future<std::pair<json::Value, Clock::duration>>> sends;
    for (int i = 0; i < 16; ++i)
        sends.push_back(std::async(std::launch::async, [this, i] { return timed(kSite, send_call(i)); }));
    const auto ready = [](auto& f) { return f.valid() && f.wait_for(0s) == std::future_status::ready; };
    ASSERT_TRUE(testing::eventually([&] { return std::ranges::count_if(sends, ready) == 12; }));
    ASSERT_TRUE(testing::eventually([&] { return pending_from(kSite) == max_pending_per_origin; }));
    for (auto& f : sends) {
        if (!ready(f)) continue;
        const auto [answer, took] = f.get();
        EXPECT_EQ(answer["error"]["code"], -32002) << answer.dump();
        EXPECT_LT(took, kRoom);
    }
    EXPECT_EQ(preparing() - before, max_pending_per_origin * per_send);
    for (const auto& r : pending()) engine_->page("POST", "api/bridge/decide", json::Value{{"id", r["id"]}, {"yes", false}}.dump());
    for (auto& f : sends) {
        if (f.valid()) { EXPECT_EQ(f.get().first["error"]["code"], 4001); }
    }

    // Each road that ends before the page, taken as often as the site has places: the places are
    // all there again afterwards.
    struct Road {
        const char* name;
        std::function<void()> run;
    };
    const Road roads[] = {
        {"the node refuses to estimate",
         [&] {
             fake_.answer("eth_estimateGas", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})");
             EXPECT_EQ(ask(kSite, send_call(1))["error"]["message"], "no");
         }},
        {"the site leaves while it is prepared",
         [&] {
             const std::size_t estimates = calls("eth_estimateGas");
             fake_.handle("eth_estimateGas", [&](const testing::FakeRequest& r) {
                 std::this_thread::sleep_for(500ms);
                 return fake_.passed_on(r);
             });
             Held h = hold(kSite, send_call(1));
             ASSERT_TRUE(testing::eventually([&] { return calls("eth_estimateGas") > estimates; }));
             h.drop();
         }},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        for (std::size_t i = 0; i < max_pending_per_origin; ++i) road.run();
        fake_.handle("eth_estimateGas", [&](const testing::FakeRequest& r) { return fake_.passed_on(r); });
        // A site that left lets go of its place once its preparing stops, at its next node call:
        // sends go until as many as the site has places are on the page.
        std::vector<std::future<json::Value>> again;
        EXPECT_TRUE(testing::eventually([&] {
            if (pending_from(kSite) == max_pending_per_origin) return true;
            const auto waiting = std::ranges::count_if(again, [&](auto& f) { return !ready(f); });
            if (static_cast<std::size_t>(waiting) < max_pending_per_origin)
                again.push_back(std::async(std::launch::async, [this] { return ask(kSite, send_call(2)); }));
            return false;
        }, 5s + kRoom));
        for (const auto& r : pending()) engine_->page("POST", "api/bridge/decide", json::Value{{"id", r["id"]}, {"yes", false}}.dump());
        for (auto& f : again) f.wait();
        ASSERT_TRUE(testing::eventually([&] { return pending_from(kSite) == 0; }));
    }
}

// The user disconnects a site while it waits on the page: each of its requests that needs the
// connection, shown or still being prepared, is answered 4100 "connect first" and leaves the page,
// and a yes to it is not taken; in a batch the calls after it get the same and its reads go on,
// while a payment the user approved before goes out.
TEST_F(BridgeLoad, DisconnectingASiteWithdrawsWhatItAsked) {
    open_wallet();
    const auto decide = [&](const json::Value& id) {
        return engine_->page("POST", "api/bridge/decide", json::Value{{"id", id}, {"yes", true}}.dump()).body;
    };
    const auto disconnect = [&] {
        const auto r = engine_->page("POST", "api/bridge/sites/remove", json::Value{{"origin", kSite}}.dump());
        ASSERT_EQ(r.status, 200) << r.body;
    };
    const auto shown_id = [&] {
        EXPECT_TRUE(testing::eventually([&] { return pending_from(kSite) == 1; }));
        return pending().empty() ? json::Value() : pending()[0]["id"];
    };
    const json::Value connect_first = json::Value{{"code", 4100}, {"message", "connect first (eth_requestAccounts)"}};
    const std::string sign = call(2, "personal_sign", R"(["0x68690a", ")" + std::string(kWatched) + R"("])");
    const std::string watch = call(3, "wallet_watchAsset",
                                   R"({"type":"ERC20","options":{"address":"0x5FbDB2315678afecb367f032d93F642f64180aa3","symbol":"TT"}})");
    for (const std::string& request : {send_call(1), sign, watch}) {
        SCOPED_TRACE(request.substr(0, 60));
        connect(kSite);
        auto asked = std::async(std::launch::async, [&] { return ask(kSite, request); });
        const json::Value id = shown_id();
        disconnect();
        EXPECT_EQ(asked.get()["error"], connect_first);
        EXPECT_EQ(decide(id), R"({"answered":false})");
        EXPECT_EQ(pending_from(kSite), 0u);
    }

    // A batch: the first payment approved goes out; the second is shown when the site goes; the
    // third is never shown, and the read between them is answered.
    const std::size_t broadcasts = calls("eth_sendRawTransaction");
    connect(kSite);
    auto batch = std::async(std::launch::async, [&] {
        return ask(kSite, "[" + send_call(1) + "," + send_call(2) + "," + balance_call(3) + "," + send_call(4) + "]");
    });
    const json::Value first = shown_id();
    EXPECT_EQ(decide(first), R"({"answered":true})");
    ASSERT_TRUE(testing::eventually([&] { return pending_from(kSite) == 1 && pending()[0]["id"] != first; }));
    const json::Value second = pending()[0]["id"];
    disconnect();
    EXPECT_EQ(decide(second), R"({"answered":false})");
    const json::Value answers = batch.get();
    ASSERT_TRUE(answers.is_array() && answers.size() == 4u) << answers.dump();
    EXPECT_TRUE(answers[0].contains("result")) << answers[0].dump();
    EXPECT_EQ(answers[1]["error"], connect_first);
    EXPECT_TRUE(answers[2].contains("result")) << answers[2].dump();
    EXPECT_EQ(answers[3]["error"], connect_first);
    EXPECT_EQ(calls("eth_sendRawTransaction"), broadcasts + 1);
    EXPECT_EQ(pending_from(kSite), 0u);

    // Disconnected while its payment is prepared: it never reaches the page.
    connect(kSite);
    const std::size_t estimates = calls("eth_estimateGas");
    fake_.handle("eth_estimateGas", [&](const testing::FakeRequest& r) {
        std::this_thread::sleep_for(1s);
        return fake_.passed_on(r);
    });
    auto preparing = std::async(std::launch::async, [&] { return ask(kSite, send_call(5)); });
    ASSERT_TRUE(testing::eventually([&] { return calls("eth_estimateGas") > estimates; }));
    disconnect();
    EXPECT_EQ(preparing.get()["error"], connect_first);
    EXPECT_EQ(pending_from(kSite), 0u);
    EXPECT_EQ(calls("eth_sendRawTransaction"), broadcasts + 1);
}

}  // namespace
}  // namespace orv::engine::load_test
