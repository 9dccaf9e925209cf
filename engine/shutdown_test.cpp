// The way out, with the real engine program: what a failed save kept reaches the disk before the
// process ends, whichever way it is asked to end.
#include "engine/shutdown.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "engine/data/data_files.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using testing::EngineLaunch;
using testing::EngineProcess;
using testing::TempDir;

#ifndef _WIN32
// A settings change whose save failed (a folder stands where the temporary file goes) is kept,
// and the engine is asked to end before the refresher's next pass would write it. An obstacle
// that goes, before the way out or seconds into it (as a program holding the file lets go), lets
// the change reach the disk before the exit. One that stays is named on standard error with the
// change it cost, and the next start shows that on the page.
TEST(EngineExit, WhatAFailedSaveKeptIsWrittenOnEveryWayOut) {
    enum class Obstacle { gone_before, gone_after_3s, stays };
    const struct {
        const char* name;
        std::function<void(EngineProcess&)> end;
        int status;
        Obstacle obstacle;
    } rows[] = {
        {"the host closes the input", [](EngineProcess& e) { e.close_stdin(); }, 0, Obstacle::gone_before},
        {"the host closes the input, the obstacle going 3 s later", [](EngineProcess& e) { e.close_stdin(); }, 0,
         Obstacle::gone_after_3s},
        {"api/quit", [](EngineProcess& e) { EXPECT_EQ(e.page("POST", "api/quit", "{}").status, 200); }, 0,
         Obstacle::gone_before},
        {"SIGTERM", [](EngineProcess& e) { ASSERT_EQ(::kill(e.pid(), SIGTERM), 0); }, 128 + SIGTERM,
         Obstacle::gone_before},
        {"SIGHUP, the obstacle going 3 s later", [](EngineProcess& e) { ASSERT_EQ(::kill(e.pid(), SIGHUP), 0); },
         128 + SIGHUP, Obstacle::gone_after_3s},
        {"SIGINT, the obstacle still there", [](EngineProcess& e) { ASSERT_EQ(::kill(e.pid(), SIGINT), 0); },
         128 + SIGINT, Obstacle::stays},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path data = dir / "data";
        EngineLaunch launch;
        launch.data_dir = data;
        EngineProcess engine = EngineProcess::started(launch);
        const fs::path blocked = data / "settings.json.tmp";
        fs::create_directory(blocked);
        EXPECT_NE(engine.page("POST", "api/settings", R"({"theme":"dark"})").status, 200);
        ASSERT_NE(read_settings(data).theme, "dark");
        if (row.obstacle == Obstacle::gone_before) fs::remove(blocked);

        row.end(engine);
        std::thread later([&] {
            if (row.obstacle != Obstacle::gone_after_3s) return;
            std::this_thread::sleep_for(std::chrono::seconds(3));
            fs::remove(blocked);
        });
        EXPECT_EQ(engine.wait(), row.status) << engine.stderr_text();
        later.join();
        const bool saved = row.obstacle != Obstacle::stays;
        EXPECT_EQ(read_settings(data).theme == "dark", saved) << engine.stderr_text();
        const std::string named = "engine: settings.json could not be saved before exiting (theme: \"dark\"): Is a "
                                  "directory (os error 21) (at " + blocked.string() + "); its change is lost\n";
        EXPECT_EQ(engine.stderr_text().find(named) != std::string::npos, !saved) << engine.stderr_text();
        EXPECT_EQ(fs::exists(data / "unsaved.json"), !saved);
        if (saved) continue;

        // The next start tells the page what the last exit lost, once: the file is gone then.
        EngineProcess next = EngineProcess::started(launch);
        const json::Value state = json::parse(next.page("GET", "api/state").body).value_or(json::Value());
        EXPECT_EQ(state["save_failure"]["at_exit"]["note"],
                  "When the wallet last stopped, it could not save these changes, and they are lost: theme: \"dark\" "
                  "in settings.json (Is a directory (os error 21)). Make the changes again if you still want them; "
                  "a payment itself went to the network whatever its record.");
        EXPECT_EQ(state["save_failure"]["at_exit"]["changes"],
                  json::Value::array({{{"change", R"(theme: "dark")"}, {"error", "Is a directory (os error 21)"},
                                       {"file", "settings.json"}}}));
        EXPECT_FALSE(fs::exists(data / "unsaved.json"));
    }
}

