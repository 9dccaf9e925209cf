#include "testing/support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "core/chain/hex.hpp"
#include "core/crypto/random.hpp"
#include "core/paths.hpp"
#ifdef _WIN32
#include "platform/win32/wide.hpp"
#endif

#ifndef ORVANE_SOURCE_DIR
#define ORVANE_SOURCE_DIR "."
#endif
#ifndef ORVANE_BINARY_DIR
#define ORVANE_BINARY_DIR "."
#endif

namespace orv::testing {

std::filesystem::path source_path(const std::string& relative) {
    return std::filesystem::path(ORVANE_SOURCE_DIR) / relative;
}

std::filesystem::path binary_path(const std::string& relative) {
    return std::filesystem::path(ORVANE_BINARY_DIR) / relative;
}

std::string read_file(const std::filesystem::path& p) {
    // Windows refuses to open a file for the moment a program renames a new version into its
    // name, as the engine saves its files: a file that is there is tried again for a second.
    for (int tries = 1;; ++tries) {
        std::ifstream f(p, std::ios::binary);
        if (f) {
            std::ostringstream s;
            s << f.rdbuf();
            return s.str();
        }
        std::error_code ec;
        if (tries == 50 || !std::filesystem::exists(p, ec)) throw std::runtime_error("cannot read " + path_to_utf8(p));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path_to_utf8(p));
}

bool owner_only_mode(const std::filesystem::path& p) {
#ifdef _WIN32
    (void)p;
    return true;
#else
    namespace fs = std::filesystem;
    return (fs::status(p).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
#endif
}

#ifdef _WIN32
// The system's own environment, which the wallet reads there (an empty value stays set); what is
// not UTF-8 becomes U+FFFD, as UTF-16 cannot hold it.
void set_env(const std::string& name, const std::string& value) {
    SetEnvironmentVariableW(platform::widen(name).c_str(), platform::widen(value).c_str());
}

void unset_env(const std::string& name) { SetEnvironmentVariableW(platform::widen(name).c_str(), nullptr); }

bool kill_process(int pid) {
    HANDLE p = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (p == nullptr) return false;
    const bool ended = TerminateProcess(p, 128 + 9);
    CloseHandle(p);
    return ended;
}

bool process_exists(int pid) {
    HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (p == nullptr) return false;
    const bool running = WaitForSingleObject(p, 0) == WAIT_TIMEOUT;
    CloseHandle(p);
    return running;
}
#else
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

bool kill_process(int pid) { return ::kill(pid, SIGKILL) == 0; }

bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }
#endif

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

#ifdef _WIN32
// Every test folder's name has a space in it, so that each path the programs are handed must pass
// as one argument. (Letters outside ASCII have tests of their own: the tests hand paths on with
// path::string(), which on Windows is in the system's code page.)
TempDir::TempDir() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::uint8_t random[6];
        random_bytes(random);
        const auto candidate = std::filesystem::temp_directory_path() /
                               path_from_utf8("orvane test-" + std::string(drop_hex_prefix(hex_encode(random))));
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("no fresh temporary folder");
}
#else
TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}
#endif

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace orv::testing
