// A page that tries to hold the website bridge, against the real engine reading the development
// node through a counting proxy of our own: raw transactions the node refuses ("0x01", no
// transaction at all), in batches sent and dropped at once, as fetch with an AbortController does.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/http_client.hpp"
#include "testing/load_balancer.hpp"
#include "testing/socket_io.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing::TempDir;

// What another site's read may take while the page is at it: far less than the minute one took when
// a page could hold the bridge, with room for a busy machine.
constexpr auto kReadBound = 10s;

// The body of the bridge's answer to one request on a connection of its own.
std::string ask_bridge(std::uint16_t port, std::string_view origin, const std::string& body) {
    const auto answer = testing::http_raw(port, testing::bridge_post_text(port, origin, body));
    return answer.body;
}

std::string refused_call(int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"eth_sendRawTransaction","params":["0x01"]})";
}

std::string refused_batch(int size) {
    std::string body = "[";
    for (int id = 1; id <= size; ++id) body += (id > 1 ? "," : "") + refused_call(id);
    return body + "]";
}

class BridgeHold : public testing::DevNodeSuite {
protected:
    // The engine's bridge port, with the engine reading the node through `counter`.
    std::uint16_t start_engine(const testing::LoadBalancer& counter) {
        const std::string free_url = testing::unused_loopback_url();
        const auto port = static_cast<std::uint16_t>(std::stoi(free_url.substr(free_url.rfind(':') + 1)));
        testing::EngineLaunch launch;
        launch.data_dir = dir_ / "data";
        launch.rpc = counter.url();
        launch.args = {"--port", "0", "--bridge-port", std::to_string(port)};
        engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
        // Answered by the node once the engine has read it.
        const bool answering = testing::eventually([&] {
            try {
                return ask_bridge(port, "https://reader.example", R"({"id":1,"method":"eth_blockNumber"})").find("result") !=
                       std::string::npos;
            } catch (const std::exception&) {
                return false;  // not listening yet
            }
        });
        EXPECT_TRUE(answering) << engine_->stderr_text();
        return port;
    }

    TempDir dir_;
    std::unique_ptr<testing::EngineProcess> engine_;
};

// A refused broadcast costs the node two calls, the broadcast and one lookup straight after, and
// the refusal comes back as the node gave it; a batch carries ten broadcasts, the rest refused in
// their places.
TEST_F(BridgeHold, ARefusedBroadcastCostsTheNodeTwoCalls) {
    testing::LoadBalancer counter(node_->port());
    const std::uint16_t port = start_engine(counter);
    const auto started = Clock::now();
    const std::string alone = ask_bridge(port, "https://page.example", refused_call(1));
    EXPECT_LT(Clock::now() - started, kReadBound);
    auto answer = json::parse(alone);
    ASSERT_TRUE(answer && answer->contains("error")) << alone;
    EXPECT_EQ(counter.calls("eth_sendRawTransaction"), 1u);
    EXPECT_EQ(counter.calls("eth_getTransactionByHash"), 1u);

    auto answers = json::parse(ask_bridge(port, "https://page.example", refused_batch(20)));
    ASSERT_TRUE(answers && answers->is_array() && answers->size() == 20u);
    for (std::size_t i = 0; i < 20; ++i) {
        const json::Value& error = (*answers)[i]["error"];
        if (i < 10) EXPECT_EQ(error["message"], (*answer)["error"]["message"]) << i;
        else EXPECT_EQ(error["message"], "a batch holds at most 10 broadcasts") << i;
    }
    EXPECT_EQ(counter.calls("eth_sendRawTransaction"), 11u);
    EXPECT_EQ(counter.calls("eth_getTransactionByHash"), 11u);
}

// 110 batches of 20 sent and dropped within a few seconds: another site's eth_chainId and
// eth_blockNumber are answered all along, the node sees at most two calls per broadcast and at most
// ten broadcasts per batch, and once the page has gone the node's calls for it stop.
TEST_F(BridgeHold, APageThatSendsAndDropsBatchesCannotHoldTheBridge) {
    testing::LoadBalancer counter(node_->port());
    const std::uint16_t port = start_engine(counter);
    constexpr int kBatches = 110;
    const std::string batch = refused_batch(20);
    std::vector<std::thread> page;
    for (int b = 0; b < kBatches; ++b) {
        page.emplace_back([&, b] {
            std::this_thread::sleep_for(b * 20ms);
            const int fd = testing::connect_loopback(port, 1);
            if (fd < 0) return;
            (void)testing::send_all(fd, testing::bridge_post_text(port, "https://holder.example", batch));
            std::this_thread::sleep_for(100ms);
            testing::close_socket(fd);
        });
    }
    std::mutex slowest_mutex;
    Clock::duration slowest{};
    std::atomic<int> unanswered{0};
    std::vector<std::thread> reader;
    for (int r = 0; r < 24; ++r) {
        for (const char* method : {"eth_chainId", "eth_blockNumber"}) {
            reader.emplace_back([&, r, method] {
                std::this_thread::sleep_for(r * 125ms);
                const auto asked = Clock::now();
                std::string body;
                try {
                    body = ask_bridge(port, "https://reader.example", std::string(R"({"id":1,"method":")") + method + R"("})");
                } catch (const std::exception&) {
                }
                const auto took = Clock::now() - asked;
                if (body.find("\"result\"") == std::string::npos) ++unanswered;
                std::lock_guard lock(slowest_mutex);
                slowest = std::max(slowest, took);
            });
        }
    }
    for (auto& t : page) t.join();
    for (auto& t : reader) t.join();
    EXPECT_EQ(unanswered, 0);
    EXPECT_LT(slowest, kReadBound) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";

    // The calls that were under way end; then nothing more comes for the page.
    const auto page_calls = [&] { return counter.calls("eth_sendRawTransaction") + counter.calls("eth_getTransactionByHash"); };
    std::size_t calls = page_calls();
    const auto until = Clock::now() + 60s;
    for (int quiet = 0; quiet < 2 && Clock::now() < until;) {
        std::this_thread::sleep_for(1s);
        const std::size_t now = page_calls();
        quiet = now == calls ? quiet + 1 : 0;
        calls = now;
    }
    const std::size_t broadcasts = counter.calls("eth_sendRawTransaction");
    const std::size_t lookups = counter.calls("eth_getTransactionByHash");
    EXPECT_GT(broadcasts, 0u);
    EXPECT_LE(broadcasts, kBatches * 10u);
    EXPECT_LE(lookups, broadcasts);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(page_calls(), broadcasts + lookups);
}

}  // namespace
}  // namespace orv::engine
