#include "platform/crash_dumps.hpp"

#include <windows.h>

#include "platform/system.hpp"
#include "platform/win32/wide.hpp"

// From wer.dll (libwer). mingw-w64's werapi.h does not compile alone (it uses HREPORT and a
// buffer size it never defines), so the one call used is declared here as the system gives it.
extern "C" __declspec(dllimport) HRESULT WINAPI WerAddExcludedApplication(PCWSTR exe_name, BOOL all_users);

namespace orv::platform {

Status keep_out_of_crash_dumps() {
    // No crash dialog, which would hold the process (and its memory) open for a report.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    // Secret buffers are locked page by page, and a process may lock only what its minimum working
    // set holds beyond a few pages; the default leaves room for a few hundred KiB.
    constexpr SIZE_T min_set = SIZE_T{24} << 20;
    constexpr SIZE_T max_set = SIZE_T{64} << 20;
    SetProcessWorkingSetSize(GetCurrentProcess(), min_set, max_set);
    // Windows Error Reporting then makes no report (nor its dump) of this program, for this user.
    const auto exe = executable_path();
    if (!exe) return fail(last_win32_error());
    const HRESULT hr = WerAddExcludedApplication(exe->filename().wstring().c_str(), FALSE);
    if (FAILED(hr)) return fail(win32_error(static_cast<DWORD>(hr)));
    return {};
}

}  // namespace orv::platform
