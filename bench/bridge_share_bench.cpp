// How the website bridge of the real engine shares a slow node among websites, and what requests
// that wait for the engine cost it in memory.
//
// Shares: the development node behind a proxy of our own that holds every call (a batch as one)
// 2 s before passing it on. A wallet is imported (the development account's key) and one site is
// connected; then, in turn, two floods of made-up origins the user has not connected, every one a
// subdomain of one site as a page can make them: 60 origins each keeping 3 reads going, and 180
// reads going each from an origin of its own that is never used again (a read refused with -32005
// is asked again 50 ms later); beside the reads, 60 threads keep asking to connect, each from its
// origin (the first flood) or from a new one each time (the second). During each flood the
// connected site reads the node (eth_getBalance, 2 at a time), asks eth_chainId every 250 ms and
// sends a transaction whose prompt is timed until it shows on the page (and is declined there), an
// unconnected site reads one call at a time, and every 2 s a site new to the wallet asks to connect
// (timed until its ask is on the page or in the connect line, then it leaves) and reads once.
// Printed: the connected site's node reads and eth_chainId (p50, p90, p99, max, and how many had
// no result), its prompt beside the same prompt with no flood, the unconnected site's reads
// (results, -32005 refusals, other answers, and the slowest of them), and the new sites' connect
// asks and reads.
//
// Memory: the node holds every call 20 s. 25 connected sites each keep 8 reads at the node, then
// each sends 16 whole requests of 1 MiB (an eth_call with 1 MiB of data), 400 in all. Printed: the
// engine's resident memory at its start, its highest while the requests come and wait, 10 s after
// they were sent (while they wait), and 10 s after every request was answered or closed (the node
// is quick again from then on).
//
// Usage: bridge_share_bench [--seconds S] [--delay MS] [--skip-shares] [--skip-memory]
//                           [ENGINE_PROGRAM...]
// Each engine program named (another build's, with its signer in ../signer) is measured in turn;
// by default this build's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/resident.hpp"
#include "core/json.hpp"
#include "platform/child.hpp"
#include "platform/listener.hpp"
#include "platform/stream_socket.hpp"
#include "testing/dev_node.hpp"
#include "testing/fake_node.hpp"
#include "testing/http_client.hpp"
#include "testing/socket_io.hpp"
#include "testing/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orv::json::Value;

constexpr std::string_view kConnected = "https://connected.example";
constexpr std::string_view kStranger = "https://stranger.example";
constexpr const char* kAccount = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
constexpr const char* kKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
constexpr int kReadSeconds = 60;  // a client's wait for one answer

double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::uint16_t free_port() {
    auto l = orv::platform::LoopbackListener::bind(0);
    return l ? l->port() : 0;
}

std::string call(int id, std::string_view method, std::string_view params = "[]") {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
           R"(","params":)" + std::string(params) + "}";
}

