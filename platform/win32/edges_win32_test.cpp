// The Win32 forms of the operating system's edges that the signer, the tool and the engine use.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "platform/atomic_file.hpp"
#include "platform/child.hpp"
#include "platform/file_read.hpp"
#include "platform/listener.hpp"
#include "platform/peer_user.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/win32/spawn.hpp"
#include "platform/win32/wide.hpp"
#include "platform/win32/winsock.hpp"
#include "testing/start_again.hpp"
#include "testing/support.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::wstring> split_back(const std::wstring& line) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> out(argv, argv + count);
    LocalFree(argv);
    return out;
}

// Every argument comes back whole from the system's own splitting, quotation marks and
// backslashes included.
TEST(Win32Edges, ArgumentsQuotedAsTheSystemSplitsThem) {
    const std::vector<std::wstring> cases = {
        L"plain", L"two words", L"", L"a\"b", L"ends in \\", L"\\\\server\\share\\", L"\"quoted\"",
        L"tab\there", L"C:\\Program Files\\Orvane Wallet\\ui", L"back\\\\\"slashes", L"\u00e9t\u00e9 \u8ca1\u5e03",
    };
    for (const std::wstring& arg : cases) {
        const std::wstring line = L"program.exe " + quote_argument(arg) + L" next";
        const auto back = split_back(line);
        ASSERT_EQ(back.size(), 3u) << narrow(arg);
        EXPECT_EQ(back[1], arg) << narrow(line);
        EXPECT_EQ(back[2], L"next");
    }
}

TEST(Win32Edges, ProgramsGetTheirArgumentsEnvironmentAndInput) {
    auto env = run_process({"cmd", "/c", "echo %ORVANE_ONE%"},
                           {.env = std::map<std::string, std::string>{{"ORVANE_ONE", "caf\xC3\xA9"},
                                                                      {"SystemRoot", "C:\\windows"}}});
    ASSERT_TRUE(env.has_value()) << format_error(env.error());
    EXPECT_EQ(env->exit_code, 0);
    EXPECT_NE(env->out.find("caf"), std::string::npos) << env->out;
    auto missing = run_process({"no-such-program-here"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(format_error(missing.error()), "No such file or directory (os error 2)");
    // A large input and a larger output at once cannot block either side.
    std::string input;
    for (int i = 0; i < 20000; ++i) input += R"({"op":"nope"})" "\n";
    auto big = run_process({orv::testing::binary_path("signer/orvane-signer").string()}, {.input = input});
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(std::count(big->out.begin(), big->out.end(), '\n'), 20000);
}

// The tests' starts ask once more, and only once, when wine's CreateProcessW answers
// ERROR_INTERNAL_ERROR, which they know by the words this layer gives it.
TEST(Win32Edges, TestsStartAgainOnceOnTheInternalError) {
    struct Case {
        const char* name;
        std::vector<DWORD> failures;  // the start's failures, in turn; then it goes through
        int starts;
        bool started;
    };
    const Case cases[] = {
        {"goes through", {}, 1, true},
        {"the internal error once", {ERROR_INTERNAL_ERROR}, 2, true},
        {"the internal error twice", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR}, 2, false},
        {"another error", {ERROR_ACCESS_DENIED}, 1, false},
    };
    for (const Case& c : cases) {
        int starts = 0;
        const auto started = orv::testing::started_again_once([&]() -> Result<int> {
            const std::size_t at = static_cast<std::size_t>(starts++);
            if (at < c.failures.size()) return fail(win32_error(c.failures[at]));
            return 7;
        });
        EXPECT_EQ(starts, c.starts) << c.name;
        EXPECT_EQ(started.has_value(), c.started) << c.name;
    }
}

// A line child's read waits no longer than its deadline, and what it read so far stays for the
// next call.
TEST(Win32Edges, LineChildReadsWithADeadline) {
    auto child = LineChild::start({orv::testing::binary_path("signer/orvane-signer").string()});
    ASSERT_TRUE(child.has_value()) << format_error(child.error());
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    auto nothing = child->read_line(soon);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error().io.code, ETIMEDOUT);
    ASSERT_TRUE(child->send_line(R"({"op":"nope","id":7})"));
    auto line = child->read_line(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(line->has_value());
    EXPECT_EQ(**line, R"({"error":"unknown op nope","id":7,"ok":false})");
    EXPECT_EQ(child->finish(), 0);
}

TEST(Win32Edges, FilesReplacedPlacedAndReadWithinBounds) {
    orv::testing::TempDir dir;
    const fs::path folder = dir.path() / path_from_utf8("d\xC3\xA9j\xC3\xA0 vu");
    ASSERT_TRUE(make_private_folder(folder));
    ASSERT_TRUE(make_private_folder(folder));  // already there
    const fs::path file = folder / "a.json";
    ASSERT_TRUE(replace_file(file, "first", 0600));
    ASSERT_TRUE(replace_file(file, "second", 0600));
    EXPECT_EQ(read_regular_file(file, 100).value(), "second");
    EXPECT_FALSE(fs::exists(folder / "a.json.tmp"));
    auto again = place_new_file(file, "third", 0600);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().io.code, EEXIST);
    ASSERT_TRUE(place_new_file(folder / "b.json", "new", 0600));
    EXPECT_EQ(read_regular_file(folder / "b.json", 100).value(), "new");

    EXPECT_EQ(read_regular_file(file, 3).error().kind, FileReadError::Kind::too_large);
    EXPECT_EQ(read_regular_file(folder, 100).error().kind, FileReadError::Kind::not_regular);
    EXPECT_EQ(read_regular_file("NUL", 100).error().kind, FileReadError::Kind::not_regular);
    EXPECT_EQ(read_regular_file(folder / "none", 100).error().kind, FileReadError::Kind::missing);
    auto start = read_file_start(file, 2);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->bytes, "se");
    EXPECT_EQ(start->size, 6u);
}

