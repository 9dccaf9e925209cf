// The verifier against system buses of our own: none at all, a private dbus-daemon with no polkit
// on it, and one with a real polkitd. Where polkit cannot answer, the verifier says so at once.
#include "platform/user/host_verify_linux.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/user/bus_test_support.hpp"
#include "testing/background_program.hpp"
#include "testing/support.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

// A socket file that nothing listens on: connecting is refused.
void make_dead_socket(const fs::path& p) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(PolkitVerifier, NoSystemBusIsAnErrorAndEveryVerificationAPlatformError) {
    orv::testing::TempDir dir;
    make_dead_socket(dir / "refused");
    const std::string addresses[] = {
        "unix:path=" + (dir / "absent").string(),
        "unix:path=" + (dir / "refused").string(),
    };
    for (const std::string& address : addresses) {
        SCOPED_TRACE(address);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        EXPECT_EQ(polkit_verifier_availability(), VerifierAvailability::error);
        const Verification v = polkit_verify_user("Unlock your wallet");
        EXPECT_EQ(v.outcome, VerificationOutcome::platform_error);
        EXPECT_FALSE(v.error_text.empty());
    }
}

struct SystemBus {
    std::unique_ptr<orv::testing::BackgroundProgram> daemon;
    std::string address;
};

// A private system bus in `dir`, named to this process as its system bus.
SystemBus start_system_bus(const orv::testing::TempDir& dir) {
    orv::testing::write_file(dir / "bus.conf", orv::testing::private_bus_config(dir / "bus", "system"));
    auto bus = orv::testing::BackgroundProgram::start(
        {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--print-address=1"});
    if (!bus) return {};
    SystemBus started{std::move(*bus), {}};
    started.address = started.daemon->first_line().value_or("");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", started.address.c_str(), 1);
    return started;
}

TEST(PolkitVerifier, SystemBusWithoutPolkitHasNoVerifier) {
    if (!orv::testing::program_on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    orv::testing::TempDir dir;
    SystemBus bus = start_system_bus(dir);
    ASSERT_FALSE(bus.address.empty());

    EXPECT_EQ(polkit_verifier_availability(), VerifierAvailability::device_not_present);
    const Verification v = polkit_verify_user("Unlock your wallet");
    EXPECT_EQ(v.outcome, VerificationOutcome::platform_error);
    EXPECT_NE(v.error_text.find("org.freedesktop.PolicyKit1"), std::string::npos) << v.error_text;
}

// A real polkitd on a private system bus. polkit grants uid 0 every action, so as root this shows
// the whole request and its answer end to end; refusals need a user's session and an agent.
TEST(PolkitVerifier, RealPolkitOnAPrivateSystemBus) {
    const fs::path polkitd = "/usr/lib/polkit-1/polkitd";
    if (!fs::exists(polkitd) || !orv::testing::program_on_path("dbus-daemon"))
        GTEST_SKIP() << "polkitd or dbus-daemon is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "polkitd starts as root and then drops to its own user";
    orv::testing::TempDir dir;
    // polkitd's own user must reach the bus's socket in here.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    SystemBus bus = start_system_bus(dir);
    ASSERT_FALSE(bus.address.empty());
    auto daemon = orv::testing::BackgroundProgram::start({polkitd.string(), "--no-debug"});
    ASSERT_TRUE(daemon.has_value());
    ASSERT_TRUE(wait_for_name(bus.address, "org.freedesktop.PolicyKit1"));

    // The action is there once the set-up has installed it.
    const Verification v = polkit_verify_user("Unlock your wallet");
    if (fs::exists("/usr/share/polkit-1/actions/com.orvane.wallet.policy")) {
        EXPECT_EQ(polkit_verifier_availability(), VerifierAvailability::available);
        EXPECT_EQ(v.outcome, VerificationOutcome::verified) << v.error_text;
    } else {
        EXPECT_EQ(polkit_verifier_availability(), VerifierAvailability::not_configured_for_user);
        EXPECT_EQ(v.outcome, VerificationOutcome::platform_error);
        EXPECT_EQ(v.error_text, "Action com.orvane.wallet.verify-user is not registered");
    }
    (*daemon)->stop();
}

}  // namespace
}  // namespace orv::platform
