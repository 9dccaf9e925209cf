// The wallet page as a person meets it: the system's headless Chromium, driven by playwright-core,
// walks a new user's road through the page against the real engine, signer and development node,
// and answers website requests from the page. Screenshots of each screen land in the build tree's
// screenshots folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::string_view kRecipient = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
const fs::path kChromium = "/usr/bin/chromium";

fs::path browser_dir() { return testing::source_path("testing/browser"); }

std::uint16_t free_port() {
    const std::string url = testing::unused_loopback_url();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Single quotes around a text for sh; the texts here hold none themselves.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

class PageBrowser : public testing::DevNodeSuite {
protected:
    void SetUp() override {
        DevNodeSuite::SetUp();
        ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is missing: run scripts/setup test";
        ASSERT_TRUE(fs::exists(browser_dir() / "node_modules" / "playwright-core"))
            << "playwright-core is missing in testing/browser: run scripts/setup test";
        bridge_port_ = free_port();
        testing::EngineLaunch launch;
        launch.data_dir = dir_ / "data";
        fs::create_directories(launch.data_dir);
        launch.ui_dir = testing::source_path("ui");
        launch.rpc = node_->url();
        launch.args = {"--port", "0", "--bridge-port", std::to_string(bridge_port_)};
        engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
    }

    TempDir dir_;
    std::uint16_t bridge_port_ = 0;
    std::unique_ptr<testing::EngineProcess> engine_;
};

TEST_F(PageBrowser, ANewUserMakesAWalletPaysLocksAndAnswersWebsites) {
    const json::Value options = {{"pageUrl", "http://127.0.0.1:" + std::to_string(engine_->port()) + engine_->page_path()},
                                 {"bridgePort", bridge_port_},
                                 {"nodeUrl", node_->url()},
                                 {"fundKey", "0x" + std::string(testing::dev_key_hex)},
                                 {"to", std::string(kRecipient)},
                                 {"shots", testing::binary_path("screenshots").string()}};
    const fs::path out = dir_ / "driver.txt";
    const std::string command = "cd " + quoted(browser_dir().string()) + " && timeout -k 5 150 node page_test.js " +
                                quoted(json::write_compact(options)) + " > " + quoted(out.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = fs::exists(out) ? testing::read_file(out) : "";
    ASSERT_EQ(status, 0) << output << "\nengine:\n" << engine_->stderr_text();
    const auto at = output.find("RESULT ");
    ASSERT_NE(at, std::string::npos) << output;
    auto result = json::parse(output.substr(at + 7, output.find('\n', at) - at - 7));
    ASSERT_TRUE(result && result->is_object()) << output;
    EXPECT_NE((*result)["tracked"].get<std::string>().find("Included in block"), std::string::npos);
    EXPECT_NE((*result)["history"].get<std::string>().find("included"), std::string::npos);
    EXPECT_EQ((*result)["connected"], (*result)["address"]);
}

}  // namespace
}  // namespace orv::engine
