// The host core over the Linux backend, against a stub engine on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/host_platform_linux.hpp"
#include "platform/process.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"
#include "testing/watched_events.hpp"
#include "window_host/engine_lines.hpp"
#include "window_host/host_core.hpp"

namespace orv::host {
namespace {

using platform::HostEvents;
using platform::PostedEvent;
using platform::PostedKind;

// The page token the stub engine uses; every recorded request path is expected to begin with "/t/"
// followed by it.
const std::string page_token = "0123456789abcdef0123456789abcdef";
// The host token the stub reports on this platform. It is checked in the host's config and in the
// X-Orvane-Host header of each recorded request.
const std::string linux_host_token = "fedcba9876543210fedcba9876543210";

// Passes every event on to the host and lets a test look at each posted one after it was handled.
using Watch = orv::testing::WatchedEvents;

// A program folder with a space in its name, holding the stub as the engine.
struct Folder {
    // Declared first on purpose: `app` and `record` are built from `dir.path()` in member order,
    // so `dir` must already exist when they are initialised.
    orv::testing::TempDir dir;
    std::string app = (dir.path() / "Orvane Wallet app").string();
    std::string record = (dir.path() / "record.txt").string();

    // Makes the spaced folder and links the stub under the engine's file name. The stub is then
    // told where to write its record and how to behave. These environment variables belong to the
    // whole process, so each new Folder overwrites the mode and record path set by the last one.
    explicit Folder(const char* mode) {
        std::filesystem::create_directories(app);
        std::filesystem::create_symlink(STUB_ENGINE_PATH, app + "/orvane-wallet-engine");
        ::setenv("STUB_ENGINE_RECORD", record.c_str(), 1);
        ::setenv("STUB_ENGINE_MODE", mode, 1);
    }
    // The host program's path sits inside the spaced folder, so the engine's argv and cwd in the
    // record show whether the space survives. The temp dir is passed as the third option.
    platform::LinuxHostOptions options() const {
        return {{}, app + "/Orvane Wallet", (dir.path()).string()};
    }
    // Returns an empty string until the stub has written anything, so `eventually()` loops can
    // poll it before the file exists.
    std::string recorded() const {
        return std::filesystem::exists(record) ? orv::testing::read_file(record) : std::string();
    }
};

std::string port_of(const std::string& url) {
    auto from = std::string("http://127.0.0.1:").size();
    return url.substr(from, url.find('/', from) - from);
}

// The first STATE line drives the test: it reads the tray, posts a lock, then quits. The
// `!quitting` guard keeps that from running twice if more STATE lines arrive after Quit.
TEST(HostOnLinux, StartsTheEngineReadsItsStateAndStopsIt) {
    Folder folder("normal");
    platform::LinuxHostPlatform os(folder.options());
    HostCore core(os);
    ASSERT_TRUE(core.start_up());
    std::string tray_after_state;
    EngineResponse lock;
    Watch watch(core, [&](const PostedEvent& e) {
        if (e.kind == PostedKind::engine_line && e.text.starts_with("STATE ") && !core.state().quitting) {
            tray_after_state = core.state().tray_text;
            lock = core.engine_post("api/lock", "{}");
            core.on_command(id_tray_quit);
        }
    });
    // The loop returns only after Quit has finished. The worker threads are joined before any
    // state is read, and the instance claim is released so later tests can claim it again.
    os.run_event_loop(watch);
    os.join_workers();
    os.release_single_instance();

    // The tray text is built from the stub's STATE reply: balance, node sync and block height.
    EXPECT_EQ(tray_after_state, "Orvane Wallet: 1.5 ORV, node synced, block 1234");
    EXPECT_EQ(os.tooltip(), "Orvane Wallet: stopping");
    EXPECT_TRUE(core.state().engine_stopped);
    EXPECT_TRUE(lock.ok);
    EXPECT_EQ(lock.body, R"({"ok":true})");
    const auto& url = core.state().engine_url;
    EXPECT_TRUE(is_engine_page_url(url)) << url;
    EXPECT_EQ(core.config().host_token, linux_host_token);
    EXPECT_EQ(core.config().sealed_file_path, "/data/biometric.json");
    // No web view here yet: the page went to the browser once, through the engine's private file.
    EXPECT_EQ(os.opened_urls(), std::vector<std::string>{"file:///data/open.html"});

    auto rec = folder.recorded();
    // The stub records argv joined by '|'. The ui and signer paths must sit in the spaced app
    // folder, and the engine must be told to exit with its parent.
    EXPECT_NE(rec.find("argv --ui|" + folder.app + "/ui|--signer|" + folder.app + "/orvane-signer|--exit-with-parent\n"),
              std::string::npos) << rec;
    EXPECT_NE(rec.find("cwd " + folder.app + "\n"), std::string::npos) << rec;
    // The header block shared by both requests. The Host port is taken from the engine URL the
    // host accepted.
    std::string head = "Host: 127.0.0.1:" + port_of(url) + "\r\nUser-Agent: OrvaneHost/1\r\nX-Orvane-Host: " + linux_host_token +
                       "\r\nContent-Type: application/json\r\n";
    // A GET carries no Content-Length. The stub appends "\nend\n" after each request it records.
    EXPECT_NE(rec.find("request\nGET /t/" + page_token + "/api/state HTTP/1.1\r\n" + head + "Connection: close\r\n\r\n\nend\n"),
              std::string::npos) << rec;
    // The POST sends "{}" with a Content-Length of 2.
    EXPECT_NE(rec.find("request\nPOST /t/" + page_token + "/api/lock HTTP/1.1\r\n" + head +
                       "Content-Length: 2\r\nConnection: close\r\n\r\n{}\nend\n"),
              std::string::npos) << rec;
    // Shows that Quit closed the engine's input.
    EXPECT_NE(rec.find("input ended"), std::string::npos);
}

// In this mode the stub exits by itself. The texts are captured while engine_ended is handled,
// before quit() can change them.
TEST(HostOnLinux, AnEngineThatEndsOnItsOwnLeavesTheStoppedTexts) {
    Folder folder("exit_early");
    platform::LinuxHostPlatform os(folder.options());
    HostCore core(os);
    ASSERT_TRUE(core.start_up());
    std::string status, tray;
    Watch watch(core, [&](const PostedEvent& e) {
        if (e.kind != PostedKind::engine_ended) return;
        status = core.state().status_text;
        tray = os.tooltip();
        core.quit();  // ends the window at once: the engine is gone
    });
    os.run_event_loop(watch);
    os.join_workers();
    EXPECT_EQ(status, "The engine stopped. Close this window and open Orvane Wallet again.");
    EXPECT_EQ(tray, "Orvane Wallet: stopped");
}

// Each mode gets its own Folder, which resets the stub's mode and record file.
TEST(HostOnLinux, LaterHostLinesAndForeignUrlsAreIgnored) {
    for (const char* mode : {"two_hosts", "bad_url"}) {
        Folder folder(mode);
        platform::LinuxHostPlatform os(folder.options());
        HostCore core(os);
        ASSERT_TRUE(core.start_up());
        int hosts = 0;
        Watch watch(core, [&](const PostedEvent& e) {
            // In two_hosts mode it quits only after the second HOST line, so that line has been
            // handled before the checks run. In bad_url mode it quits on the first HOST line.
            if (e.kind == PostedKind::engine_line && e.text.starts_with("HOST ") && ++hosts == 2) core.quit();
            if (e.kind == PostedKind::engine_line && e.text.starts_with("HOST ") && std::string(mode) == "bad_url")
                core.quit();
        });
        os.run_event_loop(watch);
        os.join_workers();
        // A later HOST line must not replace the token from the first one.
        EXPECT_EQ(core.config().host_token, linux_host_token) << mode;
        if (std::string(mode) == "bad_url") {
            // An engine URL outside the expected form is dropped: none is stored and nothing is
            // opened in the browser.
            EXPECT_EQ(core.state().engine_url, "");
            EXPECT_TRUE(os.opened_urls().empty());
        }
    }
}

// The child is started directly, without start_up, so only the output reader and the line framing
// are exercised.
TEST(HostOnLinux, OutputIsFramedIntoLines) {
    Folder folder("framing");
    platform::LinuxHostPlatform os(folder.options());
    HostCore core(os);
    std::shared_ptr<platform::ChildProcess> child =
        os.start_child({folder.app + "/orvane-wallet-engine", {}, folder.app});
    ASSERT_TRUE(child);
    // Posts one engine_line event per line of output, then engine_ended when the output closes,
    // which ends the loop here.
    core.read_engine_output(child);
    std::vector<std::string> lines;
    Watch watch(core, [&](const PostedEvent& e) {
        if (e.kind == PostedKind::engine_line) lines.push_back(e.text);
        if (e.kind == PostedKind::engine_ended) os.end_event_loop();
    });
    os.run_event_loop(watch);
    // Lines are split on '\n' only: a '\r' stays part of its line, an empty line is kept, and
    // "ENGINEx" comes through as plain text.
    EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "two", "", "ENGINEx"}));
}

