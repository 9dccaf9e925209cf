/*
 * Tests the engine's start-up in two layers: the option helpers called directly, then the built
 * engine run as a child process through `EngineProcess`. A run is described by an `EngineLaunch`,
 * and most tests wait for the hand-over lines on standard output. They then send requests to the
 * page behind its token and close standard input, which the engine takes as the host leaving and
 * answers with exit code 0. A failed start is recognised by exit code 101 and a `could not start`
 * line on standard error. The option tests change process-wide environment variables, so they
 * restore or unset them before returning.
 */
#include "engine/startup.hpp"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.hpp"
#include "platform/listener.hpp"
#include "platform/process.hpp"
#include "testing/engine_process.hpp"
#include "testing/script_signer.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

using testing::EngineLaunch;
using testing::EngineProcess;
using testing::TempDir;
namespace fs = std::filesystem;

#ifndef _WIN32
// Masks with 07777 rather than 0777 so that the sticky, setuid and setgid bits stay in the result;
// the row expecting 01777 depends on this.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}
#endif

// Splits a log file into lines without a trailing empty entry. "a\nb\n" gives {"a","b"}, and
// "a\n\nb" gives {"a","","b"}.
std::vector<std::string> signer_log_lines(const fs::path& p) {
    std::vector<std::string> out;
    const std::string text = testing::read_file(p);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        // When no newline is left, `nl` is npos, so `nl - pos` is very large and substr takes the
        // rest of the text.
        out.push_back(text.substr(pos, nl - pos));
        // Jumping to the end on npos is what stops the loop; without it, `npos + 1` would wrap to
        // 0 and the loop would start over.
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

// A launch into that data folder, everything else as the helper's defaults.
EngineLaunch launch_in(const fs::path& data_dir, std::optional<fs::path> signer = std::nullopt) {
    // Only the data folder and the signer are set; the port, rpc, args and env keep whatever
    // `EngineLaunch` gives by default.
    EngineLaunch launch;
    launch.data_dir = data_dir;
    launch.signer = std::move(signer);
    return launch;
}

// ---- options ----

TEST(Options, ArgValueTakesTheArgumentAfterTheFirstMatch) {
    // "--ui" follows "--data-dir", so it is taken as a value even though it looks like an option.
    // "--port" appears twice, so the first match gives "1". "--rpc" is last, so it has no value.
    const Args args = {"engine", "--data-dir", "--ui", "--port", "1", "--port", "2", "--rpc"};
    EXPECT_EQ(arg_value(args, "--data-dir"), "--ui");
    EXPECT_EQ(arg_value(args, "--port"), "1");
    EXPECT_EQ(arg_value(args, "--rpc"), std::nullopt);
    EXPECT_EQ(arg_value(args, "--signer"), std::nullopt);
    EXPECT_TRUE(has_arg(args, "--ui"));
    // `has_arg` also looks at the program path, which is why "engine" counts as present.
    EXPECT_TRUE(has_arg(args, "engine"));
    EXPECT_FALSE(has_arg(args, "--open"));
}

TEST(Options, PortValues) {
    struct Case {
        std::string text;
        std::optional<std::uint16_t> port;
    };
    // The rejected cases show the exact rules: leading zeros are allowed, but only a single "+"
    // sign is. Surrounding spaces, hex and a sign of "-" are refused. A 20-digit number is refused
    // instead of wrapping past 65535.
    const std::vector<Case> cases = {
        {"0", 0},      {"8080", 8080}, {"+5", 5},         {"65535", 65535}, {"0008", 8},
        {"65536", {}}, {"70000", {}},  {"-1", {}},        {"", {}},         {"+", {}},
        {"++5", {}},   {" 5", {}},     {"5 ", {}},        {"0x10", {}},     {"99999999999999999999", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

TEST(Options, DefaultsAndTheEnvironment) {
    // HOME is saved so it can be put back at the end, because other tests in the same process read
    // the environment.
    const char* home = std::getenv("HOME");
    const std::optional<std::string> saved_home = home ? std::optional<std::string>(home) : std::nullopt;
    testing::set_env("HOME", "/home/someone");
    testing::unset_env("ORVANE_WALLET_DATA");
    testing::unset_env("ORVANE_WALLET_URL_FILE");
    testing::unset_env("ORVANE_SIGNER_LIGHT_KDF");
    // Both ports are given as 70000, which `parse_port` refuses. The expected 0 and 26811 are
    // therefore the defaults that `read_options` falls back to, not the given values.
    EngineOptions o = read_options({"engine", "--port", "70000", "--bridge-port", "70000"});
    EXPECT_EQ(o.data_dir, fs::path("/home/someone/.orvane-wallet"));
    EXPECT_EQ(o.port, 0);
    EXPECT_EQ(o.bridge_port, 26811);
    EXPECT_FALSE(o.light_kdf);
    EXPECT_FALSE(o.ui_dir);
    EXPECT_FALSE(o.rpc);
    EXPECT_EQ(o.signer.filename(), "orvane-signer");
    EXPECT_FALSE(o.url_file);

    testing::unset_env("HOME");
    // With HOME unset, the default data folder becomes relative to the working directory.
    EXPECT_EQ(read_options({"engine"}).data_dir, fs::path("./.orvane-wallet"));
    testing::set_env("ORVANE_WALLET_DATA", "");
    // A variable that is set but empty is still used as the data path, and `--data-dir` on the
    // next line takes precedence over it.
    EXPECT_EQ(read_options({"engine"}).data_dir, fs::path(""));
    EXPECT_EQ(read_options({"engine", "--data-dir", "d"}).data_dir, fs::path("d"));
    // By the expectations below, setting the light-KDF variable at all turns `light_kdf` on even
    // when it is empty. An empty URL-file variable leaves `url_file` unset.
    testing::set_env("ORVANE_SIGNER_LIGHT_KDF", "");
    testing::set_env("ORVANE_WALLET_URL_FILE", "");
    o = read_options({"engine", "--rpc", "", "--exit-with-parent", "--open", "--ui", "u", "--signer", "s"});
    EXPECT_TRUE(o.light_kdf);
    EXPECT_FALSE(o.url_file);
    // `--rpc ""` is kept as an empty string rather than read as absent, so `rpc` holds a value.
    EXPECT_EQ(o.rpc, "");
    EXPECT_TRUE(o.exit_with_parent);
    EXPECT_TRUE(o.open_browser);
    EXPECT_EQ(o.ui_dir, fs::path("u"));
    EXPECT_EQ(o.signer, fs::path("s"));
    // Unsets the three variables so the engine processes started by later tests are not affected
    // by them.
    for (const char* v : {"ORVANE_WALLET_DATA", "ORVANE_SIGNER_LIGHT_KDF", "ORVANE_WALLET_URL_FILE"}) testing::unset_env(v);
    if (saved_home) testing::set_env("HOME", saved_home->c_str());
}

TEST(Options, TokensAndLossyText) {
    const std::string a = random_token();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
    // Two calls should never give the same 16 random bytes, so equal tokens would mean the source
    // is not random.
    EXPECT_NE(a, random_token());
    EXPECT_EQ(lossy_utf8("plain ü"), "plain ü");
    // The byte 0xff can never appear in UTF-8. It is replaced by EF BF BD, the UTF-8 form of
    // U+FFFD, and the bytes around it are kept.
    EXPECT_EQ(lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

// ---- the running program ----

TEST(Engine, VersionPrintsItsLineAndNothingElseHappens) {
    TempDir dir;
    // "--version" is also the value of "--data-dir" here, yet `has_arg` still finds it. The run
    // therefore shows that the version check comes before any use of the data folder. The
    // temporary working directory stays empty, so nothing was created in it.
    auto r = platform::run_process({testing::engine_program().string(), "--data-dir", "--version"},
                                   platform::ProcessOptions{{}, std::nullopt, dir.path().string()});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out, "orvane-wallet-engine 0.0.2\n");
    EXPECT_EQ(r->err, "");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Engine, HandsOverItsUrlAndHostToken) {
    TempDir dir;
    EngineLaunch launch = launch_in(dir / "data" / "wallet");
    launch.env["ORVANE_WALLET_URL_FILE"] = (dir / "url.json").string();
    launch.rpc = testing::unused_loopback_url();
    EngineProcess engine(launch);
    // The ENGINE line comes first and the HOST line second; the test depends on that order.
    const auto engine_line = engine.read_line();
    const auto host_line = engine.read_line();
    ASSERT_TRUE(engine_line && host_line) << engine.stderr_text();

    std::smatch m;
    ASSERT_TRUE(std::regex_match(*engine_line, m,
                                 std::regex(R"re(ENGINE \{"pid":(\d+),"url":"http://127\.0\.0\.1:(\d+)/t/([0-9a-f]{32})/"\})re")))
        << *engine_line;
    // The pid in the hand-over must be the child's own, so a host can tell which process it
    // started.
    EXPECT_EQ(std::stoi(m[1]), engine.pid());
    const std::string page_token = m[3];
    const std::string biometric = path_to_utf8(dir / "data" / "wallet" / "biometric.json");
    ASSERT_TRUE(std::regex_match(*host_line, m, std::regex(R"re(HOST \{"biometric_file":"(.*)","token":"([0-9a-f]{32})"\})re")))
        << *host_line;
    const std::string host_token = m[2];
    // `substr(5)` removes "HOST " (4 letters and a space) so that the JSON that follows parses.
    // Comparing the parsed value avoids escaping differences in the regex capture.
    EXPECT_EQ(json::parse(host_line->substr(5))->at("biometric_file"), biometric);
    EXPECT_NE(host_token, page_token);

    // `substr(7)` removes "ENGINE " (6 letters and a space). The URL file must therefore hold
    // exactly the JSON object from the ENGINE line.
    EXPECT_EQ(testing::read_file(dir / "url.json"), engine_line->substr(7));
    EXPECT_TRUE(testing::owner_only_mode(dir / "url.json"));
#ifndef _WIN32
    // The data folder did not exist before and is created with mode 0700.
    EXPECT_EQ(mode_of(dir / "data" / "wallet"), 0700u);
#endif
    const std::string settings = testing::read_file(dir / "data" / "wallet" / "settings.json");
    // A URL given with `--rpc` is written into the settings, together with a flag recording that
    // it came from the command line.
    EXPECT_NE(settings.find("\"rpc\": \"" + *launch.rpc + "\""), std::string::npos) << settings;
    EXPECT_NE(settings.find("\"rpc_named\": true"), std::string::npos) << settings;

    // Closing standard input is how the host signals that it has gone. The engine exits 0 and
    // writes nothing more to standard output.
    engine.close_stdin();
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_EQ(engine.read_line(), std::nullopt);  // nothing else on standard output
    const std::string err = engine.stderr_text();
    EXPECT_NE(err.find("engine: the host is gone; exiting\n"), std::string::npos) << err;
    // Neither token may appear in the error output, since the log can be read by others.
    EXPECT_EQ(err.find(page_token), std::string::npos) << err;
    EXPECT_EQ(err.find(host_token), std::string::npos) << err;
}

// Each start names its page with a key of its own, so that a page left open from an earlier start
// (or whatever took its port since) is told apart.
TEST(Engine, EachStartKeysItsApiAnswersAfresh) {
    TempDir dir;
    std::vector<std::string> keys;
    for (int start = 0; start < 2; ++start) {
        // The same data folder is used for both starts, so the only difference between the two
        // keys is the restart.
        EngineLaunch launch = launch_in(dir / "data");
        launch.rpc = testing::unused_loopback_url();
        EngineProcess engine = EngineProcess::started(launch);
        const auto state = engine.page("GET", "api/state");
        const auto key = state.header("X-Orvane-Page-Key");
        ASSERT_TRUE(key) << state.head;
        EXPECT_TRUE(std::regex_match(*key, std::regex("[0-9a-f]{32}"))) << *key;
        // A POST carries the same key as the GET, so the key belongs to the whole start and not to
        // one request.
        EXPECT_EQ(engine.page("POST", "api/nothing", "{}").header("X-Orvane-Page-Key"), key);
        // The key is never part of the page URL, and it differs from the host token.
        EXPECT_EQ(engine.url().find(*key), std::string::npos);
        EXPECT_NE(*key, engine.host_token());
        keys.push_back(*key);
        engine.close_stdin();
        EXPECT_EQ(engine.wait(), 0);
        EXPECT_EQ(engine.stderr_text().find(*key), std::string::npos);
    }
    EXPECT_NE(keys[0], keys[1]);
}

// The page says when the Node URL setting is not what decides the node.
TEST(Engine, TheStateNamesWhatDecidesTheNode) {
    TempDir dir;
    struct Case {
        std::string option;
        std::optional<std::string> environment;
        std::string decided_by;
    };
    // One URL is used for every option, so only the environment variable and its value change from
    // case to case.
    const std::string url = testing::unused_loopback_url();
    // (Without either the setting decides, which the state view's own tests show.)
    const std::vector<Case> cases = {
        {url, std::nullopt, "option"},
        {url, url, "environment"},
        {url, testing::unused_loopback_url(), "environment"},
        {url, "", "option"},  // an empty variable counts as unset
    };
    for (const Case& c : cases) {
        EngineLaunch launch = launch_in(dir / "data");
        launch.rpc = c.option;
        // In the third case the environment variable names a different URL from the option, and
        // the environment still decides. In the second case the two are equal and the environment
        // is reported anyway.
        if (c.environment) launch.env["ORVANE_WALLET_RPC"] = *c.environment;
        EngineProcess engine = EngineProcess::started(launch);
        auto state = json::parse(engine.page("GET", "api/state").body);
        ASSERT_TRUE(state);
        EXPECT_EQ((*state)["node"]["decided_by"], c.decided_by) << c.environment.value_or("(unset)");
        engine.close_stdin();
        EXPECT_EQ(engine.wait(), 0);
    }
}

TEST(Engine, OpensThenAsksTheStatusOfASignerWithOnlyPathAndTheLightFlag) {
    // Runs once with the light KDF and once with the variable set to empty. The second run expects
    // no flag in the signer's environment.
    for (const bool light : {true, false}) {
        TempDir dir;
        auto signer = testing::write_script_signer(dir.path());
        EngineLaunch launch = launch_in(dir / "data", signer.program);
        if (!light) launch.env["ORVANE_SIGNER_LIGHT_KDF"] = "";
        EngineProcess engine = EngineProcess::started(launch);
        // Start-up sends exactly two requests, numbered from 1: `open` with the vault path inside
        // the data folder, then `status`.
        EXPECT_EQ(signer_log_lines(signer.requests_log),
                  (std::vector<std::string>{
                      json::write_compact(json::Value{{"id", 1}, {"op", "open"}, {"path", (dir / "data" / "vault.json").string()}}),
                      R"({"id":2,"op":"status"})"}));
        // The signer's environment is reduced to PATH plus, in the light run,
        // `ORVANE_SIGNER_LIGHT_KDF=1`. Nothing else from the engine's environment reaches it.
        std::vector<std::string> expected_env = {"PATH=" + std::string(std::getenv("PATH"))};
        if (light) expected_env.push_back("ORVANE_SIGNER_LIGHT_KDF=1");
        std::vector<std::string> env = signer_log_lines(signer.env_log);
#ifdef _WIN32
        // Wine's loader gives every process the system's folders and its own settings.
        std::erase_if(env, [](const std::string& e) {
            return e.starts_with("WINE") || e.starts_with("SystemDrive=") || e.starts_with("SystemRoot=");
        });
#endif
        // Both lists are sorted so that the order in which the variables were passed does not
        // matter.
        std::sort(env.begin(), env.end());
        std::sort(expected_env.begin(), expected_env.end());
        EXPECT_EQ(env, expected_env);
    }
}

TEST(Engine, ALineOnStandardInputThatIsNotUtf8EndsItLikeTheEndOfInput) {
    TempDir dir;
    EngineProcess engine = EngineProcess::started(launch_in(dir / "data"));
    // The valid line is a check that the engine is still serving before the bad line is written.
    engine.write_stdin("fine\n");
    EXPECT_EQ(engine.page("POST", "api/activity").body, R"({"ok":true})");
    // A line containing the byte 0xff is not UTF-8. It ends the engine with the same exit 0 and
    // message as closed input.
    engine.write_stdin("bad \xff line\n");
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_NE(engine.stderr_text().find("engine: the host is gone; exiting\n"), std::string::npos);
}

TEST(Engine, APortAlreadyTakenStopsItBeforeAnyHandOver) {
    TempDir dir;
    // Binding port 0 gets any free port, which this listener then keeps occupied for the whole
    // test.
    auto taken = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(taken);
    EngineLaunch launch = launch_in(dir / "data");
    // "--bridge-port 0" keeps the bridge from colliding with anything, so the page port is the
    // only cause of the failure.
    launch.args = {"--port", std::to_string(taken->port()), "--bridge-port", "0"};
    EngineProcess engine(launch);
    // No hand-over line is written, so a host never receives a URL for a page that is not there.
    EXPECT_EQ(engine.read_line(), std::nullopt);
    EXPECT_EQ(engine.wait(), 101);
    // The port named, and the way out.
    const std::string line = "engine: could not start: serve: the page's port " + std::to_string(taken->port()) +
                             " is in use by another program; start with --port naming a free port, or 0 for any\n";
    const std::string said = engine.stderr_text();
    // The report may follow other lines on standard error, so the test accepts it either at the
    // start or right after a newline.
    EXPECT_TRUE(said.starts_with(line) || said.find("\n" + line) != std::string::npos) << said;
}

TEST(Engine, ASignerThatStopsAtOnceStopsTheEngine) {
    TempDir dir;
    // The script signer exits at once, so the first request, `open`, gets the refusal "the signer
    // stopped".
    auto signer = testing::write_script_signer(dir.path(), {"EXIT"});
    EngineProcess engine(launch_in(dir / "data", signer.program));
    EXPECT_EQ(engine.read_line(), std::nullopt);
    EXPECT_EQ(engine.wait(), 101);
    EXPECT_NE(engine.stderr_text().find("engine: could not start: open the vault path: Refused(\"the signer stopped\")\n"),
              std::string::npos)
        << engine.stderr_text();
}

TEST(Engine, AFailedStartLeavesNoSignerBehind) {
    TempDir dir;
    // The signer refuses `status` and then neither reads nor answers any more.
    auto signer = testing::write_script_signer(dir.path(), {R"({"id":{id},"ok":true})", "{\"id\":{id},\"ok\":false,\"error\":\"no\"}\nHANG"});
    EngineProcess engine(launch_in(dir / "data", signer.program));
    EXPECT_EQ(engine.wait(), 101);
    EXPECT_NE(engine.stderr_text().find("engine: could not start: signer status: Refused(\"no\")\n"), std::string::npos)
        << engine.stderr_text();
    // The signer's pid is read from the script's own log. The process must be gone after the
    // engine exits, even though the signer would never have stopped by itself.
    EXPECT_FALSE(testing::process_exists(std::stoi(testing::read_file(signer.pid_log))));
}

TEST(Engine, ABridgePortInUseLeavesThePageServed) {
    TempDir dir;
    auto taken = platform::LoopbackListener::bind(0);
    ASSERT_TRUE(taken);
    EngineLaunch launch = launch_in(dir / "data");
    // Here only the bridge port is taken. The page port is 0, so the page itself can bind.
    launch.args = {"--port", "0", "--bridge-port", std::to_string(taken->port())};
    EngineProcess engine = EngineProcess::started(launch);
    EXPECT_EQ(engine.page("POST", "api/activity").body, R"({"ok":true})");
    // The page learns that websites cannot reach the wallet, not only the log.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(json::parse(engine.page("GET", "api/state").body)->at("bridge").at("listening"), false);
    engine.close_stdin();
    EXPECT_EQ(engine.wait(), 0);
    EXPECT_NE(engine.stderr_text().find("bridge: could not listen on 127.0.0.1:" + std::to_string(taken->port()) + ": "),
              std::string::npos)
        << engine.stderr_text();
}

// The state says when the bridge listens.
bool bridge_listening(const EngineProcess& engine) {
    // Polls up to 100 times, 50 ms apart, so it waits about 5 seconds at most.
    for (int i = 0; i < 100; ++i) {
        if (json::parse(engine.page("GET", "api/state").body)->at("bridge").at("listening") == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A restart right after a website's call binds both ports again: the old connections in
// TIME_WAIT do not keep the new engine off them.
TEST(Engine, ARestartRightAfterAWebsiteCallBindsBothPorts) {
    TempDir dir;
    // The listener is dropped when the lambda returns, which frees the port again. The engine is
    // then expected to bind the same number.
    const auto free_port = [] {
        auto l = platform::LoopbackListener::bind(0);
        return l->port();  // free again once `l` goes
    };
    const std::uint16_t page_port = free_port(), bridge_port = free_port();
    EngineLaunch launch = launch_in(dir / "data");
    launch.args = {"--port", std::to_string(page_port), "--bridge-port", std::to_string(bridge_port)};
    {
        EngineProcess engine = EngineProcess::started(launch);
        ASSERT_TRUE(bridge_listening(engine));
        // The Origin header makes this a call from a website. Any status other than 0 means the
        // bridge answered, which leaves closed connections behind.
        const auto call = testing::http_request(bridge_port, "POST", "/rpc",
                                                R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})",
                                                {{"Content-Type", "application/json"}, {"Origin", "https://site.example"}});
        EXPECT_NE(call.status, 0);
        EXPECT_EQ(engine.page("POST", "api/activity").body, R"({"ok":true})");
        engine.close_stdin();
        EXPECT_EQ(engine.wait(), 0);
    }
    EngineProcess again = EngineProcess::started(launch);
    // The second engine is started with the same launch and must get the very same page port, and
    // its bridge must listen again.
    EXPECT_EQ(again.port(), page_port);
    EXPECT_TRUE(bridge_listening(again)) << again.stderr_text();
}

TEST(Engine, ServesThePageAndTheApiBehindItsToken) {
    TempDir dir;
    fs::create_directories(dir / "ui");
    // The page is 28 bytes long: 15 for "<!doctype html>", 3 for "<p>", 6 for "Orvane" and 4 for
    // "</p>". That matches the Content-Length in the expected head.
    testing::write_file(dir / "ui" / "index.html", "<!doctype html><p>Orvane</p>");
    testing::write_file(dir / "outside.txt", "not for the page");
    // Each name here points outside the ui folder, one by "..", one by a symbolic link, and each
    // must be answered with 404.
    std::vector<std::string> refused = {"../outside.txt"};
#ifndef _WIN32
    fs::create_symlink(dir / "outside.txt", dir / "ui" / "link.txt");
    refused.push_back("link.txt");
#endif
    EngineLaunch launch = launch_in(dir / "data");
    launch.ui_dir = dir / "ui";
    EngineProcess engine = EngineProcess::started(launch);

    const auto index = testing::http_request(engine.port(), "GET", engine.page_path());
    EXPECT_EQ(index.head,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 28\r\n"
              "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
              // No other site may frame the page, and its address (with the token) goes in no referrer.
              "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
              "X-Frame-Options: DENY\r\nReferrer-Policy: no-referrer\r\n\r\n");
    EXPECT_EQ(index.body, "<!doctype html><p>Orvane</p>");

    std::string wrong = engine.page_path();
    // The page path is "/t/<token>/", so index 5 is the token's third hex digit. Setting it to '0'
    // or '1', whichever differs from the current digit, always spoils the token.
    wrong[5] = wrong[5] == '0' ? '1' : '0';
    const auto no_token = testing::http_request(engine.port(), "GET", wrong + "api/state");
    EXPECT_EQ(no_token.status, 403);
    EXPECT_EQ(no_token.body, R"({"error":"no token"})");

    for (const std::string& name : refused) {
        const auto r = engine.page("GET", name);
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, R"({"error":"not found"})") << name;
    }
    const auto put = engine.page("PUT", "api/state");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.body, R"({"error":"not in this build"})");
    // The biometric endpoint refuses the page's token alone; it also needs the `X-Orvane-HOST`
    // header carrying the host token.
    const auto host = engine.page("POST", "api/biometric/status", "{}");
    EXPECT_EQ(host.status, 400);
    EXPECT_EQ(host.body, R"({"error":"refused: the host's token is needed"})");
    const auto with_token = engine.page("POST", "api/biometric/status", "{}", {{"X-Orvane-HOST", engine.host_token()}});
    EXPECT_EQ(with_token.body, R"({"ok":true})");
    // 1048577 bytes is 1024*1024 + 1, one byte over the limit that this response shows.
    const auto huge = engine.page("POST", "api/activity", std::string(1048577, ' '));
    EXPECT_EQ(huge.status, 400);
    EXPECT_EQ(huge.body, R"({"error":"body too large"})");
}

#ifndef _WIN32
// The stand-in opener is a shell script found on PATH.
TEST(Engine, OpenStartsTheBrowserOnAPrivateFileThatLeadsToThePage) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    // A stand-in browser opener that records its arguments and talks on its standard output.
    testing::write_file(dir / "bin" / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + (dir / "opened.tmp").string() + "'\n"
                        "mv '" + (dir / "opened.tmp").string() + "' '" + (dir / "opened").string() + "'\necho chatter\n");
    ::chmod((dir / "bin" / "xdg-open").c_str(), 0755);
    EngineLaunch launch = launch_in(dir / "data");
    launch.args.push_back("--open");
    launch.env["PATH"] = (dir / "bin").string() + ":" + std::getenv("PATH");
    EngineProcess engine = EngineProcess::started(launch);
    // Waits up to 600 times 50 ms, about 30 seconds, for the renamed file to appear.
    for (int i = 0; i < 600 && !fs::exists(dir / "opened"); ++i) ::usleep(50'000);
    // The token never shows in a process's arguments: the opener gets a file in the data folder,
    // which only we can read, and the file leads to the page.
    const fs::path open_file = dir / "data" / "open.html";
    // "1" shows that the opener got exactly one argument, a file URL for `open.html`, and not the
    // tokened page URL itself.
    EXPECT_EQ(testing::read_file(dir / "opened"), "1\nfile://" + open_file.string() + "\n");
    EXPECT_NE(testing::read_file(open_file).find("url=" + engine.url() + "\""), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(open_file.c_str(), &st), 0);
    // `open.html` contains the token, so it must be readable and writable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    engine.close_stdin();
    EXPECT_EQ(engine.wait(), 0);
    // Had the opener's "chatter" reached standard output, it would show up here as an extra line
    // after the hand-over.
    EXPECT_EQ(engine.read_line(), std::nullopt);  // its chatter went to standard error
}

#endif

#ifndef _WIN32
// A data folder made before the engine, by hand or by a script with the shell's umask, is the
// user's alone after a start. One that someone else can change (another user's, or one others can
// write to, as the system's temporary folder is) is refused with a line naming it and why, and
// left as it was.
TEST(Engine, TheDataFolderIsPrivateAfterEveryStartOrRefused) {
    // The two refusal texts follow `data_dir_not_ours` and `data_dir_open`, with the mode written
    // in four octal digits.
    const std::string other_user = "belongs to another user, who could change the wallet's files in it; name a "
                                   "folder of your own (it is left as it is)";
    const auto open_to_others = [](const char* mode) {
        return std::string("can be written by other users (mode ") + mode +
               "), who could change the wallet's files in it; name a folder only you can write to (it is left as "
               "it is)";
    };
    const struct {
        const char* name;
        mode_t before;
        bool another_owner;
        mode_t after;
        // A row with an empty refusal starts normally; `after` is the mode the folder must have
        // once the run is over.
        std::string refusal;  // empty: it starts
    } rows[] = {
        {"open to everyone to read", 0755, false, 0700, ""},
        {"open to the group to read", 0750, false, 0700, ""},
        {"already private", 0700, false, 0700, ""},
        {"shared as the temporary folder is", 01777, false, 01777, open_to_others("1777")},
        {"the group can write", 0770, false, 0770, open_to_others("0770")},
        {"another user's, others read", 0755, true, 0755, other_user},
        {"another user's, everyone writes", 0777, true, 0777, other_user},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Only root can give a folder to another user.
        if (row.another_owner && ::geteuid() != 0) continue;
        TempDir dir;
        const fs::path data = dir / "data";
        // mkdir's mode is reduced by the umask, so chmod sets the exact mode of the row
        // afterwards.
        ASSERT_EQ(::mkdir(data.c_str(), row.before), 0);
        ASSERT_EQ(::chmod(data.c_str(), row.before), 0);  // past the umask
        if (row.another_owner) {
            // Gives the folder to a fixed other uid and gid, which makes it belong to a different
            // user.
            ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
        }
        EngineProcess engine(launch_in(data));
        if (row.refusal.empty()) {
            // Reading the hand-over lines waits until start-up has finished, so the mode check
            // below sees the folder after the start.
            engine.read_hand_over();
            engine.close_stdin();
            EXPECT_EQ(engine.wait(), 0);
        } else {
            EXPECT_EQ(engine.wait(), 101);
            EXPECT_EQ(engine.stderr_text(),
                      "engine: could not start: data dir: the data folder " + data.string() + " " + row.refusal + "\n");
            // No lock file exists, so the refusal happens before the engine takes the data
            // folder's lock.
            EXPECT_FALSE(fs::exists(data / "engine.lock"));
        }
        // A refused folder keeps its mode; a started one is narrowed to 0700, which drops group
        // and other bits.
        EXPECT_EQ(mode_of(data), row.after);
    }
}
#endif

TEST(Engine, OneEnginePerDataFolder) {
    TempDir dir;
    EngineProcess first = EngineProcess::started(launch_in(dir / "data"));
    // The second engine is not waited for as a started one, because it is expected to exit 101
    // without handing over.
    EngineProcess second(launch_in(dir / "data"));
    EXPECT_EQ(second.wait(), 101);
    EXPECT_NE(second.stderr_text().find("engine: could not start: data dir: another engine is using this data folder\n"),
              std::string::npos)
        << second.stderr_text();
    EXPECT_EQ(first.page("POST", "api/activity").body, R"({"ok":true})");  // the first goes on
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0);
    // Once it has ended, the folder is free again.
    EngineProcess third = EngineProcess::started(launch_in(dir / "data"));
    third.close_stdin();
    EXPECT_EQ(third.wait(), 0);
}

#ifndef _WIN32
// (On Windows the page opens through the shell's association, not a program on PATH.)
TEST(Engine, NoBrowserOpenerIsOneLineAndTheEngineGoesOn) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    EngineLaunch launch = launch_in(dir / "data");
    launch.args.push_back("--open");
    // PATH names an empty folder, so no opener can be found and opening the browser fails.
    launch.env["PATH"] = (dir / "empty").string();
    EngineProcess engine = EngineProcess::started(launch);
    EXPECT_EQ(engine.page("POST", "api/activity").body, R"({"ok":true})");
    engine.close_stdin();
    EXPECT_EQ(engine.wait(), 0);
    // The reason in parentheses is the system's error text for a missing file. The engine prints
    // this single line and keeps serving.
    EXPECT_NE(engine.stderr_text().find(
                  "engine: could not open a browser (No such file or directory); open the ENGINE url above by hand\n"),
              std::string::npos)
        << engine.stderr_text();
}
#endif

}  // namespace
}  // namespace orv::engine
