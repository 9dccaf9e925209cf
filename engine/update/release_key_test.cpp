// The shipped engine program trusts no test key: a release signed with the test key, whose private
// half lies in the tree, never reaches it as an update; built without a release key it asks no
// server and says that it cannot check.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/text.hpp"
#include "engine/update/ssh_sig.hpp"
#include "testing/engine_process.hpp"
#include "testing/release_server.hpp"
#include "testing/release_signing.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::EngineLaunch;
using testing::EngineProcess;

TEST(ShippedEngine, RejectsAReleaseSignedWithTheTestKey) {
    testing::ReleaseServer server;
    testing::TempDir keys;
    testing::TempDir data;
    testing::ReleaseSigner signer{keys.path()};
    const std::string manifest =
        R"({"version":"0.0.3","directory":"wallet/0.0.3/","sha256sums_sha256":")" + std::string(64, 'a') +
        R"(","notes":"fixes"})";
    server.put("/releases/wallet/latest/latest.json", manifest);
    server.put("/releases/wallet/latest/latest.json.sig", signer.sign(manifest));

    EngineLaunch launch;
    launch.data_dir = data.path();
    launch.env = {{"ORVANE_WALLET_UPDATE_BASE", server.url() + "/releases/wallet"},
                  {"ORVANE_WALLET_UPDATE_FIRST_SECS", "0"}};
    auto engine = EngineProcess::started(launch);
    json::Value update;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto answer = engine.page("GET", "api/state");
        ASSERT_EQ(answer.status, 200) << answer.body;
        update = json::parse(answer.body)->at("update");
        if (update.at("checked_unix") != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(update.at("status"), "error") << json::write_compact(update);
    // A build without a release key says so, and asks no server at all.
    EXPECT_EQ(update.at("error"),
              "update checks are off: this build was made without the project's release key")
        << json::write_compact(update);
    EXPECT_EQ(server.count("/releases/wallet/latest/latest.json"), 0u);
    EXPECT_EQ(server.count("/releases/wallet/latest/latest.json.sig"), 0u);

    // Nor is the test key's line anywhere in the program.
    const std::string program = testing::read_file(testing::engine_program());
    const std::string key = testing::read_file(testing::source_path("engine/testdata/release_test_key.pub"));
    EXPECT_EQ(program.find(split_white_space(key)[1]), std::string::npos);
}

// The tests' own programs link the test key (see ssh_sig_test); the shipped program, built in the
// same tree with the same options, must not.
TEST(ShippedEngine, TheTestsTrustTheTestKey) { EXPECT_FALSE(release_key_line().empty()); }

}  // namespace
}  // namespace orv::engine
