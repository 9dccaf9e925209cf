/*
 * Runs a child program from its argument vector with posix_spawnp, and starts detached children
 * whose exit a background thread collects. run_process gives the child pipes for its three
 * standard streams and closes the child's ends in the parent. It then polls, draining stdout and
 * stderr while feeding stdin without blocking, until both outputs reach their end. Only then does
 * it reap the child and decode its status; SIGPIPE is ignored during that loop.
 * environment_without builds the NAME=VALUE lines that start_detached passes on.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace orv::platform {

namespace {

// Owns one descriptor and closes it when destroyed, so every early return in run_process releases
// all six pipe ends; -1 means none is held.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    // Closes at most once: after a reset fd is -1, so a second reset or the destructor does
    // nothing.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

bool make_pipe(Fd& r, Fd& w) {
    int p[2];
    // O_CLOEXEC keeps these ends out of programs started later; dup2 gives the child copies on 0,
    // 1 and 2 without that flag.
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r.fd = p[0];
    w.fd = p[1];
    return true;
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
    // An empty argv names no program, so the call fails with EINVAL before any pipe is made.
    if (argv.empty()) return fail(CoreError::from_io(IoError{EINVAL, {}}));
    Fd in_r, in_w, out_r, out_w, err_r, err_w;
    if (!make_pipe(in_r, in_w) || !make_pipe(out_r, out_w) || !make_pipe(err_r, err_w))
        return fail(CoreError::last_os_error());

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_r.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    // The child changes to options.cwd before its program starts; the parent's own directory is
    // untouched.
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the spawn; the list ends with nullptr, as
    // execve requires.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_strings;
    std::vector<char*> env;
    char** envp = environ;
    if (options.env) {
        // With options.env the child gets exactly these variables and none of ours; env points
        // into env_strings, which must live until the spawn. Example: {ONLY: this} gives the
        // single line ONLY=this.
        for (const auto& [k, v] : *options.env) env_strings.push_back(k + "=" + v);
        for (auto& s : env_strings) env.push_back(s.data());
        env.push_back(nullptr);
        envp = env.data();
    }

    pid_t pid = 0;
    // posix_spawnp searches PATH when args[0] has no slash; its failure comes back as rc, not in
    // errno, so rc goes to os_error.
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(CoreError::os_error(rc));
    // Required: while the parent still holds out_w or err_w, the read ends never see end-of-file
    // and the loop below never finishes.
    in_r.reset();
    out_w.reset();
    err_w.reset();

    // A child that stops reading must not kill us with SIGPIPE.
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    // The previous action is kept in old so that it can be put back once the loop is done.
    sigaction(SIGPIPE, &ignore, &old);

    ProcessOutput result;
    std::size_t written = 0;
    // With no input, stdin is closed at once so the child reads end-of-file. Otherwise it is made
    // non-blocking, so a full pipe never stalls the loop while the outputs wait to be drained.
    if (options.input.empty()) in_w.reset();
    else fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    // Runs until both outputs are closed; input still unwritten by then is dropped by the reset
    // after the loop.
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        // Positions in fds of each stream polled this round; -1 means that stream is not polled,
        // so its revents is never read.
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_r.fd >= 0) { fds[n] = {out_r.fd, POLLIN, 0}; out_i = n++; }
        if (err_r.fd >= 0) { fds[n] = {err_r.fd, POLLIN, 0}; err_i = n++; }
        if (in_w.fd >= 0) { fds[n] = {in_w.fd, POLLOUT, 0}; in_i = n++; }
        // Waits without a timeout. A failure other than EINTR ends the loop and keeps the output
        // collected so far.
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        auto drain = [](Fd& fd, short revents, std::string& into) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and closes
            // the descriptor, so a hung-up pipe leaves later polls.
            if (!(revents & (POLLIN | POLLHUP | POLLERR))) return;
            char buf[8192];
            ssize_t k = ::read(fd.fd, buf, sizeof buf);
            if (k > 0) into.append(buf, static_cast<std::size_t>(k));
            else if (k == 0 || errno != EINTR) fd.reset();
        };
        if (out_i >= 0) drain(out_r, fds[out_i].revents, result.out);
        if (err_i >= 0) drain(err_r, fds[err_i].revents, result.err);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Writes from offset written onward, and a partial write advances it. Example: 1 MiB
            // of input through a pipe that takes 65536 bytes at a time needs many rounds,
            // interleaved with draining.
            ssize_t k = ::write(in_w.fd, options.input.data() + written, options.input.size() - written);
            if (k > 0) written += static_cast<std::size_t>(k);
            // EAGAIN and EINTR just wait for the next POLLOUT. Any other error, such as EPIPE from
            // a child that closed its stdin, or a complete write closes the end so the child sees
            // end-of-file.
            if ((k < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) in_w.reset();
        }
    }
    in_w.reset();
    sigaction(SIGPIPE, &old, nullptr);

    int status = 0;
    // Reaps the child only after its outputs closed, retrying interrupted waits.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(CoreError::last_os_error());
    }
    // A normal exit sets exit_code and leaves signal at 0; death by a signal sets signal and
    // leaves exit_code at -1. Example: exit 3 gives exit_code 3.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// Keeps each NAME=VALUE entry whose name is not in names; an entry without '=' is compared whole.
// Example: names {HOME} drops HOME=/x but keeps HOMEDIR=/y.
std::vector<std::string> environment_without(const std::vector<std::string>& names) {
    std::vector<std::string> lines;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view line = *e;
        const std::string_view name = line.substr(0, line.find('='));
        if (std::find(names.begin(), names.end(), name) == names.end()) lines.emplace_back(line);
    }
    return lines;
}

Status start_detached(const std::vector<std::string>& argv) { return start_detached(argv, environment_without({})); }

Status start_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    if (argv.empty()) return fail(CoreError::from_io(IoError{EINVAL, {}}));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin reads /dev/null; fd 1 becomes a copy of fd 2, so the child's stdout goes where our
    // stderr goes.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& line : env) envp.push_back(const_cast<char*>(line.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(CoreError::os_error(rc));
    try {
        // Each child gets a detached thread that blocks in waitpid to reap it, so the caller never
        // waits.
        std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    } catch (const std::system_error&) {
        // Without a collector the child stays a zombie until we exit; it runs all the same.
    }
    return {};
}

}  // namespace orv::platform
