// A flood of reads through the website bridge of the real engine, straight on the development node:
// many origins each keep two single reads going, one after another on connections of their own,
// while a few connections keep sending batches of 1,000 reads. Each round starts a fresh engine,
// floods it for a while, and then checks that it is still there and still answers. The engine
// must survive every round: a round in which it died prints its end and the tail of its standard
// error, and the program's status is then 1.
//
// It prints, per round, the reads and batches answered with results, the answers that carried an
// error, and the engine's resident memory at its start, at the end of the flood and 10 s after.
//
// Usage: bridge_flood_bench [--rounds N] [--seconds S] [--origins N] [--batchers N] [ENGINE_PROGRAM]
// (defaults: 3 rounds of 20 s, 100 origins, 10 batch connections). ENGINE_PROGRAM is another
// build's engine, with its signer beside it in ../signer; by default this build's. Built in a
// sanitizer build, it floods that build's engine.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident.hpp"
#include "platform/child.hpp"
#include "platform/listener.hpp"
#include "testing/dev_node.hpp"
#include "testing/http_client.hpp"
#include "testing/socket_io.hpp"
#include "testing/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::uint16_t free_port() {
    auto l = orv::platform::LoopbackListener::bind(0);
    return l ? l->port() : 0;
}

// One request on a connection of its own: the whole answer as it came, empty when none.
std::string post(std::uint16_t port, const std::string& origin, const std::string& body) {
    const int fd = orv::testing::connect_loopback(port, 60);
    if (fd < 0) return "-";  // no connection
    const std::string request = orv::testing::bridge_post_text(port, origin, body);
    std::string answer;
    if (orv::testing::send_all(fd, request)) {
        while (orv::testing::receive_more(fd, answer)) {
        }
    }
    orv::testing::close_socket(fd);
    return answer;
}

std::string read_call(int id) {
    return id % 2 == 0
               ? R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"eth_blockNumber","params":[]})"
               : R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"eth_getBalance","params":["0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266","latest"]})";
}

std::string batch_of_reads(int size) {
    std::string body = "[";
    for (int i = 0; i < size; ++i) {
        if (i > 0) body += ',';
        body += read_call(i + 1);
    }
    return body + "]";
}

struct Counts {
    std::atomic<long> reads{0};
    std::atomic<long> batches{0};
    std::atomic<long> errors{0};
    std::atomic<long> nothing{0};
    std::atomic<long> unconnected{0};
};

void count(Counts& c, const std::string& answer, std::atomic<long>& ok) {
    if (answer == "-") ++c.unconnected;
    else if (answer.empty()) ++c.nothing;
    else if (answer.find("\"error\"") != std::string::npos) ++c.errors;
    else if (answer.find("\"result\"") != std::string::npos) ++ok;
    else ++c.nothing;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orv;
    int rounds = 3;
    int seconds = 20;
    int origins = 100;
    int batchers = 10;
    std::optional<fs::path> program;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool more = a + 1 < argc;
        if (arg == "--rounds" && more) rounds = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--seconds" && more) seconds = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--origins" && more) origins = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--batchers" && more) batchers = std::max(0, std::atoi(argv[++a]));
        else program = fs::absolute(arg);
    }
    const fs::path engine_program = program ? *program : fs::path(ORVANE_BINARY_DIR) / "engine/orvane-wallet-engine";
    std::unique_ptr<testing::DevNode> node;
    try {
        node = std::make_unique<testing::DevNode>();
    } catch (const std::exception& e) {
        std::printf("bridge_flood_bench: skipped, the development node does not start: %s\n", e.what());
        return 0;
    }
    const std::string batch = batch_of_reads(1000);
    int died = 0;
    for (int round = 1; round <= rounds; ++round) {
        testing::TempDir scratch;
        const std::uint16_t port = free_port();
        const fs::path errors = scratch.path() / "stderr";
        auto engine = platform::LineChild::start(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + errors.string(), engine_program.string(), "--data-dir",
             scratch.path().string(), "--port", "0", "--bridge-port", std::to_string(port), "--rpc", node->url(),
             "--signer", (engine_program.parent_path() / "../signer/orvane-signer").string()});
        if (!engine) {
            std::fprintf(stderr, "bridge_flood_bench: cannot start %s\n", engine_program.c_str());
            return 1;
        }
        auto line = engine->read_line(Clock::now() + std::chrono::seconds(60));
        if (!line || !*line || !(*line)->starts_with("ENGINE ")) {
            std::fprintf(stderr, "bridge_flood_bench: no ENGINE line from %s\n", engine_program.c_str());
            return 1;
        }
        const std::size_t rss_start = resident_kib(engine->pid());
        Counts counts;
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int o = 0; o < origins; ++o) {
            for (int t = 0; t < 2; ++t) {
                threads.emplace_back([&, o, t] {
                    const std::string origin = "https://site" + std::to_string(o) + ".example";
                    for (int i = t; !stop; i += 2) count(counts, post(port, origin, read_call(i)), counts.reads);
                });
            }
        }
        for (int b = 0; b < batchers; ++b) {
            threads.emplace_back([&] {
                while (!stop) count(counts, post(port, "https://batches.example", batch), counts.batches);
            });
        }
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        bool alive = true;
        while (Clock::now() < until && alive) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            alive = ::kill(engine->pid(), 0) == 0 && ::waitpid(engine->pid(), nullptr, WNOHANG) == 0;
        }
        const std::size_t rss = alive ? resident_kib(engine->pid()) : 0;
        stop = true;
        for (auto& t : threads) t.join();
        if (alive) alive = post(port, "https://after.example", read_call(0)).find("\"result\"") != std::string::npos;
        // What the engine gives back once the load has ended.
        if (alive) std::this_thread::sleep_for(std::chrono::seconds(10));
        const std::size_t rss_after = alive ? resident_kib(engine->pid()) : 0;
        std::printf("round %d: %s; %ld reads and %ld batches answered, %ld error answers, %ld without answer, %ld not connected; "
                    "resident %zu MiB at start, %zu MiB in the flood, %zu MiB 10 s after it\n",
                    round, alive ? "the engine answers" : "THE ENGINE DIED OR STOPPED ANSWERING", counts.reads.load(),
                    counts.batches.load(), counts.errors.load(), counts.nothing.load(), counts.unconnected.load(), rss_start / 1024, rss / 1024,
                    rss_after / 1024);
        std::fflush(stdout);
        if (!alive) {
            ++died;
            std::ifstream in(errors);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "--- its standard error (the last 4000 bytes):\n%s\n",
                         text.substr(text.size() > 4000 ? text.size() - 4000 : 0).c_str());
        }
        engine->kill();
    }
    std::printf("bridge_flood_bench: %d of %d rounds with the engine dead or silent\n", died, rounds);
    return died == 0 ? 0 : 1;
}
