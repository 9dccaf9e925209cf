// Helpers shared by the tests: files, temporary folders and the project's test data.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace orv::testing {

// A path inside the source tree, e.g. source_path("core/testdata/keccak256.json").
std::filesystem::path source_path(const std::string& relative);
// A program built into the build tree, e.g. binary_path("signer/orvane-signer").
std::filesystem::path binary_path(const std::string& relative);
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// Whether only the file's owner may read and write it (mode 0600). On Windows a file takes the
// access rules of its folder, so there it is always true.
bool owner_only_mode(const std::filesystem::path& p);

// Sets or removes one of our own environment variables, as the programs we start and the
// library's reads then see it (on Windows the process's UTF-16 environment).
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// Ends the process at once, as a crash would (SIGKILL; TerminateProcess on Windows); false when
// it could not be ended.
bool kill_process(int pid);
// Whether a process with that id is still running.
bool process_exists(int pid);

// Asks `done` every 20 ms until it holds (true) or `limit` has passed (false). A test waits for
// what a program does with room for a slow, busy machine; only a failing test waits it out.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::minutes(1));

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace orv::testing
