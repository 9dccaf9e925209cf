// eth_blockNumber through the website bridge of the real engine, beside nginx as a one-hop reverse
// proxy in front of the same development node and beside the call straight to the node, all in one
// run with the rounds interleaved, each road first in turn (the road right after the node's own
// call is the slower): each request on a fresh loopback connection, as a browser's fetch
// to the bridge makes it (the bridge answers one request per connection); then again with the
// client's connection kept alive between requests where the server allows it (nginx and the node
// do; the bridge closes it, so there the client connects again for each request). Both proxies keep their
// connection to the node alive, so each adds one loopback hop to a direct call; what the engine
// costs beyond that hop is its ratio to the direct call set beside nginx's.
//
// The node is the pinned one of testing/devnode (run scripts/setup test once to install it); nginx
// is Debian's (scripts/bench-tools installs it when missing); the engine and the signer are this
// build's. After the headline the parts are measured in the same rounds: the engine's bridge
// handler in this process, one kept-alive node call alone and a new node client per call. On a busy
// machine it is worth running as `chrt -f 10 bridge_bench` to see the code, not the queue of
// runnable threads.
//
// Then the batch road: one website batch of 1,000 reads (eth_blockNumber and eth_getBalance in
// turn) per request, through each engine, through nginx and straight to the node, rounds
// interleaved; each answer must be 1,000 results. Its headline is each road's best and median and
// the engine's best beside nginx's best. nginx holds the batch and its answer in memory
// (client_body_buffer_size, proxy_buffers), as a proxy tuned for such bodies does.
//
// Usage: bridge_bench [--rounds N] [--batch-rounds N] [ENGINE_PROGRAM...]: each engine program
// named is also started (a fresh data folder, the same node, the signer beside it in ../signer)
// and its own bridge port measured in the same interleaved rounds, so that two builds of the
// engine can be set side by side.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/bridge/bridge.hpp"
#include "engine/chain/chain_follow.hpp"
#include "engine/state.hpp"
#include "engine/threads.hpp"
#include "platform/child.hpp"
#include "platform/listener.hpp"
#include "rpc/client.hpp"
#include "testing/dev_node.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr std::string_view kBody = R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";
constexpr std::string_view kOrigin = "http://127.0.0.1:5173";

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether an answer's head says the server closes the connection after it.
bool closes_after(std::string_view answer) {
    const auto head = answer.substr(0, answer.find("\r\n\r\n"));
    for (std::string_view says : {"Connection: close", "connection: close", "Connection: Close"})
        if (head.find(says) != std::string_view::npos) return true;
    return false;
}

// One POST on the connection: the whole answer, head and body, as far as it came.
std::string exchange(int fd, std::uint16_t port, std::string_view path, std::string_view origin, std::string_view body,
                     bool keep_alive) {
    std::string request = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          (keep_alive ? "\r\n" : "\r\nConnection: close\r\n") + "Content-Type: application/json\r\n";
    if (!origin.empty()) request += "Origin: " + std::string(origin) + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    std::string answer;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return answer;
    std::string buf(1 << 16, '\0');
    std::optional<std::size_t> whole;  // the head's and body's length, once the head is in
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        answer.append(buf.data(), static_cast<std::size_t>(n));
        // Stop at the end of the body: a keep-alive server would not close.
        if (!whole) {
            const auto head_end = answer.find("\r\n\r\n");
            auto length_at = answer.find("ontent-Length: ");
            if (length_at == std::string::npos) length_at = answer.find("ontent-length: ");
            if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end)
                whole = head_end + 4 + std::stoul(answer.substr(length_at + 15));
        }
        if (whole && answer.size() >= *whole) break;
    }
    return answer;
}

// One POST on a new connection.
std::string post_raw(std::uint16_t port, std::string_view path, std::string_view origin,
                     std::string_view body = kBody) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    std::string answer = exchange(fd, port, path, origin, body, false);
    ::close(fd);
    return answer;
}

