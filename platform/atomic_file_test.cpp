#include "platform/atomic_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace orv::platform {
namespace {

using orv::testing::read_file;
using orv::testing::TempDir;
using orv::testing::write_file;

TEST(AtomicFile, ReplacesWholeFileWithItsMode) {
    TempDir dir;
    write_file(dir / "a.json", "old and longer");
    ASSERT_TRUE(replace_file(dir / "a.json", "new", 0600).has_value());
    EXPECT_EQ(read_file(dir / "a.json"), "new");
    struct stat st{};
    ASSERT_EQ(::stat((dir / "a.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
}

TEST(AtomicFile, StaleTemporaryNameIsNeverWrittenThrough) {
    // A link left under the temporary name must not redirect the write elsewhere.
    TempDir dir;
    write_file(dir / "elsewhere", "untouched");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "a.json.tmp");
    ASSERT_TRUE(replace_file(dir / "a.json", "new", 0600).has_value());
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
    EXPECT_EQ(read_file(dir / "a.json"), "new");
}

// The unsynced copy replaces as replace_file does, through no link planted under the temporary
// name, and sync_file then flushes it (a missing file is an error, not a silent success).
TEST(AtomicFile, AnUnsyncedReplaceIsWholeAndIsSyncedLater) {
    TempDir dir;
    write_file(dir / "elsewhere", "untouched");
    write_file(dir / "a.bin", "old");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "a.bin.tmp");
    ASSERT_TRUE(replace_file_unsynced(dir / "a.bin", "new", 0600).has_value());
    EXPECT_EQ(read_file(dir / "a.bin"), "new");
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
    EXPECT_FALSE(std::filesystem::exists(dir / "a.bin.tmp"));
    EXPECT_TRUE(sync_file(dir / "a.bin").has_value());
    EXPECT_FALSE(sync_file(dir / "missing.bin").has_value());
}

TEST(AtomicFile, FailureLeavesTheFileAlone) {
    TempDir dir;
    std::filesystem::create_directory(dir / "a.json");  // a folder in the way of the rename
    auto r = replace_file(dir / "a.json", "new", 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(format_error(r.error()), "Is a directory (os error 21)");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a.json"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.json.tmp"));
    auto missing = replace_file(dir / "no" / "b.json", "x", 0600);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(format_error(missing.error()), "No such file or directory (os error 2)");
}

TEST(AppendedLine, StandsOnALineOfItsOwnAndOnlyInARegularFile) {
    TempDir dir;
    ASSERT_TRUE(append_line_synced(dir / "log", "one", 0600).has_value());
    struct stat st{};
    ASSERT_EQ(::stat((dir / "log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write_file(dir / "log", read_file(dir / "log") + "tor");  // a line cut short by a crash
    ASSERT_TRUE(append_line_synced(dir / "log", "two", 0600).has_value());
    EXPECT_EQ(read_file(dir / "log"), "one\ntor\ntwo\n");

    write_file(dir / "elsewhere", "untouched");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "link");
    EXPECT_FALSE(append_line_synced(dir / "link", "x", 0600).has_value());
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_FALSE(append_line_synced(dir / "fifo", "x", 0600).has_value());  // refused at once, no reader waited for
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");

    ASSERT_TRUE(truncate_synced(dir / "log").has_value());
    EXPECT_EQ(read_file(dir / "log"), "");
    EXPECT_TRUE(truncate_synced(dir / "missing").has_value());
}

}  // namespace
}  // namespace orv::platform
