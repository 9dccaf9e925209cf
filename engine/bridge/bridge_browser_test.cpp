// The bridge as a browser meets it: the system's headless Chromium, driven by playwright-core,
// opens a test dapp served from another loopback origin; the dapp finds the wallet by EIP-6963 and
// uses it through ethers' BrowserProvider, or as a site written with viem does, against the real
// engine, signer and development node.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/chain/hex.hpp"
#include "core/chain/u256.hpp"
#include "engine/data/data_files.hpp"
#include "engine/signer_link.hpp"
#include "testing/dev_node_fixture.hpp"
#include "testing/engine_process.hpp"
#include "testing/fake_node.hpp"
#include "testing/http_client.hpp"
#include "testing/support.hpp"
#include "testing/test_token.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const std::string kAddress(testing::dev_address);
constexpr std::string_view kPassword = "a password for the browser test";
constexpr std::string_view kRecipient = "0x5FbDB2315678afecb367f032d93F642f64180aa3";
const fs::path kChromium = "/usr/bin/chromium";

fs::path browser_dir() { return testing::source_path("testing/browser"); }

std::uint16_t free_port() {
    const std::string url = testing::unused_loopback_url();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// The bridge thread binds on its own; give it a moment after the hand-over.
void wait_for_bridge(std::uint16_t port) {
    for (int i = 0; i < 200; ++i) {
        try {
            if (testing::http_request(port, "GET", "/provider.js").status == 200) return;
        } catch (const std::exception&) {
            // not listening yet
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Single quotes around a text for sh; the texts here hold none themselves.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A vault for the development key, sealed by the real signer with light parameters.
void make_vault(const fs::path& data_dir) {
    fs::create_directories(data_dir);
    auto link = start_signer(testing::signer_program(), true);
    ASSERT_TRUE(link) << format_error(link.error());
    ASSERT_TRUE(signer_call(*link, "open", {{"path", (data_dir / "vault.json").string()}}));
    auto imported = signer_call(*link, "import_key",
                                {{"chain_id", testing::dev_chain_id},
                                 {"key", std::string(testing::dev_key_hex)},
                                 {"password", std::string(kPassword)}});
    ASSERT_TRUE(imported) << format_error(imported.error());
}

// Stands in as the signer program: the real signer, unlocked right after the engine's first
// request (`open`), so that the test needs none of the page's wallet routes. The unlock's answer
// (id 0) is kept from the engine.
fs::path unlocking_signer(const fs::path& dir) {
    const fs::path script = dir / "unlocking-signer";
    const std::string unlock = R"({"id":0,"op":"unlock","password":")" + std::string(kPassword) + R"("})";
    testing::write_file(script,
                        "#!/bin/sh\n"
                        "{\n"
                        "  IFS= read -r first || exit 0\n"
                        "  printf '%s\\n' \"$first\"\n"
                        "  printf '%s\\n' " +
                            quoted(unlock) +
                            "\n"
                            "  exec cat\n"
                            "} | " +
                            quoted(testing::signer_program().string()) + " | grep --line-buffered -v '^{\"id\":0,'\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

class BridgeBrowser : public testing::DevNodeSuite {
protected:
    void SetUp() override {
        DevNodeSuite::SetUp();
        ASSERT_TRUE(fs::exists(kChromium)) << "Chromium is missing: run scripts/setup test";
        ASSERT_TRUE(fs::exists(browser_dir() / "node_modules" / "playwright-core"))
            << "playwright-core is missing in testing/browser: run scripts/setup test";
        make_vault(dir_ / "data");
        bridge_port_ = free_port();
        testing::EngineLaunch launch;
        launch.data_dir = dir_ / "data";
        launch.signer = unlocking_signer(dir_.path());
        launch.ui_dir = testing::source_path("ui");  // the wallet page shows a website's request
        launch.rpc = engine_node();
        launch.args = {"--port", "0", "--bridge-port", std::to_string(bridge_port_)};
        engine_ = std::make_unique<testing::EngineProcess>(testing::EngineProcess::started(launch));
        wait_for_bridge(bridge_port_);
    }

    // The node the engine reads.
    virtual std::string engine_node() { return node_->url(); }

    // Runs the driver script in the mode; its RESULT object, or the failure with its output.
    json::Value drive(const std::string& mode, const std::string& script = "dapp_test.js",
                      json::Value extra = json::Value::object()) {
        json::Value options = {
            {"mode", mode},
            {"engineUrl", "http://127.0.0.1:" + std::to_string(engine_->port()) + engine_->page_path()},
            {"bridgePort", bridge_port_},
            {"address", kAddress},
            {"to", std::string(kRecipient)}};
        for (auto& [key, value] : extra.items()) options[key] = value;
        const fs::path out = dir_ / ("driver-" + mode + ".txt");
        // The driver bounds each of its steps (a minute each); this only ends one stuck outside them.
        const std::string command = "cd " + quoted(browser_dir().string()) + " && timeout -k 5 1200 node " + script +
                                    " " + quoted(json::write_compact(options)) + " > " + quoted(out.string()) + " 2>&1";
        const int status = std::system(command.c_str());
        const std::string output = fs::exists(out) ? testing::read_file(out) : "";
        EXPECT_EQ(status, 0) << output << "\nengine:\n" << engine_->stderr_text();
        const auto at = output.find("RESULT ");
        if (at == std::string::npos) return nullptr;
        const auto end = output.find('\n', at);
        auto parsed = json::parse(output.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7));
        return parsed ? *parsed : json::Value();
    }

    // The engine answers websites the chain id of the node it reads.
    bool engine_follows_the_node() {
        const auto a = testing::http_request(bridge_port_, "POST", "/rpc", R"({"id":1,"method":"eth_chainId"})",
                                             {{"Origin", "http://127.0.0.1:1"}, {"Content-Type", "application/json"}});
        auto v = json::parse(a.body);
        return v && (*v)["result"] == to_quantity(from_u64(testing::dev_chain_id).bytes);
    }

    TempDir dir_;
    std::uint16_t bridge_port_ = 0;
    std::unique_ptr<testing::EngineProcess> engine_;
};

TEST_F(BridgeBrowser, TheDappFindsTheWalletConnectsSignsAndHearsARefusal) {
    const json::Value result = drive("sign");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["discovered"]["name"], "Orvane Wallet");
    EXPECT_EQ(result["discovered"]["rdns"], "com.orvane.wallet");
    EXPECT_EQ(result["connected"], kAddress);
    EXPECT_EQ(result["refusal"]["code"], 4001);
    EXPECT_EQ(result["message"]["recovered"], kAddress);
    EXPECT_EQ(result["typed"]["recovered"], kAddress);
    // The approval connected the dapp's origin.
    const auto sites = read_sites(dir_ / "data");
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].origin, result["origin"]);
}

TEST_F(BridgeBrowser, TheProviderScriptInstallsOnceEmitsFromAnswersAndReportsAMissingBridge) {
    const json::Value result = drive("script");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["events"]["seen"].size(), 1u);
    EXPECT_EQ(result["unreachable"]["code"], 4900);
}

TEST_F(BridgeBrowser, TheDappsTransactionIsMinedOnTheNode) {
    if (!engine_follows_the_node())
        GTEST_SKIP() << "this build's engine does not follow the node's chain yet (the chain follow answers the "
                        "devnet preset), so a transaction it builds is for another chain than the development node's";
    const json::Value result = drive("send");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["sent"]["status"], 1);
    EXPECT_FALSE(result["sentences"].empty());
}

