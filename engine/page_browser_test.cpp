// The wallet page as a person meets it: the system's headless Chromium, driven by playwright-core,
// walks a new user's road through the page against the real engine, signer and development node,
// and answers website requests from the page; and, loaded as the app window loads it, turns on
// Windows Hello, unlocks, confirms a payment and shows the recovery words through a stand-in for
// the window host; and, against a scripted node of an authority chain, shows a bond's draw, quotes
// and sends a registry action and checks pool receipts. Screenshots of each screen land in the
// build tree's screenshots folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "core/chain/address.hpp"
#include "core/chain/amount.hpp"
#include "core/chain/chain.hpp"
#include "core/chain/hex.hpp"
#include "core/json.hpp"
#include "core/crypto/keccak.hpp"
#include "core/chain/u256.hpp"
#include "engine/data/data_files.hpp"
#include "testing/dev_node.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/test_token.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/receipt_pool.hpp"
#include "testing/support.hpp"
#include "window_host/host_texts.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A plain account (the second of the development mnemonic): the address the development account's
// first contract takes, 0x5FbDB2…0aa3, holds the test token here, which takes no coins.
constexpr std::string_view kRecipient = "0x70997970C51812dc3A010C7d01b50e0d17dc79C8";
const fs::path kChromium = "/usr/bin/chromium";

fs::path browser_dir() { return testing::source_path("testing/browser"); }

