// A child program that runs beside us and talks in lines over its standard input and output
// (its standard error is shared with ours).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace orv::platform {

class LineChild {
public:
    // Starts argv[0] directly (no shell). `env`: the whole environment, or none to inherit ours.
    static Result<LineChild> start(const std::vector<std::string>& argv,
                                   const std::optional<std::map<std::string, std::string>>& env = std::nullopt);
    LineChild(LineChild&& other) noexcept;
    LineChild& operator=(LineChild&& other) noexcept;
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;
    ~LineChild();

    // Writes the text and a line feed.
    Status send_line(std::string_view line);
    // The next line without its line feed; none when the output has ended.
    Result<std::optional<std::string>> read_line();
    // The same, waiting at most until the deadline: past it, the Io error ETIMEDOUT (what was read
    // of the line so far stays for the next call).
    Result<std::optional<std::string>> read_line(std::chrono::steady_clock::time_point deadline);
    // Ends it at once (SIGKILL; TerminateProcess on Windows) and waits for it.
    void kill();
    pid_t pid() const { return pid_; }
    // Closes its input and waits for it to end; its exit status, or -1 when a signal ended it.
    int finish();

private:
    LineChild() = default;
    void close_all();
    pid_t pid_ = -1;
#ifdef _WIN32
    void* process_ = nullptr;
    void* in_ = nullptr;   // its standard input
    void* out_ = nullptr;  // its standard output, read overlapped
    // A read that is still under way when a deadline passed, kept for the next call.
    struct Reading;
    std::unique_ptr<Reading> reading_;
#else
    int in_ = -1;   // its standard input
    int out_ = -1;  // its standard output
#endif
    std::string pending_;
};

}  // namespace orv::platform
