// A page that tries to hold the website bridge: it sends batches of raw transactions that the node
// refuses ("0x01", no transaction at all) and drops each request soon after, as fetch with an
// AbortController does, while another site reads eth_chainId and eth_blockNumber through the same
// bridge. The engine is a real one (this build's, or the program named), reading the development
// node through a counting proxy of our own (testing/load_balancer, every request to the node), so
// that the calls the node sees are counted by method.
//
// It prints the other site's reads (answered, the slowest, how many took over 1 s, how many had no
// answer within 30 s), and what the node saw: the broadcasts and the lookups after them, the calls
// per broadcast, and the calls in the 10 s after the page left.
//
// Usage: bridge_hold_bench [--batches N] [--size N] [--spread MS] [--drop-after MS] [--watch S]
//                          [ENGINE_PROGRAM]
// (defaults: 110 batches of 20, sent over 5500 ms, each dropped 200 ms after it was sent, the other
// site watched for 15 s after the page left). ENGINE_PROGRAM is another build's engine, with its
// signer beside it in ../signer.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/listener.hpp"
#include "testing/dev_node.hpp"
#include "testing/http_client.hpp"
#include "testing/load_balancer.hpp"
#include "testing/socket_io.hpp"
#include "testing/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using orv::testing::LoadBalancer;

constexpr std::string_view kPage = "https://holder.example";
constexpr std::string_view kReader = "https://reader.example";
constexpr int kReadLimitSeconds = 30;

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// One call of the reading site on a connection of its own: its time to a result, or none when
// none came within the limit.
std::optional<double> timed_read(std::uint16_t port, std::string_view method) {
    const auto start = Clock::now();
    const int fd = orv::testing::connect_loopback(port, kReadLimitSeconds);
    if (fd < 0) return std::nullopt;
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(method) + R"(","params":[]})";
    std::string answer;
    if (orv::testing::send_all(fd, orv::testing::bridge_post_text(port, kReader, body))) {
        while (orv::testing::receive_more(fd, answer)) {
        }
    }
    orv::testing::close_socket(fd);
    if (answer.find("\"result\"") == std::string::npos) return std::nullopt;
    return seconds_since(start);
}

std::string hostile_batch(int size) {
    std::string body = "[";
    for (int i = 0; i < size; ++i) {
        if (i > 0) body += ',';
        body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) + R"(,"method":"eth_sendRawTransaction","params":["0x01"]})";
    }
    return body + "]";
}

struct Read {
    double at = 0;                  // seconds after the page began
    std::optional<double> seconds;  // none: no answer within the limit
};

std::uint16_t free_port() {
    auto l = orv::platform::LoopbackListener::bind(0);
    return l ? l->port() : 0;
}

}  // namespace