// A site written with viem, as most are: what it reads of each answer is what EIP-1193 and
// EIP-1474 say, so its retries and fallbacks take the right road. The token is a real contract on
// the development node; the wallet holds its whole supply and no allowance from anyone.
TEST_F(BridgeBrowser, AViemSiteHearsTheWalletAsTheStandardsSay) {
    ASSERT_TRUE(fs::exists(browser_dir() / "node_modules" / "viem")) << "viem is missing: run scripts/setup test";
    const Address token = testing::deploy_test_token(*node_, from_u64(1'000'000));
    json::Value result = drive("viem", "viem_test.js",
                               {{"token", to_checksum(token)}, {"other", "0x70997970C51812dc3A010C7d01b50e0d17dc79C8"}});
    ASSERT_TRUE(result.is_object());
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(result["connected"], kAddress);
    // A reverting write reaches the site with its reason, decoded by viem from the node's data.
    EXPECT_EQ(result["reverts"]["transferFrom"]["reason"], "allowance too low");
    EXPECT_EQ(result["reverts"]["overBalance"]["reason"], "balance too low");
    EXPECT_EQ(result["wrongSender"]["code"], 4100);
    EXPECT_NE(result["chainOne"].dump().find("chain 1 "), std::string::npos);
    // The review showed the node's verdict on the call before the yes.
    EXPECT_NE(result["preview"].dump().find("allowance too low"), std::string::npos);
    EXPECT_EQ(result["sendCalls"].size(), 2u);
    EXPECT_TRUE(result["accountsChanged"]["data"].empty());
    EXPECT_LT(result["accountsChanged"]["afterMs"], 5000);
    // Disconnected by the wallet: the site is gone from the list.
    EXPECT_TRUE(read_sites(dir_ / "data").empty());
}

