// eth_blockNumber through the website bridge beside the same call straight to the development
// node, in one run: each request on a fresh loopback connection, as a browser's fetch to the
// bridge makes it (the bridge answers one request per connection).
//
// The node is the pinned one of testing/devnode (run scripts/setup test once to install it); the
// bridge is the engine's own handler on a loopback port of this process, served as the engine
// serves it (an event loop and a pool of threads). A call through the bridge costs two loopback
// hops: the website's connection, and the node connection that forwarded calls keep alive. On a
// busy machine it is worth running as `chrt -f 10 bridge_bench` to see the code, not the queue of
// runnable threads.
//
// Usage: bridge_bench [ENGINE_PROGRAM...]: each engine program named is also started (a fresh data
// folder, the same node) and its own bridge port measured in the same interleaved rounds, so that
// two builds of the engine can be set side by side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/bridge/bridge.hpp"
#include "engine/state.hpp"
#include "engine/threads.hpp"
#include "platform/child.hpp"
#include "platform/listener.hpp"
#include "rpc/client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kBody = R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";

// One POST on a new connection; the answer's body, or none when anything failed.
std::optional<std::string> post(std::uint16_t port, std::string_view path, std::string_view origin) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string request = "POST " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n";
    if (!origin.empty()) request += "Origin: " + std::string(origin) + "\r\n";
    request += "Content-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
            // Stop at the end of the body: a keep-alive server would not close.
            const auto head_end = answer.find("\r\n\r\n");
            const auto length_at = answer.find("ontent-Length: ");
            if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
                const std::size_t length = std::stoul(answer.substr(length_at + 15));
                if (answer.size() >= head_end + 4 + length) break;
            }
        }
    }
    ::close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return std::nullopt;
    return answer.substr(head_end + 4);
}

