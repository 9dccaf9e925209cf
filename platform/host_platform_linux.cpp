/*
 * Linux backend of the host interface, with no real window, tray or web view: the window calls
 * only record state under one mutex, and the const accessors read it back. The event loop drains a
 * queue of posted events and a timer map under that mutex and sleeps on a condition variable that
 * post, set_timer and end_event_loop wake. One copy per user is kept by holding an flock on a lock
 * file in a private folder, and a Unix socket beside it turns each connection from a later start
 * into an activate event. A second lock file serves as the engine turn; children are spawned with
 * pipes, and files and HTTP pass to free functions.
 */
#include "platform/host_platform_linux.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/atomic_file.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace orv::platform {

namespace {

// Owns the child's pid and our ends of its two pipes. The mutex guards in_ and code_ so writing,
// closing and exit queries from different threads do not race; read_output takes no lock, so a
// blocked read holds up none of them.
class LinuxChild final : public ChildProcess {
public:
    LinuxChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
    // A child still running is neither killed nor waited for here; exit_code only reaps one that
    // has already ended, without blocking.
    ~LinuxChild() override {
        if (in_ >= 0) ::close(in_);
        ::close(out_);
        exit_code();  // reaps it when it has already ended
    }
    std::size_t read_output(char* buffer, std::size_t size) override {
        for (;;) {
            auto n = ::read(out_, buffer, size);
            // Retries reads cut short by a signal; 0 comes from end of file (the child closed its
            // output) or from any other error.
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return 0;
        }
    }
    bool write_input(std::string_view text) override {
        std::lock_guard lock(mutex_);
        // Loops because write may take only part: writing 10 bytes with 4 taken leaves 6 for the
        // next pass. Once input is closed the loop is skipped and the result is false, while empty
        // text to open input is true.
        while (in_ >= 0 && !text.empty()) {
            const auto n = ::write(in_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return in_ >= 0;
    }
    void close_input() override {
        std::lock_guard lock(mutex_);
        // Sets -1 so a second call, the destructor and write_input all see the input as closed.
        if (in_ >= 0) ::close(in_);
        in_ = -1;
    }
    std::optional<int> exit_code() override {
        std::lock_guard lock(mutex_);
        // The code is cached because a pid can be reaped only once; a child ended by a signal
        // reports 128 plus its number, so SIGKILL (9) gives 137.
        if (!code_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return code_;
    }
    // A signal cannot carry an exit code; the child is killed outright.
    void terminate(int) override {
        std::lock_guard lock(mutex_);
        // Once the code is known the child has been reaped and its pid may belong to another
        // process, so nothing is signalled. Otherwise the blocking waitpid after the kill sets
        // code_.
        if (code_) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_)
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::mutex mutex_;
    pid_t pid_;
    int in_;
    int out_;
    std::optional<int> code_;
};

// A shared folder such as /tmp could hold a folder of that name made by someone else.
bool is_private_folder(const std::string& folder) {
    // lstat does not follow a symbolic link, so a link to someone else's folder fails; the folder
    // must be ours with no group or other permission bits.
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
           (st.st_mode & 077) == 0;
}

// Resets to -1 so closing twice does nothing.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

LinuxHostPlatform::LinuxHostPlatform(LinuxHostOptions options) : options_(std::move(options)) {}

// Closing the lock descriptors drops their flocks, so another copy can claim the window and the
// engine turn.
LinuxHostPlatform::~LinuxHostPlatform() {
    release_single_instance();
    end_engine_turn();
    // The host's process ends right after its loop; workers still running are not waited for.
    for (auto& t : workers_)
        if (t.joinable()) t.detach();
}

// Swaps the list out under the lock and joins without it, so workers can still start workers; the
// loop repeats until no new thread was added meanwhile.
void LinuxHostPlatform::join_workers() {
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(workers_);
        }
        if (batch.empty()) return;
        for (auto& t : batch) t.join();
    }
}

void LinuxHostPlatform::write_console(std::string_view text) {
    // Checks that standard output is an open descriptor at all, and stays silent when it is not.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) return;
    while (!text.empty()) {
        auto n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The whole path, however long it is.
std::string LinuxHostPlatform::executable_path() {
    if (options_.program_path) return *options_.program_path;
    // readlink neither ends the text with a null nor reports a cut, so a result that fills the
    // buffer may be cut: 256 bytes filled means trying again with 512.
    std::string buf(256, '\0');
    for (;;) {
        auto n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return {};
        if (static_cast<std::size_t>(n) < buf.size()) return buf.substr(0, static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> LinuxHostPlatform::environment(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// mkdir failing, for instance because the folder exists, is ignored; the ownership and permission
// check alone decides. Empty when no candidate qualifies.
std::string first_private_folder(const std::vector<std::string>& candidates) {
    for (const auto& folder : candidates) {
        if (folder.empty()) continue;
        ::mkdir(folder.c_str(), 0700);
        if (is_private_folder(folder)) return folder;
    }
    return {};
}

// Anyone can make the /tmp folder first; one that is not ours and private is passed over, never
// used, so nobody else can turn the claim off or take it.
std::string LinuxHostPlatform::instance_folder() {
    // Tried in order: the option, XDG_RUNTIME_DIR, a per-user folder under /tmp, then one under
    // HOME.
    if (options_.instance_folder) return *options_.instance_folder;
    std::vector<std::string> candidates;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) candidates.emplace_back(run);
    candidates.push_back("/tmp/orvane-wallet-" + std::to_string(::getuid()));
    if (const char* home = std::getenv("HOME"); home && *home) candidates.push_back(std::string(home) + "/.orvane-wallet-instance");
    return first_private_folder(candidates);
}

InstanceClaim LinuxHostPlatform::claim_single_instance() {
    auto folder = instance_folder();
    // Without a folder of our own the start goes on, as when the mutex cannot be made; the engine's
    // own lock still keeps a second copy off the same data folder.
    if (folder.empty() || !is_private_folder(folder)) return InstanceClaim::first;
    auto lock_path = folder + "/OrvaneWalletWindow.lock";
    socket_path_ = folder + "/OrvaneWalletWindow.sock";
    lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A non-blocking exclusive flock that fails means another copy holds it; holding lock_fd_ open
    // keeps the claim until release_single_instance.
    if (lock_fd_ >= 0 && ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        close_fd(lock_fd_);
        return InstanceClaim::already_running;
    }
    // Like a mutex that cannot be made, a lock file that cannot be opened lets the start go on.
    if (lock_fd_ < 0) return InstanceClaim::first;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a fixed array that must hold the terminating null too, so a path of its full
    // length or longer is refused.
    if (socket_path_.size() >= sizeof addr.sun_path) return InstanceClaim::first;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    ::unlink(socket_path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0) {
        close_fd(listen_fd_);
        return InstanceClaim::first;
    }
    // Runs until release_single_instance shuts the listening socket down.
    activation_thread_ = std::thread([this] { accept_activations(); });
    return InstanceClaim::first;
}

// Any connection is a second start asking for the window; nothing it sends is read.
void LinuxHostPlatform::accept_activations() {
    for (;;) {
        int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // Any other failure ends the thread, which is how the shutdown in
            // release_single_instance lets its join return.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        ::close(c);
        post({PostedKind::activate, {}});
    }
}

void LinuxHostPlatform::bring_first_instance_forward() {
    // socket_path_ is set only by claim_single_instance, which sets it before reporting
    // already_running, so that call must come first.
    if (socket_path_.empty()) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

void LinuxHostPlatform::release_single_instance() {
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
        if (activation_thread_.joinable()) activation_thread_.join();
        close_fd(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    close_fd(lock_fd_);
}

// Without a folder of our own there is no turn to wait for, as there is no claim.
bool LinuxHostPlatform::take_engine_turn(std::uint64_t wait_ms) {
    auto folder = instance_folder();
    // As with the claim, a missing lock file also lets the engine start.
    if (folder.empty() || !is_private_folder(folder)) return true;
    turn_fd_ = ::open((folder + "/OrvaneWalletEngine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (turn_fd_ < 0) return true;
    const std::uint64_t started = tick_ms();
    // Polls every 100 ms: a wait_ms of 1000 gives about ten tries. Any error other than
    // would-block or a signal ends the wait at once.
    while (::flock(turn_fd_, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || tick_ms() - started >= wait_ms) {
            close_fd(turn_fd_);
            return false;
        }
        sleep_ms(100);
    }
    return true;
}

// Closing the descriptor releases the flock that made up the turn.
void LinuxHostPlatform::end_engine_turn() { close_fd(turn_fd_); }

std::unique_ptr<ChildProcess> LinuxHostPlatform::start_child(const ChildLaunch& launch) {
    int in[2], out[2];
    // Both pipes are close-on-exec so the child keeps only the ends copied onto its standard input
    // and output; its standard error is inherited.
    if (::pipe2(in, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, launch.folder.c_str());
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const auto& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The child's environment is built by environment_without from options_.own_variables.
    const std::vector<std::string> env = environment_without(options_.own_variables);
    std::vector<char*> envp;
    for (const auto& line : env) envp.push_back(const_cast<char*>(line.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return nullptr;
    }
    return std::make_unique<LinuxChild>(pid, in[1], out[0]);
}

// The apartment has no meaning here. std::thread throws system_error when no thread can be
// started; the thread is kept for join_workers.
bool LinuxHostPlatform::start_worker(std::function<void()> body, Apartment) {
    try {
        std::thread t(std::move(body));
        std::lock_guard lock(mutex_);
        workers_.push_back(std::move(t));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::uint64_t LinuxHostPlatform::tick_ms() {
    // steady_clock never goes back, so differences such as the turn's wait time stay correct when
    // the wall clock changes.
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

void LinuxHostPlatform::sleep_ms(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void LinuxHostPlatform::post(PostedEvent event) {
    {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(event));
    }
    wake_.notify_all();
}

void LinuxHostPlatform::run_event_loop(HostEvents& events) {
    std::unique_lock lock(mutex_);
    events_ = &events;
    loop_ended_ = false;
    // Posted events go before timers. Handlers run with the lock released, so they may call post,
    // set_timer or end_event_loop without deadlock.
    while (!loop_ended_) {
        if (!posted_.empty()) {
            auto e = std::move(posted_.front());
            posted_.pop_front();
            lock.unlock();
            events.on_posted(std::move(e));
            lock.lock();
            continue;
        }
        auto now = tick_ms();
        int due = 0;
        std::optional<std::uint64_t> next;
        for (auto& [id, t] : timers_) {
            if (t.next_ms <= now) {
                due = id;
                // The next tick is counted from now, so late ticks are not queued up: interval
                // 1000, due at 5000 and seen at 5300, next comes at 6300.
                t.next_ms = now + t.interval_ms;
                break;
            }
            if (!next || t.next_ms < *next) next = t.next_ms;
        }
        if (due) {
            lock.unlock();
            events.on_timer(due);
            lock.lock();
            continue;
        }
        // Sleeps until the earliest deadline or a notify; with no timers, only a notify ends the
        // wait.
        if (next)
            wake_.wait_for(lock, std::chrono::milliseconds(*next - now));
        else
            wake_.wait(lock);
    }
    events_ = nullptr;
}

void LinuxHostPlatform::end_event_loop() {
    {
        std::lock_guard lock(mutex_);
        loop_ended_ = true;
    }
    wake_.notify_all();
}

// No window exists; the window calls below only record what the accessors return.
void LinuxHostPlatform::create_main_window(const std::string&, int, int) {}

void LinuxHostPlatform::show_window() {
    std::lock_guard lock(mutex_);
    window_visible_ = true;
}

void LinuxHostPlatform::hide_window() {
    std::lock_guard lock(mutex_);
    window_visible_ = false;
}

void LinuxHostPlatform::bring_to_front() {
    std::lock_guard lock(mutex_);
    ++brought_forward_;
}

// Destroying the window tells its owner at once, as the window system does.
void LinuxHostPlatform::destroy_window() {
    // events_ is copied under the lock and called without it, since on_destroy may call back in;
    // outside the event loop no handler is told.
    HostEvents* events = nullptr;
    {
        std::lock_guard lock(mutex_);
        window_visible_ = false;
        events = events_;
    }
    if (events) events->on_destroy();
}

void LinuxHostPlatform::paint_status(const std::string& status_text) {
    std::lock_guard lock(mutex_);
    painted_status_ = status_text;
}

void LinuxHostPlatform::message_box(const std::string& text, const std::string& caption) {
    // Goes to standard error as one line; a failed write is ignored.
    std::string line = caption + ": " + text + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void LinuxHostPlatform::tray_set_tooltip(const std::string& tooltip) {
    std::lock_guard lock(mutex_);
    tooltip_ = tooltip;
}

void LinuxHostPlatform::set_timer(int id, std::uint32_t interval_ms) {
    {
        std::lock_guard lock(mutex_);
        // Replaces any timer with that id; the first tick comes one interval from now, and the
        // notify lets the loop shorten its wait.
        timers_[id] = {interval_ms, tick_ms() + interval_ms};
    }
    wake_.notify_all();
}

void LinuxHostPlatform::kill_timer(int id) {
    std::lock_guard lock(mutex_);
    // No notify is needed: a wait already under way for this timer simply finds nothing due.
    timers_.erase(id);
}

// The address is one argument of its own, never read by a shell; and only web addresses and the
// engine's page file are handed on, since the opener would as readily open any file or a program.
void LinuxHostPlatform::open_in_browser(const std::string& url) {
    {
        std::lock_guard lock(mutex_);
        opened_urls_.push_back(url);
    }
    const bool web = url.starts_with("http://") || url.starts_with("https://");
    const bool page_file = url.starts_with("file:///") && url.ends_with("/open.html");
    if (!options_.browser_program || !(web || page_file)) return;
    (void)start_detached({*options_.browser_program, url}, environment_without(options_.own_variables));
}

// The accessors copy recorded state under the lock, so they may be called from any thread.
std::string LinuxHostPlatform::tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
}

std::string LinuxHostPlatform::painted_status() const {
    std::lock_guard lock(mutex_);
    return painted_status_;
}

bool LinuxHostPlatform::window_visible() const {
    std::lock_guard lock(mutex_);
    return window_visible_;
}

std::vector<std::string> LinuxHostPlatform::opened_urls() const {
    std::lock_guard lock(mutex_);
    return opened_urls_;
}

int LinuxHostPlatform::times_brought_forward() const {
    std::lock_guard lock(mutex_);
    return brought_forward_;
}

HttpReply LinuxHostPlatform::http_request(const HttpRequest& request) { return linux_http_request(request); }

PathKind LinuxHostPlatform::path_kind(const std::string& path) { return linux_path_kind(path); }

bool LinuxHostPlatform::read_whole_file(const std::string& path, std::string& content) {
    return linux_read_whole_file(path, content);
}

bool LinuxHostPlatform::write_whole_file(const std::string& path, std::string_view content) {
    return linux_write_whole_file(path, content);
}

PathKind linux_path_kind(const std::string& path) {
    struct stat st {};
    // stat follows links, and anything that is not a folder, a device or socket included, counts
    // as a file.
    if (::stat(path.c_str(), &st) != 0) return PathKind::none;
    return S_ISDIR(st.st_mode) ? PathKind::folder : PathKind::file;
}

bool linux_read_whole_file(const std::string& path, std::string& content) {
    // A folder or missing path fails here before any stream is opened.
    if (linux_path_kind(path) != PathKind::file) return false;
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

bool linux_write_whole_file(const std::string& path, std::string_view content) {
    // Only the folder directly above is made; a path whose only slash is the first character makes
    // none, and mkdir's failure is left for replace_file to report.
    if (auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0)
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    // A new file beside it, flushed, then renamed over it: a failed write never truncates the
    // file that still unlocks the wallet.
    return replace_file(path, content, 0600).has_value();
}

}  // namespace orv::platform
