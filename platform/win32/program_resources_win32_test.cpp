// Each shipped program says what it is and declares itself long-path aware, read back from the
// built programs' own resources.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/version.hpp"
#include "platform/win32/wide.hpp"
#include "testing/support.hpp"

namespace orv::platform {
namespace {

std::string manifest_of(const std::wstring& program) {
    HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return "(not loaded)";
    std::string text = "(none)";
    if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        HGLOBAL loaded = LoadResource(module, found);
        text.assign(static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found));
    }
    FreeLibrary(module);
    return text;
}

struct Version {
    std::string product_name, product_version, file_version, original_name;
    WORD fixed[4] = {};
};

Version version_of(const std::wstring& program) {
    Version v;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
    std::string block(size, '\0');
    if (size == 0 || !GetFileVersionInfoW(program.c_str(), 0, size, block.data())) return v;
    auto text = [&](const wchar_t* name) {
        void* value = nullptr;
        UINT n = 0;
        const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        if (!VerQueryValueW(block.data(), key.c_str(), &value, &n) || n == 0) return std::string("(none)");
        return narrow(std::wstring(static_cast<const wchar_t*>(value), n - 1));
    };
    v.product_name = text(L"ProductName");
    v.product_version = text(L"ProductVersion");
    v.file_version = text(L"FileVersion");
    v.original_name = text(L"OriginalFilename");
    void* fixed = nullptr;
    UINT n = 0;
    if (VerQueryValueW(block.data(), L"\\", &fixed, &n) && n >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* f = static_cast<const VS_FIXEDFILEINFO*>(fixed);
        v.fixed[0] = HIWORD(f->dwProductVersionMS);
        v.fixed[1] = LOWORD(f->dwProductVersionMS);
        v.fixed[2] = HIWORD(f->dwProductVersionLS);
        v.fixed[3] = LOWORD(f->dwProductVersionLS);
    }
    return v;
}

TEST(ProgramResourcesWin32, EachProgramNamesTheProductItsVersionAndLongPaths) {
    const std::string version(wallet_version);  // "0.0.2"
    for (const char* program : {"Orvane Wallet.exe", "engine\\orvane-wallet-engine.exe", "signer\\orvane-signer.exe",
                                "cli\\orvane-wallet.exe"}) {
        SCOPED_TRACE(program);
        std::filesystem::path built = orv::testing::binary_path(program);
        const std::wstring path = built.make_preferred().native();
        const std::string manifest = manifest_of(path);
        EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                                "</longPathAware>"),
                  std::string::npos) << manifest;
        EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
        const Version v = version_of(path);
        EXPECT_EQ(v.product_name, "Orvane Wallet");
        EXPECT_EQ(v.product_version, version);
        EXPECT_EQ(v.file_version, version);
        EXPECT_EQ(v.original_name, std::string(program).substr(std::string(program).find_last_of('\\') + 1));
        EXPECT_EQ(std::to_string(v.fixed[0]) + "." + std::to_string(v.fixed[1]) + "." + std::to_string(v.fixed[2]) +
                      "." + std::to_string(v.fixed[3]),
                  version + ".0");
    }
}

}  // namespace
}  // namespace orv::platform
