// The engine started by a test on Windows: its standard output read by a thread of its own, so
// that a read waits with a deadline, and its standard error in a file.
#include "testing/engine_process.hpp"

#include <condition_variable>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/paths.hpp"
#include "platform/detached.hpp"
#include "platform/win32/spawn.hpp"
#include "platform/win32/winsock.hpp"
#include "testing/start_again.hpp"

namespace orv::testing {

namespace {

// The header keeps Windows handles as void*; this turns one back into a HANDLE for the API calls.
HANDLE handle_of(void* h) { return static_cast<HANDLE>(h); }

// Our environment but every ORVANE_ variable.
std::map<std::string, std::string> inherited_environment() {
    std::map<std::string, std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a run of NUL-terminated "NAME=value" strings ended by an empty one; each step
    // moves past one string and its terminator.
    for (const wchar_t* e = block; e != nullptr && *e != L'\0'; e += std::wcslen(e) + 1) {
        const std::string entry = platform::narrow(e);
        const auto eq = entry.find('=', 1);  // names such as "=C:" begin with one
        // Entries with no '=' after their first character, every ORVANE_ name and the per-drive
        // "=..." entries are dropped, so only ordinary variables are passed on.
        if (eq == std::string::npos || entry.starts_with("ORVANE_") || entry.starts_with("=")) continue;
        // Only the first '=' after the name splits: "A=b=c" gives name "A" and value "b=c".
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
    return env;
}

}  // namespace

// State shared by the reader thread and read_line, always under mutex: pending holds bytes not yet
// returned as lines, ended is set once a read fails or returns nothing, and changed is notified
// after each change.
struct EngineProcess::Output {
    std::mutex mutex;
    std::condition_variable changed;
    std::string pending;
    bool ended = false;
};

std::filesystem::path engine_program() { return binary_path("engine/orvane-wallet-engine.exe"); }
std::filesystem::path signer_program() { return binary_path("signer/orvane-signer.exe"); }

std::string unused_loopback_url() {
    if (!platform::winsock_ready()) throw std::runtime_error("no Winsock");
    // Binding to port 0 lets the system pick a free loopback port, which getsockname reports back
    // before the socket is closed.
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::closesocket(s);  // bound but never listening, and now free again
    return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

EngineProcess::EngineProcess(const EngineLaunch& launch) : output_(std::make_shared<Output>()) {
    // Arguments go in a fixed order: program, data folder, signer and RPC, then --ui and
    // --exit-with-parent when asked for, and the launch's own arguments last.
    std::vector<std::string> argv = {path_to_utf8(launch.program.value_or(engine_program())), "--data-dir",
                                     path_to_utf8(launch.data_dir), "--signer",
                                     path_to_utf8(launch.signer.value_or(signer_program())), "--rpc",
                                     launch.rpc.value_or(unused_loopback_url())};
    if (launch.ui_dir) {
        argv.push_back("--ui");
        argv.push_back(path_to_utf8(*launch.ui_dir));
    }
    if (launch.exit_with_parent) argv.push_back("--exit-with-parent");
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());

    std::map<std::string, std::string> env = inherited_environment();
    // Set before the launch's map is applied, so a test can override it, or remove it with an
    // empty value; any other key given an empty value stays as an empty variable.
    env["ORVANE_SIGNER_LIGHT_KDF"] = "1";
    // Update checks go to a closed loopback port unless a test serves releases itself, so no test
    // ever looks up the real release host.
    env["ORVANE_WALLET_UPDATE_BASE"] = "http://127.0.0.1:9/releases";
    for (const auto& [k, v] : launch.env) {
        if (k == "ORVANE_SIGNER_LIGHT_KDF" && v.empty()) env.erase(k);
        else env[k] = v;
    }

    auto input = platform::make_pipe();
    auto output = platform::make_pipe();
    if (!input || !output) throw std::runtime_error("pipe failed");
    // CREATE_ALWAYS starts each engine with an empty error file; sharing read access lets
    // stderr_text read it while the engine still writes.
    platform::UniqueHandle err(CreateFileW((dir_->path() / "stderr").c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!err) throw std::runtime_error("cannot make the engine's error file");
    auto started = started_again_once([&] {
        return platform::start_program(
            platform::Launch{argv, env, std::nullopt, input->read.get(), output->write.get(), err.get()});
    });
    if (!started) throw std::runtime_error("cannot start the engine: " + format_error(started.error()));
    pid_ = static_cast<pid_t>(started->pid);
    // The process handle and our end of the input pipe become raw members, closed later by the
    // destructor and close_stdin.
    process_ = started->process.release();
    in_ = input->write.release();
    // The reader holds its own end and the shared buffer: it may outlive this object.
    const bool reading = platform::run_detached([out = std::make_shared<platform::UniqueHandle>(std::move(output->read)), state = output_] {
        char buf[4096];
        for (;;) {
            DWORD n = 0;
            const BOOL ok = ReadFile(out->get(), buf, sizeof buf, &n, nullptr);
            // The lock is taken only after ReadFile returns, so read_line is never held up while
            // the reader waits for bytes.
            std::lock_guard lock(state->mutex);
            if (!ok || n == 0) {
                state->ended = true;
                state->changed.notify_all();
                return;
            }
            // Bytes are appended as they come, lines are split later by read_line, so a chunk that
            // ends mid-line is completed by the next one.
            state->pending.append(buf, n);
            state->changed.notify_all();
        }
    });
    if (!reading) throw std::runtime_error("cannot start the engine's output reader");
}

EngineProcess EngineProcess::started(const EngineLaunch& launch) {
    // If the hand-over lines do not come, the exception unwinds p, whose destructor ends the
    // engine and waits for it.
    EngineProcess p(launch);
    p.read_hand_over();
    return p;
}

// std::exchange leaves the source with pid -1 and null process and input handles, so its
// destructor neither closes nor ends anything.
EngineProcess::EngineProcess(EngineProcess&& o) noexcept
    : dir_(std::move(o.dir_)),
      pid_(std::exchange(o.pid_, -1)),
      output_(std::move(o.output_)),
      process_(std::exchange(o.process_, nullptr)),
      in_(std::exchange(o.in_, nullptr)),
      engine_(std::move(o.engine_)),
      host_(std::move(o.host_)),
      status_(o.status_) {}

// Input is closed first; the engine is killed only while it runs and has not been waited for, and
// the process handle is closed last, after wait has used it.
EngineProcess::~EngineProcess() {
    close_stdin();
    if (process_ != nullptr && !status_) {
        kill();
        wait();
    }
    if (process_ != nullptr) CloseHandle(handle_of(process_));
}

// Returns as soon as a full line is pending, even after the output ended; with "a\nb" pending it
// gives "a" and keeps "b", while a last line without a line feed is never returned.
std::optional<std::string> EngineProcess::read_line(std::chrono::seconds within) {
    std::unique_lock lock(output_->mutex);
    output_->changed.wait_for(lock, within, [this] {
        return output_->pending.find('\n') != std::string::npos || output_->ended;
    });
    const auto nl = output_->pending.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    std::string line = output_->pending.substr(0, nl);
    output_->pending.erase(0, nl + 1);
    return line;
}

void EngineProcess::write_stdin(const std::string& bytes) {
    std::size_t done = 0;
    // WriteFile may take fewer bytes than offered, hence the loop; it stops silently on a failed
    // or empty write, or once the input is closed, and the rest is dropped.
    while (in_ != nullptr && done < bytes.size()) {
        DWORD n = 0;
        if (!WriteFile(handle_of(in_), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr) || n == 0)
            break;
        done += n;
    }
}

void EngineProcess::close_stdin() {
    if (in_ != nullptr) CloseHandle(handle_of(in_));
    // Clearing the handle makes later calls, and write_stdin, do nothing.
    in_ = nullptr;
}

void EngineProcess::kill() {
    // Nothing happens once a status is known; TerminateProcess sets the exit code to
    // killed_status, 137, which the following wait records.
    if (process_ == nullptr || status_) return;
    TerminateProcess(handle_of(process_), killed_status);
    (void)wait();
}

int EngineProcess::wait() {
    // The status is kept, so later calls return it without touching the handle; a moved-from
    // object, with no process, gives -1.
    if (status_) return *status_;
    if (process_ == nullptr) return -1;
    WaitForSingleObject(handle_of(process_), INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(handle_of(process_), &code);
    status_ = static_cast<int>(code);
    return *status_;
}

}  // namespace orv::testing
