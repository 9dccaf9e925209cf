#include "testing/engine_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace orv::testing {

static_assert(EngineProcess::killed_status == 128 + SIGKILL);

std::filesystem::path engine_program() { return binary_path("engine/orvane-wallet-engine"); }
std::filesystem::path signer_program() { return binary_path("signer/orvane-signer"); }

// A port below the system's range for outgoing connections: a port taken from that range is free
// only until some client's connection is given it, which a busy suite does within seconds.
std::string unused_loopback_url() {
    static std::mutex turn;
    static std::mt19937 pick{std::random_device{}()};
    for (int tries = 0; tries < 200; ++tries) {
        std::uint16_t port = 0;
        {
            const std::lock_guard<std::mutex> lock(turn);
            port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(pick));
        }
        if (port == 26811) continue;  // the bridge's own default port
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);  // bound but never listening, and now free again
        if (free) return "http://127.0.0.1:" + std::to_string(port);
    }
    throw std::runtime_error("no free loopback port below the outgoing range");
}

EngineProcess::EngineProcess(const EngineLaunch& launch) {
    std::vector<std::string> argv = {launch.program.value_or(engine_program()).string(), "--data-dir",
                                     launch.data_dir.string(), "--signer",
                                     launch.signer.value_or(signer_program()).string(), "--rpc",
                                     launch.rpc.value_or(unused_loopback_url())};
    if (launch.ui_dir) {
        argv.push_back("--ui");
        argv.push_back(launch.ui_dir->string());
    }
    if (launch.exit_with_parent) argv.push_back("--exit-with-parent");
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    argv.insert(argv.begin(), launch.wrapper.begin(), launch.wrapper.end());

    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string::npos || entry.starts_with("ORVANE_")) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env["ORVANE_SIGNER_LIGHT_KDF"] = "1";
    // Update checks go to a closed loopback port unless a test serves releases itself, so no test
    // ever looks up the real release host.
    env["ORVANE_WALLET_UPDATE_BASE"] = "http://127.0.0.1:9/releases";
    for (const auto& [k, v] : launch.env) {
        if (k == "ORVANE_SIGNER_LIGHT_KDF" && v.empty()) env.erase(k);
        else env[k] = v;
    }

    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const std::string err_path = (dir_->path() / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        throw std::runtime_error("cannot start the engine: " + std::string(std::strerror(rc)));
    }
    ::signal(SIGPIPE, SIG_IGN);
    in_ = to_child[1];
    out_ = from_child[0];
}

EngineProcess EngineProcess::started(const EngineLaunch& launch) {
    EngineProcess p(launch);
    p.read_hand_over();
    return p;
}

EngineProcess::EngineProcess(EngineProcess&& o) noexcept
    : dir_(std::move(o.dir_)),
      pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      pending_(std::move(o.pending_)),
      engine_(std::move(o.engine_)),
      host_(std::move(o.host_)),
      status_(o.status_) {}

EngineProcess::~EngineProcess() {
    close_stdin();
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    if (out_ >= 0) ::close(out_);
}

std::optional<std::string> EngineProcess::read_line(std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            continue;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

void EngineProcess::write_stdin(const std::string& bytes) {
    std::size_t done = 0;
    while (in_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void EngineProcess::close_stdin() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void EngineProcess::kill() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
}

int EngineProcess::wait() {
    if (status_) return *status_;
    if (pid_ <= 0) return -1;
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return *status_;
}

}  // namespace orv::testing
