// Orvane Wallet on Linux: the host over the Linux backend.
#include <cstdio>
#include <cstdlib>

#include "platform/host_platform_linux.hpp"
#include "window_host/host_core.hpp"

int main(int argc, char** argv) {
    orv::platform::LinuxHostOptions options;
    for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
    int code = 0;
    {
        orv::platform::LinuxHostPlatform os(std::move(options));
        orv::host::HostCore core(os);
        code = core.host_main();
        os.release_single_instance();
    }
    // Like the end of a Windows process, this ends the workers that are still waiting.
    std::fflush(nullptr);
    std::_Exit(code);
}
