// Small facts of the running process that each system gives its own way: its environment as UTF-8,
// its own program file and id, and its standard streams as raw bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orv::platform {

// The variable's value when it is set and valid Unicode (on Windows: read as UTF-16).
std::optional<std::string> environment_utf8(const char* name);

// Our own program file; none when the system cannot say.
std::optional<std::filesystem::path> executable_path();
std::uint32_t process_id();

// The command line as UTF-8, the program first: `argv` as given on Linux; on Windows the
// process's own UTF-16 command line split by the system's rules (the narrow argv there is in
// the code page and loses every other letter).
std::vector<std::string> command_line_utf8(int argc, char** argv);

// Makes the folder (its parent must exist) for its owner alone: mode 0700 on Linux, set on one
// of ours that is already there too when others could only read it; one that another user owns,
// or that others can write to, is left as it is (which the answer says, with its mode). On Windows
// an owner-only access list, set on one that is already there too.
enum class FolderPrivacy : std::uint8_t { owner_only, owned_by_another, open_to_others };
struct FolderCheck {
    FolderPrivacy privacy = FolderPrivacy::owner_only;
    std::uint32_t mode = 0;  // the folder's mode bits as found (Linux)
};
Result<FolderCheck> make_private_folder(const std::filesystem::path& p);

// A request from outside to end the process: a terminating signal on Linux (SIGTERM, SIGINT,
// SIGHUP), a console control event on Windows (Ctrl-C, the console closing, signing off).
struct EndRequest {
    std::string what;  // "SIGTERM", "Ctrl-C", ...
    int status = 0;    // to end with: 128 and the signal's number, as a shell reports a signal
};
// From now on such a request no longer ends the process at once: it waits for a thread in
// `wait_for_end_request`, which then ends the process itself. Once per process (a signal handler
// reaches only a place of its own); programs started later still end on them as usual. A signal
// ignored when the process started stays ignored.
Status catch_end_requests();
// Blocks until a request comes; for ever when they were not caught.
EndRequest wait_for_end_request();

// Takes a lock on the file (made when missing, for its owner alone) that lasts as long as this
// process: true when taken, false when another process holds it.
Result<bool> hold_lock_file(const std::filesystem::path& p);

// Opens a local page in the user's default browser without waiting for it: xdg-open on Linux, the
// shell's own association for the file on Windows (no command interpreter reads the path).
Status open_page_in_browser(const std::filesystem::path& page);

// Shows the file in the user's file manager without waiting for it: its folder through xdg-open on
// Linux (the folder as one argument of its own, an absolute path that cannot pass for an option);
// the folder with the file selected on Windows, through the shell's own call (no program's
// command line reads the path).
Status show_in_file_manager(const std::filesystem::path& file);

// Standard input and output carry bytes as they are (no newline translation on Windows), and a
// write to a reader that went away fails instead of ending the process (SIGPIPE on Linux).
void use_raw_standard_streams();

// For a service that answers large requests one after another: the memory freed after one is kept
// for the next, rather than given back to the system and faulted in again page by page (on a large
// website batch that was about 40 % of the engine's time). On Linux the heap gives back only what
// passes 4 MiB at its top, and blocks below 1 MiB come from the heap (fixed values, instead of
// glibc's thresholds that move with use), and its threads share a few arenas rather than one per
// busy thread; Windows' heap keeps freed memory on its own: nothing.
void keep_freed_memory_for_reuse();
// Gives what the heap keeps of freed memory back to the system, in every one of its arenas, once a
// burst of work is over (Linux; Windows' heap does so on its own: nothing).
void give_back_free_memory();

// One read of at most the span's size from a descriptor (0, 1, 2 or one of ours): the count,
// 0 at the end of the input, or the system's error. An interrupted read is retried.
Result<std::size_t> read_some(int fd, std::span<std::uint8_t> into);
// Writes all of it.
Status write_all(int fd, std::string_view text);

}  // namespace orv::platform