int main(int argc, char** argv) {
    int batches = 110;
    int size = 20;
    int spread_ms = 5500;
    int drop_after_ms = 200;
    int watch_s = 15;
    fs::path program = fs::path(ORVANE_BINARY_DIR) / "engine/orvane-wallet-engine";
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool more = a + 1 < argc;
        if (arg == "--batches" && more) batches = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--size" && more) size = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--spread" && more) spread_ms = std::max(0, std::atoi(argv[++a]));
        else if (arg == "--drop-after" && more) drop_after_ms = std::max(0, std::atoi(argv[++a]));
        else if (arg == "--watch" && more) watch_s = std::max(1, std::atoi(argv[++a]));
        else program = fs::absolute(arg);
    }
    std::unique_ptr<orv::testing::DevNode> node;
    try {
        node = std::make_unique<orv::testing::DevNode>();
    } catch (const std::exception& e) {
        std::printf("bridge_hold_bench: skipped, the development node does not start (scripts/setup test installs it): %s\n",
                    e.what());
        return 0;
    }
    LoadBalancer counter(node->port());
    orv::testing::TempDir data;
    const std::uint16_t port = free_port();
    auto engine = orv::platform::LineChild::start(
        {program.string(), "--data-dir", data.path().string(), "--port", "0", "--bridge-port", std::to_string(port),
         "--rpc", counter.url(), "--signer", (program.parent_path() / "../signer/orvane-signer").string()});
    if (!engine) {
        std::fprintf(stderr, "bridge_hold_bench: cannot start %s\n", program.c_str());
        return 1;
    }
    struct EndEngine {
        orv::platform::LineChild& child;
        ~EndEngine() { child.kill(); }
    } end_engine{*engine};
    auto line = engine->read_line(Clock::now() + std::chrono::seconds(30));
    if (!line || !*line || !(*line)->starts_with("ENGINE ")) {
        std::fprintf(stderr, "bridge_hold_bench: no ENGINE line from %s\n", program.c_str());
        return 1;
    }
    bool answering = false;
    for (int i = 0; i < 100 && !answering; ++i) {
        answering = timed_read(port, "eth_blockNumber").has_value();
        if (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!answering) {
        std::fprintf(stderr, "bridge_hold_bench: the bridge of %s does not answer\n", program.c_str());
        return 1;
    }

    const std::size_t broadcasts_before = counter.calls("eth_sendRawTransaction");
    const std::size_t lookups_before = counter.calls("eth_getTransactionByHash");
    const auto start = Clock::now();
    const auto left_at = start + std::chrono::milliseconds(spread_ms + drop_after_ms);
    const auto watch_end = left_at + std::chrono::seconds(watch_s);

    // The page: each batch on a connection of its own, dropped unread.
    std::vector<std::thread> page;
    const std::string batch = hostile_batch(size);
    for (int b = 0; b < batches; ++b) {
        const auto at = start + std::chrono::milliseconds(batches > 1 ? spread_ms * b / (batches - 1) : 0);
        page.emplace_back([&, at] {
            std::this_thread::sleep_until(at);
            const int fd = orv::testing::connect_loopback(port, 1);
            if (fd < 0) return;
            (void)orv::testing::send_all(fd, orv::testing::bridge_post_text(port, kPage, batch));
            std::this_thread::sleep_for(std::chrono::milliseconds(drop_after_ms));
            orv::testing::close_socket(fd);
        });
    }
    // The other site: both reads every 250 ms, each waited for on a thread of its own.
    std::mutex reads_mutex;
    std::vector<Read> reads;
    std::vector<std::thread> reader;
    for (auto at = start; at < watch_end; at += std::chrono::milliseconds(250)) {
        for (const char* method : {"eth_chainId", "eth_blockNumber"}) {
            reader.emplace_back([&, at, method] {
                std::this_thread::sleep_until(at);
                Read r{seconds_since(start), timed_read(port, method)};
                std::lock_guard lock(reads_mutex);
                reads.push_back(r);
            });
        }
    }
    for (auto& t : page) t.join();
    std::this_thread::sleep_until(left_at);
    const std::size_t calls_at_leaving = counter.calls();
    std::this_thread::sleep_until(left_at + std::chrono::seconds(10));
    const std::size_t calls_after_leaving = counter.calls() - calls_at_leaving;
    for (auto& t : reader) t.join();
    const std::size_t broadcasts = counter.calls("eth_sendRawTransaction") - broadcasts_before;
    const std::size_t lookups = counter.calls("eth_getTransactionByHash") - lookups_before;

    std::size_t answered = 0;
    std::size_t slow = 0;
    double slowest = 0;
    for (const Read& r : reads) {
        if (!r.seconds) continue;
        ++answered;
        slowest = std::max(slowest, *r.seconds);
        slow += *r.seconds > 1.0;
    }
    std::printf("bridge hold: %d batches of %d refused raw transactions (\"0x01\") over %d ms, each dropped %d ms "
                "after it was sent\n  engine %s\n",
                batches, size, spread_ms, drop_after_ms, program.c_str());
    std::printf("  another site's eth_chainId and eth_blockNumber, both every 250 ms until %d s after the page left:\n"
                "    %zu of %zu answered, the slowest in %.3f s; %zu took over 1 s; %zu had no answer within %d s\n",
                watch_s, answered, reads.size(), slowest, slow, reads.size() - answered, kReadLimitSeconds);
    std::printf("  the node: %zu broadcasts (the page sent %d) and %zu lookups: %.2f calls per broadcast\n", broadcasts,
                batches * size, lookups,
                broadcasts > 0 ? static_cast<double>(broadcasts + lookups) / static_cast<double>(broadcasts) : 0.0);
    std::printf("  the node's calls in the 10 s after the page left: %zu (the engine's own refresh included)\n",
                calls_after_leaving);
    return 0;
}