// A client that keeps its connection to one server alive between requests, as a browser does, and
// connects again when the server closed it (a server that answers one request per connection
// costs a new connection per request here too).
class KeptClient {
public:
    explicit KeptClient(std::uint16_t port) : port_(port) {}
    KeptClient(const KeptClient&) = delete;
    KeptClient& operator=(const KeptClient&) = delete;
    ~KeptClient() { drop(); }

    std::string post(std::string_view path, std::string_view origin) {
        const bool reused = fd_ >= 0;
        if (fd_ < 0) fd_ = connect_to(port_);
        if (fd_ < 0) return {};
        std::string answer = exchange(fd_, port_, path, origin, kBody, true);
        if (answer.empty() && reused) {  // closed while idle: once more on a new connection
            drop();
            return post(path, origin);
        }
        if (answer.empty() || closes_after(answer)) drop();
        return answer;
    }

private:
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::uint16_t port_;
    int fd_ = -1;
};

// The body of a 200 answer, or none.
std::optional<std::string> post_body(std::uint16_t port, std::string_view path, std::string_view origin,
                                     std::string_view body) {
    const std::string answer = post_raw(port, path, origin, body);
    const auto head_end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return std::nullopt;
    return answer.substr(head_end + 4);
}

// A 200 whose body carries a JSON-RPC result: an error answer is fast too, and timing it would
// mean nothing.
bool is_result(const std::string& answer) {
    const auto head_end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 200") || head_end == std::string::npos) return false;
    const std::string_view body = std::string_view(answer).substr(head_end + 4);
    return body.find("\"result\"") != std::string_view::npos && body.find("\"error\"") == std::string_view::npos;
}

bool post(std::uint16_t port, std::string_view path, std::string_view origin) {
    return is_result(post_raw(port, path, origin));
}

// A timed call that failed stops the run: its figure would not be what the benchmark says it is.
bool answered_with(const std::string& answer, std::string_view road) {
    if (is_result(answer)) return true;
    const std::string status = answer.substr(0, answer.find("\r\n"));
    const auto head_end = answer.find("\r\n\r\n");
    const std::string body = head_end == std::string::npos ? std::string() : answer.substr(head_end + 4, 300);
    std::fprintf(stderr, "bridge_bench: %.*s did not answer with a 200 and a result: %s %s\n",
                 static_cast<int>(road.size()), road.data(), answer.empty() ? "(nothing)" : status.c_str(), body.c_str());
    return false;
}

bool answered(std::uint16_t port, std::string_view path, std::string_view origin, std::string_view road) {
    return answered_with(post_raw(port, path, origin), road);
}

std::uint16_t free_port() {
    auto l = orv::platform::LoopbackListener::bind(0);
    return l ? l->port() : 0;
}

bool wait_answering(std::uint16_t port, std::string_view path, std::string_view origin) {
    for (int i = 0; i < 100; ++i) {
        if (post(port, path, origin)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The CPU time a process and all its threads have used, in microseconds, and their context switches.
struct Usage {
    double cpu_us = 0;
    double switches = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return u;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    u.cpu_us = (utime + stime) * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                u.switches += std::atof(line.substr(line.find(':') + 1).c_str());
    }
    return u;
}

struct Figures {
    double median_us = 0;
    double p99_us = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// nginx in the foreground as one process (no master, no workers), on its own loopback port with
// its own configuration and temporary folders, passing everything to the node over kept-alive
// connections.
std::optional<orv::platform::LineChild> start_nginx(const fs::path& dir, std::uint16_t port, std::uint16_t node_port) {
    const fs::path program = "/usr/sbin/nginx";
    if (!fs::exists(program)) return std::nullopt;
    const std::string d = dir.string();
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\n"
         << "events { worker_connections 1024; }\n"
         << "http {\n  access_log off;\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  client_body_buffer_size 1m;\n  proxy_buffer_size 64k;\n  proxy_buffers 16 64k;\n"
         << "  upstream node { server 127.0.0.1:" << node_port << "; keepalive 16; }\n"
         << "  server {\n    listen 127.0.0.1:" << port << ";\n"
         << "    location / { proxy_pass http://node; proxy_http_version 1.1; proxy_set_header Connection \"\"; }\n"
         << "  }\n}\n";
    conf.close();
    auto child = orv::platform::LineChild::start({program.string(), "-p", d, "-c", (dir / "nginx.conf").string(), "-e",
                                                  (dir / "error.log").string()});
    if (!child) return std::nullopt;
    return std::move(*child);
}

// One website batch of `count` reads, eth_blockNumber and eth_getBalance in turn.
std::string batch_body(std::size_t count) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) body += ',';
        body += R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1);
        body += i % 2 == 0 ? R"(,"method":"eth_blockNumber","params":[]})"
                           : R"(,"method":"eth_getBalance","params":[")" + std::string(orv::testing::dev_address) +
                                 R"(","latest"]})";
    }
    return body + "]";
}