std::uint16_t free_port() {
    const std::string url = testing::unused_loopback_url();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// Single quotes around a text for sh; a single quote inside (the host's scripts have them) is
// closed, escaped and reopened.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a driver script of testing/browser with its options; its RESULT object. Each step of a
// driver has a minute of its own, so a busy machine slows a walk without failing it; the bound
// here only ends a driver stuck outside its steps.
json::Value run_browser_driver(const fs::path& dir, const std::string& script, const json::Value& options,
                               const testing::EngineProcess& engine) {
    const fs::path out = dir / (script + ".txt");
    const std::string command = "cd " + quoted(browser_dir().string()) + " && timeout -k 5 1200 node " + script + " " +
                                quoted(json::write_compact(options)) + " > " + quoted(out.string()) + " 2>&1";
    const int status = std::system(command.c_str());
    const std::string output = fs::exists(out) ? testing::read_file(out) : "";
    EXPECT_EQ(status, 0) << output << "\nengine:\n" << engine.stderr_text();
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

std::string page_url_of(const testing::EngineProcess& engine) {
    return "http://127.0.0.1:" + std::to_string(engine.port()) + engine.page_path();
}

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

    json::Value run_driver(const std::string& script, const json::Value& options) {
        return run_browser_driver(dir_.path(), script, options, *engine_);
    }

    std::string page_url() const { return page_url_of(*engine_); }

    TempDir dir_;
    std::uint16_t bridge_port_ = 0;
    std::unique_ptr<testing::EngineProcess> engine_;
};

TEST_F(PageBrowser, ANewUserMakesAWalletPaysLocksAndAnswersWebsites) {
    const json::Value options = {{"pageUrl", page_url()},
                                 {"bridgePort", bridge_port_},
                                 {"nodeUrl", node_->url()},
                                 {"fundKey", "0x" + std::string(testing::dev_key_hex)},
                                 {"token", to_checksum(testing::deploy_test_token(*node_, from_u64(1'000'000)))},
                                 {"to", std::string(kRecipient)},
                                 {"shots", testing::binary_path("screenshots").string()},
                                 // What the window host writes into its page on Quit and when the engine ends.
                                 {"pillScript", host::texts::pill_stopping_script},
                                 {"frontHead", host::texts::front_text_script_head},
                                 {"frontTail", host::texts::front_text_script_tail},
                                 {"stoppedText", host::texts::status_engine_stopped}};
    json::Value result = run_driver("page_test.js", options);
    ASSERT_TRUE(result.contains("tracked") && result.contains("history"));
    EXPECT_EQ(result["qr"], result["address"]);
    EXPECT_EQ(result["stopped"], host::texts::status_engine_stopped);
    EXPECT_NE(result["tracked"].get<std::string>().find("Included in block"), std::string::npos);
    EXPECT_NE(result["history"].get<std::string>().find("included"), std::string::npos);
    // A row's verb and its status say one state, whichever of the engine and the node knew first.
    for (const auto& pair : result["rowWords"]) {
        const std::string words = pair;
        EXPECT_FALSE(words.starts_with("Sending |") && words.find("in block") != std::string::npos) << words;
    }
    EXPECT_EQ(result["connected"], result["address"]);
    // 1.0000009 ORV, every digit of it, wherever the payment is confirmed and kept.
    const json::Value& review = result["review"];
    EXPECT_NE(review.dump().find("Expected: 1.0000009 ORV leaves you for"), std::string::npos) << review;
    EXPECT_EQ(review["sentences"][0], "You send 1.0000009 ORV to 0x709979…79C8") << review;
    EXPECT_NE(review["facts"].get<std::string>().find("1.0000009 ORV"), std::string::npos) << review;
    EXPECT_EQ(review["button"], "Send 1.0000009 ORV");
    EXPECT_NE(result["history"].get<std::string>().find("1.0000009 ORV to 0x709979…79C8"), std::string::npos)
        << result["history"];
    // The mined payment's row: the fee the node charged it.
    const json::Value receipt = node_->call("eth_getTransactionReceipt", json::Value::array({result["feePaid"]["hash"]}));
    const U256 fee = checked_mul(from_quantity(receipt["gasUsed"].get<std::string>()).value(),
                                 from_quantity(receipt["effectiveGasPrice"].get<std::string>()).value())
                         .value();
    EXPECT_EQ(result["feePaid"]["line"], "Fee paid: " + format_amount_exact(fee) + " ORV");
    // The development chain's blocks carry no work: the review says what the payment will show.
    EXPECT_NE(review["hints"].dump().find("will show as in its block and go no further"), std::string::npos) << review;
    EXPECT_EQ(review["hints"].dump().find("settled after"), std::string::npos) << review;
    // Paid from the same account elsewhere between the review and Send: a new review, the next
    // nonce, under the engine's words.
    const json::Value& elsewhere = result["paidElsewhere"];
    EXPECT_EQ(elsewhere["again"], "Another payment from this account used nonce " +
                                      std::to_string(elsewhere["reviewed"].get<int>()) + "; review it again.");
    EXPECT_EQ(elsewhere["nonce"], elsewhere["reviewed"].get<int>() + 1);
    EXPECT_EQ(elsewhere["button"], "Send 0.1 ORV");
    EXPECT_EQ(result["emptyTo"], "Enter the recipient's address first.");
    EXPECT_EQ(result["negative"], "The amount is negative: enter how much to send, without the minus sign.");
    EXPECT_TRUE(result["swapped"].get<std::string>().ends_with(
        "one character is wrong \u2014 or two characters are swapped: check it against the address you were given"))
        << result["swapped"];
    EXPECT_EQ(result["burn"], json::Value::array({"This is the zero address, a burn address: nobody holds its key, so "
                                                  "whatever is sent to it is gone for good."}));
    EXPECT_TRUE(std::regex_match(result["onTop"].get<std::string>(), std::regex(R"(\d+ blocks? on top \(\d+ needed\)(\. .+)?)")))
        << result["onTop"];
    EXPECT_EQ(result["ownAddress"]["notes"],
              json::Value::array({"This is this wallet's own address: only the fee leaves it."}));
    EXPECT_EQ(result["ownAddress"]["expected"],
              json::Value::array({"Expected: nothing moves but the fee",
                                  "The chain may differ from this when the transaction lands"}));
    EXPECT_NE(result["websiteReview"].dump().find("Expected: 250 units of the token at"), std::string::npos);
    // The page says what is true: the words can be shown again, and the connect card's way to
    // disconnect leads from Settings to the connected websites.
    EXPECT_EQ(result["wordsNote"],
              "Write these words on paper, in order, and keep it safe. Anyone who has them can take the coins. "
              "Settings shows them again after your password, but write them down now.");
    EXPECT_EQ(result["connectLines"].back(), "Disconnect it any time in Settings.") << result["connectLines"];
    EXPECT_EQ(result["settingsSites"], "2 websites are connected.");
}

// A payment's verdict follows the node in use without a reload: on a node of the same chain id and
// another genesis it shows as sent on another chain, never dropped; back on its own node it is
// included again.
TEST_F(PageBrowser, AHistoryVerdictFollowsTheNodeWithoutAReload) {
    testing::DevNode twin(testing::DevNodeOptions{testing::dev_chain_id, 1'600'000'000, std::nullopt});
    const json::Value options = {{"pageUrl", page_url()},
                                 {"nodeUrl", node_->url()},
                                 {"twinUrl", twin.url()},
                                 {"fundKey", "0x" + std::string(testing::dev_key_hex)},
                                 {"to", std::string(kRecipient)},
                                 {"shots", testing::binary_path("screenshots").string()}};
    json::Value result = run_driver("history_test.js", options);
    ASSERT_TRUE(result.contains("back")) << result.dump();
    EXPECT_EQ(result["elsewhere"], "sent on another chain; this node cannot tell what became of it");
    EXPECT_NE(result["included"].get<std::string>().find("included in block"), std::string::npos) << result["included"];
    EXPECT_NE(result["back"].get<std::string>().find("included in block"), std::string::npos) << result["back"];
    EXPECT_EQ(result["sevenIncluded"], 7);
    EXPECT_EQ(result["stillSent"], 0);
    // A lost payment the node refuses to take again lends its nonce and says so in the node's
    // words; the payment behind it says what it waits for and what fills it; once filled, the lost
    // one names its replacement, never a turn taken nor an invitation to pay.
    ASSERT_TRUE(result.contains("filling")) << result.dump();
    const std::string filling = result["filling"];
    const std::string shortened = filling.substr(0, 6) + "\u2026" + filling.substr(filling.size() - 4);
    EXPECT_TRUE(result["lost"].get<std::string>().ends_with(
        "\". Its turn goes to the next payment you send from this account; the wallet keeps looking for this one."))
        << result["lost"];
    EXPECT_TRUE(result["waiting"].get<std::string>().ends_with(
        " to be filled: no payment of this account holds it now, so the node keeps this one back. The next payment "
        "you send from this account takes that turn."))
        << result["waiting"];
    EXPECT_EQ(result["replacedWaiting"], "Replaced by the payment " + shortened +
                                             ", which took its turn and is waiting for a block. Only one of the two "
                                             "can go; the wallet follows both.");
    EXPECT_EQ(result["replacedInBlock"],
              "Replaced by the payment " + shortened + ", which took its turn and is in a block, so this one will not go.");
    EXPECT_NE(result["filledIncluded"].get<std::string>().find("included in block"), std::string::npos);
    EXPECT_NE(result["waitingIncluded"].get<std::string>().find("included in block"), std::string::npos);
    EXPECT_EQ(result["replacedCopy"], 1);
}

// The page's own polls must not keep the wallet open: nobody touches it for a minute and it locks,
// and a website asking meanwhile is shown on the lock screen.
TEST_F(PageBrowser, TheIdleLockFiresWithThePageOpen) {
    const json::Value options = {{"pageUrl", page_url()},
                                 {"bridgePort", bridge_port_},
                                 {"walk", "idle"},
                                 {"shots", testing::binary_path("screenshots").string()}};
    json::Value result = run_driver("page_test.js", options);
    ASSERT_TRUE(result.contains("lockedAfter")) << result.dump();
    EXPECT_GE(result["lockedAfter"].get<int>(), 55);
    EXPECT_NE(result["waiting"].get<std::string>().find("shop.example.test"), std::string::npos);
}

// A page left open after its engine stopped, and a program of somebody else's on the freed port
// that answers as the engine did: the page hands it no password and says that the wallet stopped.
// An earlier start's address, opened while the engine runs, says what it is in words.
TEST_F(PageBrowser, APageWhoseEngineStoppedTrustsNobodyElseOnItsPort) {
    const json::Value options = {{"pageUrl", page_url()}, {"shots", testing::binary_path("screenshots").string()}};
    json::Value result = run_driver("stopped_test.js", options);
    ASSERT_TRUE(result.contains("seen")) << result.dump();
    const std::string stopped =
        "The wallet has stopped. Each start gives this page a new address: start the wallet again, and open the new "
        "one in the browser (the run command prints it after \u201cpage:\u201d).";
    EXPECT_EQ(result["earlierStatus"], 403);
    EXPECT_EQ(result["earlier"],
              "This is not this start's address of Orvane Wallet, perhaps an earlier start's. Open the address the run "
              "command printed after \"page:\".");
    EXPECT_EQ(result["polling"], stopped);
    EXPECT_EQ(result["typing"], stopped);
    // The listener heard only the page's read that confirms its engine before a password goes out.
    EXPECT_EQ(result["seen"], json::Value::array({"GET api/state"})) << result.dump();
    EXPECT_EQ(result["leaked"], 0);
    EXPECT_EQ(result["askedLater"], 0);
    EXPECT_EQ(result["passwordFields"], 0);
    EXPECT_EQ(result["navHidden"], true);
    EXPECT_EQ(engine_->wait(), 0);
}

// The Send form's words as a person meets them: the port's bare address, opened as a page, says
// why nothing is there; a decimal comma and a name are hinted after the engine's words; Most
// reviews the most that can be sent (the balance less the highest fee, to the figure's last
// digit); a Send the node refuses leaves Send off until the review is asked again; and the
// payment then sent reads as included in History the moment the Send view says so.
TEST_F(PageBrowser, TheSendFormsWords) {
    const json::Value options = {{"pageUrl", page_url()},
                                 {"nodeUrl", node_->url()},
                                 {"fundKey", "0x" + std::string(testing::dev_key_hex)},
                                 {"to", std::string(kRecipient)},
                                 {"shots", testing::binary_path("screenshots").string()}};
    json::Value result = run_driver("send_words_test.js", options);
    ASSERT_TRUE(result.contains("refused")) << result.dump();
    EXPECT_EQ(result["bare"]["status"], 403);
    EXPECT_EQ(result["bare"]["words"],
              "This is not this start's address of Orvane Wallet, perhaps an earlier start's. Open the address the run "
              "command printed after \"page:\".");
    EXPECT_EQ(result["comma"], "not a decimal number: 1,5 \u2014 use a point: 1.5");
    EXPECT_EQ(result["name"],
              "an address has 40 hex digits, not 11 \u2014 names are not looked up here: paste the 0x address");
    const json::Value& most = result["most"];
    const U256 balance = parse_amount(most["balance"].get<std::string>()).value();
    const U256 total = parse_amount(most["total"].get<std::string>()).value();
    EXPECT_TRUE(most["covers"]) << most;
    EXPECT_TRUE(most["sendable"]) << most;
    EXPECT_TRUE(balance >= total) << most;
    // The most is cut at its ninth decimal: what it leaves is below one of that digit.
    EXPECT_TRUE(checked_sub(balance, total).value() < from_u64(1'000'000'000)) << most;
    const json::Value& refused = result["refused"];
    EXPECT_TRUE(refused["words"].get<std::string>().starts_with("The node answered with an error.")) << refused;
    EXPECT_NE(refused["details"].get<std::string>().find("The wallet keeps watching for this payment"), std::string::npos)
        << refused;
    EXPECT_EQ(refused["again"], "To send it, review it again: Back, then Review.");
    EXPECT_TRUE(refused["disabled"]) << refused;
    EXPECT_TRUE(refused["stillDisabled"]) << refused;
    EXPECT_TRUE(refused["enabledAgain"]) << refused;
    EXPECT_NE(refused["tracked"].get<std::string>().find("Included in block"), std::string::npos) << refused;
    EXPECT_TRUE(refused["history"].get<std::string>().starts_with("included in block")) << refused;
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


// A development chain of its own, still at block 0, for each test.
class PageOnAFreshChain : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is missing: run scripts/setup test";
        ASSERT_TRUE(fs::exists(browser_dir() / "node_modules" / "playwright-core"))
            << "playwright-core is missing in testing/browser: run scripts/setup test";
        try {
            node_ = std::make_unique<testing::DevNode>();
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
    }

    // The engine on that chain; `environment` is added to its environment. No automatic update
    // check runs, so what the page shows before any check stays until the test asks for one.
    json::Value walk(const std::string& name, std::map<std::string, std::string> environment,
                     const json::Value& more = json::Value::object()) {
        testing::EngineLaunch launch;
        launch.data_dir = dir_ / "data";
        fs::create_directories(launch.data_dir);
        launch.ui_dir = testing::source_path("ui");
        launch.rpc = node_->url();
        launch.env = std::move(environment);
        launch.env["ORVANE_WALLET_UPDATE_FIRST_SECS"] = "100000000";
        engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
        json::Value options = {{"walk", name},
                               {"pageUrl", page_url_of(*engine_)},
                               {"nodeUrl", node_->url()},
                               {"otherUrl", testing::unused_loopback_url()},
                               {"to", std::string(kRecipient)},
                               {"shots", testing::binary_path("screenshots").string()}};
        for (auto it = more.begin(); it != more.end(); ++it) options[it.key()] = it.value();
        return run_browser_driver(dir_.path(), "settings_test.js", options, *engine_);
    }

    TempDir dir_;
    std::unique_ptr<testing::DevNode> node_;
    std::unique_ptr<testing::EngineProcess> engine_;
};

// ORVANE_WALLET_RPC rules over the setting: Settings says so beside the field and when saving; the
// first block reads as 0; a build without a release key says so and offers no check; where one is
// offered, no update check is claimed before one ran, and a failed one is one line;
// words never confirmed make removing the wallet a graver step.
TEST_F(PageOnAFreshChain, SettingsSayWhatDecidesTheNodeAndWhatIsNotKnownYet) {
    json::Value result = walk("environment", {{"ORVANE_WALLET_RPC", node_->url()}});
    ASSERT_TRUE(result.contains("updateAfter")) << result.dump();
    EXPECT_EQ(result["facts"]["Block"], "0");
    EXPECT_EQ(result["facts"]["History"], "the chain read to block 0 for this address");
    // Settings turns websites off and on again.
    EXPECT_EQ(result["websitesSwitch"], json::Value::array({true, false, true}));

    // Built without a release key: said so, and no check offered.
    EXPECT_EQ(result["updateNoKey"],
              json::Value::array({"Version 0.0.2. Update checks are off: this build was made without the project's "
                                  "release key."}));
    EXPECT_EQ(result["checkOffered"], 0);
    EXPECT_EQ(result["updateBefore"][0], "Version 0.0.2. Not checked yet.") << result["updateBefore"];
    EXPECT_EQ(result["updateBefore"].dump().find("newest"), std::string::npos) << result["updateBefore"];
    // One line for the failed check, with when it ran; no second line saying it was checked.
    const std::string after = result["updateAfter"].dump();
    EXPECT_EQ(result["updateAfter"],
              json::Value::array({"Version 0.0.2. Checked " + result["updateChecked"].get<std::string>() +
                                  ": no update could be checked. Details"}))
        << after;
    EXPECT_EQ(after.find("could not be asked"), std::string::npos) << after;
    // The engine program is built without a release key: the details say why no check can work.
    EXPECT_EQ(result["updateDetails"], "update checks are off: this build was made without the project's release key");

    EXPECT_NE(result["nodeNote"].get<std::string>().find("ORVANE_WALLET_RPC names the node"), std::string::npos)
        << result["nodeNote"];
    EXPECT_EQ(result["saved"], "Saved. The Node URL takes effect at the next start without ORVANE_WALLET_RPC.");
    EXPECT_EQ(result["inUse"], node_->url());
    EXPECT_NE(result["named"], node_->url());

    EXPECT_NE(result["removeWarning"].get<std::string>().find("never confirmed"), std::string::npos);
    EXPECT_EQ(result["removeAfterBackup"],
              "The wallet leaves this machine; its payment records stay. Only your recovery words bring it back.");
}

// Started with --rpc, the setting is the node's at once: a node nobody serves leaves the network
// unnamed and the Send form says what is wrong in plain words; the old node back, the chain is back.
TEST_F(PageOnAFreshChain, AnotherNodeTakesEffectAndItsFailureIsSaidPlainly) {
    json::Value result = walk("switch", {});
    ASSERT_TRUE(result.contains("back")) << result.dump();
    EXPECT_NE(result["nodeNote"].get<std::string>().find("--rpc"), std::string::npos) << result["nodeNote"];
    EXPECT_EQ(result["saved"], "Saved.");
    EXPECT_EQ(result["nodeLine"], "In use now: " + result["otherUrl"].get<std::string>() +
                                      ". The wallet cannot reach the node at this URL: check the URL, and that the "
                                      "node runs.");
    EXPECT_EQ(result["lost"]["Network"], "not known until the node answers");
    EXPECT_EQ(result["lost"]["Block"], "—");
    EXPECT_EQ(result["sendError"], "The wallet cannot reach the node. Check that it runs, or set another node in Settings.");
    // The details are the node library's own words, without the engine's kind and method names.
    const std::string details = result["sendDetails"];
    EXPECT_TRUE(!details.empty() && !details.starts_with("node: ") && details.find("eth_") == std::string::npos)
        << details;
    EXPECT_EQ(result["back"]["Network"], "anvil (local), chain 31337");
    EXPECT_EQ(result["inUse"], node_->url());
}

// A setting that cannot be written: the page says which file and why on every screen, with what is
// in the way and where, and the note goes once the engine wrote the file after the cause went.
// What the last run could not save before it stopped is said at the next start, on every screen.
TEST_F(PageOnAFreshChain, ARecordThatCannotBeSavedIsSaidUntilItIs) {
    const fs::path blocked = dir_ / "data" / "settings.json.tmp";
    fs::create_directories(dir_ / "data");
    testing::write_file(dir_ / "data" / "unsaved.json",
                        R"({"ended_unix": 1700000000, "changes": [{"file": "settings.json", "change": "theme: \"dark\"",)"
                        R"( "error": "another program has settings.json open"}]})");
    json::Value result = walk("saves", {}, {{"blocked", blocked.string()}});
    ASSERT_TRUE(result.contains("cleared")) << result.dump();
    EXPECT_EQ(result["unsaved"], "When the wallet last stopped, it could not save these changes, and they are lost: "
                                 "theme: \"dark\" in settings.json (another program has settings.json open). Make the "
                                 "changes again if you still want them; a payment itself went to the network whatever "
                                 "its record.");
    EXPECT_EQ(result["unsavedOnWallet"], true);
    const std::string data = (dir_ / "data").string();
    EXPECT_EQ(result["note"], "A record could not be saved in settings.json: Is a directory (os error 21). Something "
                              "is in the way at " + blocked.string() + ": move or remove it, and the wallet saves the "
                              "record again by itself (its data folder is " + data + "). Keep the wallet open until "
                              "this note goes.");
    EXPECT_NE(result["formError"].get<std::string>().find("Is a directory (os error 21)"), std::string::npos)
        << result["formError"];
    EXPECT_EQ(result["noteOnWallet"], true);
    // This run's failure is gone; what the last exit lost is still said for this run.
    EXPECT_TRUE(result["cleared"]["note"].is_null()) << result["cleared"];
    EXPECT_TRUE(result["cleared"]["at_exit"].is_object()) << result["cleared"];
    EXPECT_EQ(read_settings(dir_ / "data").theme, "dark");
}

using testing::FakeReply;
using testing::FakeRequest;

const std::string kIdentity = "0x" + std::string(60, 'a') + "beef";
const std::string kExit = "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359";

FakeReply rpc_answer(const FakeRequest& r, const json::Value& result) {
    FakeReply reply;
    reply.body = json::write_compact(json::Value{{"jsonrpc", "2.0"}, {"id", r.id}, {"result", result}});
    return reply;
}
json::Value rpc_params(const FakeRequest& r) { return json::parse(r.body)->at("params"); }
std::string orv_quantity(std::uint64_t n) {
    return to_quantity(checked_mul(from_u64(n), from_u64(1'000'000'000'000'000'000))->bytes);
}

// The development node has no authority methods, so the page meets a scripted node of a lab
// chain: its own bond key is bonded with 5 ORV now and 3 ORV at the snapshot, 65536 ORV are
// bonded in all (and every account holds as much), the registry's record names an exit, and it
// quotes and takes any transaction.
class AuthorityPage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is missing: run scripts/setup test";
        ASSERT_TRUE(fs::exists(browser_dir() / "node_modules" / "playwright-core"))
            << "playwright-core is missing in testing/browser: run scripts/setup test";
        node_.answer_result("eth_chainId", "0x1c8e");
        node_.answer_result("eth_blockNumber", "0x4d1");
        node_.handle("eth_getBlockByNumber", [](const FakeRequest& r) {
            const bool genesis = rpc_params(r)[0] == "0x0";
            return rpc_answer(r, {{"hash", genesis ? *devnet4_preset().genesis : "0x" + std::string(64, 'b')},
                                  {"number", genesis ? "0x0" : "0x4d1"},
                                  {"timestamp", "0x6553f100"},
                                  {"baseFeePerGas", "0x3b9aca00"}});
        });
        node_.answer_result("orvane_sortition",
                            {{"params", {{"Expected", 65535}, {"MaxRound", 16}, {"UnbondedRound", 17}, {"Delta", 20},
                                         {"EpochBlocks", 100}}},
                             {"head", 1233},
                             {"snapshotBlock", 100},
                             {"seed", "0x" + std::string(62, '5') + "01"},
                             {"epoch", 12},
                             {"active", true},
                             {"bondKey", kIdentity}});
        node_.handle("orvane_bondOf", [](const FakeRequest& r) {
            const bool latest = rpc_params(r)[1] == "latest";
            json::Value bond = {{"amount", orv_quantity(latest ? 5 : 3)}};
            if (latest) bond.update({{"account", "0xabc"}, {"signer", nullptr}, {"bonded", true}});
            return rpc_answer(r, bond);
        });
        Bytes record(128, 0);
        record[31] = 1;
        record[127] = 0xe1;
        node_.answer_result("eth_call", hex_encode(record));
        node_.answer_result("eth_getBalance", orv_quantity(65536));
        node_.answer_result("eth_getTransactionCount", "0x7");
        node_.answer_result("eth_maxPriorityFeePerGas", "0x3b9aca00");
        node_.answer_result("eth_estimateGas", "0x186a0");
        node_.handle("debug_traceCall", [](const FakeRequest& r) {
            const json::Value call = rpc_params(r)[0];
            return rpc_answer(r, {{"type", "CALL"}, {"from", call["from"]}, {"to", call["to"]}, {"input", call["data"]}});
        });
        // A hash that is not the transaction's, and no way to look it up: the page shows the hash
        // of the bytes it sent, and that the node did not confirm taking them.
        node_.answer_result("eth_sendRawTransaction", "0x" + std::string(64, 'f'));
        // Nothing to show for it until the driver says the block came.
        node_.answer_result("eth_getTransactionByHash", nullptr);
        node_.handle("eth_getTransactionReceipt", [mined = mined_file()](const FakeRequest& r) {
            if (!fs::exists(mined)) return rpc_answer(r, nullptr);
            return rpc_answer(r, {{"transactionHash", rpc_params(r)[0]}, {"blockNumber", "0x4d1"}, {"status", "0x1"}});
        });
        testing::EngineLaunch launch;
        launch.data_dir = dir_ / "data";
        fs::create_directories(launch.data_dir);
        launch.ui_dir = testing::source_path("ui");
        launch.rpc = node_.url();
        engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
    }

    fs::path mined_file() const { return dir_.path() / "mined"; }

    std::vector<FakeRequest> asked(const std::string& method) const {
        std::vector<FakeRequest> out;
        for (const FakeRequest& r : node_.requests())
            if (r.method == method) out.push_back(r);
        return out;
    }

    TempDir dir_;
    testing::FakeNode node_;
    std::unique_ptr<testing::EngineProcess> engine_;
};

TEST_F(AuthorityPage, ShowsTheDrawQuotesAndSendsABondAndChecksReceipts) {
    // One receipt as the pool signed it and one whose weight was changed after signing.
    const testing::ReceiptPool pool;
    const json::Value good = pool.receipt(1, 2, 2, "");
    json::Value forged = pool.receipt(2, 3, 5, good["digest"]);
    forged["weight"] = 30;
    const json::Value options = {
        {"pageUrl", page_url_of(*engine_)},
        {"exit", kExit},
        {"receipts", json::write_compact(good) + "\n" + json::write_compact(forged) + "\n"},
        {"poolKey", pool.pool_key()},
        {"memberKey", pool.member_key()},
        {"mined", mined_file().string()},
        {"shots", testing::binary_path("screenshots").string()}};
    json::Value result = run_browser_driver(dir_.path(), "authority_test.js", options, *engine_);
    ASSERT_TRUE(result.contains("facts") && result.contains("hash")) << result.dump();

    // The draw of the node's own key, as the scripted numbers imply.
    EXPECT_EQ(result["key"], kIdentity);
    EXPECT_EQ(result["eligible"], "eligible at round 0 of height 1234 (0 s after the parent at the earliest)");
    const json::Value& facts = result["facts"];
    EXPECT_EQ(facts["Bond now"], "5 ORV");
    EXPECT_EQ(facts["Bond at the snapshot"], "3 ORV");
    EXPECT_EQ(facts["Bonded total"], "65536 ORV");
    EXPECT_EQ(facts["Units"], "3");
    EXPECT_EQ(facts["Share of the total"], "0.0046 %");
    EXPECT_EQ(facts["Exit"], to_checksum(*parse_address("0x" + std::string(38, '0') + "e1")));
    EXPECT_EQ(facts["Registry"], to_checksum(devnet4_preset().authority->registry));

    EXPECT_EQ(result["refusal"],
              "set-exit with an amount of 0 would be read by the registry as a signing-key rotation; give an amount "
              "above 0 ORV");

    // The bond reviewed and sent: 2.5 ORV with the plain bond call to the registry.
    EXPECT_EQ(result["reviewAmount"], "2.5 ORV");
    const auto estimates = asked("eth_estimateGas");
    ASSERT_EQ(estimates.size(), 1u);
    const json::Value call = rpc_params(estimates[0])[0];
    EXPECT_EQ(call["data"], kIdentity);
    EXPECT_EQ(call["value"], to_quantity(from_u64(2'500'000'000'000'000'000ULL).bytes));
    EXPECT_EQ(*parse_address(call["to"].get<std::string>()), devnet4_preset().authority->registry);
    // The scripted node never shows it, so the engine's follow may have sent it again meanwhile:
    // the same bytes every time.
    const auto sent = asked("eth_sendRawTransaction");
    ASSERT_GE(sent.size(), 1u);
    for (const auto& again : sent) EXPECT_EQ(rpc_params(again)[0], rpc_params(sent[0])[0]);
    EXPECT_EQ(result["hash"], hex_encode(keccak256(*hex_decode(rpc_params(sent[0])[0].get<std::string>()))));
    EXPECT_EQ(result["unconfirmed"], "The node did not confirm taking this payment. The wallet keeps watching for it "
                                     "and sends it again while the node does not show it: do not pay again unless it is "
                                     "dropped.");
    EXPECT_TRUE(result["statusInBlock"].get<std::string>().starts_with("Included in block 1233"))
        << result["statusInBlock"];
    EXPECT_EQ(result["unconfirmedInBlock"], 0);
    EXPECT_EQ(result["headingInBlock"], "Sent to the registry");

    EXPECT_EQ(result["summary"], "1 of 2 verified, 1 bad");
    EXPECT_EQ(result["verdicts"], json::Value::array({"verified", "bad: the digest is not the message of the fields"}));
}

}  // namespace
}  // namespace orv::engine
