// How the owner of a loopback connection's other end, as the system's TCP table names it, is
// judged before the port serves the connection, and how that table is read.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace orv::platform {

enum class OwnerVerdict {
    same,       // ours: served
    other,      // not ours, or gone: refused
    ask_token,  // another process: its token's user decides
    unknown,    // the system names no owner: refused
};

// `owner` is the owning process of the peer's row; none when the table has no such row. Process 0
// owns no connection of a user's, so a table that names it does not know the owner.
OwnerVerdict judge_owner(std::optional<DWORD> owner, DWORD our_process);

// True when the program runs under wine (its ntdll exports wine_get_version).
bool running_under_wine();

// One call of a table reader such as GetExtendedTcpTable: fills `buffer` when `*size` bytes are
// enough and answers NO_ERROR; otherwise answers ERROR_INSUFFICIENT_BUFFER and sets `*size` to
// what the table needs now.
using TableCall = std::function<DWORD(void* buffer, DWORD* size)>;

// Reads a table that may grow between the call that sizes it and the call that fills it (a busy
// machine opens connections all the time). `needed` is the size the table last asked for (0 when
// unknown) and is updated whenever it asks for more, so a steady table is read in one call. The
// buffer is bigger than asked by some slack, so a few new rows do not cost another attempt.
Result<std::vector<unsigned char>> read_growing_table(const TableCall& call, DWORD& needed);

// The bytes given to a table that last asked for `needed`.
DWORD with_slack(DWORD needed);

// How many times this process has read the system's TCP table for the peer check.
std::uint64_t tcp_table_reads();

}  // namespace orv::platform
