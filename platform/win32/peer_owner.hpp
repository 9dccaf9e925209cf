// How the owner of a loopback connection's other end, as the system's TCP table names it, is
// judged before the port serves the connection.
#pragma once

#include <windows.h>

#include <optional>

namespace orv::platform {

enum class OwnerVerdict {
    same,       // ours: served
    other,      // not ours, or gone: refused
    ask_token,  // another process: its token's user decides
    unknown,    // the system names no owner: refused, and said once
};

// `owner` is the owning process of the peer's row; none when the table has no such row. Process 0
// owns no connection of a user's, so a table that names it does not know the owner; wine records
// no owners at all and names it for every row, so under wine such a row is accepted (the engine
// says once that owners cannot be checked there), while on Windows it stays refused.
OwnerVerdict judge_owner(std::optional<DWORD> owner, DWORD our_process, bool under_wine);

// True when the program runs under wine (its ntdll exports wine_get_version).
bool running_under_wine();

}  // namespace orv::platform
