#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/listener.hpp"
#include "platform/peer_user.hpp"
#include "platform/win32/winsock.hpp"
#include "platform/win32/peer_owner.hpp"
#include "platform/win32/wide.hpp"

namespace orv::platform {
namespace {

TEST(PeerOwner, VerdictOfTheTableRow) {
    constexpr DWORD ours = 4242;
    struct Case {
        std::optional<DWORD> owner;
        OwnerVerdict expected;
    };
    const Case cases[] = {
        {std::nullopt, OwnerVerdict::other},  // no row: the peer is gone
        {DWORD{0}, OwnerVerdict::unknown},    // the system naming no owner: refused
        {ours, OwnerVerdict::same},
        {DWORD{7}, OwnerVerdict::ask_token},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judge_owner(c.owner, ours), c.expected) << "owner " << (c.owner ? std::to_string(*c.owner) : "none");
    }
}

// A table of `size` bytes that grows by `growth` bytes before every call after the first, as a
// busy machine's connection table does between the call that sizes it and the one that fills it.
struct GrowingTable {
    DWORD size;
    DWORD growth;
    DWORD failure = NO_ERROR;  // answered instead, when set
    int calls = 0;
    DWORD operator()(void* buffer, DWORD* given) {
        if (calls++ > 0) size += growth;
        if (failure != NO_ERROR) return failure;
        if (*given < size || buffer == nullptr) {
            *given = size;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        std::memset(buffer, 0xab, size);
        return NO_ERROR;
    }
};

TEST(PeerOwner, TheTableIsReadWithSlackAndItsLastSizeRemembered) {
    constexpr DWORD rows = 14000 * 24;  // 14,000 connections of 24 bytes each
    struct Case {
        const char* what;
        DWORD size, growth, hint, failure;
        bool read;
        int calls;
        DWORD needed_after;
    } cases[] = {
        {"a steady table, first read: sized, then filled", rows, 0, 0, NO_ERROR, true, 2, rows},
        {"a steady table, its size known: one call", rows, 0, rows, NO_ERROR, true, 1, rows},
        {"a table that shrank: one call", rows / 2, 0, rows, NO_ERROR, true, 1, rows},
        {"a few rows more between the calls", rows, 10 * 24, 0, NO_ERROR, true, 2, rows},
        {"a tenth more at every call", rows, rows / 10, 0, NO_ERROR, true, 2, rows},
        {"grown past the slack since the last read", rows, 0, rows / 2, NO_ERROR, true, 2, rows},
        {"doubling at every call: given up", rows, 2 * rows, 0, NO_ERROR, false, 4, 7 * rows},
        {"another failure: at once", rows, 0, 0, ERROR_NOT_SUPPORTED, false, 1, 0},
    };
    for (const Case& c : cases) {
        GrowingTable table{c.size, c.growth, c.failure};
        DWORD needed = c.hint;
        auto read = read_growing_table(std::ref(table), needed);
        EXPECT_EQ(read.has_value(), c.read) << c.what;
        EXPECT_EQ(table.calls, c.calls) << c.what;
        EXPECT_EQ(needed, c.needed_after) << c.what;
        if (read) {
            ASSERT_GE(read->size(), table.size) << c.what;
            EXPECT_EQ(read->size(), with_slack(needed)) << c.what;
            EXPECT_EQ((*read)[table.size - 1], 0xab) << c.what;
        } else {
            const DWORD code = c.failure != NO_ERROR ? c.failure : static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER);
            EXPECT_EQ(format_error(read.error()), format_error(win32_error(code))) << c.what;
        }
    }
}

// Under wine the table names no owner, so the check is decided once and no connection reads it;
// on Windows every check reads it.
TEST(PeerOwner, UnderWineNoConnectionReadsTheTable) {
    auto listener = LoopbackListener::bind(0);
    ASSERT_TRUE(listener.has_value()) << format_error(listener.error());
    const std::uint64_t before = tcp_table_reads();
    for (int i = 0; i < 5; ++i) {
        const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(listener->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        auto accepted = listener->accept_waiting();
        ASSERT_TRUE(accepted.has_value()) << format_error(accepted.error());
        auto who = peer_user(accepted->ends);
        if (running_under_wine()) {
            ASSERT_TRUE(who.has_value()) << format_error(who.error());
            EXPECT_EQ(*who, PeerUser::same);
        }
        ::closesocket(static_cast<SOCKET>(accepted->fd));
        ::closesocket(client);
    }
    EXPECT_EQ(peer_owners_unchecked(), running_under_wine());
    if (running_under_wine()) {
        EXPECT_EQ(tcp_table_reads(), before);
    } else {
        EXPECT_GE(tcp_table_reads(), before + 5);
    }
}

}  // namespace
}  // namespace orv::platform
