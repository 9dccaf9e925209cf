// A program that a test leaves running beside it (a message bus, a keyring daemon) and ends itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orv::testing {

class BackgroundProgram {
public:
    // Starts argv[0] (looked up on PATH) with our environment. Its standard input reads `input`
    // and then ends; its standard output goes to a pipe for first_line(); its standard error is ours.
    static Result<std::unique_ptr<BackgroundProgram>> start(const std::vector<std::string>& argv,
                                                            std::string_view input = {});
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    ~BackgroundProgram();  // stop()

    // Its output up to the first line feed (without it); none when the output ends first.
    std::optional<std::string> first_line();
    // Asks it to end (SIGTERM) and waits until it has; later calls do nothing.
    void stop();
    pid_t pid() const { return pid_; }

private:
    BackgroundProgram(pid_t pid, int out) : pid_(pid), out_(out) {}
    pid_t pid_ = -1;
    int out_ = -1;
};

// Whether a program of that name is on PATH.
bool program_on_path(const std::string& name);

// A dbus-daemon configuration for a bus of the given type ("session" or "system") listening on
// the socket, open to every user and every call and with no services started on demand: only the
// programs a test starts itself answer there.
std::string private_bus_config(const std::filesystem::path& socket, std::string_view type);

}  // namespace orv::testing
