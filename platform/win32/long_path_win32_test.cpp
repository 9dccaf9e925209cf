// Paths past MAX_PATH: the forms the file calls and CreateProcessW are given, and the engine
// and its signer run from a folder 300 characters deep, saving their files there.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/file_read.hpp"
#include "platform/win32/long_path.hpp"
#include "platform/win32/wide.hpp"
#include "testing/dev_node.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

const std::wstring kLong = std::wstring(130, L'a') + L"\\" + std::wstring(130, L'b');

TEST(LongPathWin32, FileCallsTakeTheExtendedFormOnlyPastTheLimit) {
    struct Case {
        std::wstring given;
        std::wstring expected;
    };
    const std::vector<Case> cases = {
        {L"C:\\Orvane\\.orvane-wallet\\settings.json", L"C:\\Orvane\\.orvane-wallet\\settings.json"},
        {L"C:\\" + kLong, L"\\\\?\\C:\\" + kLong},
        {L"C:/" + std::wstring(130, L'a') + L"/" + std::wstring(130, L'b'), L"\\\\?\\C:\\" + kLong},
        {L"C:\\" + kLong + L"\\c\\..\\d", L"\\\\?\\C:\\" + kLong + L"\\d"},
        {L"\\\\server\\share\\" + kLong, L"\\\\?\\UNC\\server\\share\\" + kLong},
        {L"\\\\?\\C:\\" + kLong, L"\\\\?\\C:\\" + kLong},
    };
    for (const Case& c : cases) EXPECT_EQ(extended_path(c.given), c.expected) << narrow(c.given);
}

// A folder of at least `length` characters under `base`, made one level at a time.
fs::path deep_folder(const fs::path& base, std::size_t length) {
    std::wstring p = base.native();
    while (p.size() < length) {
        p += L"\\a folder with a long name, one of several";
        EXPECT_TRUE(CreateDirectoryW(extended_path(p).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
    }
    return p;
}

TEST(LongPathWin32, ProgramsInADeepFolderStartEachOtherAndSaveThere) {
    testing::TempDir dir;
    const fs::path deep = deep_folder(dir.path(), 300);
    ASSERT_GE(deep.native().size(), 300u);
    for (const auto& [from, name] : std::vector<std::pair<fs::path, const wchar_t*>>{
             {testing::engine_program(), L"orvane-wallet-engine.exe"}, {testing::signer_program(), L"orvane-signer.exe"}})
        ASSERT_TRUE(CopyFileW(extended_path(from).c_str(), extended_path(deep / name).c_str(), FALSE)) << GetLastError();

    // The engine is started from there, and starts the signer beside it: the hand-over comes only
    // once the signer has opened the vault's path.
    testing::EngineLaunch launch;
    launch.program = deep / L"orvane-wallet-engine.exe";
    launch.signer = deep / L"orvane-signer.exe";
    launch.data_dir = deep / L".orvane-wallet";
    testing::EngineProcess engine = testing::EngineProcess::started(launch);
    const auto state = json::parse(engine.page("GET", "api/state").body);
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE((*state)["signer_pid"].is_number()) << state->dump();

    // The signer writes the vault and the engine its settings in the deep data folder.
    const auto imported = engine.page(
        "POST", "api/import",
        json::write_compact(json::Value{{"mode", "key"}, {"data", std::string(testing::dev_key_hex)},
                                        {"password", "correct horse battery"}}));
    ASSERT_EQ(imported.status, 200) << imported.body;
    const auto saved = engine.page("POST", "api/settings", R"({"idle_lock_min":0})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto vault = read_regular_file(launch.data_dir / L"vault.json", 1 << 20);
    ASSERT_TRUE(vault.has_value());
    for (char& c : *vault) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(vault->find("f39fd6e51aad88f6f4ce6ab8827279cfffb92266"), std::string::npos) << *vault;
    const auto settings = read_regular_file(launch.data_dir / L"settings.json", 1 << 20);
    ASSERT_TRUE(settings.has_value());
    EXPECT_NE(settings->find("\"idle_lock_min\": 0"), std::string::npos) << *settings;
}

}  // namespace
}  // namespace orv::platform
