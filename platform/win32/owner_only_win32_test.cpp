// What the wallet makes is its user's alone, read back from the access lists themselves: the
// package's data folder and the files the engine and signer write there when the package sits at
// the top of drive C:, outside the user's profile, and each file the Win32 edges make.
#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "platform/atomic_file.hpp"
#include "platform/output_file.hpp"
#include "platform/system.hpp"
#include "platform/win32/long_path.hpp"
#include "platform/win32/wide.hpp"
#include "testing/dev_node.hpp"
#include "testing/engine_process.hpp"
#include "testing/support.hpp"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

std::wstring sid_text(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return L"(unreadable)";
    std::wstring out(text);
    LocalFree(text);
    return out;
}

std::wstring own_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    return sid_text(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// What is wrong with the access list of `p` for a thing of the user's alone: empty when only the
// user (who may read and write it), SYSTEM and the Administrators are let in.
std::string owner_only_fault(const fs::path& p) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const std::wstring name = extended_path(p);
    const DWORD e = GetNamedSecurityInfoW(name.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                          &dacl, nullptr, &sd);
    if (e != ERROR_SUCCESS) return "its access list cannot be read (error " + std::to_string(e) + ")";
    std::map<std::wstring, ACCESS_MASK> allowed;
    std::string fault = dacl == nullptr ? "it has no access list: everyone may open it" : "";
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        const auto* allow = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        allowed[sid_text(const_cast<DWORD*>(&allow->SidStart))] |= allow->Mask;
    }
    LocalFree(sd);
    const std::wstring user = own_sid();
    for (const auto& [sid, mask] : allowed)
        if (sid != user && sid != L"S-1-5-18" && sid != L"S-1-5-32-544") fault += narrow(sid) + " may open it; ";
    const ACCESS_MASK read_write = FILE_READ_DATA | FILE_WRITE_DATA;
    if ((allowed[user] & read_write) != read_write) fault += "its user may not read and write it";
    return fault;
}

// A folder at the top of drive C:, where a user may unpack the package: outside the profile, and
// open to every signed-in user by the rules Windows gives such folders.
class TopFolder {
public:
    TopFolder() {
        static int serial = 0;
        path_ = L"C:\\Orvane test " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
        // Process ids come round again: one left by an earlier run goes first.
        std::error_code ec;
        fs::remove_all(path_, ec);
        fs::create_directories(path_);
    }
    ~TopFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TopFolder(const TopFolder&) = delete;
    TopFolder& operator=(const TopFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(OwnerOnlyWin32, ThePackagesDataFolderAndTheFilesInItAreTheUsersAlone) {
    for (const bool there_before : {false, true}) {
        SCOPED_TRACE(there_before ? "a data folder made before, with its parent's rules" : "a new data folder");
        TopFolder package;
        const fs::path data = package.path() / L".orvane-wallet";
        if (there_before) {
            ASSERT_TRUE(CreateDirectoryW(data.c_str(), nullptr));
            // As the folder above lets others in, so does one that takes its rules from it.
            EXPECT_NE(owner_only_fault(data), "");
        }
        testing::EngineLaunch launch;
        launch.data_dir = data;
        testing::EngineProcess engine = testing::EngineProcess::started(launch);
        const auto imported = engine.page(
            "POST", "api/import",
            json::write_compact(json::Value{{"mode", "key"}, {"data", std::string(testing::dev_key_hex)},
                                            {"password", "correct horse battery"}}));
        ASSERT_EQ(imported.status, 200) << imported.body;
        const auto saved = engine.page("POST", "api/settings", R"({"idle_lock_min":0})");
        ASSERT_EQ(saved.status, 200) << saved.body;
        for (const char* name : {"", "vault.json", "settings.json", "open.html", "engine.lock"}) {
            ASSERT_TRUE(fs::exists(data / name)) << name;
            EXPECT_EQ(owner_only_fault(data / name), "") << "the data folder's " << (*name ? name : "own rules");
        }
    }
}

// Each way the edges make a file gives it the rules at once (a replace's temporary file is one
// written new; the engine's lock is read back above), made at the top of C:, whose rules let
// others in, so nothing comes from a folder.
TEST(OwnerOnlyWin32, FilesMadeByTheEdgesAreTheUsersAlone) {
    TopFolder top;
    struct Case {
        const char* name;
        std::function<Status(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"written new", [](const fs::path& p) { return write_new_synced(p, "text", 0600); }},
        {"replaced", [](const fs::path& p) { return replace_file(p, "text", 0600); }},
        {"placed", [](const fs::path& p) { return place_new_file(p, "text", 0600); }},
        {"appended to", [](const fs::path& p) { return append_line_synced(p, "line", 0600); }},
        {"opened for output",
         [](const fs::path& p) {
             auto f = OutputFile::open(p, false, 0600);
             return f ? f->close() : fail(std::move(f.error()));
         }},
        {"a folder",
         [](const fs::path& p) -> Status {
             auto made = make_private_folder(p);
             return made ? Status{} : fail(std::move(made.error()));
         }},
    };
    for (const Case& c : cases) {
        const fs::path p = top.path() / c.name;
        const Status made = c.make(p);
        ASSERT_TRUE(made) << c.name << ": " << format_error(made.error());
        EXPECT_EQ(owner_only_fault(p), "") << c.name;
    }
}

}  // namespace
}  // namespace orv::platform
