// The wallet page as a person meets it: the system's headless Chromium, driven by playwright-core,
// walks a new user's road through the page against the real engine, signer and development node,
// and answers website requests from the page; and, loaded as the app window loads it, turns on
// Windows Hello, unlocks, confirms a payment and shows the recovery words through a stand-in for
// the window host. Screenshots of each screen land in the build tree's screenshots folder.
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

    // Runs a driver script of testing/browser with its options; its RESULT object.
    json::Value run_driver(const std::string& script, const json::Value& options) {
        const fs::path out = dir_ / (script + ".txt");
        const std::string command = "cd " + quoted(browser_dir().string()) + " && timeout -k 5 150 node " + script + " " +
                                    quoted(json::write_compact(options)) + " > " + quoted(out.string()) + " 2>&1";
        const int status = std::system(command.c_str());
        const std::string output = fs::exists(out) ? testing::read_file(out) : "";
        EXPECT_EQ(status, 0) << output << "\nengine:\n" << engine_->stderr_text();
        const auto at = output.find("RESULT ");
        if (status != 0 || at == std::string::npos) {
            ADD_FAILURE() << "no result: " << output;
            return json::Value::object();
        }
        auto result = json::parse(output.substr(at + 7, output.find('\n', at) - at - 7));
        if (!result || !result->is_object()) {
            ADD_FAILURE() << output;
            return json::Value::object();
        }
        return std::move(*result);
    }

    std::string page_url() const { return "http://127.0.0.1:" + std::to_string(engine_->port()) + engine_->page_path(); }

    TempDir dir_;
    std::uint16_t bridge_port_ = 0;
    std::unique_ptr<testing::EngineProcess> engine_;
};

TEST_F(PageBrowser, ANewUserMakesAWalletPaysLocksAndAnswersWebsites) {
    const json::Value options = {{"pageUrl", page_url()},
                                 {"bridgePort", bridge_port_},
                                 {"nodeUrl", node_->url()},
                                 {"fundKey", "0x" + std::string(testing::dev_key_hex)},
                                 {"to", std::string(kRecipient)},
                                 {"shots", testing::binary_path("screenshots").string()}};
    json::Value result = run_driver("page_test.js", options);
    ASSERT_TRUE(result.contains("tracked") && result.contains("history"));
    EXPECT_NE(result["tracked"].get<std::string>().find("Included in block"), std::string::npos);
    EXPECT_NE(result["history"].get<std::string>().find("included"), std::string::npos);
    EXPECT_EQ(result["connected"], result["address"]);
}

// The driver plays the window host behind a fake web-view channel; with the host token it does
// at the engine what the real host does, so every effect is the engine's own.
TEST_F(PageBrowser, InTheAppWindowWindowsHelloTurnsOnUnlocksAndConfirms) {
    const json::Value options = {{"pageUrl", page_url()},
                                 {"hostToken", engine_->host_token()},
                                 {"sealedFile", engine_->host_object()["biometric_file"]},
                                 {"nodeUrl", node_->url()},
                                 {"fundKey", "0x" + std::string(testing::dev_key_hex)},
                                 {"to", std::string(kRecipient)},
                                 {"shots", testing::binary_path("screenshots").string()}};
    json::Value result = run_driver("hello_test.js", options);
    ASSERT_TRUE(result.contains("sent") && result.contains("unlocks"));
    EXPECT_NE(result["sent"].get<std::string>().find("Included in block"), std::string::npos);
    EXPECT_EQ(result["unlocks"], 2);
    EXPECT_NE(result["plainHint"].get<std::string>().find("Windows Hello confirms every payment"), std::string::npos);
    EXPECT_FALSE(fs::exists(engine_->host_object()["biometric_file"].get<std::string>()));
}

}  // namespace
}  // namespace orv::engine
