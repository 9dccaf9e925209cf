// Windows: the owning process of the peer's row in the system's TCP table (GetExtendedTcpTable),
// and that process's user compared with ours.
#include "platform/peer_user.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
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

std::atomic<std::uint64_t> table_reads{0};
// What the table last asked for, shared by every connection's check.
std::atomic<DWORD> table_needed{0};

// The system's rows of IPv4 TCP connections with their owning processes.
Result<std::vector<MIB_TCPROW_OWNER_PID>> connections() {
    DWORD needed = table_needed.load();
    auto buffer = read_growing_table(
        [](void* data, DWORD* size) {
            table_reads.fetch_add(1);
            return GetExtendedTcpTable(data, size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        },
        needed);
    table_needed.store(needed);
    if (!buffer) return fail(std::move(buffer.error()));
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer->data());
    return std::vector<MIB_TCPROW_OWNER_PID>(table->table, table->table + table->dwNumEntries);
}

}  // namespace

DWORD with_slack(DWORD needed) { return needed + needed / 4 + 4096; }

Result<std::vector<unsigned char>> read_growing_table(const TableCall& call, DWORD& needed) {
    std::vector<unsigned char> buffer;
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.assign(needed == 0 ? 0 : with_slack(needed), 0);
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD rc = call(buffer.empty() ? nullptr : buffer.data(), &size);
        if (rc == NO_ERROR) return buffer;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return fail(win32_error(rc));
        needed = size;  // not sized yet, or grown past the slack: ask again with what it needs now
    }
    return fail(win32_error(ERROR_INSUFFICIENT_BUFFER));
}

OwnerVerdict judge_owner(std::optional<DWORD> owner, DWORD our_process) {
    if (!owner) return OwnerVerdict::other;
    if (*owner == 0) return OwnerVerdict::unknown;
    if (*owner == our_process) return OwnerVerdict::same;
    return OwnerVerdict::ask_token;
}

bool running_under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Decided once: wine names no owner for any row (every row says process 0) and its table, made
// from the host's, may not have the row yet, so reading it for each connection costs much and
// decides nothing. Every local connection is served there, as the engine says at start.
bool peer_owners_unchecked() {
    static const bool under_wine = running_under_wine();
    return under_wine;
}

std::uint64_t tcp_table_reads() { return table_reads.load(); }

Result<PeerUser> peer_user(const ConnectionEnds& ends) {
    if (peer_owners_unchecked()) return PeerUser::same;
    auto rows = connections();
    if (!rows) return fail(std::move(rows.error()));
    // The peer's own row: its local end is our peer's end and its remote end is ours.
    std::optional<DWORD> owner;
    for (const MIB_TCPROW_OWNER_PID& row : *rows) {
        if (row.dwLocalAddr == ends.peer_address && ntohs(static_cast<u_short>(row.dwLocalPort)) == ends.peer_port &&
            row.dwRemoteAddr == ends.local_address && ntohs(static_cast<u_short>(row.dwRemotePort)) == ends.local_port) {
            owner = row.dwOwningPid;
            break;
        }
    }
    switch (judge_owner(owner, GetCurrentProcessId())) {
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
