// Starting a child program on Windows: its command line quoted so that the child's own argument
// splitting gives back exactly our arguments, its environment block, and exactly the handles it
// is meant to have (no other inheritable handle of ours leaks into it).
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

// One argument as the C runtime's and CommandLineToArgvW's rules read it back unchanged.
std::wstring quote_argument(std::wstring_view arg);

struct Launch {
    std::vector<std::string> argv;  // the program (a path, or a name looked up on PATH) first
    std::optional<std::map<std::string, std::string>> env;  // none: ours
    std::optional<std::string> cwd;
    HANDLE in = nullptr;   // the child's standard handles; they are made inheritable for it
    HANDLE out = nullptr;
    HANDLE err = nullptr;
};

struct Started {
    UniqueHandle process;
    DWORD pid = 0;
};

Result<Started> start_program(const Launch& launch);

// An anonymous pipe whose ends are not inheritable (start_program hands the child its end).
struct Pipe {
    UniqueHandle read;
    UniqueHandle write;
};
Result<Pipe> make_pipe();

// A pipe whose read end (ours) takes overlapped reads, so that a read can wait with a deadline.
Result<Pipe> make_overlapped_read_pipe();

// Our standard error for a child to share; the null device when we have none.
UniqueHandle shared_standard_error();
UniqueHandle null_device(DWORD access);

}  // namespace orv::platform
