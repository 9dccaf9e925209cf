// The host core over the Linux backend with the real engine and signer beside it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/host_platform_linux.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"
#include "testing/watched_events.hpp"
#include "window_host/engine_lines.hpp"
#include "window_host/host_core.hpp"
#include "window_host/json_flat.hpp"

namespace orv::host {
namespace {

using platform::PostedEvent;
using platform::PostedKind;

// Hands each posted event to the host, then lets the test look.
using Watch = orv::testing::WatchedEvents;

TEST(HostWithTheEngine, StartsTheEngineAndSignerAndReadsTheState) {
    orv::testing::TempDir dir;
    const auto app = dir.path() / "Orvane Wallet app";
    const auto data = dir.path() / "data";
    std::filesystem::create_directories(app);
    std::filesystem::create_symlink(orv::testing::engine_program(), app / "orvane-wallet-engine");
    std::filesystem::create_symlink(orv::testing::signer_program(), app / "orvane-signer");
    std::filesystem::create_directory_symlink(orv::testing::source_path("ui"), app / "ui");
    // The engine inherits these: its own data folder, a node and a release server that nobody
    // answers on loopback, and light key derivation.
    ::setenv("ORVANE_WALLET_DATA", data.c_str(), 1);
    ::setenv("ORVANE_WALLET_RPC", orv::testing::unused_loopback_url().c_str(), 1);
    ::setenv("ORVANE_WALLET_UPDATE_BASE", "http://127.0.0.1:9/releases", 1);
    ::setenv("ORVANE_SIGNER_LIGHT_KDF", "1", 1);
    ::unsetenv("ORVANE_WALLET_URL_FILE");

    platform::LinuxHostPlatform os({{}, (app / "Orvane Wallet").string(), dir.path().string()});
    HostCore core(os);
    ASSERT_TRUE(core.start_up());
    std::string state_body, tray;
    EngineResponse direct;
    Watch watch(core, [&](const PostedEvent& e) {
        if (e.kind == PostedKind::engine_ended && !core.state().quitting) os.end_event_loop();
        if (e.kind != PostedKind::engine_line || !e.text.starts_with("STATE ") || core.state().quitting) return;
        state_body = e.text.substr(6);
        tray = core.state().tray_text;
        direct = core.engine_get("api/state");
        core.quit();
    });
    os.run_event_loop(watch);
    os.join_workers();

    ASSERT_FALSE(state_body.empty()) << "the engine stopped before its state was read";
    EXPECT_TRUE(is_engine_page_url(core.state().engine_url)) << core.state().engine_url;
    EXPECT_EQ(core.config().host_token.size(), 32u);
    EXPECT_EQ(core.config().sealed_file_path, (data / "biometric.json").string());
    EXPECT_EQ(json_flat_value(state_body, "phase"), "welcome");
    EXPECT_EQ(tray, "Orvane Wallet: set up");
    EXPECT_TRUE(direct.ok);
    EXPECT_EQ(direct.status, 200u);
    EXPECT_EQ(json_flat_value(direct.body, "phase"), "welcome");
    // Quit closed its input and the engine ended by itself.
    EXPECT_TRUE(core.state().engine_stopped);
    EXPECT_TRUE(std::filesystem::exists(data / "settings.json"));
}

}  // namespace
}  // namespace orv::host
