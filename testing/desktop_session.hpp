// A private desktop for tests of the window host's desktop backend: an Xvfb display on a number
// the server picks itself, a D-Bus session bus of its own (so that the tray's exported menu is
// reachable and nothing touches the user's session), and programs started on them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orv::testing {

// A program started by the test; ended (SIGTERM, then SIGKILL) when dropped.
class Spawned {
public:
    Spawned() = default;
    // Standard input reads nothing; standard output and error go to `log`. With `report_fd`, the
    // child's descriptor 3 is the write end of a pipe whose read end is kept here.
    Spawned(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log, bool report_fd = false);
    Spawned(Spawned&& other) noexcept;
    Spawned& operator=(Spawned&& other) noexcept;
    ~Spawned();

    pid_t pid() const { return pid_; }
    // The first line written on descriptor 3 (without its line feed); none at its end or past the time.
    std::optional<std::string> report_line(std::chrono::seconds limit);
    // Its exit status once it has ended within `limit`; none while it still runs.
    std::optional<int> wait_for_exit(std::chrono::seconds limit);
    void stop();

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

class DesktopSession {
public:
    // Throws std::runtime_error when the display or the bus does not come up.
    explicit DesktopSession(const std::filesystem::path& folder);
    static bool available();  // Xvfb and dbus-daemon are installed

    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_; }
    // Our environment with the session's display and bus, and no other desktop's.
    std::map<std::string, std::string> environment() const;
    // Runs a tool on the session (xdotool, import, gdbus) to its end; its standard output.
    std::string run(const std::vector<std::string>& argv, int* exit_code = nullptr) const;
    // Asks the window (its decimal X id, as xdotool prints it) to close, as the close button of a
    // window manager does; false when the request could not be sent.
    bool close_window(const std::string& window_id) const;

private:
    std::filesystem::path folder_;
    std::string display_;
    std::string bus_;
    Spawned server_;
    Spawned bus_daemon_;
};

// The programs running below `pid` (children, their children, ...), zombies left out.
std::vector<pid_t> descendants(pid_t pid);
bool running(pid_t pid);  // exists and is not a zombie

}  // namespace orv::testing