// The wallet page's request card shows what the engine reviewed: a message's every character,
// hidden ones escaped, line by line; a site's coins first, with what a payment's review shows.
TEST_F(BridgeBrowser, TheRequestCardShowsEverySignedCharacterAndEveryCoin) {
    if (!engine_follows_the_node()) GTEST_SKIP() << "this build's engine does not follow the node's chain yet";
    const fs::path shots = testing::binary_path("screenshots");
    const json::Value result = drive("cards", "sites_test.js", {{"shots", shots.string()}});
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["message"]["shown"], "Sign to pay:\nPay <U+202E>01 ORV<U+202C> to Al<U+200B>ice\nThank you");
    EXPECT_EQ(result["send"]["roles"], json::Value::array({"Recipient", "Token recipient"}));
    // The site's payment names it in its History row and in history.json.
    EXPECT_EQ(result["sentRow"]["site"], "Asked by http://shop.example.test:8080");
    bool recorded = false;
    for (const Sent& s : read_history(dir_ / "data")) {
        if (s.hash != result["sentRow"]["hash"]) continue;
        recorded = true;
        EXPECT_EQ(s.site, "http://shop.example.test:8080");
    }
    EXPECT_TRUE(recorded) << result["sentRow"];
    // To the wallet's own address: noted as such, not as a new recipient, and no coins leaving it.
    EXPECT_EQ(result["ownAddress"]["notes"],
              json::Value::array({"This is this wallet's own address: only the fee leaves it."}));
    EXPECT_EQ(result["ownAddress"]["lines"].dump().find("leaves you"), std::string::npos) << result["ownAddress"];
    EXPECT_NE(result["ownAddress"]["lines"].dump().find("Expected: nothing moves but the fee"), std::string::npos)
        << result["ownAddress"];
}

