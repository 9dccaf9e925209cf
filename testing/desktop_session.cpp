/*
 * Starts a private X display and session bus for desktop tests and runs programs against them.
 * `Spawned` starts a process with standard input on /dev/null, output and errors appended to a
 * log, and optionally a pipe on descriptor 3. The process reports through that pipe: Xvfb's
 * display number and dbus-daemon's address are each read from it as one line. `environment` passes
 * both on to the programs `run` starts. `descendants` and `running` read /proc to follow
 * processes.
 */
#include "testing/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "platform/process.hpp"
#include "testing/support.hpp"

extern char** environ;

namespace orv::testing {

namespace {

std::vector<std::string> env_lines(const std::map<std::string, std::string>& env) {
    std::vector<std::string> lines;
    for (const auto& [k, v] : env) lines.push_back(k + "=" + v);
    return lines;
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    // Stops at the last entry even when it is empty, and skips empty entries.
    std::string rest = path ? path : "";
    while (!rest.empty()) {
        auto colon = rest.find(':');
        std::string dir = rest.substr(0, colon);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string::npos) break;
        rest.erase(0, colon + 1);
    }
    return false;
}

}  // namespace

Spawned::Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const std::filesystem::path& log, bool report_fd) {
    int pipe_fds[2] = {-1, -1};
    // The pipe exists only when a report is wanted; otherwise `report_` stays −1.
    if (report_fd && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Standard error is a copy of the log just opened on descriptor 1, so both go to the same
    // file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Descriptor 3 in the child is the pipe's write end; `dup2` clears close-on-exec on it, so it
    // survives the start.
    if (report_fd) posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child gets only the given variables, not the parent's whole environment.
    auto lines = env_lines(env);
    std::vector<char*> envp;
    for (auto& l : lines) envp.push_back(l.data());
    envp.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copy of the write end, so a read sees the end of the pipe once the
    // child closes its own.
    if (report_fd) ::close(pipe_fds[1]);
    report_ = pipe_fds[0];
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

Spawned::Spawned(Spawned&& other) noexcept : pid_(other.pid_), report_(other.report_) {
    other.pid_ = -1;
    other.report_ = -1;
}

// The current process is stopped first; the swap then hands `other` the values −1, so its
// destructor does nothing.
Spawned& Spawned::operator=(Spawned&& other) noexcept {
    if (this != &other) {
        stop();
        std::swap(pid_, other.pid_);
        std::swap(report_, other.report_);
    }
    return *this;
}

Spawned::~Spawned() { stop(); }

std::optional<std::string> Spawned::report_line(std::chrono::seconds limit) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    while (report_ >= 0) {
        // The time left is worked out again for each byte, so the whole line shares one limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{report_, POLLIN, 0};
        // A `poll` timeout or interruption goes round again; the deadline check above ends the
        // loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char c = 0;
        // The end of the pipe or an error gives nothing.
        if (::read(report_, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

std::optional<int> Spawned::wait_for_exit(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A process ended by a signal reads as 128 plus its number; one ended by SIGTERM (15)
            // gives 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() > until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
}

void Spawned::stop() {
    if (report_ >= 0) ::close(report_);
    report_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Gets 10 s to end after SIGTERM before SIGKILL and a blocking wait.
    if (!wait_for_exit(std::chrono::seconds(10))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool DesktopSession::available() { return on_path("Xvfb") && on_path("dbus-daemon"); }

DesktopSession::DesktopSession(const std::filesystem::path& folder) : folder_(folder) {
    std::map<std::string, std::string> env;
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    // The server picks a free display number itself and tells it on descriptor 3. Without
    // -noreset it starts over whenever its last client leaves, as no desktop's does: a program
    // connecting then (the host beside the tests' short-lived xdotool and import) is turned away
    // and takes the display for absent.
    server_ = Spawned({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"}, env,
                      folder / "xvfb.log", true);
    // Xvfb writes its display number on descriptor 3; "1" becomes ":1".
    auto number = server_.report_line(std::chrono::seconds(60));
    if (!number || number->empty())
        throw std::runtime_error("Xvfb did not start; see " + (folder / "xvfb.log").string());
    display_ = ":" + *number;
    // A session bus that starts no services of its own: nothing outlives the test on its account.
    orv::testing::write_file(folder / "bus.conf", R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" + folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
    bus_daemon_ = Spawned({"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork", "--nopidfile",
                           "--print-address=3"},
                          env, folder / "dbus.log", true);
    // dbus-daemon writes its address on descriptor 3 once it listens.
    auto address = bus_daemon_.report_line(std::chrono::seconds(60));
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
    bus_ = *address;
}

std::map<std::string, std::string> DesktopSession::environment() const {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string line = *e;
        auto eq = line.find('=');
        if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Without these two variables, programs connect only to the Xvfb display given in DISPLAY.
    env.erase("WAYLAND_DISPLAY");
    env.erase("XAUTHORITY");
    env["DISPLAY"] = display_;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";  // no accessibility bus to start
    return env;
}

std::string DesktopSession::run(const std::vector<std::string>& argv, int* exit_code) const {
    auto out = platform::run_process(argv, {.env = environment()});
    // −1 when the program could not be run at all; its output is then empty.
    if (exit_code) *exit_code = out ? out->exit_code : -1;
    return out ? out->out : std::string();
}

namespace {

// A process's /proc stat line; empty once it has gone (a read then fails with ESRCH, which the
// stream reports by throwing), as processes of other programs come and go while the folder is read.
std::string proc_stat(const std::filesystem::path& path) {
    try {
        std::ifstream f(path);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

// Returns every living child, grandchild and so on of `pid`, breadth-first, without `pid` itself.
std::vector<pid_t> descendants(pid_t pid) {
    std::map<pid_t, pid_t> parent;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        // Only the numeric entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = proc_stat(entry.path() / "stat");
        // The last ')' closes the command name, which may itself contain ')'. In "1234 (name) S
        // 987 ...", close + 2 is the state S and close + 4 starts the parent 987.
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = stat[close + 2];
        // Zombies are left out, and so are their children.
        if (state == 'Z') continue;
        parent[std::stoi(name)] = std::stoi(stat.substr(close + 4));
    }
    std::vector<pid_t> found{pid};
    // `found` grows while it is walked, so each new child is searched for children of its own.
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [child, up] : parent)
            if (up == found[i]) found.push_back(child);
    found.erase(found.begin());
    return found;
}

bool running(pid_t pid) {
    const std::string stat = proc_stat("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    // A process that has gone reads as an empty line and so as not running, just like a zombie.
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace orv::testing
