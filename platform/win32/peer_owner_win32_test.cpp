#include <gtest/gtest.h>

#include "platform/win32/peer_owner.hpp"

namespace orv::platform {
namespace {

TEST(PeerOwner, VerdictOfTheTableRow) {
    constexpr DWORD ours = 4242;
    struct Case {
        std::optional<DWORD> owner;
        bool under_wine;
        OwnerVerdict expected;
    };
    const Case cases[] = {
        {std::nullopt, false, OwnerVerdict::other},  // no row: the peer is gone
        {std::nullopt, true, OwnerVerdict::same},    // wine's table may lack the row: served, as said
        {DWORD{0}, false, OwnerVerdict::unknown},  // Windows naming no owner: refused
        {DWORD{0}, true, OwnerVerdict::same},      // wine names none for any row
        {ours, false, OwnerVerdict::same},
        {ours, true, OwnerVerdict::same},
        {DWORD{7}, false, OwnerVerdict::ask_token},
        {DWORD{7}, true, OwnerVerdict::ask_token},  // a named owner is still checked under wine
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judge_owner(c.owner, ours, c.under_wine), c.expected)
            << "owner " << (c.owner ? std::to_string(*c.owner) : "none") << ", wine " << c.under_wine;
    }
}

}  // namespace
}  // namespace orv::platform