// A batch's answer holds `count` results, in the batch's order.
bool all_results(const std::optional<std::string>& body, std::size_t count) {
    if (!body) return false;
    auto answers = orv::json::parse(*body);
    if (!answers || !answers->is_array() || answers->size() != count) return false;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& a = (*answers)[i];
        if (!a.is_object() || !a.contains("result") || a["id"] != i + 1) return false;
    }
    return true;
}

struct Road {
    std::string name;
    std::uint16_t port;
    std::string path;
    pid_t pid = -1;  // the process to charge, when it is one of ours
    bool anchor = false;  // nginx, the ratio the others are set beside
    std::vector<double> samples;
    Usage before;
    Usage after;
};

}  // namespace

int main(int argc, char** argv) {
    using namespace orv;
    using namespace orv::engine;
    int rounds = 2000;
    int batch_rounds = 100;
    std::vector<fs::path> others;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--rounds" && a + 1 < argc) rounds = std::max(10, std::atoi(argv[++a]));
        else if (arg == "--batch-rounds" && a + 1 < argc) batch_rounds = std::max(5, std::atoi(argv[++a]));
        else others.push_back(fs::absolute(arg));
    }
    std::unique_ptr<testing::DevNode> node;
    try {
        node = std::make_unique<testing::DevNode>();
    } catch (const std::exception& e) {
        // Not an error of the code measured: the other benchmarks still run.
        std::printf("bridge_bench: skipped, the development node does not start (scripts/setup test installs it): %s\n",
                    e.what());
        return 0;
    }
    const std::uint16_t node_port = node->port();
    const std::string node_url = node->url();
    testing::TempDir scratch;

    std::vector<Road> roads;
    std::vector<platform::LineChild> children;
    // Every way out ends the children first: a child's destructor waits for it to end.
    struct EndChildren {
        std::vector<platform::LineChild>& children;
        ~EndChildren() {
            for (auto& child : children) child.kill();
        }
    } end_children{children};
    // The real engine of this build first, then any other engine programs named.
    std::vector<fs::path> engines = {fs::path(ORVANE_BINARY_DIR) / "engine/orvane-wallet-engine"};
    engines.insert(engines.end(), others.begin(), others.end());
    for (std::size_t i = 0; i < engines.size(); ++i) {
        const fs::path& program = engines[i];
        const std::uint16_t port = free_port();
        const fs::path data = scratch.path() / ("engine" + std::to_string(i));
        fs::create_directories(data);
        auto engine = platform::LineChild::start(
            {program.string(), "--data-dir", data.string(), "--port", "0", "--bridge-port", std::to_string(port),
             "--rpc", node_url, "--signer", (program.parent_path() / "../signer/orvane-signer").string()});
        if (!engine) {
            std::fprintf(stderr, "bridge_bench: cannot start %s\n", program.c_str());
            return 1;
        }
        auto line = engine->read_line(Clock::now() + std::chrono::seconds(30));
        if (!line || !*line || !(*line)->starts_with("ENGINE ")) {
            std::fprintf(stderr, "bridge_bench: no ENGINE line from %s\n", program.c_str());
            return 1;
        }
        if (!wait_answering(port, "/rpc", kOrigin)) {
            std::fprintf(stderr, "bridge_bench: the bridge of %s does not answer\n", program.c_str());
            return 1;
        }
        const std::string name = i == 0 ? "the engine's bridge (this build)" : "the engine's bridge of " + program.string();
        roads.push_back({name, port, "/rpc", engine->pid(), false, {}, {}, {}});
        children.push_back(std::move(*engine));
    }
    const std::uint16_t nginx_port = free_port();
    const fs::path nginx_dir = scratch.path() / "nginx";
    fs::create_directories(nginx_dir);
    if (auto nginx = start_nginx(nginx_dir, nginx_port, node_port)) {
        if (!wait_answering(nginx_port, "/", "")) {
            std::fprintf(stderr, "bridge_bench: nginx does not answer (see %s/error.log)\n", nginx_dir.c_str());
            return 1;
        }
        roads.push_back({"nginx, one-hop reverse proxy", nginx_port, "/", nginx->pid(), true, {}, {}, {}});
        children.push_back(std::move(*nginx));
    } else {
        std::printf("bridge_bench: nginx is not installed (scripts/bench-tools installs it); measured without it\n");
    }

    // The parts: the engine's bridge handler served in this process, as the engine serves it.
    Settings settings = default_settings();
    settings.rpc = node_url;
    EngineState state = initial_engine_state(scratch.path(), settings);
    choose_endpoint(state);  // as the engine does at start: the named node, else no node to forward to
    auto shared = std::make_shared<SharedState>(std::move(state));
    auto listener = platform::LoopbackListener::bind(0);
    if (!listener) return 1;
    const std::uint16_t handler_port = listener->port();
    std::thread([l = std::move(*listener), shared]() mutable {
        serve_forever(l, std::make_shared<BridgeHandler>(shared, l.port()), bridge_port_limits());
    }).detach();
    if (!wait_answering(handler_port, "/rpc", kOrigin)) {
        (void)answered(handler_port, "/rpc", kOrigin, "the bridge handler in this process");  // says what it answered
        return 1;
    }
    roads.push_back({"the bridge handler in this process", handler_port, "/rpc", -1, false, {}, {}, {}});

    for (int i = 0; i < 200; ++i) {  // warm all roads up
        if (!answered(node_port, "/", "", "the node")) return 1;
        for (const auto& r : roads)
            if (!answered(r.port, r.path, kOrigin, r.name)) return 1;
    }
    std::vector<double> direct;
    std::vector<double> client;
    std::vector<double> kept;
    auto kept_client = rpc::new_rpc_client(node_url);
    auto micros = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::micro>(b - a).count();
    };
    for (auto& r : roads)
        if (r.pid > 0) r.before = usage_of(r.pid);
    for (int i = 0; i < rounds; ++i) {  // interleaved, so all see the same machine
        const auto t0 = Clock::now();
        if (!answered(node_port, "/", "", "the node")) return 1;
        direct.push_back(micros(t0, Clock::now()));
        // Each road goes first in turn: the one right after the node's own call is the slower.
        for (std::size_t k = 0; k < roads.size(); ++k) {
            Road& r = roads[(k + static_cast<std::size_t>(i)) % roads.size()];
            const auto t1 = Clock::now();
            if (!answered(r.port, r.path, kOrigin, r.name)) return 1;
            r.samples.push_back(micros(t1, Clock::now()));
        }
        // What a bridge without a kept-alive node connection would do inside: a new node client
        // (which takes the handle, and the connection, a client before it left).
        const auto new_client_call = [&] {
            const auto t2 = Clock::now();
            auto c = rpc::new_rpc_client(node_url);
            if (!rpc::rpc_call(c, "eth_blockNumber", json::Value::array())) return false;
            client.push_back(micros(t2, Clock::now()));
            return true;
        };
        // What the bridge's own forwarded call costs: one kept-alive node client.
        const auto kept_client_call = [&] {
            const auto t3 = Clock::now();
            if (!rpc::rpc_call(kept_client, "eth_blockNumber", json::Value::array())) return false;
            kept.push_back(micros(t3, Clock::now()));
            return true;
        };
        // Each goes first in turn: whichever call comes right after the roads' is the slower.
        const bool new_first = i % 2 == 0;
        if (!(new_first ? new_client_call() : kept_client_call()) || !(new_first ? kept_client_call() : new_client_call())) {
            std::fprintf(stderr, "bridge_bench: a node client's call alone failed\n");
            return 1;
        }
    }
    for (auto& r : roads)
        if (r.pid > 0) r.after = usage_of(r.pid);

    const Figures d = figures(direct);
    std::printf("eth_blockNumber, %d requests on each road, a new connection per request, rounds interleaved\n", rounds);
    std::printf("  straight to the node: median %8.1f us   p99 %8.1f us\n", d.median_us, d.p99_us);
    const Road* nginx = nullptr;
    for (const auto& r : roads)
        if (r.anchor) nginx = &r;
    const double nginx_ratio = nginx ? figures(nginx->samples).median_us / d.median_us : 0;
    for (const auto& r : roads) {
        const Figures b = figures(r.samples);
        const double ratio = b.median_us / d.median_us;
        std::printf("  through %s\n", r.name.c_str());
        std::printf("    median %8.1f us   p99 %8.1f us   / direct: median %5.2fx  p99 %5.2fx", b.median_us, b.p99_us,
                    ratio, b.p99_us / d.p99_us);
        if (nginx && &r != nginx) std::printf("   / nginx's ratio: %5.2f", ratio / nginx_ratio);
        std::printf("\n");
        if (r.pid > 0)
            std::printf("    its process per request: %6.1f us of CPU, %4.1f context switches\n",
                        (r.after.cpu_us - r.before.cpu_us) / rounds, (r.after.switches - r.before.switches) / rounds);
    }
    const Figures c = figures(client);
    const Figures alone = figures(kept);
    std::printf("  one kept-alive node client, alone: median %8.1f us   p99 %8.1f us\n", alone.median_us, alone.p99_us);
    std::printf("  a new node client per call, alone: median %8.1f us   p99 %8.1f us\n", c.median_us, c.p99_us);

    // The same with the website's side kept alive: each road's client keeps its connection between
    // requests where the server allows it, and connects again where the server closed it.
    std::vector<std::unique_ptr<KeptClient>> kept_clients;
    for (auto& r : roads) {
        kept_clients.push_back(std::make_unique<KeptClient>(r.port));
        r.samples.clear();
    }
    KeptClient kept_direct(node_port);
    std::vector<double> direct_kept;
    for (int i = 0; i < rounds + 200; ++i) {  // the first 200 warm up
        const auto t0 = Clock::now();
        if (!answered_with(kept_direct.post("/", ""), "the node")) return 1;
        if (i >= 200) direct_kept.push_back(micros(t0, Clock::now()));
        for (std::size_t k = 0; k < roads.size(); ++k) {
            const std::size_t j = (k + static_cast<std::size_t>(i)) % roads.size();
            Road& r = roads[j];
            const auto t1 = Clock::now();
            if (!answered_with(kept_clients[j]->post(r.path, kOrigin), r.name)) return 1;
            if (i >= 200) r.samples.push_back(micros(t1, Clock::now()));
        }
    }
    const Figures dk = figures(direct_kept);
    std::printf("eth_blockNumber, %d requests on each road, the client's connection kept alive where the server "
                "allows it, rounds interleaved\n", rounds);
    std::printf("  straight to the node: median %8.1f us   p99 %8.1f us\n", dk.median_us, dk.p99_us);
    const double nginx_kept = nginx ? figures(nginx->samples).median_us : 0;
    for (const auto& r : roads) {
        const Figures b = figures(r.samples);
        std::printf("  through %s\n", r.name.c_str());
        std::printf("    median %8.1f us   p99 %8.1f us   / direct: median %5.2fx", b.median_us, b.p99_us,
                    b.median_us / dk.median_us);
        if (nginx && &r != nginx) std::printf("   / nginx: median %5.2fx", b.median_us / nginx_kept);
        std::printf("\n");
    }
    // The batch road: the same roads, one batch of 1,000 reads per request. The handler in this
    // process is left out: it is the engine's code on the client's side of the same machine.
    constexpr std::size_t kBatchCalls = 1000;
    const std::string batch = batch_body(kBatchCalls);
    std::vector<Road*> batch_roads;
    for (auto& r : roads)
        if (r.pid > 0) batch_roads.push_back(&r);
    for (Road* r : batch_roads) {
        if (!all_results(post_body(r->port, r->path, kOrigin, batch), kBatchCalls)) {
            std::fprintf(stderr, "bridge_bench: %s does not answer the batch with %zu results\n", r->name.c_str(), kBatchCalls);
            return 1;
        }
        r->samples.clear();
    }
    if (!all_results(post_body(node_port, "/", "", batch), kBatchCalls)) {
        std::fprintf(stderr, "bridge_bench: the node does not answer the batch with %zu results\n", kBatchCalls);
        return 1;
    }
    for (int i = 0; i < 5; ++i)  // warm up
        for (Road* r : batch_roads)
            if (!post_body(r->port, r->path, kOrigin, batch)) return 1;
    std::vector<double> direct_batch;
    for (Road* r : batch_roads) r->before = usage_of(r->pid);
    for (int i = 0; i < batch_rounds; ++i) {
        const auto t0 = Clock::now();
        if (!post_body(node_port, "/", "", batch)) return 1;
        direct_batch.push_back(micros(t0, Clock::now()));
        for (std::size_t k = 0; k < batch_roads.size(); ++k) {
            Road* r = batch_roads[(k + static_cast<std::size_t>(i)) % batch_roads.size()];
            const auto t1 = Clock::now();
            if (!post_body(r->port, r->path, kOrigin, batch)) return 1;
            r->samples.push_back(micros(t1, Clock::now()));
        }
    }
    for (Road* r : batch_roads) r->after = usage_of(r->pid);
    const auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
    std::printf("a batch of %zu reads (eth_blockNumber, eth_getBalance) per request, %d requests on each road, "
                "rounds interleaved\n", kBatchCalls, batch_rounds);
    const Figures db = figures(direct_batch);
    std::printf("  straight to the node: best %8.1f us   median %8.1f us   p99 %8.1f us\n", best(direct_batch),
                db.median_us, db.p99_us);
    const double nginx_best = nginx ? best(nginx->samples) : 0;
    for (const Road* r : batch_roads) {
        const Figures b = figures(r->samples);
        std::printf("  through %s\n", r->name.c_str());
        std::printf("    best %8.1f us   median %8.1f us   p99 %8.1f us   / direct: best %5.2fx  median %5.2fx",
                    best(r->samples), b.median_us, b.p99_us, best(r->samples) / best(direct_batch),
                    b.median_us / db.median_us);
        if (nginx && r != nginx)
            std::printf("   / nginx: best %5.2fx  median %5.2fx", best(r->samples) / nginx_best,
                        b.median_us / figures(nginx->samples).median_us);
        std::printf("\n    its process per batch: %8.1f us of CPU, %5.1f context switches\n",
                    (r->after.cpu_us - r->before.cpu_us) / batch_rounds,
                    (r->after.switches - r->before.switches) / batch_rounds);
    }
    for (auto& child : children) child.kill();
    return 0;
}