// In ignore_eof mode the stub keeps running after its input closes.
TEST(HostOnLinux, AChildThatIgnoresItsClosedInputCanBeEnded) {
    Folder folder("ignore_eof");
    platform::LinuxHostPlatform os(folder.options());
    auto child = os.start_child({folder.app + "/orvane-wallet-engine", {}, folder.app});
    ASSERT_TRUE(child);
    child->close_input();
    // Waits until the stub records that it saw the end of its input.
    ASSERT_TRUE(orv::testing::eventually([&] { return folder.recorded().find("input ended") != std::string::npos; }));
    // No exit code yet: closing the input alone did not end it.
    EXPECT_EQ(child->exit_code(), std::nullopt);
    child->terminate(1);
    // The exit code is available as soon as terminate returns.
    EXPECT_TRUE(child->exit_code().has_value());
    char buf[4096];
    // Drains the rest of the output until it reports the end.
    while (child->read_output(buf, sizeof buf) > 0) {
    }
    // A program that does not exist gives a null child rather than a process.
    EXPECT_EQ(os.start_child({folder.app + "/missing-engine", {}, folder.app}), nullptr);
}

// Talks to the stub through engine_request directly, with no HostCore.
TEST(EngineClientOnLinux, RepliesBodiesAndFailures) {
    Folder folder("normal");
    platform::LinuxHostPlatform os(folder.options());
    auto child = os.start_child({folder.app + "/orvane-wallet-engine", {}, folder.app});
    ASSERT_TRUE(child);
    LineFramer framer;
    std::string url;
    char buf[4096];
    // Reads until the ENGINE line arrives. The framer holds a partial line across reads, and
    // `substr(7)` drops the "ENGINE " prefix.
    while (url.empty()) {
        auto n = child->read_output(buf, sizeof buf);
        // A zero read means the output closed before any URL arrived.
        ASSERT_GT(n, 0u);
        for (auto& line : framer.feed({buf, n}))
            if (line.starts_with("ENGINE ")) url = engine_line_url(line.substr(7)).value_or("");
    }
    auto call = [&](const std::string& method, const std::string& path) {
        return engine_request(os, url, linux_host_token, method, path, "");
    };
    // A 200 whose body says ok false still gives `ok == false`, so ok depends on the body and not
    // only on the status.
    auto refused = call("POST", "api/refuse");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.status, 200u);
    EXPECT_EQ(refused.body, R"({"ok": false,"why":"no"})");
    // A 400 keeps the engine's own error body.
    auto failed = call("POST", "api/fail");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.status, 400u);
    EXPECT_EQ(failed.body, R"({"error":"refused: the host's token is needed"})");
    // The chunked reply is joined into one body.
    auto chunked = call("GET", "api/chunked");
    EXPECT_TRUE(chunked.ok);
    EXPECT_EQ(chunked.body, R"({"a":12})");
    // The query string is passed through unchanged in the request path, as the record check below
    // confirms.
    auto query = call("GET", "api/biometric/challenge?nonce=abc");
    EXPECT_EQ(query.status, 400u);
    // Closing the input makes the normal stub exit. Its output is then drained to the end.
    child->close_input();
    while (child->read_output(buf, sizeof buf) > 0) {
    }
    // Its output closes a moment before it can be reaped.
    EXPECT_TRUE(orv::testing::eventually([&] { return child->exit_code().has_value(); }));
    EXPECT_EQ(child->exit_code(), 0);
    // With nothing listening, the status is 0 and the body is a fixed error text.
    auto gone = call("GET", "api/state");  // nothing listens any more
    EXPECT_FALSE(gone.ok);
    EXPECT_EQ(gone.status, 0u);
    EXPECT_EQ(gone.body, R"({"error":"no answer from the engine"})");

    auto rec = folder.recorded();
    EXPECT_NE(rec.find("POST /t/" + page_token + "/api/refuse HTTP/1.1\r\n"), std::string::npos);
    // An empty body still sends "Content-Length: 0".
    EXPECT_NE(rec.find("Content-Length: 0\r\nConnection: close\r\n\r\n\nend\n"), std::string::npos);
    EXPECT_NE(rec.find("GET /t/" + page_token + "/api/biometric/challenge?nonce=abc HTTP/1.1\r\n"), std::string::npos);
}

