/*
 * Starts a helper program with a pipe on each side of it: its standard input is fed the given text
 * and then closed, and its standard output is kept for reading its first line. `stop` sends
 * SIGTERM and waits, and the destructor calls it. Beside it are a PATH search and the text of a
 * private message-bus configuration.
 */
#include "testing/background_program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace orv::testing {

Result<std::unique_ptr<BackgroundProgram>> BackgroundProgram::start(const std::vector<std::string>& argv,
                                                                    std::string_view input) {
    int in[2];
    int out[2];
    // Both pipes are close-on-exec, so the child gets only the two ends that are duplicated onto 0
    // and 1; `dup2` clears that flag on the copies.
    if (::pipe2(in, O_CLOEXEC) != 0) return fail(CoreError::last_os_error());
    if (::pipe2(out, O_CLOEXEC) != 0) {
        CoreError e = CoreError::last_os_error();
        ::close(in[0]);
        ::close(in[1]);
        return fail(std::move(e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // `posix_spawnp` looks up `args[0]` on PATH and returns an error number rather than setting
    // errno.
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return fail(CoreError::os_error(rc));
    }
    // The input is a line or two: it fits the pipe, so writing it cannot wait on the child.
    while (!input.empty()) {
        const ssize_t n = ::write(in[1], input.data(), input.size());
        if (n < 0 && errno == EINTR) continue;
        // On any write error other than an interrupt, the rest of the input is dropped; the child
        // still gets its input closed.
        if (n < 0) break;
        input.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    return std::unique_ptr<BackgroundProgram>(new BackgroundProgram(pid, out[0]));
}

BackgroundProgram::~BackgroundProgram() { stop(); }

std::optional<std::string> BackgroundProgram::first_line() {
    std::string line;
    char c = 0;
    for (;;) {
        // One byte at a time, so nothing past the line feed is taken from the pipe.
        const ssize_t n = ::read(out_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // The end of the output or an error gives nothing, and any partial line is dropped.
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}

void BackgroundProgram::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // `waitpid` is retried only when a signal interrupts it.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

bool program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string folder(rest.substr(0, colon));
        // Empty PATH entries are skipped rather than taken as the current folder.
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (!folder.empty() && ::access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string private_bus_config(const std::filesystem::path& socket, std::string_view type) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>" + std::string(type) + "</type>\n"
           "  <listen>unix:path=" + socket.string() + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow user=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

}  // namespace orv::testing
