// Orvane Wallet on Windows: the host over the Win32 backend.
#include "platform/win32/host_platform_win32.hpp"
#include "window_host/host_core.hpp"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    orv::platform::Win32HostPlatform os(instance);
    orv::host::HostCore core(os);
    return core.host_main();
}
