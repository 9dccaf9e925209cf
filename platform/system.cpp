#include "platform/system.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "core/text.hpp"
#include "platform/process.hpp"

namespace orv::platform {

std::optional<std::string> environment_utf8(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::optional<std::filesystem::path> executable_path() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> command_line_utf8(int argc, char** argv) { return {argv, argv + argc}; }

Result<FolderCheck> make_private_folder(const std::filesystem::path& p) {
    if (::mkdir(p.c_str(), 0700) == 0) return FolderCheck{FolderPrivacy::owner_only, 0700};
    if (errno != EEXIST) return fail(CoreError::last_os_error());
    // One made before, or by hand with the shell's umask (often 0755): ours is set to 0700 now.
    // One that someone else could already change (another user's, or one others can write to,
    // as the system's temporary folder is) is not ours to take in: changing its mode would take
    // everyone's access and make it no safer.
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(CoreError::last_os_error());
    struct stat st {};
    Result<FolderCheck> out = FolderCheck{FolderPrivacy::owner_only, 0700};
    if (::fstat(fd, &st) != 0) out = fail(CoreError::last_os_error());
    else if (st.st_uid != ::geteuid()) out = FolderCheck{FolderPrivacy::owned_by_another, st.st_mode & 07777u};
    else if ((st.st_mode & 0022) != 0) out = FolderCheck{FolderPrivacy::open_to_others, st.st_mode & 07777u};
    else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) out = fail(CoreError::last_os_error());
    ::close(fd);
    return out;
}

namespace {

// The pipe a signal handler writes the signal's number into, to be read by a waiting thread: a
// handler can do next to nothing else. Set once, before the handlers.
int end_pipe[2] = {-1, -1};

void on_end_signal(int signal) {
    const int saved = errno;
    const auto number = static_cast<unsigned char>(signal);
    (void)!::write(end_pipe[1], &number, 1);
    errno = saved;
}

}  // namespace

Status catch_end_requests() {
    if (::pipe2(end_pipe, O_CLOEXEC) != 0) return fail(CoreError::last_os_error());
    // A flood of signals never blocks the handler: the first one is all that counts.
    if (::fcntl(end_pipe[1], F_SETFL, O_NONBLOCK) != 0) return fail(CoreError::last_os_error());
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A caught signal is reset to the default in a program started after it (exec), unlike an
    // ignored or blocked one: the signer and the browser still end on them. One ignored when we
    // started (nohup, a script's background job) was ignored on purpose and stays so.
    for (const int s : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction before {};
        if (::sigaction(s, nullptr, &before) != 0) return fail(CoreError::last_os_error());
        if (before.sa_handler == SIG_IGN) continue;
        if (::sigaction(s, &action, nullptr) != 0) return fail(CoreError::last_os_error());
    }
    return {};
}

EndRequest wait_for_end_request() {
    unsigned char number = 0;
    for (;;) {
        const ssize_t n = ::read(end_pipe[0], &number, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        for (;;) ::pause();  // not caught: nothing will come
    }
    const char* name = number == SIGTERM ? "SIGTERM" : number == SIGINT ? "SIGINT" : "SIGHUP";
    return {name, 128 + number};
}

Result<bool> hold_lock_file(const std::filesystem::path& p) {
    // The descriptor stays open for the process's whole life; the system drops the lock when it ends.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(CoreError::last_os_error());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
}

Status open_page_in_browser(const std::filesystem::path& page) { return start_detached({"xdg-open", "file://" + page.string()}); }

Status show_in_file_manager(const std::filesystem::path& file) {
    return start_detached({"xdg-open", file.parent_path().string()});
}

void use_raw_standard_streams() { std::signal(SIGPIPE, SIG_IGN); }

void keep_freed_memory_for_reuse() {
    ::mallopt(M_TRIM_THRESHOLD, 4 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // A few arenas for many threads that mostly wait: glibc's default (8 per core) leaves freed
    // memory spread over dozens of heaps after a burst, each keeping its share.
    ::mallopt(M_ARENA_MAX, 4);
}

void give_back_free_memory() { ::malloc_trim(0); }

Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into) {
    for (;;) {
        const ssize_t n = ::read(fd, into.data(), into.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CoreError::last_os_error());
        return static_cast<std::size_t>(n);
    }
}

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CoreError::last_os_error());
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace orv::platform