// The second platform is destroyed before the first runs its loop, so the activate request must
// reach the first and wait there until its loop runs.
TEST(SingleInstanceOnLinux, ASecondStartBringsTheFirstWindowForward) {
    orv::testing::TempDir dir;
    platform::LinuxHostOptions opts{{}, std::nullopt, dir.path().string()};
    platform::LinuxHostPlatform first(opts);
    ASSERT_EQ(first.claim_single_instance(), platform::InstanceClaim::first);
    {
        platform::LinuxHostPlatform second(opts);
        EXPECT_EQ(second.claim_single_instance(), platform::InstanceClaim::already_running);
        second.bring_first_instance_forward();
    }
    HostCore core(first);
    Watch watch(core, [&](const PostedEvent& e) {
        // The loop ends on the activate event, after the host has handled it.
        if (e.kind == PostedKind::activate) first.end_event_loop();
    });
    first.run_event_loop(watch);
    EXPECT_TRUE(first.window_visible());
    EXPECT_EQ(first.times_brought_forward(), 1);
    first.release_single_instance();
    // After release, a fresh platform on the same folder claims first again.
    platform::LinuxHostPlatform third(opts);
    EXPECT_EQ(third.claim_single_instance(), platform::InstanceClaim::first);
}

// A start while the wallet quits: the quitting copy gives up its claim at once, and the new one
// waits for that copy's engine to end (its last saves may take seconds) before starting its own,
// rather than bringing the closing window forward and leaving nothing running.
TEST(SingleInstanceOnLinux, AStartWhileTheWalletQuitsWaitsForItsEngineThenRuns) {
    // In slow_end mode the engine takes a while to end after its input closes.
    Folder folder("slow_end");
    platform::LinuxHostPlatform first_os(folder.options());
    HostCore first(first_os);
    ASSERT_TRUE(first.start_up());
    // The first host runs on its own thread, so this thread can start the second host while the
    // first is quitting.
    std::thread first_loop([&] {
        Watch watch(first, [&](const PostedEvent& e) {
            if (e.kind == PostedKind::engine_line && e.text.starts_with("HOST ")) first.on_command(id_tray_quit);
        });
        first_os.run_event_loop(watch);
    });
    // Its engine's input closes once Quit has begun.
    ASSERT_TRUE(orv::testing::eventually([&] { return folder.recorded().find("input ended") != std::string::npos; }));

    platform::LinuxHostPlatform second_os(folder.options());
    HostCore second(second_os);
    // start_up should wait for the first engine to end and then return true, rather than give up
    // at once.
    const bool started = second.start_up();
    first_loop.join();
    first_os.join_workers();
    EXPECT_TRUE(started) << "the second start left at once";
    if (started) {
        Watch watch(second, [&](const PostedEvent& e) {
            if (e.kind == PostedKind::engine_line && e.text.starts_with("HOST ")) second.on_command(id_tray_quit);
        });
        second_os.run_event_loop(watch);
        second_os.join_workers();
    }
    // The first engine ended before the second began.
    const std::string rec = folder.recorded();
    // The search for "ended\n" starts 12 characters past "input ended\n", which is that line's
    // length, so it skips the "ended" inside that line.
    const auto first_ended = rec.find("ended\n", rec.find("input ended\n") + 12);
    // Finds the second "argv " entry by searching from one past the first.
    const auto second_began = rec.find("argv ", rec.find("argv ") + 1);
    ASSERT_NE(first_ended, std::string::npos) << rec;
    ASSERT_NE(second_began, std::string::npos) << rec;
    EXPECT_LT(first_ended, second_began) << rec;
}