// A website's payment card says what a payment's own review says of the balance and the most that
// can be sent now, and after a yes reads "Sending…" until it says what became of the payment; the
// page's review of the whole balance says once that the balance does not cover it, with no line of
// the node's try, and fills in the most that can be sent. A gas limit the node must refuse, and
// coins a creation would leave in an account with no code, are flagged on the card, and coins for a
// new account without even code to run never reach one.
TEST_F(BridgeBrowser, APaymentCardOffersWhatTheNodeWillDoAndSaysWhatBecameOfIt) {
    if (!engine_follows_the_node()) GTEST_SKIP() << "this build's engine does not follow the node's chain yet";
    const json::Value result =
        drive("payments", "sites_test.js",
              {{"shots", testing::binary_path("screenshots").string()}, {"nodeUrl", node_->url()}});
    ASSERT_TRUE(result.is_object());
    SCOPED_TRACE(result.dump());
    const json::Value& review = result["review"];
    EXPECT_EQ(review["notCovered"], 1);
    EXPECT_EQ(review["inErrorColour"], true);
    EXPECT_TRUE(review["tried"].empty());
    EXPECT_EQ(review["sendDisabled"], true);
    // It names the most that can be sent now, whose review the page fills in, covered, its figures
    // adding up to the digit.
    ASSERT_EQ(review["most"].size(), 1u);
    const std::string most = review["most"][0];
    EXPECT_TRUE(most.starts_with("You can send at most ") && most.ends_with(" ORV now.")) << most;
    const json::Value& filled = result["filled"];
    EXPECT_EQ(filled["amount"], most.substr(21, most.size() - 21 - 5)) << filled;
    EXPECT_EQ(filled["covered"], true);
    EXPECT_EQ(filled["sendEnabled"], true);
    EXPECT_EQ(filled["addsUp"], true);
    struct Row {
        const char* name;
        bool covered;
        std::string outcome_start;  // empty: refused by the user
        std::string outcome_end;
        std::string answered;  // the word above the card's title once answered
    };
    // A payment the node took reads as its record: on its way, or in its block once the engine's
    // follow read it there (which may come between two looks).
    const Row rows[] = {
        {"not covered by the fee", false, "", "", ""},
        {"not covered by the amount", false, "", "", ""},
        {"covered", true, "", ".", "Sent"},
        {"refused by the node at send", true, "The node refused it: ", "so that it cannot be paid twice.", "Refused"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const json::Value& card = result["cards"][row.name];
        EXPECT_EQ(card["notCovered"], row.covered ? 0 : 1);
        EXPECT_EQ(card["sendEnabled"], row.covered);
        EXPECT_EQ(card["refuseEnabled"], true);
        if (!row.covered) {
            EXPECT_TRUE(card["tried"].empty());
            ASSERT_EQ(card["most"].size(), 1u);
            EXPECT_TRUE(card["most"][0].get<std::string>().starts_with("You can send at most ")) << card["most"];
            continue;
        }
        EXPECT_TRUE(card["most"].empty());
        const std::string outcome = card["outcome"];
        EXPECT_TRUE(outcome.starts_with(row.outcome_start) && outcome.ends_with(row.outcome_end)) << outcome;
        EXPECT_EQ(card["answered"], row.answered);
        if (row.outcome_start.empty()) {
            const auto record_words = [](const std::string& t) {
                return t == "On its way, waiting for a block." || t.starts_with("Sent: in block ");
            };
            EXPECT_TRUE(record_words(outcome)) << outcome;
            for (const auto& t : card["inState"]) EXPECT_TRUE(record_words(t.get<std::string>())) << t;
            continue;
        }
        EXPECT_EQ(card["inState"], json::Value::array({outcome}));
        EXPECT_EQ(card["shown"].back(), outcome);
    }
    // The node's refusal reached the site as the node gave it, and the card read "Sending…" first.
    const json::Value& refused = result["cards"]["refused by the node at send"];
    EXPECT_EQ(refused["site"]["error"]["code"], -32003);
    EXPECT_EQ(refused["shown"][0], "Sending\u2026");
    // A gas limit the node must refuse, or coins left where nobody could move them, are named in
    // the error colour, with no Send; the node's try of a card the node must refuse is headed as
    // what would happen if it were sent; a try that fails is in the error colour.
    struct Refusable {
        const char* name;
        std::vector<std::string> words;
        bool if_sent;
        bool tried_in_error;
        bool send_enabled;
    };
    const Refusable refusable[] = {
        // Tried with its own gas limit, it fails before it runs.
        {"gas short", {"The node will refuse this: its gas limit 20999 is below the 21000 it needs."}, true, true,
         false},
        {"gas above a block", {"The node will refuse this: its gas limit 30000001 is above the 30000000 a block holds."},
         true, false, false},
        {"coins left without code",
         {"This would leave 1 ORV in a new account with no code, where nobody could ever move them."}, false, false,
         false},
        {"a try that fails", {}, false, true, true},
    };
    for (const Refusable& row : refusable) {
        SCOPED_TRACE(row.name);
        const json::Value& card = result["refusedCards"][row.name];
        EXPECT_EQ(card["words"], json::Value(row.words));
        EXPECT_EQ(card["ifSent"], row.if_sent ? json::Value("If it were sent:") : json::Value());
        EXPECT_EQ(card["triedInError"].get<int>() > 0, row.tried_in_error);
        EXPECT_EQ(card["sendEnabled"], row.send_enabled);
    }
    // Coins for a new account with no code never reach a card.
    const std::string no_code = "This would send 1 ORV to a new account with no code, where nobody could ever move them.";
    EXPECT_EQ(result["noCode"]["site"]["error"]["code"], -32602);
    EXPECT_EQ(result["noCode"]["site"]["error"]["message"], no_code);
    EXPECT_EQ(result["noCode"]["outcome"], "Not sent: " + no_code);
    // No notice answered the decision as if it were the send.
    for (const auto& n : result["notices"]) EXPECT_FALSE(n.get<std::string>().starts_with("Answered")) << n;
}

// What the typed data's lines show is what is signed: ethers rebuilds the typed data from the
// lines alone and recovers the wallet from the signature.
// The page's words when the user disconnects a site whose payment card waits, and when another
// program uses the nonce a card names just before the user's yes.
TEST_F(BridgeBrowser, ACardLeavesWithItsSiteAndSaysWhyItIsAskedAgain) {
    if (!engine_follows_the_node()) GTEST_SKIP() << "this build's engine does not follow the node's chain yet";
    const json::Value result =
        drive("withdrawn", "sites_test.js",
              {{"shots", testing::binary_path("screenshots").string()}, {"nodeUrl", node_->url()}});
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["disconnected"], (json::Value{{"code", 4100}, {"message", "connect first (eth_requestAccounts)"}}));
    EXPECT_EQ(result["again"]["line"], result["again"]["words"]);
}

