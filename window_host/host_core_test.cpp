/*
 * Drives HostCore over a fake platform that logs every call it receives as a line of text, and
 * checks those lines together with the core's state and config. Most tests build a started host
 * whose scripted engine has already written its output. The reader worker is run first and its
 * posted lines are delivered afterwards, so a test can act between the engine's output and the
 * host seeing it. Timers, clock, sleeps, HTTP replies and worker threads all belong to the fake,
 * which lets a test step time and decide answers by hand.
 */
#include "window_host/host_core.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/fake_host_platform.hpp"
#include "window_host/engine_lines.hpp"
#include "window_host/host_text.hpp"

namespace orv::host {
namespace {

using platform::HttpFailure;
using platform::HttpReply;
using testing::FakeChildScript;
using testing::FakeHostPlatform;

// An engine page address of the only form is_engine_page_url accepts: plain http, the loopback
// host, a port, then a t segment holding 32 hex digits and a closing slash.
const std::string announced_url = "http://127.0.0.1:5000/t/0123456789abcdef0123456789abcdef/";
// The engine line is the word ENGINE, one space and a JSON object; the host reads only its url
// field from it.
const std::string core_engine_line = R"(ENGINE {"pid":42,"url":")" + announced_url + R"("})";
// The HOST line names the sealed file and the token; the token reaches requests as the
// X-Orvane-Host header, and the sealed file's folder is where the browser fallback looks for its
// page.
const std::string core_host_line = R"(HOST {"biometric_file":"C:\\data\\biometric.json","token":"fedcba9876543210fedcba9876543210"})";

// The options are read in order and each match overwrites the text, so the last recognised one is
// printed; any other argument is skipped and matching is case-exact.
TEST(HostCommandLine, LastRecognisedOptionWinsAndCaseCounts) {
    // The project's one version, and each build's own program, window and line ends.
#ifdef _WIN32
    const std::string version = "Orvane Wallet 0.0.2 (window host)\r\n";
    const std::string help = version +
        "Usage: \"Orvane Wallet.exe\" [--version | --help]\r\n"
        "Without flags it starts orvane-wallet-engine.exe next to it (with the page and the signer beside it) "
        "and shows the wallet in a WebView2 window.\r\n";
#else
    const std::string version = "Orvane Wallet 0.0.2 (window host)\n";
    const std::string help = version +
        "Usage: \"Orvane Wallet\" [--version | --help]\n"
        "Without flags it starts orvane-wallet-engine next to it (with the page and the signer beside it) "
        "and shows the wallet in a window, or in the browser where there is no display.\n";
#endif
    // printed holds the console text expected; an empty string means no option was answered, so
    // the wallet must go on to open its window.
    struct Case {
        std::optional<std::vector<std::string>> args;
        std::string printed;  // empty: the wallet starts
    } cases[] = {
        {std::vector<std::string>{"--help", "--version"}, version},
        {std::vector<std::string>{"--version", "--help"}, help},
        {std::vector<std::string>{"-V"}, version},
        {std::vector<std::string>{"-h"}, help},
        {std::vector<std::string>{"/?"}, help},
        {std::vector<std::string>{"--version", "extra"}, version},
        {std::vector<std::string>{"--Version"}, ""},
        {std::vector<std::string>{"-v"}, ""},
        {std::vector<std::string>{"/h"}, ""},
        {std::vector<std::string>{"unknown"}, ""},
        {std::vector<std::string>{}, ""},
        {std::nullopt, ""},  // a command line that cannot be split
    };
    // A fresh fake for each case, since host_main leaves its log and console filled.
    for (const auto& c : cases) {
        FakeHostPlatform os;
        os.args = c.args;
        HostCore core(os);
        // host_main gives 0 whether it printed and stopped or ran the whole event loop.
        EXPECT_EQ(core.host_main(), 0);
        EXPECT_EQ(os.console, c.printed);
        // A window: line in the log is how the test tells that start_up went past the options and
        // created the main window.
        bool started = std::any_of(os.log.begin(), os.log.end(), [](const std::string& l) { return l.starts_with("window:"); });
        EXPECT_EQ(started, c.printed.empty()) << c.printed;
    }
}

// A second copy finds the single-instance claim taken, so the only call it makes is to bring the
// first copy forward.
TEST(HostStart, SecondCopyBringsTheFirstForwardAndEnds) {
    FakeHostPlatform os;
    os.claim = platform::InstanceClaim::already_running;
    HostCore core(os);
    EXPECT_EQ(core.host_main(), 0);
    // No wait for the engine turn, no window and no tray: the claim check comes before every one
    // of them in start_up.
    EXPECT_EQ(os.log, std::vector<std::string>{"forward"});
    EXPECT_TRUE(os.launches.empty());
}

// The program folder is 300 characters and more, and every launch path, argument and working
// folder must be built from the whole of it.
TEST(HostStart, EngineStartsFromTheWholeProgramFolder) {
    FakeHostPlatform os;
    // The folder name holds a space, so it must stay a single argument.
    std::string folder = "/home/user/" + std::string(300, 'd') + "/Orvane Wallet app";
    os.exe_path = folder + "/Orvane Wallet";
    os.child = std::make_shared<FakeChildScript>();
    HostCore core(os);
    core.host_main();
    ASSERT_EQ(os.launches.size(), 1u);
    // The engine sits beside the program, with the ui folder and the signer named as arguments
    // from that same folder.
    EXPECT_EQ(os.launches[0].program, folder + "/orvane-wallet-engine");
    EXPECT_EQ(os.launches[0].args, (std::vector<std::string>{"--ui", folder + "/ui", "--signer",
                                                             folder + "/orvane-signer", "--exit-with-parent"}));
    EXPECT_EQ(os.launches[0].folder, folder);
    // A copy still quitting may hold the data folder for all of its engine's grace, and longer.
    EXPECT_EQ(os.log[0], "turn: wait 60000 ms");
    EXPECT_GT(earlier_copy_wait_ms, quit_grace_ms);
    // Window size 1120x820 as start_up passes it.
    EXPECT_EQ(os.log[1], "window: Orvane Wallet 1120x820");
    EXPECT_TRUE(os.logged("show"));
    EXPECT_TRUE(os.logged("tray add: Orvane Wallet: starting"));
    // After the launch only the reader worker has been queued; the fake runs workers only when
    // asked.
    EXPECT_EQ(os.queued_workers(), 1u);  // the reader
    // The fake's web view request fails by default, so the status explains the missing runtime
    // rather than the engine.
    EXPECT_EQ(core.state().status_text, "The WebView2 runtime is not installed. The dashboard opens in your browser; "
                                         "install the runtime from microsoft.com for the app window.");
}

// exe_folder cuts at the last separator of either kind; with no separator, or with an empty path,
// it falls back to the current folder.
TEST(HostStart, ProgramPathWithoutSeparatorUsesTheCurrentFolder) {
    EXPECT_EQ(exe_folder("Orvane Wallet.exe"), ".");
    EXPECT_EQ(exe_folder(""), ".");
    EXPECT_EQ(exe_folder("C:\\Program Files\\Orvane\\Orvane Wallet.exe"), "C:\\Program Files\\Orvane");
    EXPECT_EQ(exe_folder("/opt/x/y"), "/opt/x");
}

// The web view succeeds here but no child is scripted, so start_engine fails: the status text, a
// message box, and still the event loop and the claim's release.
TEST(HostStart, MissingEngineIsSaidInTheWindowAndOnce) {
    FakeHostPlatform os;
    os.webview_request_ok = true;
    HostCore core(os);
    core.host_main();
#ifdef _WIN32
    const std::string text =
        "orvane-wallet-engine.exe or orvane-signer.exe is missing next to this program. Run the installer again.";
#else
    const std::string text =
        "orvane-wallet-engine or orvane-signer is missing next to this program. Install Orvane Wallet again.";
#endif
    EXPECT_EQ(core.state().status_text, text);
    EXPECT_TRUE(os.logged("message box: Orvane Wallet: " + text));
    // The tooltip keeps the starting text set when the tray was added; a missing engine changes
    // only the window's status.
    EXPECT_EQ(os.tooltip, "Orvane Wallet: starting");
    EXPECT_TRUE(os.logged("loop"));
    EXPECT_TRUE(os.logged("release"));
}

// Only a line feed ends a line, and a single carriage return just before it is dropped; other
// carriage returns stay in the text.
TEST(LineFramer, LineFeedsCarriageReturnsAndFragments) {
    LineFramer f;
    // In "one\r\r\n" only the last \r goes, leaving "one\r"; "tw" waits for the next feed.
    EXPECT_EQ(f.feed("one\r\r\ntw"), (std::vector<std::string>{"one\r"}));
    // The held "tw" joins "o" to give "two", and an empty line between two feeds is kept as an
    // empty string.
    EXPECT_EQ(f.feed("o\r\n\nENGINEx\n"), (std::vector<std::string>{"two", "", "ENGINEx"}));
    EXPECT_EQ(f.feed("partial"), std::vector<std::string>{});
    // A fragment without a line feed is kept whole and joined to the next feed however long that
    // is, here 10007 characters.
    EXPECT_EQ(f.feed(std::string(10000, 'x') + "\n"), (std::vector<std::string>{"partial" + std::string(10000, 'x')}));
}

// The page address must match exactly: a 32-digit token of either letter case, a port from 1 to
// 65535, a trailing slash and nothing after it.
TEST(EngineUrl, OnlyTheEnginesOwnPageIsAccepted) {
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {announced_url, true},
        {"http://127.0.0.1:65535/t/ABCDEF0123456789abcdef0123456789/", true},
        {"http://127.0.0.1:5000/t/abc/", false},
        {"http://127.0.0.1:5000/t/0123456789abcdef0123456789abcdef", false},
        {"http://127.0.0.1:5000/t/0123456789abcdef0123456789abcdeg/", false},
        {"http://127.0.0.1:5000/t/0123456789abcdef0123456789abcdef/x", false},
        {"http://127.0.0.1:0/t/0123456789abcdef0123456789abcdef/", false},
        {"http://127.0.0.1:65536/t/0123456789abcdef0123456789abcdef/", false},
        {"http://127.0.0.1:/t/0123456789abcdef0123456789abcdef/", false},
        {"https://127.0.0.1:5000/t/0123456789abcdef0123456789abcdef/", false},
        {"http://127.0.0.1.evil.com:5000/t/0123456789abcdef0123456789abcdef/", false},
        {"http://example.com/?127.0.0.1:5000/t/0123456789abcdef0123456789abcdef/", false},
        {"file:///etc/passwd", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_engine_page_url(c.url), c.ok) << c.url;
    // The url value ends at the first quote after its opening quote, and spaces around the colon
    // are allowed.
    EXPECT_EQ(engine_line_url(R"({"pid":1,"url" : "x\"y"})"), "x\\");
    // No url key, a key with no colon after it, or a value with no closing quote all give nullopt.
    EXPECT_EQ(engine_line_url(R"({"pid":1})"), std::nullopt);
    EXPECT_EQ(engine_line_url(R"("url")"), std::nullopt);
    EXPECT_EQ(engine_line_url(R"("url":")"), std::nullopt);
}

// A host started over the fake with the engine's lines already written.
struct Started {
    FakeHostPlatform os;
    HostCore core{os};
    std::shared_ptr<FakeChildScript> engine = std::make_shared<FakeChildScript>();

    // start_up runs with the child attached so its launch takes the scripted engine; running the
    // workers lets the reader post every line and then the end.
    explicit Started(std::vector<std::string> output) {
        for (auto& o : output) engine->output.push_back(o);
        os.child = engine;
        os.attach(core);
        core.start_up();
        os.run_workers();  // the reader, to the end of the scripted output
    }
    // Hands over the reader's lines one by one, stopping before the end of the output.
    void deliver() { os.deliver(core); }
};

// With ENGINE before HOST, the HOST line finds a base address and fills every config field.
TEST(EngineLines, EngineAndHostLinesConfigureTheHost) {
    Started s({core_engine_line + "\n" + core_host_line + "\n"});
    s.deliver();
    const auto& cfg = s.core.config();
    EXPECT_EQ(s.core.state().engine_url, announced_url);
    EXPECT_EQ(cfg.engine_base_url, announced_url);
    EXPECT_EQ(cfg.host_token, "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(cfg.sealed_file_path, "C:\\data\\biometric.json");
    EXPECT_EQ(cfg.product_title, "Orvane Wallet");
    EXPECT_EQ(cfg.enrol_prompt, texts::enrol_prompt);
    // host_line keeps the text after "HOST " (five characters) as it was.
    EXPECT_EQ(s.core.state().host_line, core_host_line.substr(5));
    // The web view failed before the URL was known: the page opens in the browser once, through
    // the engine's private file beside the sealed file, never with the token in an argument.
    EXPECT_TRUE(s.os.logged("browser: file:///C:/data/open.html"));
    EXPECT_FALSE(s.os.logged("browser: " + announced_url));
    // The HOST line starts two workers: one status report and the poller.
    EXPECT_EQ(s.os.queued_workers(), 2u);  // the status report and the poller
    // The end of the output came last: the stopped texts.
    EXPECT_EQ(s.core.state().status_text, "The engine stopped. Close this window and open Orvane Wallet again.");
    EXPECT_EQ(s.core.state().tray_text, "Orvane Wallet: stopped");
    EXPECT_EQ(s.os.tooltip, "Orvane Wallet: stopped");
    EXPECT_TRUE(s.core.state().engine_stopped);
}

// The web view can become ready before or after the ENGINE line; navigation waits for both and
// happens exactly once, with the host query added.
TEST(EngineLines, AReadyWebViewIsNavigatedOnceWhicheverComesFirst) {
    for (bool webview_first : {true, false}) {
        FakeHostPlatform os;
        os.webview_request_ok = true;
        os.child = std::make_shared<FakeChildScript>();
        os.child->output.push_back(core_engine_line + "\n");
        HostCore core(os);
        os.attach(core);
        core.start_up();
        os.run_workers();
        if (webview_first) core.on_webview_controller(true);
        os.deliver(core);
        if (!webview_first) core.on_webview_controller(true);
        EXPECT_EQ(std::count(os.log.begin(), os.log.end(), "navigate: " + announced_url + "?host=windows"), 1);
        EXPECT_FALSE(os.logged("browser: " + announced_url));
    }
}

// If the reader thread cannot start, nobody could read the engine's output, so the engine's input
// is closed, the engine dropped and the engine reported missing.
TEST(EngineLines, WithoutAReaderTheEngineCountsAsMissing) {
    FakeHostPlatform os;
    os.child = std::make_shared<FakeChildScript>();
    os.workers_fail = true;
    HostCore core(os);
    core.start_up();
    EXPECT_TRUE(os.child->input_closed);
    EXPECT_FALSE(core.state().engine);
    EXPECT_TRUE(os.logged(std::string("message box: Orvane Wallet: ") + texts::status_engine_missing));
}

// None of these lines counts: an empty line, ENGINE not followed by a space, lower case, a HOST
// with nothing after it, a token too short, a foreign host, and a last line without its line feed,
// which the framer never completes.
TEST(EngineLines, OddLinesAreIgnored) {
    Started s({"\nENGINEx\nengine " + core_engine_line.substr(7) + "\nHOST\n", "ENGINE {\"url\":\"http://127.0.0.1:5000/t/abc/\"}\n",
               "ENGINE {\"url\":\"http://evil.example/\"}\n", core_engine_line});  // the last lacks its line feed
    s.deliver();
    EXPECT_EQ(s.core.state().engine_url, "");
    // Since no line was accepted, no status report or poller was started.
    EXPECT_EQ(s.os.queued_workers(), 0u);
    EXPECT_FALSE(s.os.logged("browser: http://evil.example/"));
}

// Once a HOST line has been seen, later ones are ignored, so a different token or sealed file
// cannot replace the first.
TEST(EngineLines, OnlyTheFirstHostLineCounts) {
    Started s({core_engine_line + "\n" + core_host_line + "\n" +
               R"(HOST {"biometric_file":"/elsewhere","token":"00000000000000000000000000000000"})" + "\n"});
    s.deliver();
    EXPECT_EQ(s.core.config().host_token, "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(s.core.config().sealed_file_path, "C:\\data\\biometric.json");
    // The ignored second line starts no second status report or poller.
    EXPECT_EQ(s.os.queued_workers(), 2u);  // one status report, one poller
}

// A HOST line that comes before any ENGINE line is applied with no base address, and the later
// ENGINE line does not fill it in.
TEST(EngineLines, HostLineBeforeEngineLineLeavesNoBaseUrl) {
    Started s({core_host_line + "\n" + core_engine_line + "\n"});
    s.deliver();
    EXPECT_EQ(s.core.config().engine_base_url, "");
    // Without a base address the request fails before reaching the platform: status 0, a fixed
    // error body, and nothing sent.
    auto r = s.core.engine_get("api/state");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.body, R"({"error":"bad engine url"})");
    EXPECT_TRUE(s.os.requests.empty());
}

// ok stays true on a 200 unless the body's ok reads false, as a boolean or as a string; a zero
// still counts as ok.
TEST(EngineClient, RequestsCarryTheTokenAndFailuresHaveTheirBodies) {
    Started s({core_engine_line + "\n" + core_host_line + "\n"});
    s.deliver();
    struct Case {
        HttpReply reply;
        bool ok;
        std::uint32_t status;
        std::string body;
    } cases[] = {
        {{HttpFailure::none, 200, R"({"ok":true})"}, true, 200, R"({"ok":true})"},
        {{HttpFailure::none, 200, R"({"phase":"home"})"}, true, 200, R"({"phase":"home"})"},
        {{HttpFailure::none, 200, R"({"ok": false})"}, false, 200, R"({"ok": false})"},
        {{HttpFailure::none, 200, R"({"ok":"false"})"}, false, 200, R"({"ok":"false"})"},
        {{HttpFailure::none, 200, R"({"ok":0})"}, true, 200, R"({"ok":0})"},
        {{HttpFailure::none, 400, R"({"error":"nope"})"}, false, 400, R"({"error":"nope"})"},
        {{HttpFailure::exchange, 0, ""}, false, 0, R"({"error":"no answer from the engine"})"},
        {{HttpFailure::session, 0, ""}, false, 0, R"({"error":"winhttp"})"},
        {{HttpFailure::handle, 0, ""}, false, 0, ""},
    };
    for (const auto& c : cases) {
        // c is captured by reference, so each case's reply is the one returned while that case
        // runs.
        s.os.http = [&](const platform::HttpRequest&) { return c.reply; };
        auto r = s.core.engine_post("api/biometric/confirm", "");
        EXPECT_EQ(r.ok, c.ok) << c.reply.body;
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    s.core.engine_get("api/biometric/challenge?nonce=abc");
    const auto& req = s.os.requests.back();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.host, "127.0.0.1");
    EXPECT_EQ(req.port, 5000);
    // The path is the base address's path followed by the given relative path, query included.
    EXPECT_EQ(req.path, "/t/0123456789abcdef0123456789abcdef/api/biometric/challenge?nonce=abc");
    // Each request carries the token header and a JSON content type, each header ending in CRLF.
    EXPECT_EQ(req.headers, "X-Orvane-Host: fedcba9876543210fedcba9876543210\r\nContent-Type: application/json\r\n");
    EXPECT_EQ(req.user_agent, "OrvaneHost/1");
    EXPECT_EQ(req.body, "");
    // Timeouts in milliseconds: 5000 for resolving and connecting, 15000 for sending and
    // receiving.
    EXPECT_EQ(req.connect_timeout_ms, 5000u);
    EXPECT_EQ(req.resolve_timeout_ms, 5000u);
    EXPECT_EQ(req.send_timeout_ms, 15000u);
    EXPECT_EQ(req.receive_timeout_ms, 15000u);
}

// The host part takes at most 63 characters; the path, counting its first slash, at most 1023, so
// 1 + 1022 passes and 1 + 1023 does not.
TEST(EngineClient, UrlLimits) {
    EXPECT_TRUE(split_engine_url("http://" + std::string(63, 'h') + ":1/"));
    EXPECT_FALSE(split_engine_url("http://" + std::string(64, 'h') + ":1/"));
    EXPECT_TRUE(split_engine_url("http://127.0.0.1:1/" + std::string(1022, 'p')));
    EXPECT_FALSE(split_engine_url("http://127.0.0.1:1/" + std::string(1023, 'p')));
    EXPECT_FALSE(split_engine_url(""));
    EXPECT_FALSE(split_engine_url("api/state"));
    // A port above 65535 is refused; with no port given, the port is 80 and the path keeps its
    // query.
    EXPECT_FALSE(split_engine_url("http://127.0.0.1:99999/"));
    auto u = split_engine_url("http://localhost/a?b=c");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->port, 80);
    EXPECT_EQ(u->path, "/a?b=c");
}

// The tray text starts with the title; home shows the balance, unlock shows locked, and welcome or
// a missing phase shows set up.
TEST(TrayText, FromTheStateAnswer) {
    // A node state of ok is shown as synced; any other state is shown as it stands.
    const std::string node_ok = R"("node":{"block":1234,"state":"ok"})";
    const std::string node_lost = R"("node":{"block":1234,"error":"x","state":"lost"})";
    struct Case {
        std::string json;
        bool quitting;
        std::string text;
    } cases[] = {
        {R"({"balance_orv":"1.5",)" + node_ok + R"(,"phase":"home"})", false, "Orvane Wallet: 1.5 ORV, node synced, block 1234"},
        {R"({"balance_orv":"1.5",)" + node_lost + R"(,"phase":"home"})", false, "Orvane Wallet: 1.5 ORV, node lost, block 1234"},
        {R"({"balance_orv":"1.5",)" + node_ok + R"(,"phase":"unlock"})", false, "Orvane Wallet: locked, node synced, block 1234"},
        {R"({"balance_orv":"",)" + node_ok + R"(,"phase":"welcome"})", false, "Orvane Wallet: set up"},
        {R"({"balance_orv":"2","phase":"home"})", false, "Orvane Wallet: 2 ORV, node , block "},
        {R"({"balance_orv":"2","node":{"block":null,"state":"ok"},"phase":"home"})", false, "Orvane Wallet: 2 ORV, node synced, block null"},
        {R"({"phase":"home"})", true, "Orvane Wallet: stopping"},
        // Only the node object's state and block count, not keys of the same name before it.
        {R"({"balance_orv":"3","block":1,"phase":"home","state":"ok","node":{"block":5,"state":"down"}})", false,
         "Orvane Wallet: 3 ORV, node down, block 5"},
        {R"({"balance_orv":"3","block":1,"phase":"home","state":"ok"})", false, "Orvane Wallet: 3 ORV, node , block "},
        {R"({"balance_orv":"3","node": {"block":5,"state":"ok"},"phase":"home"})", false,
         "Orvane Wallet: 3 ORV, node , block "},
        {"", false, "Orvane Wallet: set up"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_text_from_state(c.json, c.quitting), c.text) << c.json;
    // A long text fills the tray line but is cut for the tooltip.
    std::string big(200, '9');
    auto line = tray_text_from_state(R"({"balance_orv":")" + big + R"(","phase":"home"})", false);
    EXPECT_EQ(line.size(), 159u);
    FakeHostPlatform os;
    HostCore core(os);
    core.update_tray_from_state(R"({"balance_orv":")" + big + R"(","phase":"home"})");
    EXPECT_EQ(core.state().tray_text, line);
    EXPECT_EQ(os.tooltip, line.substr(0, 127));
}

// Website requests waiting are named first in the tray text, where no cut reaches them; only the
// engine's own count is read, never a site's words that look like it.
TEST(TrayText, NamesTheWebsiteRequestsWaiting) {
    const std::string node_ok = R"("node":{"block":1234,"state":"ok"})";
    struct Case {
        std::string bridge;
        std::string phase;
        std::string text;
    } cases[] = {
        {R"({"pending":[],"pending_count":0,"pending_newest":0})", "home", "Orvane Wallet: 1.5 ORV, node synced, block 1234"},
        {R"({"pending":[{"id":4}],"pending_count":1,"pending_newest":4})", "home",
         "Orvane Wallet: 1 website request waiting; 1.5 ORV, node synced, block 1234"},
        {R"({"pending":[],"pending_count":3,"pending_newest":9})", "unlock",
         "Orvane Wallet: 3 website requests waiting; locked, node synced, block 1234"},
        {R"({"pending":[{"title":"\"pending_count\":7,"}],"pending_count":1,"pending_newest":2})", "home",
         "Orvane Wallet: 1 website request waiting; 1.5 ORV, node synced, block 1234"},
        {R"({"pending_count":-1})", "home", "Orvane Wallet: 1.5 ORV, node synced, block 1234"},
    };
    for (const auto& c : cases) {
        const std::string json =
            R"({"balance_orv":"1.5","bridge":)" + c.bridge + "," + node_ok + R"(,"phase":")" + c.phase + R"("})";
        EXPECT_EQ(tray_text_from_state(json, false), c.text) << json;
    }
    // Because the count comes before the balance, the cut to 159 removes only balance digits and
    // never the count.
    const std::string big(200, '9');
    const std::string line = tray_text_from_state(
        R"({"balance_orv":")" + big + R"(","bridge":{"pending_count":12},"phase":"home"})", false);
    EXPECT_EQ(line.size(), 159u);
    EXPECT_TRUE(line.starts_with("Orvane Wallet: 12 website requests waiting; 9999")) << line;
}

