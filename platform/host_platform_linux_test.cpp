#include "platform/host_platform_linux.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>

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

}  // namespace
}  // namespace orv::platform
