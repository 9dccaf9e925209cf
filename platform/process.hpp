// Starting a child program directly from its argument vector (never through a shell), feeding
// its standard input and draining both of its outputs so that a chatty child cannot block.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace orv::platform {

struct ProcessOutput {
    int exit_code = -1;    // the exit status, or -1 when a signal ended it
    int signal = 0;        // the signal that ended it, or 0
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string input = {};  // written to its standard input, then closed
    std::optional<std::map<std::string, std::string>> env = std::nullopt;  // none: inherit
    std::optional<std::string> cwd = std::nullopt;
};

// Runs argv[0] (looked up on PATH when it has no slash) to its end.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts argv[0] (looked up on PATH when it has no slash) and leaves it running: its standard
// input reads nothing, its standard output goes to our standard error, and a thread of its own
// collects it when it ends. The error is the operating system's reason it could not start.
Status start_detached(const std::vector<std::string>& argv);
// The same with `env` (NAME=VALUE lines) as its environment instead of ours.
Status start_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env);

// Our environment as NAME=VALUE lines, less the variables named.
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace orv::platform