// A request newer than any seen brings the window forward, as Open does; the same request again,
// or an older one, does not.
TEST(StateLines, ANewWebsiteRequestBringsTheWindowForward) {
    Started s({core_engine_line + "\n"});
    s.deliver();
    const auto state = [](int count, int newest) {
        return "STATE " + std::string(R"({"bridge":{"pending_count":)") + std::to_string(count) +
               R"(,"pending_newest":)" + std::to_string(newest) + R"(},"phase":"unlock"})";
    };
    const auto forward_after = [&](const std::string& line) {
        s.os.log.clear();
        s.core.on_posted({platform::PostedKind::engine_line, line});
        // Bringing forward logs show and front and nothing else, so this exact match also rules
        // out any other call.
        return s.os.log == std::vector<std::string>{"show", "front"};
    };
    EXPECT_FALSE(forward_after(state(0, 0)));
    EXPECT_TRUE(forward_after(state(1, 3)));
    // The state lines carry no node object, so the node part stays empty.
    EXPECT_EQ(s.core.state().tray_text, "Orvane Wallet: 1 website request waiting; locked, node , block ");
    EXPECT_FALSE(forward_after(state(1, 3)));  // still the same request
    // A count of 0 leaves the newest id seen at 3, so a later 5 is still new.
    EXPECT_FALSE(forward_after(state(0, 0)));  // answered
    EXPECT_TRUE(forward_after(state(2, 5)));
    // Id 4 is below the 5 already seen and does not bring the window forward, even with a request
    // still waiting.
    EXPECT_FALSE(forward_after(state(1, 4)));  // an older one left
    EXPECT_FALSE(forward_after("STATE {\"phase\":\"unlock\"}"));
    s.core.quit();
    // While quitting, even a new id does not bring the window forward.
    EXPECT_FALSE(forward_after(state(1, 6)));  // quitting
}