// A signal ignored when the engine starts (nohup ignores SIGHUP, a script's background job
// SIGINT) was ignored on purpose and does not end it: the SIGTERM sent after it does.
TEST(EngineExit, ASignalIgnoredAtStartStaysIgnored) {
    const struct {
        const char* name;
        std::vector<std::string> wrapper;
        int ignored;
    } rows[] = {
        {"nohup, then SIGHUP", {"nohup"}, SIGHUP},
        {"a background job, then SIGINT", {"env", "--ignore-signal=INT"}, SIGINT},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        EngineLaunch launch;
        launch.data_dir = dir / "data";
        launch.wrapper = row.wrapper;
        EngineProcess engine = EngineProcess::started(launch);
        ASSERT_EQ(::kill(engine.pid(), row.ignored), 0);
        EXPECT_EQ(engine.page("POST", "api/activity").body, R"({"ok":true})");
        ASSERT_EQ(::kill(engine.pid(), SIGTERM), 0);
        EXPECT_EQ(engine.wait(), 128 + SIGTERM) << engine.stderr_text();
    }
}

// A last pass that cannot finish (here: one already taken, which the second way out waits for)
// holds the process no longer than the bound, and says so.
TEST(EngineExit, WritesThatDoNotFinishHoldTheExitOnlyForTheBound) {
    auto files = std::make_shared<DataFileWriter>();
    EXPECT_EXIT(
        {
            (void)files->write_kept_last(std::chrono::steady_clock::now());
            end_engine(files, 7, std::chrono::seconds(1));
        },
        ::testing::ExitedWithCode(7),
        "engine: the data files were still being written after 1 s; exiting without waiting for them");
}
#endif

#ifdef _WIN32
// A program that reads settings.json sharing only reading (a copy, a backup, an indexer) refuses
// its replace: the save waits about 2 s, fails and is kept. The way out tries it again until its
// bound: let go 6 s after the input closed, long after one try would have given up, the change is
// saved; held past a QUIT line's shorter time (the session's end), it is lost, named, and left for
// the next start.
TEST(EngineExit, AFileHeldPastOneTryIsWrittenOnceItIsLetGoBeforeTheBound) {
    using namespace std::chrono_literals;
    const struct {
        const char* name;
        std::string quit_line;  // empty: the input closes
        std::chrono::milliseconds held;
        bool saved;
        std::chrono::seconds exit_within;
    } rows[] = {
        {"the input closes, the file let go 6 s later", "", 6000ms, true, 20s},
        {"a QUIT line gives 4 s, the file held for 10", "QUIT {\"within_ms\":4000}\n", 10000ms, false, 4s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const fs::path data = dir / "data";
        EngineLaunch launch;
        launch.data_dir = data;
        EngineProcess engine = EngineProcess::started(launch);
        HANDLE reader = CreateFileW((data / "settings.json").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(reader, INVALID_HANDLE_VALUE);
        EXPECT_NE(engine.page("POST", "api/settings", R"({"theme":"dark"})").status, 200);

        const auto asked = std::chrono::steady_clock::now();
        if (row.quit_line.empty()) engine.close_stdin();
        else engine.write_stdin(row.quit_line);
        std::thread let_go([&] {
            std::this_thread::sleep_for(row.held);
            CloseHandle(reader);
        });
        const int status = engine.wait();
        const auto took = std::chrono::steady_clock::now() - asked;
        let_go.join();
        EXPECT_EQ(status, 0) << engine.stderr_text();
        EXPECT_EQ(read_settings(data).theme == "dark", row.saved) << engine.stderr_text();
        // Within its time, with room for a busy machine; held to the end when the file was let go.
        EXPECT_LT(took, row.exit_within + 10s);
        if (row.saved) {
            EXPECT_GE(took, row.held);
        }
        EXPECT_EQ(fs::exists(data / "unsaved.json"), !row.saved);
        const std::string named = "engine: settings.json could not be saved before exiting (theme: \"dark\"): another "
                                  "program has settings.json open";
        EXPECT_EQ(engine.stderr_text().find(named) != std::string::npos, !row.saved) << engine.stderr_text();
    }
}
#endif

}  // namespace
}  // namespace orv::engine