std::uint16_t free_port() {
    auto l = orv::platform::LoopbackListener::bind(0);
    return l ? l->port() : 0;
}

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orv;
    using namespace orv::engine;
    const int rounds = 2000;
    const auto anvil =
        std::filesystem::path(ORVANE_SOURCE_DIR) / "testing/devnode/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil";
    if (!std::filesystem::exists(anvil)) {
        // Not an error of the code measured: the other benchmarks still run.
        std::printf("bridge_bench: skipped, the development node is not installed (scripts/setup test installs it)\n");
        return 0;
    }
    const std::uint16_t node_port = free_port();
    auto node = platform::LineChild::start(
        {anvil.string(), "--host", "127.0.0.1", "--port", std::to_string(node_port), "--chain-id", "31337", "--silent"});
    if (!node) {
        std::fprintf(stderr, "bridge_bench: cannot start the node: %s\n", format_error(node.error()).c_str());
        return 1;
    }
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        up = post(node_port, "/", "").has_value();
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
        std::fprintf(stderr, "bridge_bench: the node did not answer\n");
        return 1;
    }

    Settings settings = default_settings();
    settings.rpc = "http://127.0.0.1:" + std::to_string(node_port);
    auto shared = std::make_shared<SharedState>(initial_engine_state(std::filesystem::temp_directory_path(), settings));
    auto listener = platform::LoopbackListener::bind(0);
    if (!listener) return 1;
    const std::uint16_t bridge_port = listener->port();
    std::thread([l = std::move(*listener), shared]() mutable {
        serve_forever(l, std::make_shared<BridgeHandler>(shared, l.port()), bridge_port_limits());
    }).detach();

    const std::string origin = "http://127.0.0.1:5173";
    // The engine programs named on the command line, each on its own bridge port.
    struct Road {
        std::string name;
        std::uint16_t port;
        std::vector<double> samples;
    };
    std::vector<Road> roads = {{"this build's bridge handler", bridge_port, {}}};
    std::vector<platform::LineChild> engines;
    std::vector<std::filesystem::path> data_dirs;
    for (int a = 1; a < argc; ++a) {
        const std::filesystem::path program = std::filesystem::absolute(argv[a]);
        const std::uint16_t port = free_port();
        std::string dir_template = (std::filesystem::temp_directory_path() / "bridge-bench.XXXXXX").string();
        if (!::mkdtemp(dir_template.data())) return 1;
        data_dirs.emplace_back(dir_template);
        auto engine = platform::LineChild::start(
            {program.string(), "--data-dir", dir_template, "--port", "0", "--bridge-port", std::to_string(port), "--rpc",
             settings.rpc, "--signer", (program.parent_path() / "../signer/orvane-signer").string()});
        if (!engine) {
            std::fprintf(stderr, "bridge_bench: cannot start %s\n", program.c_str());
            return 1;
        }
        auto line = engine->read_line(Clock::now() + std::chrono::seconds(30));
        if (!line || !*line || !(*line)->starts_with("ENGINE ")) {
            std::fprintf(stderr, "bridge_bench: no ENGINE line from %s\n", program.c_str());
            return 1;
        }
        bool answers = false;
        for (int i = 0; i < 100 && !answers; ++i) {
            answers = post(port, "/rpc", origin).has_value();
            if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!answers) {
            std::fprintf(stderr, "bridge_bench: the bridge of %s does not answer\n", program.c_str());
            return 1;
        }
        engines.push_back(std::move(*engine));
        roads.push_back({program.string(), port, {}});
    }
    for (int i = 0; i < 200; ++i) {  // warm all roads up
        if (!post(node_port, "/", "")) return 1;
        for (const auto& r : roads)
            if (!post(r.port, "/rpc", origin)) return 1;
    }
    std::vector<double> direct;
    std::vector<double> client;
    std::vector<double> kept;
    auto kept_client = rpc::new_rpc_client(settings.rpc);
    auto micros = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    for (int i = 0; i < rounds; ++i) {  // interleaved, so all see the same machine
        const auto t0 = Clock::now();
        if (!post(node_port, "/", "")) return 1;
        direct.push_back(micros(t0, Clock::now()));
        for (auto& r : roads) {
            const auto t1 = Clock::now();
            if (!post(r.port, "/rpc", origin)) return 1;
            r.samples.push_back(micros(t1, Clock::now()));
        }
        // What a bridge without a kept-alive node connection would do inside: a new node client.
        const auto t2 = Clock::now();
        auto c = rpc::new_rpc_client(settings.rpc);
        if (!rpc::rpc_call(c, "eth_blockNumber", json::Value::array())) return 1;
        client.push_back(micros(t2, Clock::now()));
        // What the bridge's own forwarded call costs: one kept-alive node client.
        const auto t3 = Clock::now();
        if (!rpc::rpc_call(kept_client, "eth_blockNumber", json::Value::array())) return 1;
        kept.push_back(micros(t3, Clock::now()));
    }
    const Figures d = figures(direct);
    const Figures c = figures(client);
    std::printf("eth_blockNumber, %d requests each, a new connection per request\n", rounds);
    std::printf("  straight to the node : median %8.1f us   p99 %8.1f us\n", d.median_us, d.p99_us);
    for (const auto& r : roads) {
        const Figures b = figures(r.samples);
        std::printf("  through %s\n", r.name.c_str());
        std::printf("    median %8.1f us   p99 %8.1f us   bridge / node: median %5.2f  p99 %5.2f\n", b.median_us,
                    b.p99_us, b.median_us / d.median_us, b.p99_us / d.p99_us);
    }
    std::printf("  a new node client per call, alone: median %8.1f us   p99 %8.1f us\n", c.median_us, c.p99_us);
    const Figures k = figures(kept);
    std::printf("  one kept-alive node client, alone: median %8.1f us   p99 %8.1f us\n", k.median_us, k.p99_us);
    for (auto& e : engines) e.kill();
    for (const auto& dir : data_dirs) std::filesystem::remove_all(dir);
    node->kill();
    return 0;
}