// `perms::all` makes the folder writable by anyone.
TEST(SingleInstanceOnLinux, AFolderOthersCanWriteIsNotTrusted) {
    orv::testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
    platform::LinuxHostOptions opts{{}, std::nullopt, dir.path().string()};
    platform::LinuxHostPlatform first(opts), second(opts);
    EXPECT_EQ(first.claim_single_instance(), platform::InstanceClaim::first);
    // Both claims report first, and no lock file is made: a folder others can write is not used
    // for the lock.
    EXPECT_EQ(second.claim_single_instance(), platform::InstanceClaim::first);
    EXPECT_FALSE(std::filesystem::exists(dir / "OrvaneWalletWindow.lock"));
}

// Anyone can make /tmp/orvane-wallet-<uid> first: such a folder is passed over for the next one.
TEST(SingleInstanceOnLinux, TheFolderIsTheFirstOneOfOurOwn) {
    orv::testing::TempDir dir;
    namespace fs = std::filesystem;
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    fs::create_directories(dir / "group");
    fs::permissions(dir / "group", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const std::string made = (dir / "made").string();
    // The world-writable folder, the group-readable one and the empty entry are skipped. `made`
    // does not exist yet and is created.
    EXPECT_EQ(platform::first_private_folder({(dir / "open").string(), (dir / "group").string(), "", made}), made);
    // The created folder gets owner-only permissions (0700).
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all);
    // With no usable candidate, the result is an empty string.
    EXPECT_EQ(platform::first_private_folder({(dir / "open").string()}), "");
    // A folder that is already private and comes first is taken before the later ones.
    EXPECT_EQ(platform::first_private_folder({made, (dir / "open").string()}), made);
}

