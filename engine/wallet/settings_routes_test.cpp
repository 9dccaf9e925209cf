// The routes that never ask the signer, run on a state of their own in a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/http/routes.hpp"
#include "engine/state.hpp"
#include "testing/support.hpp"
#include "engine/shared_road.hpp"

namespace orv::engine {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Dereferences the parse result without a check, because every body and file read back in these
// tests is meant to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// When the route failed, the expectation is recorded with the formatted error and an empty value
// comes back, so the checks that follow fail one by one instead of stopping the test.
json::Value ok(RouteResult r) {
    EXPECT_TRUE(r.has_value()) << (r ? "" : format_error(r.error()));
    return r ? *r : json::Value();
}

// A successful result yields "(no error)", so comparing it with an expected message still fails
// and shows why.
std::string error_of(const RouteResult& r) { return r ? std::string("(no error)") : format_error(r.error()); }

// Each test gets its own temporary data folder and a state built on default settings in it; dir is
// declared before state, so the folder exists when state is built from its path.
struct RouteState {
    TempDir dir;
    EngineState state = initial_engine_state(dir.path(), default_settings());
    json::Value settings_file() const { return parse(testing::read_file(dir / "settings.json")); }
};

// The cases run in order on one state, so each starts from what the one before left: a key of the
// wrong type or value keeps the earlier value. Example: case three sends idle_lock_min -1 and
// theme 7, and 0 and "dark" from case two stay; in case four 2.5 is no whole number and rpc 5 is
// no string; in case five an rpc of blanks trims to empty, restoring the default and clearing
// rpc_named.
TEST(SettingsRoute, AppliesEachKeyOnlyWithItsType) {
    RouteState r;
    const std::string default_rpc = default_settings().rpc;
    struct Case {
        std::string body;
        std::string rpc;
        bool named;
        std::uint64_t minutes;
        std::string theme;
    };
    const std::vector<Case> cases = {
        {"{}", default_rpc, false, 5, "system"},
        {R"({"rpc":"  http://127.0.0.1:9 \n","idle_lock_min":0,"theme":"dark"})", "http://127.0.0.1:9", true, 0, "dark"},
        {R"({"idle_lock_min":-1,"theme":7})", "http://127.0.0.1:9", true, 0, "dark"},
        {R"({"idle_lock_min":2.5,"rpc":5,"theme":" Neon "})", "http://127.0.0.1:9", true, 0, " Neon "},
        {R"({"idle_lock_min":30,"rpc":"   "})", default_rpc, false, 30, " Neon "},
    };
    for (const Case& c : cases) {
        const json::Value answer = ok(route_change_settings(r.state, parse(c.body)));
        EXPECT_EQ(answer, encode_settings_json(r.state.settings)) << c.body;
        EXPECT_EQ(answer["rpc"], c.rpc) << c.body;
        EXPECT_EQ(answer["rpc_named"], c.named) << c.body;
        EXPECT_EQ(answer["idle_lock_min"], c.minutes) << c.body;
        EXPECT_EQ(answer["theme"], c.theme) << c.body;
        // The answer carries exactly eight fields, so a new setting changes this count.
        EXPECT_EQ(answer.size(), 8u);
        // After every case, the file on disk equals the answer, so nothing is answered that was
        // not written.
        EXPECT_EQ(r.settings_file(), answer) << "settings.json holds what the route answers";
    }
}

// What is not an http or https URL is refused, and nothing of the request is applied.
TEST(SettingsRoute, ANodeUrlThatIsNotHttpIsRefused) {
    // A valid node is set first as the baseline for the refusals below.
    RouteState r;
    ok(route_change_settings(r.state, parse(R"({"rpc":"http://127.0.0.1:7"})")));
    const json::Value before = r.settings_file();
    const std::string refused =
        "the node URL must be an http:// or https:// URL, such as http://127.0.0.1:8545; nothing was changed";
    for (const char* bad : {"not a url", "127.0.0.1:8545", "ftp://node.example", "http://", "https:///x",
                            "http://node .example", "javascript:alert(1)", "http:/node.example"}) {
        const json::Value body{{"rpc", bad}, {"theme", "dark"}};
        EXPECT_EQ(error_of(route_change_settings(r.state, body)), refused) << bad;
        EXPECT_EQ(r.state.settings.rpc, "http://127.0.0.1:7") << bad;
        EXPECT_EQ(r.state.settings.theme, "system") << bad;
        // With the rpc refused, rpc_changed stays false, so no endpoint is chosen and the old one
        // remains.
        EXPECT_EQ(r.state.endpoint_url, "http://127.0.0.1:7") << bad;
        EXPECT_EQ(r.settings_file(), before) << bad;
    }
    // The scheme is compared without case, and a bracketed host starts with '[', which is allowed;
    // endpoint_url keeps the text exactly as sent.
    for (const char* good : {"https://node.example/rpc", "HTTP://127.0.0.1:8545", "http://[::1]:8545"}) {
        ok(route_change_settings(r.state, json::Value{{"rpc", good}}));
        EXPECT_EQ(r.state.endpoint_url, good);
    }
}

TEST(SettingsRoute, NamingANodeChoosesItAtOnce) {
    RouteState r;
    // Both are set beforehand so the test sees choosing the new endpoint reset them for a node not
    // yet read.
    r.state.node_ok = true;
    r.state.head_block = 9;
    ok(route_change_settings(r.state, parse(R"({"rpc":"http://127.0.0.1:7"})")));
    EXPECT_EQ(r.state.endpoint_url, "http://127.0.0.1:7");
    EXPECT_EQ(r.state.endpoint_kind, EndpointKind::Named);
    EXPECT_FALSE(r.state.node_ok);
    EXPECT_EQ(r.state.head_block, 0u);
}

TEST(SettingsRoute, FlagsAndTheUpdateRecord) {
    RouteState r;
    // Only settings.idle_lock_min is written by the route; the biometric copy is set here to show
    // it is left alone.
    r.state.biometric.idle_lock_min = 5;
    ok(route_change_settings(r.state, parse(R"({"ask_on_open":false,"auto_update":false,"idle_lock_min":0})")));
    EXPECT_FALSE(r.state.settings.ask_on_open);
    EXPECT_FALSE(r.state.settings.auto_update);
    EXPECT_FALSE(r.state.update.auto_download);
    EXPECT_EQ(r.state.biometric.idle_lock_min, 5u) << "the start-up copy stays";
    // Values that are not booleans are skipped, so both flags keep the false set just before.
    ok(route_change_settings(r.state, parse(R"({"ask_on_open":"yes","auto_update":1})")));
    EXPECT_FALSE(r.state.settings.ask_on_open);
    EXPECT_FALSE(r.state.update.auto_download);
}

TEST(SettingsRoute, AWriteFailureKeepsTheChangeInMemory) {
    RouteState r;
    // A data folder that does not exist makes write_staged fail with an Io error, while the change
    // was already made in memory before the write.
    r.state.data_dir = r.dir / "not-there";
    EXPECT_EQ(route_change_settings(r.state, parse(R"({"theme":"dark"})")).error().kind, ErrorKind::Io);
    EXPECT_EQ(r.state.settings.theme, "dark");
    EXPECT_EQ(route_bridge_on(r.state, parse(R"({"on":false})")).error().kind, ErrorKind::Io);
    EXPECT_FALSE(r.state.settings.bridge_on);
}

#ifdef _WIN32
// Another program reads settings.json as backup tools and indexers do (sharing reading and
// writing, not deletion) while a setting is saved: the answer names it, and the setting is
// written once it lets go.
TEST(SettingsRoute, ASettingSavedWhileAnotherProgramReadsTheFileIsNotLost) {
    RouteState r;
    ok(route_change_settings(r.state, parse(R"({"theme":"light"})")));
    // The handle shares reading and writing but not deletion; with it open, the next save is
    // refused with a message naming the file.
    HANDLE reader = CreateFileW((r.dir / "settings.json").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error_of(route_change_settings(r.state, parse(R"({"theme":"dark"})"))),
              "another program has settings.json open");
    // The failed write is kept on the state's files and reported there until write_kept succeeds
    // once the reader lets go.
    const auto failure = r.state.files->failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, "another program has settings.json open");
    EXPECT_EQ(r.settings_file()["theme"], "light");
    CloseHandle(reader);
    EXPECT_TRUE(r.state.files->write_kept());
    EXPECT_EQ(r.settings_file()["theme"], "dark");
    EXPECT_FALSE(r.state.files->failure());
}
#endif

// Cases run in order on one state: a missing "on" or one that is not a boolean counts as on, so
// the string "false" turns the bridge on.
TEST(BridgeRoutes, SwitchDefaultsToOn) {
    RouteState r;
    struct Case {
        std::string body;
        bool on;
    };
    for (const Case& c : std::vector<Case>{{R"({"on":false})", false}, {"{}", true}, {R"({"on":false})", false},
                                           {R"({"on":"false"})", true}, {R"({"on":true})", true}}) {
        EXPECT_EQ(ok(route_bridge_on(r.state, parse(c.body))), (json::Value{{"on", c.on}})) << c.body;
        EXPECT_EQ(r.settings_file()["bridge_on"], c.on);
    }
}

TEST(BridgeRoutes, ForgettingASiteMatchesTheOriginExactly) {
    RouteState r;
    // Two sites share an origin, so one forget must remove both.
    r.state.sites = {{"https://a.example", 1, 2}, {"https://b.example", 3, 4}, {"https://a.example", 5, 6}};
    EXPECT_EQ(error_of(route_forget_site(r.state, parse("{}"))), "missing origin");
    // Origins are compared exactly, so a different case removes nothing; sites.json is still
    // staged and rewritten.
    const json::Value after = ok(route_forget_site(r.state, parse(R"({"origin":"https://A.example"})")));
    EXPECT_EQ(after["sites"].size(), 3u);
    EXPECT_EQ(parse(testing::read_file(r.dir / "sites.json")).size(), 3u) << "rewritten all the same";
    const json::Value left = ok(route_forget_site(r.state, parse(R"({"origin":"https://a.example"})")));
    EXPECT_EQ(left, parse(R"({"sites":[{"connected_unix":3,"last_seen_unix":4,"origin":"https://b.example"}]})"));
    EXPECT_EQ(r.state.sites.size(), 1u);
}

// A fresh state reports status "current" with thirteen fields in the update record.
TEST(UpdateRoutes, CheckAndDownload) {
    RouteState r;
    const json::Value checked = ok(route_update_check(r.state, json::Value::object()));
    EXPECT_TRUE(r.state.update.check_requested);
    EXPECT_EQ(checked["ok"], true);
    EXPECT_EQ(checked["update"]["status"], "current");
    EXPECT_EQ(checked["update"].size(), 13u);

    // A download is only turned on when the status is "available", so the first call leaves
    // auto_download false.
    r.state.update.auto_download = false;
    EXPECT_EQ(ok(route_update_download(r.state, json::Value::object()))["update"]["auto"], false);
    r.state.update.status = "available";
    EXPECT_EQ(ok(route_update_download(r.state, json::Value::object()))["update"]["auto"], true);
}

TEST(UpdateRoutes, CancellingAnEnrolment) {
    RouteState r;
    // Cancelling with no enrolment held still answers ok.
    EXPECT_EQ(ok(route_enrol_cancel(r.state, json::Value::object())), (json::Value{{"ok", true}}));
    r.state.held_enrolment = HeldEnrolment{.token = "t", .password = SecretString("pw"), .created = mono_now()};
    EXPECT_EQ(ok(route_enrol_cancel(r.state, json::Value::object())), (json::Value{{"ok", true}}));
    EXPECT_FALSE(r.state.held_enrolment.has_value());
}

#ifndef _WIN32
// (Linux: the file manager is a program found on PATH, and a link can be made by anyone.)
// A stand-in file manager on PATH that writes its arguments, one a line, to a file.
class FakeFileManager {
public:
    // Writes a shell script named xdg-open that logs each argument to a .part file and then
    // renames it, so arguments() never reads a half-written log; its folder is put first on PATH.
    explicit FakeFileManager(const TempDir& dir) : log_(dir / "opened.txt") {
        fs::create_directories(dir / "bin");
        const fs::path program = dir / "bin" / "xdg-open";
        testing::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                         log_.string() + ".part\"\nmv \"" + log_.string() + ".part\" \"" +
                                         log_.string() + "\"\n");
        ::chmod(program.c_str(), 0755);
        const char* path = std::getenv("PATH");
        old_path_ = path != nullptr ? path : "";
        testing::set_env("PATH", ((dir / "bin").string() + ":" + old_path_).c_str());
    }
    // PATH is put back when the test ends, so later tests find the real programs.
    ~FakeFileManager() { testing::set_env("PATH", old_path_.c_str()); }

    // What it was started with, once it has run.
    std::string arguments() const {
        // Waits for the log to appear, since the program may still be running when the route
        // returns.
        testing::eventually([&] { return fs::exists(log_); });
        return fs::exists(log_) ? testing::read_file(log_) : "(never started)";
    }

private:
    fs::path log_;
    std::string old_path_;
};

// api/update/open as the router runs it.
RouteResult open_update(EngineState& state) {
    // route_update_open takes a SharedState, so it is reached through shared_road::on_shared with
    // this test's state.
    return shared_road::on_shared(state, [](SharedState& s) { return route_update_open(s, json::Value::object()); });
}

TEST(UpdateRoutes, OpenShowsTheFolderOfADownloadInsideTheUpdatesFolder) {
    RouteState r;
    TempDir tools;
    FakeFileManager manager(tools);
    fs::create_directories(r.dir / "updates" / "0.0.3");
    // The file name holds shell words, and the fake must still receive the canonical folder as one
    // unchanged argument.
    const fs::path package = r.dir / "updates" / "0.0.3" / "orvane; rm -rf ~.zip";
    testing::write_file(package, "zip");
    r.state.update.file = package.string();
    const json::Value answer = ok(open_update(r.state));
    EXPECT_EQ(answer, (json::Value{{"file", package.string()}, {"ok", true}}));
    EXPECT_EQ(manager.arguments(), fs::canonical(r.dir / "updates" / "0.0.3").string() + "\n");
}

// Every path is refused with the same message: empty, missing, outside the folder, leading out
// through "..", a link inside pointing outside, the updates folder itself, and a system file.
TEST(UpdateRoutes, OpenRefusesWhatIsNotADownloadedUpdate) {
    RouteState r;
    fs::create_directories(r.dir / "updates");
    testing::write_file(r.dir / "outside.zip", "zip");
    fs::create_symlink(r.dir / "outside.zip", r.dir / "updates" / "link.zip");
    for (const std::string& file :
         {std::string(), (r.dir / "updates" / "gone.zip").string(), (r.dir / "outside.zip").string(),
          (r.dir / "updates" / ".." / "outside.zip").string(), (r.dir / "updates" / "link.zip").string(),
          (r.dir / "updates").string(), std::string("/etc/passwd")}) {
        r.state.update.file = file;
        EXPECT_EQ(error_of(open_update(r.state)), "refused: no downloaded update to open")
            << file;
    }
}

TEST(UpdateRoutes, OpenSaysWhyTheFileManagerDidNotStart) {
    RouteState r;
    fs::create_directories(r.dir / "updates");
    testing::write_file(r.dir / "updates" / "p.zip", "zip");
    r.state.update.file = (r.dir / "updates" / "p.zip").string();
    const char* path = std::getenv("PATH");
    const std::string old_path = path != nullptr ? path : "";
    // PATH names a folder that does not exist, so no file manager is found and the operating
    // system's error words end the message; PATH is restored before the check so a failure cannot
    // leave it changed.
    testing::set_env("PATH", (r.dir / "empty").c_str());
    const auto result = open_update(r.state);
    testing::set_env("PATH", old_path.c_str());
    EXPECT_EQ(error_of(result), "refused: could not open the download's folder: No such file or directory");
}
#endif

}  // namespace
}  // namespace orv::engine