// The first delivery posts the HOST line and queues the status report and the poller; running them
// makes one status request, then one state request per round.
TEST(Poller, AsksForTheStateWithTheTokenAndUpdatesTheTray) {
    Started s({core_engine_line + "\n" + core_host_line + "\n"});
    s.os.deliver(s.core);
    std::string body = R"({"balance_orv":"1.5","node":{"block":7,"state":"ok"},"phase":"home"})";
    s.os.http = [&](const platform::HttpRequest&) { return HttpReply{HttpFailure::none, 200, body}; };
    int sleeps = 0;
    s.os.on_sleep = [&] {
        // The hundred and fiftieth sleep comes during the poller's second wait; Quit then ends it
        // after two state requests.
        if (++sleeps == 150) s.core.quit();  // during the second wait
    };
    s.os.run_workers();
    // The status report went first, once.
    ASSERT_EQ(s.os.requests.size(), 3u);
    EXPECT_EQ(s.os.requests[0].path, "/t/0123456789abcdef0123456789abcdef/api/biometric/status");
    EXPECT_EQ(s.os.requests[1].path, "/t/0123456789abcdef0123456789abcdef/api/state");
    EXPECT_EQ(s.os.requests[1].method, "GET");
    EXPECT_EQ(s.os.requests[2].path, s.os.requests[1].path);
    // Workers post their replies as events; they wait in the queue until a test delivers them.
    EXPECT_EQ(s.os.queued_events(), 2u);
    s.os.deliver(s.core);
    // A state answer that arrives after Quit says stopping.
    EXPECT_EQ(s.core.state().tray_text, "Orvane Wallet: stopping");
}