// A file another program opened without sharing reading is no damage: the read is tried again for
// a while and, still held, says so; a hold let go meanwhile lets the read through.
TEST(Win32Edges, AFileHeldOpenByAnotherProgramIsToldAsHeld) {
    orv::testing::TempDir dir;
    const fs::path file = dir.path() / "history-scan.json";
    ASSERT_TRUE(replace_file(file, "{}", 0600));
    const auto held_alone = [&] {
        return UniqueHandle(CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    UniqueHandle holder = held_alone();
    ASSERT_TRUE(holder);
    const auto started = std::chrono::steady_clock::now();
    auto read = read_regular_file(file, 100);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().held);
    EXPECT_EQ(read.error().kind, FileReadError::Kind::failed);
    EXPECT_GE(std::chrono::steady_clock::now() - started, held_file_wait);

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.reset();
    });
    read = read_regular_file(file, 100);
    release.join();
    ASSERT_TRUE(read.has_value()) << format_error(read.error().error);
    EXPECT_EQ(*read, "{}");
    EXPECT_FALSE(read_regular_file(dir.path() / "none", 100).error().held);
}

// Another program's handle on a file, as a backup tool or an indexer opens one: reading, sharing
// reading and writing, not deletion (unless `share_delete`).
UniqueHandle held_by_reader(const fs::path& p, DWORD access = GENERIC_READ, bool share_delete = false) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0);
    return UniqueHandle(CreateFileW(p.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// A write made while `reader` holds its file and lets go of it 300 ms later: its outcome, and how
// long it took.
template <class Write>
std::pair<Status, std::chrono::steady_clock::duration> written_while_let_go(UniqueHandle& reader, Write write) {
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reader.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    Status written = write();
    const auto took = std::chrono::steady_clock::now() - started;
    release.join();
    return {std::move(written), took};
}

// A replace over a file that a reader holds waits for it: let go within the bound, the new text
// is in place; held past it, the error names the cause and the old text stays whole.
TEST(Win32Edges, AReplaceWaitsForAReaderAndNamesOneThatStays) {
    orv::testing::TempDir dir;
    const fs::path file = dir / "settings.json";
    ASSERT_TRUE(replace_file(file, "old", 0600));
    {
        UniqueHandle reader = held_by_reader(file);
        ASSERT_TRUE(reader);
        // The system itself refuses at once, which is why the wait is needed.
        ASSERT_TRUE(replace_file(dir / "other.json", "x", 0600));
        ASSERT_FALSE(MoveFileExW((dir / "other.json").c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
        const auto [replaced, took] = written_while_let_go(reader, [&] { return replace_file(file, "new", 0600); });
        ASSERT_TRUE(replaced) << format_error(replaced.error());
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_EQ(read_regular_file(file, 100).value(), "new");
    }
    UniqueHandle reader = held_by_reader(file);
    ASSERT_TRUE(reader);
    const auto started = std::chrono::steady_clock::now();
    const Status replaced = replace_file(file, "newer", 0600);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(replaced);
    EXPECT_EQ(format_error(replaced.error()), "another program has settings.json open");
    // About 2 s by the bound's own clock; a loaded machine may add to it, never take from it.
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(30));
    reader.reset();
    EXPECT_EQ(read_regular_file(file, 100).value(), "new");
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));

    // A folder in the way is refused at once, as what it is.
    fs::create_directory(dir / "folder.json");
    const auto at = std::chrono::steady_clock::now();
    const Status over_folder = replace_file(dir / "folder.json", "x", 0600);
    ASSERT_FALSE(over_folder);
    EXPECT_EQ(over_folder.error().io.code, EACCES);
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(1500));
}

// The journal is opened sharing everything: a program holding it for reading and writing (and
// even deletion) does not stop a payment's record or the emptying after a fold.
TEST(Win32Edges, TheJournalIsWrittenWhileAnotherProgramHoldsIt) {
    orv::testing::TempDir dir;
    const fs::path journal = dir / "history.journal";
    ASSERT_TRUE(append_line_synced(journal, "{\"a\":1}", 0600));
    for (const bool share_delete : {false, true}) {
        UniqueHandle other = held_by_reader(journal, GENERIC_READ | GENERIC_WRITE, share_delete);
        ASSERT_TRUE(other);
        const Status appended = append_line_synced(journal, "{\"b\":2}", 0600);
        ASSERT_TRUE(appended) << format_error(appended.error());
        EXPECT_EQ(read_regular_file(journal, 100).value(), "{\"a\":1}\n{\"b\":2}\n");
        const Status emptied = truncate_synced(journal);
        ASSERT_TRUE(emptied) << format_error(emptied.error());
        EXPECT_EQ(read_regular_file(journal, 100).value(), "");
        ASSERT_TRUE(append_line_synced(journal, "{\"a\":1}", 0600));
    }
}

