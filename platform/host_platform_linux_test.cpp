#include "platform/host_platform_linux.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "testing/support.hpp"

namespace orv::platform {
namespace {

using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;

TEST(HostFilesLinux, AWriteReplacesTheFileWholeAndPrivately) {
    TempDir dir;
    const std::string path = (dir / "data" / "biometric.json").string();
    // One missing folder level is made; two are not.
    EXPECT_FALSE(linux_write_whole_file((dir / "a" / "b" / "biometric.json").string(), "x"));
    ASSERT_TRUE(linux_write_whole_file(path, "a first, longer content"));
    ASSERT_TRUE(linux_write_whole_file(path, "second"));
    EXPECT_EQ(read_file(path), "second");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    std::string content;
    ASSERT_TRUE(linux_read_whole_file(path, content));
    EXPECT_EQ(content, "second");
    EXPECT_EQ(linux_path_kind(path), PathKind::file);
    EXPECT_EQ(linux_path_kind((dir / "data").string()), PathKind::folder);
    EXPECT_EQ(linux_path_kind((dir / "none").string()), PathKind::none);
    EXPECT_FALSE(linux_read_whole_file((dir / "data").string(), content));
    EXPECT_FALSE(linux_read_whole_file((dir / "none").string(), content));
    // A folder in the file's place is not replaced.
    EXPECT_FALSE(linux_write_whole_file((dir / "data").string(), "x"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
}

TEST(HostFilesLinux, AWriteThatFailsHalfWayLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = (dir / "biometric.json").string();
    const std::string working(100, 'w');
    write_file(path, working);
    // A file size limit makes the write stop part of the way, as a full disk would.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 150;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = linux_write_whole_file(path, std::string(400, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(read_file(path), working);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// What the program set for its own window and web view reaches neither the engine it starts nor
// the browser it opens; the rest of its environment reaches both.
TEST(HostChildrenLinux, TheProgramsOwnVariablesStayWithIt) {
    TempDir dir;
    ::setenv("ORVANE_TEST_OWN_SETTING", "the window's", 1);
    ::setenv("ORVANE_TEST_USERS_SETTING", "everyone's", 1);
    // Writes its environment whole into the file named by its first word, then ends.
    const auto recorder = dir / "record-env";
    write_file(recorder, "#!/bin/sh\nenv > \"$0.tmp\" && mv \"$0.tmp\" \"$0.$(basename \"$1\")\"\n");
    std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);

    LinuxHostOptions options;
    options.browser_program = recorder.string();
    options.own_variables = {"ORVANE_TEST_OWN_SETTING"};
    LinuxHostPlatform os(options);
    auto child = os.start_child({recorder.string(), {"engine"}, dir.path().string()});
    ASSERT_NE(child, nullptr);
    char buffer[64];
    while (child->read_output(buffer, sizeof buffer) > 0) {
    }
    os.open_in_browser("http://127.0.0.1:9/browser");
    const auto browser = std::filesystem::path(recorder.string() + ".browser");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(browser) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& file : {std::filesystem::path(recorder.string() + ".engine"), browser}) {
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        const std::string env = read_file(file);
        EXPECT_EQ(env.find("ORVANE_TEST_OWN_SETTING="), std::string::npos) << file;
        EXPECT_NE(env.find("ORVANE_TEST_USERS_SETTING=everyone's\n"), std::string::npos) << file;
    }
    ::unsetenv("ORVANE_TEST_OWN_SETTING");
    ::unsetenv("ORVANE_TEST_USERS_SETTING");
}

}  // namespace
}  // namespace orv::platform