// Lock runs on a worker that posts to the lock path with an empty JSON object, carrying the same
// token header as every other request.
TEST(Tray, LockAsksTheEngineToLock) {
    Started s({core_engine_line + "\n" + core_host_line + "\n"});
    s.os.deliver(s.core);
    s.os.http = [](const platform::HttpRequest&) { return HttpReply{HttpFailure::none, 200, R"({"ok":true})"}; };
    // Quitting on the first sleep stops the poller after its first request, so run_workers can
    // return.
    s.os.on_sleep = [&] { s.core.quit(); };  // the poller ends after its first request
    s.core.on_command(id_tray_lock);
    s.os.run_workers();
    auto lock = std::find_if(s.os.requests.begin(), s.os.requests.end(),
                             [](const auto& r) { return r.path.ends_with("/api/lock"); });
    ASSERT_NE(lock, s.os.requests.end());
    EXPECT_EQ(lock->method, "POST");
    EXPECT_EQ(lock->path, "/t/0123456789abcdef0123456789abcdef/api/lock");
    EXPECT_EQ(lock->body, "{}");
    EXPECT_EQ(lock->headers, "X-Orvane-Host: fedcba9876543210fedcba9876543210\r\nContent-Type: application/json\r\n");
}

// Clearing the output means the reader never reports an end, so only the timer can end the engine.
TEST(Quit, AnEngineThatIgnoresItsClosedInputIsEndedAfterTheGrace) {
    Started s({core_engine_line + "\n"});
    s.engine->output.clear();
    FakeHostPlatform& os = s.os;
    // The reader has not seen the end: the engine still runs.
    s.core.on_command(id_tray_quit);
    EXPECT_TRUE(s.engine->input_closed);
    EXPECT_EQ(os.timers.at(quit_timer), 500u);
    EXPECT_EQ(s.core.state().status_text, "Stopping");
    EXPECT_EQ(os.tooltip, "Orvane Wallet: stopping");
    std::uint64_t quit_at = os.now_ms;
    // Each 500 ms tick up to 45000 leaves the engine alone, since the host ends it only when the
    // time since Quit exceeds quit_grace_ms.
    for (std::uint64_t t = 500; t <= 45000; t += 500) {
        os.now_ms = quit_at + t;
        s.core.on_timer(quit_timer);
        ASSERT_FALSE(s.engine->terminated_with) << t;
    }
    // At 45500, which is over 45000, the engine is ended with exit code 1, the timer killed, the
    // window destroyed, and on_destroy removes the tray and ends the loop.
    os.now_ms = quit_at + 45500;
    s.core.on_timer(quit_timer);
    EXPECT_EQ(s.engine->terminated_with, 1);
    EXPECT_EQ(os.timers.count(quit_timer), 0u);
    EXPECT_TRUE(os.logged("destroy"));
    EXPECT_TRUE(os.logged("tray remove"));
    EXPECT_TRUE(os.logged("end loop"));
}

