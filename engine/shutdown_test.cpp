// The way out, with the real engine program: what a failed save kept reaches the disk before the
// process ends, whichever way it is asked to end.
#include "engine/shutdown.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <filesystem>
#include <functional>
#include <string>

#include "engine/data_files.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"

namespace orv::engine {
namespace {

namespace fs = std::filesystem;
using testing::EngineLaunch;
using testing::EngineProcess;
using testing::TempDir;

#ifndef _WIN32
// A settings change whose save failed (a folder stands where the temporary file goes) is kept;
// the obstacle goes, and the engine is asked to end before the refresher's next pass would write
// it: the change is on disk after the exit. An obstacle that stays is named on standard error.
TEST(EngineExit, WhatAFailedSaveKeptIsWrittenOnEveryWayOut) {
    const struct {
        const char* name;
        std::function<void(EngineProcess&)> end;
        int status;
        bool obstacle_removed;
    } rows[] = {
        {"the host closes the input", [](EngineProcess& e) { e.close_stdin(); }, 0, true},
        {"api/quit", [](EngineProcess& e) { EXPECT_EQ(e.page("POST", "api/quit", "{}").status, 200); }, 0, true},
        {"SIGTERM", [](EngineProcess& e) { ASSERT_EQ(::kill(e.pid(), SIGTERM), 0); }, 128 + SIGTERM, true},
        {"SIGHUP", [](EngineProcess& e) { ASSERT_EQ(::kill(e.pid(), SIGHUP), 0); }, 128 + SIGHUP, true},
        {"SIGINT, the obstacle still there", [](EngineProcess& e) { ASSERT_EQ(::kill(e.pid(), SIGINT), 0); },
         128 + SIGINT, false},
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
        if (row.obstacle_removed) fs::remove(blocked);

        row.end(engine);
        EXPECT_EQ(engine.wait(), row.status) << engine.stderr_text();
        EXPECT_EQ(read_settings(data).theme == "dark", row.obstacle_removed) << engine.stderr_text();
        const std::string named = "engine: settings.json could not be saved before exiting: Is a directory (os error "
                                  "21) (at " + blocked.string() + "); its change is lost\n";
        EXPECT_EQ(engine.stderr_text().find(named) != std::string::npos, !row.obstacle_removed) << engine.stderr_text();
    }
}

// A last pass that cannot finish (here: one already taken, which the second way out waits for)
// holds the process no longer than the bound, and says so.
TEST(EngineExit, WritesThatDoNotFinishHoldTheExitOnlyForTheBound) {
    auto files = std::make_shared<DataFileWriter>();
    EXPECT_EXIT(
        {
            (void)files->write_kept_last();
            end_engine(files, 7, std::chrono::seconds(1));
        },
        ::testing::ExitedWithCode(7),
        "engine: the data files were still being written after 1 s; exiting without waiting for them");
}
#endif

}  // namespace
}  // namespace orv::engine
