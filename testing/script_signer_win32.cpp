// The scripted signer on Windows: a small program of ours (script_signer_program_win32.cpp) copied
// into the test's folder, which reads its answers from a file beside it. A held request is said
// through a file and two named events, which the program and the test both open.
#include "testing/script_signer.hpp"

#include <windows.h>

#include <stdexcept>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "testing/support.hpp"

namespace orv::testing {

namespace {

// The events' names come from the folder, whose path has no place in a name as it is.
std::wstring event_name(const std::filesystem::path& dir, const wchar_t* what) {
    std::wstring name = L"orvane-script-signer-" + dir.native() + L"-" + what;
    for (wchar_t& c : name)
        if (c == L'\\') c = L'/';
    return name;
}

HANDLE open_event(const std::filesystem::path& dir, const wchar_t* what) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, event_name(dir, what).c_str());
    if (e == nullptr) throw std::runtime_error("script signer: no event");
    return e;
}

}  // namespace

ScriptSigner write_script_signer(const std::filesystem::path& dir, const std::vector<std::string>& answers) {
    ScriptSigner s{dir / "script-signer.exe", dir / "signer-requests.log", dir / "signer-env.log",
                   dir / "signer-pid.log",      dir / "signer-held",         dir / "signer-release"};
    std::error_code ec;
    std::filesystem::copy_file(binary_path("script_signer.exe"), s.program,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) throw std::runtime_error("script signer: cannot copy the program: " + ec.message());
    json::Value list = json::Value::array();
    for (const std::string& a : answers) list.push_back(a);
    write_file(dir / "script-signer.answers", json::write_compact(list));
    return s;
}

std::uint64_t wait_until_held(const ScriptSigner& signer) {
    const std::filesystem::path dir = signer.program.parent_path();
    HANDLE held = open_event(dir, L"held");
    WaitForSingleObject(held, INFINITE);
    CloseHandle(held);
    return std::stoull(read_file(signer.held));
}

void release_held(const ScriptSigner& signer) {
    HANDLE release = open_event(signer.program.parent_path(), L"release");
    SetEvent(release);
    CloseHandle(release);
}

}  // namespace orv::testing