TEST(Quit, EndsAsSoonAsTheEngineHasGone) {
    Started s({core_engine_line + "\n"});
    s.core.quit();
    // The quitting flag makes a second call return before doing anything.
    s.core.quit();  // a second Quit does nothing
    EXPECT_EQ(std::count(s.os.log.begin(), s.os.log.end(), "destroy"), 0);
    // Once an exit code is present, the next tick closes the window without ending the engine by
    // force.
    s.engine->exit_code = 0;
    s.core.on_timer(quit_timer);
    EXPECT_FALSE(s.engine->terminated_with);
    EXPECT_TRUE(s.os.logged("destroy"));
}

// When the output ends during Quit, the window is closed at once, and the stopped message is not
// shown.
TEST(Quit, TheEndOfOutputWhileQuittingClosesTheWindow) {
    Started s({core_engine_line + "\n"});
    s.core.quit();
    s.deliver();  // the ENGINE line, then the end of the output
    EXPECT_TRUE(s.os.logged("destroy"));
    EXPECT_NE(s.core.state().status_text, "The engine stopped. Close this window and open Orvane Wallet again.");
}

// A start during Quit must find the claim free, and wait only while this copy's engine still runs.
TEST(Quit, TheClaimGoesAtOnceAndTheEngineTurnWhenTheEngineHasGone) {
    Started s({core_engine_line + "\n"});
    s.os.log.clear();
    s.core.quit();
    EXPECT_TRUE(s.os.logged("release"));
    EXPECT_FALSE(s.os.logged("turn ends"));
    s.deliver();  // the ENGINE line, then the end of the output
    const auto turn_ends = std::find(s.os.log.begin(), s.os.log.end(), "turn ends");
    EXPECT_LT(turn_ends, std::find(s.os.log.begin(), s.os.log.end(), "destroy"));
}

