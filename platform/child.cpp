#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/secret.hpp"

extern char** environ;

namespace orv::platform {

Result<LineChild> LineChild::start(const std::vector<std::string>& argv,
                                   const std::optional<std::map<std::string, std::string>>& env) {
    if (argv.empty()) return fail(CoreError::os_error(EINVAL));
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return fail(CoreError::last_os_error());
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
        CoreError e = CoreError::last_os_error();
        ::close(to_child[0]);
        ::close(to_child[1]);
        return fail(std::move(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> env_ptrs;
    char** envp = environ;
    if (env) {
        for (const auto& [k, v] : *env) env_strings.push_back(k + "=" + v);
        for (auto& s : env_strings) env_ptrs.push_back(s.data());
        env_ptrs.push_back(nullptr);
        envp = env_ptrs.data();
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
        ::close(to_child[1]);
        ::close(from_child[0]);
        return fail(CoreError::os_error(rc));
    }
    // A child that has gone away must give us a failed write, not end us.
    ::signal(SIGPIPE, SIG_IGN);
    LineChild child;
    child.pid_ = pid;
    child.in_ = to_child[1];
    child.out_ = from_child[0];
    return child;
}

LineChild::LineChild(LineChild&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), pending_(std::move(o.pending_)) {
    o.pid_ = -1;
    o.in_ = o.out_ = -1;
}

LineChild& LineChild::operator=(LineChild&& o) noexcept {
    if (this != &o) {
        finish();
        pid_ = o.pid_;
        in_ = o.in_;
        out_ = o.out_;
        pending_ = std::move(o.pending_);
        o.pid_ = -1;
        o.in_ = o.out_ = -1;
    }
    return *this;
}

LineChild::~LineChild() { finish(); }

void LineChild::close_all() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    wipe_string(pending_);
}

Status LineChild::send_line(std::string_view line) {
    if (in_ < 0) return fail(CoreError::os_error(EBADF));
    std::string text(line);
    text += '\n';
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(in_, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            CoreError e = CoreError::last_os_error();
            wipe_string(text);
            return fail(std::move(e));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    wipe_string(text);  // requests carry passwords
    return {};
}

Result<std::optional<std::string>> LineChild::read_line() {
    return read_line(std::chrono::steady_clock::time_point::max());
}

Result<std::optional<std::string>> LineChild::read_line(std::chrono::steady_clock::time_point deadline) {
    using std::chrono::steady_clock;
    if (out_ < 0) return std::optional<std::string>{};
    for (;;) {
        const auto nl = pending_.find('\n');
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            const std::size_t old_size = pending_.size();
            pending_.erase(0, nl + 1);
            // Answers carry secrets: the bytes the erase left behind are overwritten.
            wipe(pending_.data() + pending_.size(), old_size - pending_.size());
            return std::optional<std::string>{std::move(line)};
        }
        if (deadline != steady_clock::time_point::max()) {
            const auto now = steady_clock::now();
            if (now >= deadline) return fail(CoreError::os_error(ETIMEDOUT));
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
            pollfd p{out_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
            if (ready < 0 && errno != EINTR) return fail(CoreError::last_os_error());
            if (ready <= 0) continue;  // interrupted, or time to look at the clock again
        }
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CoreError::last_os_error());
        if (n == 0) return std::optional<std::string>{};
        pending_.append(buf, static_cast<std::size_t>(n));
        wipe(buf, sizeof buf);
    }
}

void LineChild::kill() {
    if (pid_ >= 0) ::kill(pid_, SIGKILL);
    finish();
}

int LineChild::finish() {
    if (pid_ < 0) {
        close_all();
        return -1;
    }
    close_all();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace orv::platform
