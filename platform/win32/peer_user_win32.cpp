// Windows: the owning process of the peer's row in the system's TCP table (GetExtendedTcpTable),
// and that process's user compared with ours.
#include "platform/peer_user.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <memory>
#include <vector>

#include "platform/win32/peer_owner.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {

namespace {

// The user of a process's token, as raw bytes of its SID; empty when it cannot be read.
std::vector<unsigned char> token_user(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    UniqueHandle owned(token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    const DWORD length = GetLengthSid(user->User.Sid);
    const auto* bytes = static_cast<const unsigned char*>(user->User.Sid);
    return {bytes, bytes + length};
}

// The system's rows of IPv4 TCP connections with their owning processes.
Result<std::vector<MIB_TCPROW_OWNER_PID>> connections() {
    DWORD size = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<unsigned char> buffer(size);
        const DWORD rc = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                             TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER) continue;  // the table grew: ask again with its size
        if (rc != NO_ERROR) return fail(win32_error(rc));
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
    }
    return fail(win32_error(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace

// Under wine no owner is ever named, and its table, made from the host's, may not have the row yet:
// every local connection is served there, as the engine says at start.
OwnerVerdict judge_owner(std::optional<DWORD> owner, DWORD our_process, bool under_wine) {
    if (!owner) return under_wine ? OwnerVerdict::same : OwnerVerdict::other;
    if (*owner == 0) return under_wine ? OwnerVerdict::same : OwnerVerdict::unknown;
    if (*owner == our_process) return OwnerVerdict::same;
    return OwnerVerdict::ask_token;
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool peer_owners_unchecked() { return running_under_wine(); }

Result<PeerUser> peer_user(const ConnectionEnds& ends) {
    auto rows = connections();
    if (!rows) {
        if (running_under_wine()) return PeerUser::same;
        return fail(std::move(rows.error()));
    }
    // The peer's own row: its local end is our peer's end and its remote end is ours.
    std::optional<DWORD> owner;
    for (const MIB_TCPROW_OWNER_PID& row : *rows) {
        if (row.dwLocalAddr == ends.peer_address && ntohs(static_cast<u_short>(row.dwLocalPort)) == ends.peer_port &&
            row.dwRemoteAddr == ends.local_address && ntohs(static_cast<u_short>(row.dwRemotePort)) == ends.local_port) {
            owner = row.dwOwningPid;
            break;
        }
    }
    switch (judge_owner(owner, GetCurrentProcessId(), running_under_wine())) {
        case OwnerVerdict::same: return PeerUser::same;
        case OwnerVerdict::other: return PeerUser::other;
        case OwnerVerdict::unknown:
            return fail(CoreError::from_io(IoError{0, "the system does not name the owner of the connection"}));
        case OwnerVerdict::ask_token: break;
    }
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *owner));
    // A process we may not even look at is not ours.
    if (!process) return PeerUser::other;
    const auto theirs = token_user(process.get());
    const auto ours = token_user(GetCurrentProcess());
    if (theirs.empty() || ours.empty()) return PeerUser::other;
    return theirs == ours ? PeerUser::same : PeerUser::other;
}

}  // namespace orv::platform