// A reader that shares only reading (a file copy, .NET's File.OpenRead) refuses every opening for
// writing while it holds the journal: the append waits for it as a replace does; held past the
// bound, the error names the cause and the lines already there stay.
TEST(Win32Edges, AnAppendWaitsForAReaderThatSharesOnlyReading) {
    orv::testing::TempDir dir;
    const fs::path journal = dir / "history.journal";
    ASSERT_TRUE(append_line_synced(journal, "{\"a\":1}", 0600));
    const auto held_sharing_reading = [&] {
        return UniqueHandle(CreateFileW(journal.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    {
        UniqueHandle reader = held_sharing_reading();
        ASSERT_TRUE(reader);
        const auto [appended, took] =
            written_while_let_go(reader, [&] { return append_line_synced(journal, "{\"b\":2}", 0600); });
        ASSERT_TRUE(appended) << format_error(appended.error());
        EXPECT_GE(took, std::chrono::milliseconds(250));
    }
    UniqueHandle reader = held_sharing_reading();
    ASSERT_TRUE(reader);
    const auto started = std::chrono::steady_clock::now();
    const Status appended = append_line_synced(journal, "{\"c\":3}", 0600);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(appended);
    EXPECT_EQ(format_error(appended.error()), "another program has history.journal open");
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::seconds(30));
    reader.reset();
    EXPECT_EQ(read_regular_file(journal, 100).value(), "{\"a\":1}\n{\"b\":2}\n");
}

TEST(Win32Edges, LockFileHeldOnce) {
    orv::testing::TempDir dir;
    EXPECT_EQ(hold_lock_file(dir / "engine.lock").value(), true);
    EXPECT_EQ(hold_lock_file(dir / "engine.lock").value(), false);
}

// Only 127.0.0.1, and no second socket on the same port.
TEST(Win32Edges, LoopbackListenerOwnsItsPort) {
    auto listener = LoopbackListener::bind(0);
    ASSERT_TRUE(listener.has_value()) << format_error(listener.error());
    ASSERT_NE(listener->port(), 0);
    EXPECT_FALSE(LoopbackListener::bind(listener->port()).has_value());
    sockaddr_in bound{};
    int len = sizeof bound;
    ASSERT_EQ(::getsockname(static_cast<SOCKET>(listener->fd()), reinterpret_cast<sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

// A connection made by this very process is its own user's; ends that match no connection are
// nobody's.
TEST(Win32Edges, PeerOfALoopbackConnection) {
    auto listener = LoopbackListener::bind(0);
    ASSERT_TRUE(listener.has_value());
    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
    auto accepted = listener->accept_waiting();
    ASSERT_TRUE(accepted.has_value()) << format_error(accepted.error());
    auto mine = peer_user(accepted->ends);
    // A table that names no owning process cannot show this (wine, which names none, is decided
    // without reading it).
    if (!mine && format_error(mine.error()) == "the system does not name the owner of the connection")
        GTEST_SKIP() << "this system's TCP table names no owning process";
    ASSERT_TRUE(mine.has_value()) << format_error(mine.error());
    EXPECT_EQ(*mine, PeerUser::same);
    ConnectionEnds nobody = accepted->ends;
    nobody.peer_port = static_cast<std::uint16_t>(nobody.peer_port ^ 1);
    // No such connection: another user's on Windows; under wine, which cannot tell, served.
    EXPECT_EQ(peer_user(nobody).value(), peer_owners_unchecked() ? PeerUser::same : PeerUser::other);
    ::closesocket(static_cast<SOCKET>(accepted->fd));
    ::closesocket(client);
}

TEST(Win32Edges, EnvironmentAndClock) {
    SetEnvironmentVariableW(L"ORVANE_EDGE_TEST", L"\u00e9t\u00e9");
    EXPECT_EQ(environment_utf8("ORVANE_EDGE_TEST"), "\xC3\xA9t\xC3\xA9");
    SetEnvironmentVariableW(L"ORVANE_EDGE_TEST", L"");
    EXPECT_EQ(environment_utf8("ORVANE_EDGE_TEST"), "");
    SetEnvironmentVariableW(L"ORVANE_EDGE_TEST", nullptr);
    EXPECT_EQ(environment_utf8("ORVANE_EDGE_TEST"), std::nullopt);
    // The FILETIME clock and the C library's agree to the second.
    const auto before = static_cast<std::uint64_t>(std::time(nullptr));
    const auto now = unix_now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, before + 2);
    EXPECT_TRUE(executable_path().has_value());
    EXPECT_EQ(process_id(), GetCurrentProcessId());
}

}  // namespace
}  // namespace orv::platform