std::string balance_call(int id) { return call(id, "eth_getBalance", std::string(R"([")") + kAccount + R"(","latest"])"); }

// A made-up origin: a subdomain of one site.
std::string made_up(long n) { return "https://f" + std::to_string(n) + ".evil.example"; }

// The answer's body, or empty when none came.
std::string post(std::uint16_t port, std::string_view origin, const std::string& body) {
    const int fd = orv::testing::connect_loopback(port, kReadSeconds);
    if (fd < 0) return {};
    std::string answer;
    if (orv::testing::send_all(fd, orv::testing::bridge_post_text(port, origin, body))) {
        while (orv::testing::receive_more(fd, answer)) {
        }
    }
    orv::testing::close_socket(fd);
    const auto at = answer.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

enum class Outcome { result, limit, other, none };

Outcome outcome_of(const std::string& body) {
    if (body.empty()) return Outcome::none;
    if (body.find("\"result\"") != std::string::npos) return Outcome::result;
    if (body.find("-32005") != std::string::npos) return Outcome::limit;
    return Outcome::other;
}

struct Timed {
    double seconds = 0;
    Outcome outcome = Outcome::none;
};

Timed timed_post(std::uint16_t port, std::string_view origin, const std::string& body) {
    const auto start = Clock::now();
    const Outcome o = outcome_of(post(port, origin, body));
    return {seconds_since(start), o};
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

std::string summary(const std::vector<Timed>& all) {
    std::vector<double> ok;
    std::size_t limited = 0;
    std::size_t other = 0;
    std::size_t none = 0;
    double slowest = 0;
    for (const Timed& t : all) {
        slowest = std::max(slowest, t.seconds);
        if (t.outcome == Outcome::result) ok.push_back(t.seconds);
        else if (t.outcome == Outcome::limit) ++limited;
        else if (t.outcome == Outcome::other) ++other;
        else ++none;
    }
    char line[256];
    std::snprintf(line, sizeof line, "%zu asked: %zu results (p50 %.2f s, p90 %.2f s, p99 %.2f s, max %.2f s), "
                  "%zu -32005, %zu other answers, %zu none; slowest answer of any kind %.2f s",
                  all.size(), ok.size(), percentile(ok, 0.5), percentile(ok, 0.9), percentile(ok, 0.99),
                  ok.empty() ? 0.0 : *std::max_element(ok.begin(), ok.end()), limited, other, none, slowest);
    return line;
}

// The development node behind a proxy that holds each call (a batch as one) for the delay set.
class SlowNode {
public:
    explicit SlowNode(std::uint16_t node_port) {
        fake_.pass_on(node_port);
        fake_.handle_others([this](const orv::testing::FakeRequest& r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            return fake_.passed_on(r);
        });
        fake_.handle_batch([this](const std::vector<orv::testing::FakeRequest>& calls) {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            orv::testing::FakeRequest whole = calls.front();
            whole.body = "[";
            for (const auto& c : calls) whole.body += (whole.body.size() > 1 ? "," : "") + c.body;
            whole.body += "]";
            return fake_.passed_on(whole);
        });
    }
    std::string url() const { return fake_.url(); }
    std::atomic<int> delay_ms{0};

private:
    orv::testing::FakeNode fake_;
};

// One engine on the slow node, its data folder its own, ended when this goes.
class Engine {
public:
    static std::unique_ptr<Engine> start(const fs::path& program, const std::string& rpc) {
        auto e = std::unique_ptr<Engine>(new Engine());
        e->bridge_port = free_port();
        auto child = orv::platform::LineChild::start(
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null", program.string(), "--data-dir",
             e->data.path().string(), "--port", "0", "--bridge-port", std::to_string(e->bridge_port), "--rpc", rpc,
             "--signer", (program.parent_path() / "../signer/orvane-signer").string()});
        if (!child) return nullptr;
        e->child.emplace(std::move(*child));
        auto line = e->child->read_line(Clock::now() + 60s);
        if (!line || !*line || !(*line)->starts_with("ENGINE ")) return nullptr;
        auto fields = orv::json::parse((*line)->substr(7));
        if (!fields) return nullptr;
        const std::string url = (*fields)["url"].get<std::string>();
        const auto port_at = url.find(':', 7);
        const auto path_at = url.find('/', port_at);
        e->page_port = static_cast<std::uint16_t>(std::stoi(url.substr(port_at + 1, path_at - port_at - 1)));
        e->page_path = url.substr(path_at);
        if (!e->page_path.ends_with('/')) e->page_path += '/';
        for (int i = 0; i < 300; ++i) {
            if (outcome_of(post(e->bridge_port, kStranger, call(1, "eth_chainId"))) == Outcome::result) return e;
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    }
    ~Engine() {
        if (child) child->kill();
    }
    orv::testing::HttpAnswer page(const std::string& method, const std::string& path, const std::string& body = {}) const {
        return orv::testing::http_request(page_port, method, page_path + path, body);
    }
    // Whether the origin's connect ask is on the page or in the connect line.
    bool asking(std::string_view origin) const {
        if (pending_of(origin)) return true;
        auto state = orv::json::parse(page("GET", "api/state").body);
        if (!state || !state->contains("bridge")) return false;
        for (const Value& o : (*state)["bridge"]["connect_line"])
            if (o == origin) return true;
        return false;
    }
    Value pending() const {
        auto parsed = orv::json::parse(page("GET", "api/bridge/pending").body);
        return parsed && parsed->is_array() ? *parsed : Value::array();
    }
    std::optional<std::uint64_t> pending_of(std::string_view origin) const {
        for (const Value& r : pending())
            if (r["origin"] == origin) return r["id"].get<std::uint64_t>();
        return std::nullopt;
    }
    void decide(std::uint64_t id, bool yes) const {
        (void)page("POST", "api/bridge/decide", Value{{"id", id}, {"yes", yes}}.dump());
    }
    // Connects the site as the user's yes to its prompt does.
    bool connect(std::string_view origin) const {
        std::thread asker([&] { (void)post(bridge_port, origin, call(1, "eth_requestAccounts")); });
        bool shown = false;
        for (int i = 0; i < 600 && !shown; ++i) {
            if (auto id = pending_of(origin)) {
                decide(*id, true);
                shown = true;
            } else {
                std::this_thread::sleep_for(50ms);
            }
        }
        asker.join();
        return shown;
    }
    pid_t pid() const { return child->pid(); }

    orv::testing::TempDir data;
    std::optional<orv::platform::LineChild> child;
    std::uint16_t bridge_port = 0;
    std::uint16_t page_port = 0;
    std::string page_path;

private:
    Engine() = default;
};

// The time from sending a transaction to its prompt on the page; none when it never showed. The
// prompt is declined once seen.
std::optional<double> prompt_time(const Engine& engine) {
    const std::string send = call(9, "eth_sendTransaction",
                                  std::string(R"([{"from":")") + kAccount +
                                      R"(","to":"0x000000000000000000000000000000000000dEaD","value":"0x1"}])");
    const auto start = Clock::now();
    std::thread sender([&] { (void)post(engine.bridge_port, kConnected, send); });
    std::optional<double> shown;
    while (!shown && Clock::now() - start < 90s) {
        if (auto id = engine.pending_of(kConnected)) {
            shown = seconds_since(start);
            engine.decide(*id, false);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
    sender.join();
    return shown;
}

// A site new to the wallet asks to connect: the time until its ask is on the page or in the
// connect line, or, when it was answered first (refused), how; then it leaves.
Timed newcomer_ask(const Engine& engine, std::string_view origin) {
    const auto start = Clock::now();
    Timed out;
    const int fd = orv::testing::connect_loopback(engine.bridge_port, kReadSeconds);
    if (fd < 0) return out;
    if (orv::testing::send_all(fd, orv::testing::bridge_post_text(engine.bridge_port, origin, call(1, "eth_requestAccounts")))) {
        while (Clock::now() - start < 60s) {
            if (engine.asking(origin)) {
                out = {seconds_since(start), Outcome::result};
                break;
            }
            if (orv::platform::has_unread(fd)) {
                std::string answer;
                while (orv::testing::receive_more(fd, answer)) {
                }
                const auto at = answer.find("\r\n\r\n");
                out = {seconds_since(start), outcome_of(at == std::string::npos ? "" : answer.substr(at + 4))};
                if (out.outcome == Outcome::result) out.outcome = Outcome::other;  // answered, not asked
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    orv::testing::close_socket(fd);
    return out;
}

void run_shares(const fs::path& program, std::uint16_t node_port, int seconds, int delay_ms) {
    SlowNode slow(node_port);
    auto engine = Engine::start(program, slow.url());
    if (!engine) {
        std::printf("  %s did not start\n", program.c_str());
        return;
    }
    const auto imported = engine->page(
        "POST", "api/import", Value{{"mode", "key"}, {"data", kKey}, {"password", "bench password"}}.dump());
    if (imported.status != 200 || !engine->connect(kConnected)) {
        std::printf("  the wallet could not be made or the site connected: %s\n", imported.body.c_str());
        return;
    }
    slow.delay_ms = delay_ms;
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * delay_ms));  // the engine's own reads settle
    std::vector<double> quiet;
    for (int i = 0; i < 3; ++i)
        if (auto t = prompt_time(*engine)) quiet.push_back(*t);
    std::printf("  the connected site's send prompt with no flood: median %.2f s of %zu\n", percentile(quiet, 0.5),
                quiet.size());

    struct Flood {
        const char* name;
        bool fresh_origins;
    };
    for (const Flood flood : {Flood{"60 origins, 3 reads each", false}, Flood{"a new origin per read, 180 reads", true}}) {
        std::atomic<bool> stop{false};
        std::atomic<long> next_origin{0};
        std::mutex mutex;
        std::vector<Timed> flooders;
        std::vector<std::thread> threads;
        for (int o = 0; o < 60; ++o) {
            for (int t = 0; t < 3; ++t) {
                threads.emplace_back([&, o] {
                    for (int i = 0; !stop; ++i) {
                        const std::string origin = flood.fresh_origins ? made_up(next_origin++) : made_up(o);
                        Timed got = timed_post(engine->bridge_port, origin, balance_call(i));
                        {
                            std::lock_guard lock(mutex);
                            flooders.push_back(got);
                        }
                        if (got.outcome == Outcome::limit) std::this_thread::sleep_for(50ms);
                    }
                });
            }
            // Its connect asks: each waits until the flood ends, or is asked again 50 ms after an answer.
            threads.emplace_back([&, o] {
                while (!stop) {
                    const std::string origin = flood.fresh_origins ? made_up(next_origin++) : made_up(o);
                    const int fd = orv::testing::connect_loopback(engine->bridge_port, kReadSeconds);
                    if (fd >= 0 &&
                        orv::testing::send_all(fd, orv::testing::bridge_post_text(engine->bridge_port, origin, call(1, "eth_requestAccounts")))) {
                        while (!stop) {
                            const auto ready = orv::platform::wait_socket(fd, orv::platform::SocketWait::read, 250ms);
                            if (!ready || *ready) break;  // answered (or gone)
                        }
                    }
                    if (fd >= 0) orv::testing::close_socket(fd);
                    std::this_thread::sleep_for(50ms);
                }
            });
        }
        std::this_thread::sleep_for(5s);  // the flood is on
        const auto until = Clock::now() + std::chrono::seconds(seconds);
        std::vector<Timed> reads;
        std::vector<Timed> chain_ids;
        std::vector<Timed> stranger;
        std::vector<std::thread> watchers;
        for (int t = 0; t < 2; ++t) {
            watchers.emplace_back([&, t] {
                for (int i = t; Clock::now() < until; i += 2) {
                    Timed got = timed_post(engine->bridge_port, kConnected, balance_call(i));
                    std::lock_guard lock(mutex);
                    reads.push_back(got);
                }
            });
        }
        watchers.emplace_back([&] {
            for (int i = 0; Clock::now() < until; ++i) {
                const auto next = Clock::now() + 250ms;
                Timed got = timed_post(engine->bridge_port, kConnected, call(i, "eth_chainId"));
                {
                    std::lock_guard lock(mutex);
                    chain_ids.push_back(got);
                }
                std::this_thread::sleep_until(next);
            }
        });
        watchers.emplace_back([&] {
            for (int i = 0; Clock::now() < until; ++i) {
                Timed got = timed_post(engine->bridge_port, kStranger, balance_call(i));
                {
                    std::lock_guard lock(mutex);
                    stranger.push_back(got);
                }
                if (got.outcome == Outcome::limit) std::this_thread::sleep_for(50ms);
            }
        });
        std::vector<Timed> newcomer_asks;
        std::vector<Timed> newcomer_reads;
        watchers.emplace_back([&] {
            for (int n = 0; Clock::now() < until; ++n) {
                const auto next = Clock::now() + 2s;
                const std::string origin = "https://newcomer" + std::to_string(n) + ".example";
                Timed asked = newcomer_ask(*engine, origin);
                Timed read = timed_post(engine->bridge_port, origin, balance_call(n));
                {
                    std::lock_guard lock(mutex);
                    newcomer_asks.push_back(asked);
                    newcomer_reads.push_back(read);
                }
                std::this_thread::sleep_until(next);
            }
        });
        std::vector<double> prompts;
        std::size_t prompts_tried = 0;
        for (; Clock::now() + 15s < until; ++prompts_tried)
            if (auto t = prompt_time(*engine)) prompts.push_back(*t);
        for (auto& w : watchers) w.join();
        stop = true;
        for (auto& t : threads) t.join();
        std::printf("  flood of %s (%d s measured after 5 s):\n", flood.name, seconds);
        std::printf("    connected site, node reads: %s\n", summary(reads).c_str());
        std::printf("    connected site, eth_chainId: %s\n", summary(chain_ids).c_str());
        std::printf("    connected site, send prompt: %zu of %zu shown within 90 s (median %.2f s, max %.2f s)\n",
                    prompts.size(), prompts_tried, percentile(prompts, 0.5),
                    prompts.empty() ? 0.0 : *std::max_element(prompts.begin(), prompts.end()));
        std::printf("    unconnected site, node reads: %s\n", summary(stranger).c_str());
        std::printf("    new sites, connect ask on the page or in line (a result here): %s\n", summary(newcomer_asks).c_str());
        std::printf("    new sites, node reads: %s\n", summary(newcomer_reads).c_str());
        std::printf("    the flood: %s\n", summary(flooders).c_str());
        std::fflush(stdout);
    }
}

void run_memory(const fs::path& program, std::uint16_t node_port) {
    SlowNode slow(node_port);
    auto engine = Engine::start(program, slow.url());
    if (!engine) {
        std::printf("  %s did not start\n", program.c_str());
        return;
    }
    const auto imported =
        engine->page("POST", "api/import", std::string(R"({"mode":"watch","data":")") + kAccount + "\"}");
    if (imported.status != 200) {
        std::printf("  the wallet could not be made: %s\n", imported.body.c_str());
        return;
    }
    constexpr int kSites = 25;
    for (int s = 0; s < kSites; ++s) {
        if (!engine->connect("https://site" + std::to_string(s) + ".example")) {
            std::printf("  site %d could not be connected\n", s);
            return;
        }
    }
    std::this_thread::sleep_for(3s);
    const std::size_t start_kib = resident_kib(engine->pid());
    slow.delay_ms = 20000;
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak_kib{start_kib};
    std::thread sampler([&] {
        while (sampling) {
            peak_kib = std::max<std::size_t>(peak_kib, resident_kib(engine->pid()));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::string data = "0x";
    data.resize(1048576 - 200, 'a');
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    std::atomic<int> limited{0};
    std::atomic<int> none{0};
    const auto note = [&](const std::string& body) {
        const Outcome o = outcome_of(body);
        if (o == Outcome::result || o == Outcome::other) ++answered;
        else if (o == Outcome::limit) ++limited;
        else ++none;
    };
    for (int s = 0; s < kSites; ++s)
        for (int r = 0; r < 8; ++r)
            clients.emplace_back([&, s, r] { note(post(engine->bridge_port, "https://site" + std::to_string(s) + ".example", balance_call(r))); });
    std::this_thread::sleep_for(2s);
    for (int s = 0; s < kSites; ++s)
        for (int r = 0; r < 16; ++r)
            clients.emplace_back([&, s, r] {
                const std::string big = call(r, "eth_call", R"([{"to":"0x000000000000000000000000000000000000dEaD","data":")" + data + R"("},"latest"])");
                note(post(engine->bridge_port, "https://site" + std::to_string(s) + ".example", big));
            });
    std::this_thread::sleep_for(10s);  // the requests have come and wait
    const std::size_t waiting_kib = resident_kib(engine->pid());
    const std::size_t peak_waiting_kib = peak_kib.exchange(0);
    slow.delay_ms = 0;
    for (auto& c : clients) c.join();
    std::this_thread::sleep_for(10s);
    sampling = false;
    sampler.join();
    const std::size_t after_kib = resident_kib(engine->pid());
    std::printf("  resident %zu MiB at the start, %zu MiB at the highest while they came and waited, %zu MiB 10 s after "
                "the requests were sent (still waiting), %zu MiB at the highest while they were answered, %zu MiB 10 s "
                "after they were all answered; of 600 requests %d answered, %d -32005, %d without an answer\n",
                start_kib / 1024, peak_waiting_kib / 1024, waiting_kib / 1024, peak_kib.load() / 1024, after_kib / 1024,
                answered.load(), limited.load(), none.load());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 40;
    int delay_ms = 2000;
    bool shares = true;
    bool memory = true;
    std::vector<fs::path> programs;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        const bool more = a + 1 < argc;
        if (arg == "--seconds" && more) seconds = std::max(20, std::atoi(argv[++a]));
        else if (arg == "--delay" && more) delay_ms = std::max(1, std::atoi(argv[++a]));
        else if (arg == "--skip-shares") shares = false;
        else if (arg == "--skip-memory") memory = false;
        else programs.push_back(fs::absolute(arg));
    }
    if (programs.empty()) programs.push_back(fs::path(ORVANE_BINARY_DIR) / "engine/orvane-wallet-engine");
    orv::platform::raise_descriptor_limit();
    // Vaults made here use the light key derivation, as the tests' do.
    ::setenv("ORVANE_SIGNER_LIGHT_KDF", "1", 1);
    std::unique_ptr<orv::testing::DevNode> node;
    try {
        node = std::make_unique<orv::testing::DevNode>();
    } catch (const std::exception& e) {
        std::printf("bridge_share_bench: skipped, the development node does not start (scripts/setup test installs it): %s\n",
                    e.what());
        return 0;
    }
    for (const fs::path& program : programs) {
        std::printf("engine %s\n", program.c_str());
        if (shares) {
            std::printf(" shares of a node taking %d ms a call:\n", delay_ms);
            run_shares(program, node->port(), seconds, delay_ms);
        }
        if (memory) {
            std::printf(" 400 whole requests of 1 MiB waiting:\n");
            run_memory(program, node->port());
        }
    }
    return 0;
}
