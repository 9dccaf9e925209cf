#include "testing/dev_node.hpp"

#include "testing/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orv::testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto start_limit = std::chrono::seconds(30);
constexpr int port_attempts = 3;

// The binary the pinned npm package ships; it needs no Node.js to run.
std::filesystem::path anvil_binary() {
    return source_path("testing/devnode/node_modules/@foundry-rs/anvil-linux-amd64/bin/anvil");
}

// A port that nothing listens on right now. Another program may take it before the node does;
// start() then tries again with a new one.
std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("dev node: socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("dev node: no free port: ") + std::strerror(errno));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// True when the node answers eth_chainId with a result: it is up and serving.
bool answers(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string body = R"({"id":1,"jsonrpc":"2.0","method":"eth_chainId","params":[]})";
        const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                    "Connection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            char buf[4096];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return answer.starts_with("HTTP/1.1 200") && answer.find("\"result\"") != std::string::npos;
}

}  // namespace

DevNode::DevNode(DevNodeOptions options) : options_(options) {
    if (!std::filesystem::exists(anvil_binary())) {
        throw std::runtime_error("dev node: anvil is not installed in testing/devnode; run scripts/setup test");
    }
    if (options_.port) {
        if (start(*options_.port)) return;
        throw std::runtime_error("dev node: port " + std::to_string(*options_.port) + " is in use; its output:\n" + log());
    }
    for (int attempt = 0; attempt < port_attempts; ++attempt) {
        if (start(free_port())) return;
    }
    throw std::runtime_error("dev node: no port could be had in " + std::to_string(port_attempts) +
                             " attempts; its output:\n" + log());
}

DevNode::~DevNode() { stop(); }


std::string DevNode::log() const {
    try {
        return read_file(dir_ / "node.log");
    } catch (const std::exception&) {
        return "(no output)";
    }
}

bool DevNode::start(std::uint16_t port) {
    const std::string port_text = std::to_string(port);
    const std::string chain_id = std::to_string(options_.chain_id);
    // One account from anvil's standard mnemonic: the development account, with the coins the
    // README names.
    std::vector<std::string> args = {anvil_binary().string(),
                                     "--host",
                                     "127.0.0.1",
                                     "--port",
                                     port_text,
                                     "--chain-id",
                                     chain_id,
                                     "--accounts",
                                     "1",
                                     "--balance",
                                     std::string(dev_balance_coins),
                                     "--silent"};
    if (options_.genesis_unix) {
        args.push_back("--timestamp");
        args.push_back(std::to_string(*options_.genesis_unix));
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string log_path = (dir_ / "node.log").string();
    const pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("dev node: fork: ") + std::strerror(errno));
    if (pid == 0) {
        // Its own process group, so that stopping it ends all it started; and it dies with us.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(126);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvp(argv[0], argv.data());
        static const char msg[] = "cannot start anvil\n";
        [[maybe_unused]] ssize_t n = ::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    pid_ = pid;
    port_ = port;

    const auto deadline = Clock::now() + start_limit;
    while (Clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            const std::string out = log();
            if (out.find("Address already in use") != std::string::npos) return false;
            throw std::runtime_error("dev node: anvil ended before it answered; its output:\n" + out);
        }
        if (answers(port_)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("dev node: anvil did not answer on port " + port_text +
                             " within 30 seconds; its output:\n" + log());
}

void DevNode::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    siginfo_t info{};
    // Waits without reaping: while the ended node is not reaped, its group id stays its own, so
    // the last kill below cannot reach a stranger.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace orv::testing