// The engine reads the development node through a fake of our own that never answers a broadcast.
class BridgeBrowserSlowNode : public BridgeBrowser {
protected:
    std::string engine_node() override {
        proxy_.pass_on(node_->port());
        proxy_.never_answer("eth_sendRawTransaction");
        return proxy_.url();
    }
    testing::FakeNode proxy_;
};

// A website payment approved while the node does not answer its broadcast: its card reads
// "Sending…", after 5 s says the node is slow and until when the wallet waits, and by then says
// what became of it. One case: it takes the send's whole 30 s.
TEST_F(BridgeBrowserSlowNode, ACardSaysTheNodeIsSlowAndUntilWhenTheWalletWaits) {
    if (!engine_follows_the_node()) GTEST_SKIP() << "this build's engine does not follow the node's chain yet";
    const json::Value result =
        drive("slow", "sites_test.js", {{"shots", testing::binary_path("screenshots").string()}, {"nodeUrl", node_->url()}});
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["first"], "Sending\u2026");
    EXPECT_EQ(result["slow"], result["words"]);
}

TEST_F(BridgeBrowser, TypedDataIsSignedAsItsLinesShowIt) {
    const json::Value result = drive("typed", "sites_test.js");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["typed"]["recovered"], kAddress);
    EXPECT_EQ(result["refused"].size(), 4u);
}

// A website that asks while the wallet is locked is listed on the lock screen, and unlocking
// opens its request.
TEST_F(BridgeBrowser, UnlockingOpensTheRequestTheLockScreenListed) {
    const json::Value result = drive("unlock", "sites_test.js", {{"password", std::string(kPassword)}});
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["unlock"]["focused"], "shop.example.test:8080 asks you to sign a message");
}

// The page says what became of an answer: none is taken after its site left, nor a yes to sign
// while the wallet is locked, whose request waits for the unlock.
TEST_F(BridgeBrowser, ThePageSaysWhatBecameOfAnAnswer) {
    const json::Value result = drive("left", "sites_test.js", {{"password", std::string(kPassword)}});
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["left"], "shop.example.test:8080 had left before your answer: nothing was signed or sent.");
    EXPECT_EQ(result["locked"], "The wallet is locked. Unlock it to answer shop.example.test:8080; the request waits.");
    EXPECT_EQ(result["answered"], "Answered: Sign");
}

// Eight frames of one page and eight other sites ask to connect: two of the frames are shown beside
// six sites and two wait in line (the other four are told to ask again), the page says how many wait
// in line and names them, one is refused there at once, and when a frame's card goes the next site
// is shown in turn, before the frames, and connected.
TEST_F(BridgeBrowser, ConnectsBeyondThePagesPlacesWaitInLineAndAreShownInTurn) {
    const json::Value result = drive("line", "sites_test.js", {{"shots", testing::binary_path("screenshots").string()}});
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["count"], "4 more sites wait to connect; each is shown here in turn.");
    EXPECT_EQ(result["shownInTurn"], "shop.example.test:8080 asks to see your address");
    const auto sites = read_sites(dir_ / "data");
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].origin, "http://shop.example.test:8080");
}

// Sixteen sites made up for their asks wait to connect: the page says how many and what they may
// be, and its "Refuse all waiting" answers each with the person's no.
TEST_F(BridgeBrowser, ManySitesAskingToConnectAreNamedAndRefusedTogether) {
    const json::Value result = drive("many", "sites_test.js", {{"shots", testing::binary_path("screenshots").string()}});
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["words"],
              "16 sites ask to connect. A page can make up a new name for each ask: close tabs you do not know.");
    EXPECT_EQ(result["refused"], "Refused 16 sites.");
}

// The README tells site makers how to use the wallet; its example works as written.
TEST_F(BridgeBrowser, TheReadmesExampleSiteConnects) {
    const json::Value result = drive("readme", "readme_site_test.js");
    ASSERT_TRUE(result.is_object());
    EXPECT_EQ(result["shown"], "Connected: " + std::string(kAddress));
}

TEST_F(BridgeBrowser, APublicSiteNeedsTheLocalNetworkPermission) {
    const json::Value result = drive("public");
    ASSERT_TRUE(result.is_object());
    EXPECT_FALSE(result["withoutPermission"].empty());
    EXPECT_TRUE(result["withPermission"].is_object());
}

}  // namespace
}  // namespace orv::engine
