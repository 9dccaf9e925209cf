// The real engine program started by a test: its standard input and output on pipes, its
// standard error kept in a file, and the ENGINE and HOST hand-over lines read back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/http_client.hpp"
#include "testing/support.hpp"

namespace orv::testing {

struct EngineLaunch {
    std::filesystem::path data_dir;                 // --data-dir; required
    std::optional<std::filesystem::path> program;   // default: the built engine
    std::optional<std::filesystem::path> ui_dir;    // --ui
    std::optional<std::filesystem::path> signer;    // --signer; default: the built orvane-signer
    std::optional<std::string> rpc;                 // --rpc; default: a loopback port nobody listens on
    bool exit_with_parent = true;
    // A program that starts the engine in its own place with the arguments after it (on Linux:
    // "nohup", or "env --ignore-signal=INT" as a script's background job does); none: the engine itself.
    std::vector<std::string> wrapper;
    std::vector<std::string> args = {"--port", "0", "--bridge-port", "0"};  // further arguments
    // Added to our environment, from which every ORVANE_ variable is removed first;
    // ORVANE_SIGNER_LIGHT_KDF=1 unless the map names it (an empty value then removes it).
    std::map<std::string, std::string> env;
};

class EngineProcess {
public:
    // Starts the program; nothing is read yet.
    explicit EngineProcess(const EngineLaunch& launch);
    // Starts it and reads both hand-over lines; throws std::runtime_error, with the engine's
    // standard error, when they do not come.
    static EngineProcess started(const EngineLaunch& launch);
    EngineProcess(EngineProcess&& other) noexcept;
    EngineProcess& operator=(EngineProcess&&) = delete;
    EngineProcess(const EngineProcess&) = delete;
    // Closes its input, ends it (SIGKILL, TerminateProcess on Windows, when it is still there) and
    // waits.
    ~EngineProcess();

    // The next line of its standard output without the line feed; none when the output ended or
    // nothing came within the time.
    std::optional<std::string> read_line(std::chrono::seconds within = std::chrono::seconds(60));
    // Reads "ENGINE {...}" and "HOST {...}" in that order; throws when they do not come.
    void read_hand_over();

    const json::Value& engine_object() const { return engine_; }
    const json::Value& host_object() const { return host_; }
    std::string url() const;            // the page URL of the ENGINE line
    std::uint16_t port() const;         // the page port
    std::string page_path() const;      // "/t/{page token}/"
    std::string host_token() const;
    pid_t pid() const { return pid_; }

    // A request to the page port; `path` is relative to the page path (e.g. "api/state").
    HttpAnswer page(const std::string& method, const std::string& path, const std::string& body = {},
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) const;

    // Writes to its standard input (the window host writes nothing there; tests may).
    void write_stdin(const std::string& bytes);
    void close_stdin();
    // Waits for it to end: its exit status, or 128 + the signal that ended it.
    int wait();
    // Ends it at once, as a crash or a power cut would (SIGKILL; on Windows TerminateProcess with
    // the status a SIGKILL gives on Linux, `killed_status`), and waits until it has ended: a signal
    // sent is not a process gone, and the next engine on its folder finds the folder's lock held
    // until it is.
    void kill();
    static constexpr int killed_status = 128 + 9;
    // Everything it wrote to standard error so far.
    std::string stderr_text() const;

private:
    std::unique_ptr<TempDir> dir_ = std::make_unique<TempDir>();  // its standard error
    pid_t pid_ = -1;
#ifdef _WIN32
    struct Output;  // its standard output, read by a thread of its own
    std::shared_ptr<Output> output_;
    void* process_ = nullptr;
    void* in_ = nullptr;
#else
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
#endif
    json::Value engine_;
    json::Value host_;
    std::optional<int> status_;
};

// The built engine and signer programs.
std::filesystem::path engine_program();
std::filesystem::path signer_program();
// "http://127.0.0.1:{port}" for a loopback port that nobody listens on at the moment.
std::string unused_loopback_url();

}  // namespace orv::testing