TEST(HostProgram, AnswersItsOptionsUnderItsOwnName) {
    std::string program = HOST_PROGRAM_PATH;
    EXPECT_EQ(std::filesystem::path(program).filename(), "Orvane Wallet");
    // With both flags given, the output is the version line alone.
    auto version = platform::run_process({program, "--help", "--version"});
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->exit_code, 0);
    EXPECT_EQ(version->out, "Orvane Wallet 0.0.2 (window host)\n");
    // This system's program, window and line ends; nothing of the Windows build's.
    auto help = platform::run_process({program, "/?"});
    ASSERT_TRUE(help.has_value());
    EXPECT_EQ(help->out,
              "Orvane Wallet 0.0.2 (window host)\n"
              "Usage: \"Orvane Wallet\" [--version | --help]\n"
              "Without flags it starts orvane-wallet-engine next to it (with the page and the signer beside it) "
              "and shows the wallet in a window, or in the browser where there is no display.\n");
}

// One version for the whole wallet: the window host, the engine and the tool say the same.
TEST(HostProgram, SaysTheEnginesAndTheToolsVersion) {
    // Takes the first line of output, strips a " (window host)" tail, and returns the last
    // space-separated word. For example, a line ending "0.0.2 (window host)" gives "0.0.2".
    auto last_word = [](const std::vector<std::string>& argv) {
        auto run = platform::run_process(argv);
        EXPECT_TRUE(run.has_value() && run->exit_code == 0) << argv[0];
        // A run that failed gives an empty string, so the comparisons below fail instead of
        // reading a missing result.
        if (!run) return std::string();
        std::string line = run->out.substr(0, run->out.find('\n'));
        const std::string host_tail = " (window host)";
        if (line.ends_with(host_tail)) line.resize(line.size() - host_tail.size());
        return line.substr(line.rfind(' ') + 1);
    };
    const std::string host = last_word({HOST_PROGRAM_PATH, "--version"});
    EXPECT_EQ(host, "0.0.2");
    EXPECT_EQ(last_word({orv::testing::engine_program().string(), "--version"}), host);
    EXPECT_EQ(last_word({orv::testing::binary_path("cli/orvane-wallet").string(), "--version"}), host);
}

}  // namespace
}  // namespace orv::host