// The question whether the session may end is answered at once, with the end held and nothing
// ended; once it ends, the engine is told to end within what Windows allows and the host waits
// for it no longer than that; an end cancelled leaves the wallet and its engine running.
TEST(Quit, TheSessionsEndEndsTheEngineWithinWhatWindowsAllows) {
    // Each row starts a new host whose engine does not end by itself; on_sleep sets the exit code
    // once the given time has passed since the question.
    const struct {
        const char* name;
        bool ending;
        std::optional<std::uint64_t> engine_ends_after_ms;
        std::uint64_t waited_ms;
    } rows[] = {
        {"the engine ends within the wait", true, 1200, 1200},
        {"the engine outlasts the wait", true, std::nullopt, 5000},
        {"the session goes on after all", false, 1200, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Started s({core_engine_line + "\n"});
        s.engine->output.clear();
        const std::uint64_t asked = s.os.now_ms;
        s.os.on_sleep = [&] {
            if (row.engine_ends_after_ms && s.os.now_ms - asked >= *row.engine_ends_after_ms) s.engine->exit_code = 0;
        };
        s.core.on_session_ending();
        EXPECT_TRUE(s.os.logged("hold session end: Orvane Wallet is saving its data before it closes."));
        // Holding the end must not block: no time passes, nothing is written to the engine and
        // quitting is not set.
        EXPECT_EQ(s.os.now_ms, asked);
        EXPECT_EQ(s.engine->input, "");
        EXPECT_FALSE(s.engine->input_closed);
        EXPECT_FALSE(s.core.state().quitting);
        EXPECT_FALSE(s.os.logged("let session end"));
        s.core.on_session_end(row.ending);
        EXPECT_EQ(s.os.now_ms - asked, row.waited_ms);
        EXPECT_EQ(s.os.log.back(), "let session end");
        // The QUIT line carries session_end_within_ms, so the engine is asked to finish within
        // 4000 ms, before its input is closed.
        EXPECT_EQ(s.engine->input, row.ending ? "QUIT {\"within_ms\":4000}\n" : "");
        EXPECT_EQ(s.engine->input_closed, row.ending);
        EXPECT_EQ(s.core.state().quitting, row.ending);
        // The window stays and the engine is not ended by force here; any later end comes from the
        // quit timer.
        EXPECT_FALSE(s.os.logged("destroy"));
        EXPECT_FALSE(s.engine->terminated_with);
    }
}

// Once the engine's output has ended, Quit destroys the window at once and starts no timer, since
// there is nothing left to wait for.
TEST(Quit, AfterTheEngineStoppedTheWindowGoesAtOnce) {
    Started s({core_engine_line + "\n"});
    s.deliver();  // the engine's output ends while the host runs
    s.core.on_command(id_tray_quit);
    EXPECT_TRUE(s.os.logged("destroy"));
    EXPECT_TRUE(s.os.timers.empty());
    EXPECT_FALSE(s.engine->terminated_with);
}

// The stopped text must be seen over the page, and opening the wallet again must bring a new engine:
// the claim is given up and closing the window ends this copy.
TEST(EngineStopped, TheTextIsInFrontAndClosingEndsThisCopy) {
    // When the engine stops, the stopped text is shown over the page with a script and the claim
    // is released, so the next start brings a new engine.
    FakeHostPlatform os;
    os.webview_request_ok = true;
    os.child = std::make_shared<FakeChildScript>();
    os.child->output.push_back(core_engine_line + "\n");
    HostCore core(os);
    os.attach(core);
    core.start_up();
    core.on_webview_controller(true);
    os.run_workers();
    os.deliver(core);  // the ENGINE line, then the end of the output
    EXPECT_EQ(core.state().status_text, "The engine stopped. Close this window and open Orvane Wallet again.");
    EXPECT_TRUE(os.logged("script: " + front_text_script(core.state().status_text)));
    // The script puts the text in as a JSON-style string, so a quote in it is escaped.
    EXPECT_NE(front_text_script("a\"b").find(R"(d.textContent="a\"b")"), std::string::npos);
    EXPECT_TRUE(os.logged("release"));
    EXPECT_FALSE(os.logged("destroy"));
    // With the engine stopped, closing quits instead of hiding the window.
    core.on_close();
    EXPECT_TRUE(os.logged("destroy"));
    EXPECT_FALSE(os.logged("hide"));
}

// Quit updates the page's status element with a script, but only when a web view exists.
TEST(Quit, ThePageIsToldTheWalletIsStopping) {
    FakeHostPlatform os;
    os.webview_request_ok = true;
    HostCore core(os);
    os.attach(core);
    core.start_up();
    core.on_webview_controller(true);
    core.quit();
    EXPECT_TRUE(os.logged("script: document.getElementById('pill-text').textContent='stopping'"));
}

// When no engine was ever started, Quit has nothing to wait for and destroys the window at once.
TEST(Quit, WithoutAnEngineTheWindowGoesAtOnce) {
    FakeHostPlatform os;
    HostCore core(os);
    os.attach(core);
    core.start_up();
    core.quit();
    EXPECT_TRUE(os.logged("destroy"));
    EXPECT_TRUE(os.timers.empty());
}

// The core is neither attached nor started; each close hides the window, but the balloon is shown
// only once.
TEST(Window, CloseHidesAndBalloonsOnce) {
    FakeHostPlatform os;
    HostCore core(os);
    core.on_close();
    core.on_close();
    EXPECT_EQ(std::count(os.log.begin(), os.log.end(), "hide"), 2);
#ifdef _WIN32
    const std::string balloon = "balloon: Orvane Wallet is still running: The window is in the tray. Right-click the icon "
                                "to open, lock or quit the wallet.";
#else
    const std::string balloon = "balloon: Orvane Wallet is still running: The window is in the tray. The icon's menu "
                                "opens, locks or quits the wallet.";
#endif
    EXPECT_EQ(std::count(os.log.begin(), os.log.end(), balloon), 1);
    core.on_tray(platform::TrayMouse::right_up);
    // The menu is Open, Lock, a separator, the current tray text grayed out, a separator and Quit;
    // entries with id 0 cannot be chosen.
    EXPECT_EQ(os.log.back(), "menu: [1001 Open Orvane Wallet] [1002 Lock] [0 ] [0 grayed Orvane Wallet] [0 ] [1003 Quit Orvane Wallet]");
    core.on_posted({platform::PostedKind::activate, {}});
    EXPECT_EQ(os.log.back(), "front");
    os.log.clear();
    // Any mouse event other than a left click or a right click or menu request does nothing.
    core.on_tray(platform::TrayMouse::other);  // hovering, a middle click
    EXPECT_TRUE(os.log.empty());
    core.on_tray(platform::TrayMouse::left_up);
    EXPECT_EQ(os.log, (std::vector<std::string>{"show", "front"}));
}

// Where the desktop shows no tray, a hidden window could never come back: closing it quits,
// the engine's input closed as the tray's Quit closes it, and nothing is said about a tray.
TEST(Window, CloseWithoutATrayQuits) {
    // With no tray shown, close calls quit: the engine's input is closed and the quit timer set,
    // with no hiding and no balloon.
    FakeHostPlatform os;
    os.tray_visible = false;
    os.child = std::make_shared<FakeChildScript>();
    HostCore core(os);
    os.attach(core);
    core.start_up();
    core.on_close();
    EXPECT_FALSE(os.logged("hide"));
    EXPECT_TRUE(core.state().quitting);
    EXPECT_TRUE(os.child->input_closed);
    EXPECT_EQ(os.timers.count(quit_timer), 1u);
    for (const auto& line : os.log) EXPECT_FALSE(line.starts_with("balloon")) << line;
    // Once the engine has gone, the window goes with it.
    os.child->exit_code = 0;
    core.on_timer(quit_timer);
    EXPECT_TRUE(os.logged("destroy"));
}

}  // namespace
}  // namespace orv::host
